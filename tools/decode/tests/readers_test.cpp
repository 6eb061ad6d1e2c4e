// The capture readers: every format and layout yields the same samples at
// the same times; bad input yields one CaptureError naming the input.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "channel_choice.h"
#include "scratch.h"

namespace {

using namespace mmc::capture;
using mmc::fixtures::CsvStyle;
using mmc::fixtures::SrLayout;
using mmc::fixtures::Traffic;

// What a capture says, independent of how it samples: the level byte at each
// instant it changes, in picoseconds.
using Changes = std::vector<std::pair<int64_t, uint8_t>>;

Changes changesOf(const Traffic& t) {
    Changes c;
    const uint64_t period = 1000000000000ull / t.rate;
    for (size_t i = 0; i < t.levels.size(); ++i)
        if (i == 0 || t.levels[i] != t.levels[i - 1]) c.emplace_back(static_cast<int64_t>(i * period), t.levels[i]);
    return c;
}

// The changes of every chunk the reader gives; `largest` gets the most
// samples one chunk held.
Changes changesOf(CaptureReader& r, uint64_t* samples = nullptr, size_t* largest = nullptr) {
    const auto scale = TickScale::between(r.timeBase(), kPicosecond);
    EXPECT_TRUE(scale.has_value());
    Changes c;
    Chunk chunk;
    uint64_t expectFirst = 0;
    if (largest) *largest = 0;
    while (r.next(chunk)) {
        EXPECT_EQ(chunk.first, expectFirst);
        expectFirst += chunk.count;
        if (largest) *largest = std::max(*largest, chunk.count);
        for (size_t k = 0; k < chunk.count; ++k)
            if (c.empty() || c.back().second != chunk.levels[k]) c.emplace_back(scale->apply(chunk.tick(k)), chunk.levels[k]);
    }
    if (samples) *samples = expectFirst;
    return c;
}

Selection byNames(const CaptureReader& r, bool withDat = true) {
    Selection s;
    s.clk = *findUsualChannel(r.channels(), Role::Clk);
    s.cmd = *findUsualChannel(r.channels(), Role::Cmd);
    if (withDat) s.dat0 = findUsualChannel(r.channels(), Role::Dat0);
    return s;
}

// Reads until the end or an error: the samples, and the error if one came.
struct ReadResult {
    std::vector<std::pair<int64_t, uint8_t>> samples; // tick, levels
    std::optional<std::string> error;
};

ReadResult readUntilError(CaptureReader& r) {
    ReadResult out;
    Chunk c;
    try {
        while (r.next(c))
            for (size_t k = 0; k < c.count; ++k) out.samples.emplace_back(c.tick(k), c.levels[k]);
    } catch (const CaptureError& e) {
        out.error = e.what();
    }
    return out;
}

// Where each member of a zip file lies, by its local headers.
struct MemberSpan {
    std::string name;
    size_t header, data, end;
};

std::vector<MemberSpan> localMembers(const std::string& zip) {
    std::vector<MemberSpan> out;
    const auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8); };
    size_t at = 0;
    while (at + 30 <= zip.size() && zip.compare(at, 4, "PK\x03\x04") == 0) {
        const size_t comp = u16(at + 18) | u16(at + 20) << 16;
        const size_t data = at + 30 + u16(at + 26) + u16(at + 28);
        out.push_back({zip.substr(at + 30, u16(at + 26)), at, data, data + comp});
        at = data + comp;
    }
    return out;
}

class ReadersTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    mmc::testing::ScratchDir scratch_{"readers"};
    std::string dir_ = scratch_.dir();
};

TEST(SniffTest, ChoosesByContent) {
    auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ(sniffFormat(bytes(std::string("PK\x03\x04rest", 8))), Format::Sigrok);
    EXPECT_EQ(sniffFormat(bytes("\xEF\xBB\xBF\n  $date x $end")), Format::Vcd);
    EXPECT_EQ(sniffFormat(bytes("; CSV\nCLK,CMD\n0,1\n")), Format::Csv);
    EXPECT_EQ(sniffFormat(bytes(std::string("\x7F" "ELF\x02\x01\x00", 7))), std::nullopt);
    EXPECT_EQ(sniffFormat(bytes("   \n\t")), std::nullopt);
}

TEST(TickScaleTest, ExactAndRounded) {
    // 3 MHz: 333333.33... ps a sample, rounded down to the picosecond.
    const auto s = TickScale::between(TimeBase::perSecond(3000000), kPicosecond);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->integral());
    EXPECT_EQ(s->apply(1), 333333);
    EXPECT_EQ(s->apply(2), 666666);
    EXPECT_EQ(s->apply(3), 1000000);
    EXPECT_EQ(s->apply(-2), -666667); // down, below zero too
    EXPECT_EQ(s->apply(-3), -1000000);
    EXPECT_EQ(s->apply(3000000000000ll), 1000000000000000000ll); // past 64-bit products
    const auto i = TickScale::between(TimeBase::perSecond(125000000), kPicosecond);
    ASSERT_TRUE(i && i->integral());
    EXPECT_EQ(i->apply(5), 40000);
    // ps to ns rounds down; a huge value saturates and says so.
    const auto down = TickScale::between(kPicosecond, kNanosecond);
    EXPECT_EQ(down->apply(1999), 1);
    EXPECT_EQ(down->apply(2000), 2);
    EXPECT_EQ(down->apply(-1), -1);
    const auto up = TickScale::between(TimeBase{1, 1}, kPicosecond);
    EXPECT_EQ(up->apply(INT64_MAX / 2), INT64_MAX);
    EXPECT_TRUE(up->overflowed());
    EXPECT_EQ(mulDivFloor(UINT64_MAX, UINT64_MAX, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(mulDivFloor(1ull << 63, 6, 4), (1ull << 63) / 4 * 6); // 128-bit path, exact
    EXPECT_EQ(mulDivFloor((1ull << 63) + 1, 3, 2), (1ull << 63) / 2 * 3 + 1);
}

TEST(ChannelsTest, FindsByNameCaseOrIndex) {
    const std::vector<Channel> ch{{"sd_clk", 5}, {"Cmd", 4}, {"7", 2}, {"D0", 7}, {"dat0", 0}};
    EXPECT_EQ(findChannel(ch, "Cmd"), 4u);
    EXPECT_EQ(findChannel(ch, "CMD"), 4u);
    EXPECT_EQ(findChannel(ch, "7"), 2u); // a name first
    EXPECT_EQ(findChannel(ch, "5"), 5u); // then an index
    EXPECT_EQ(findChannel(ch, "3"), std::nullopt);
    EXPECT_EQ(findChannel(ch, "clock"), std::nullopt);
    EXPECT_EQ(findUsualChannel(ch, Role::Clk), 5u);
    EXPECT_EQ(findUsualChannel(ch, Role::Cmd), 4u);
    EXPECT_EQ(findUsualChannel(ch, Role::Dat0), 0u); // DAT0 before D0
}

// The usual names of each DAT line, as analysers and testbenches name them:
// alone, with the bus's prefix, as a vector's bit under its scopes.
TEST(ChannelsTest, UsualNamesOfEveryDatLine) {
    struct Case {
        std::vector<std::string> names; // hierarchical where they hold a '.'
        Role role;
        std::optional<uint32_t> index;  // by position in `names`
        bool ambiguous = false;
    };
    const Case cases[] = {
        {{"CLK", "CMD", "DAT0", "DAT1"}, Role::Dat1, 3},
        {{"sd_dat2", "D2"}, Role::Dat2, 0},
        {{"SD_DAT3"}, Role::Dat3, 0},
        {{"SD DAT3"}, Role::Dat3, 0},
        {{"data4"}, Role::Dat4, 0},
        {{"D5"}, Role::Dat5, 0},
        {{"sd_d6"}, Role::Dat6, 0},
        {{"tb.sd_dat[7]"}, Role::Dat7, 0},
        {{"tb.host.dat[1]", "tb.sd_dat[1]"}, Role::Dat1, 1}, // the bus's own name first
        {{"tb.host.dat[1]", "tb.card.dat[1]"}, Role::Dat1, std::nullopt, true},
        {{"tb.dat[3]"}, Role::Dat3, 0},
        {{"DATA[2]"}, Role::Dat2, 0},
        {{"DAT"}, Role::Dat0, 0},
        {{"DAT"}, Role::Dat1, std::nullopt}, // a plain DAT is DAT0
        {{"DAT10", "D11", "tb.sd_dat[12]"}, Role::Dat1, std::nullopt},
        {{"tb.dat1.x"}, Role::Dat1, std::nullopt}, // a scope of that name is no wire of it
        {{"DAT1"}, Role::Dat0, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<Channel> channels;
        for (size_t k = 0; k < c.names.size(); ++k)
            channels.emplace_back(c.names[k], static_cast<uint32_t>(k), c.names[k].find('.') != std::string::npos);
        SCOPED_TRACE(c.names.front() + " for " + roleName(c.role));
        const ChannelMatch m = findUsualChannel(channels, c.role);
        EXPECT_EQ(m.index, c.index);
        EXPECT_EQ(m.ambiguous(), c.ambiguous);
    }
}

// The lines an option names take their channels first: a usual name of
// another line does not take them (that line has its next usual name that
// fits, or none), for a decode and a listing alike; two options that name
// one channel, or a usual name that still fits two, are an error.
TEST(ChannelsTest, AnOptionsChoiceWinsOverAnotherLinesUsualName) {
    constexpr int kNone = -1;
    struct Case {
        const char* channels; // the CSV's header: channels 0, 1, ...
        std::vector<std::pair<Role, std::string>> options;
        std::array<int, 4> lines; // CLK, CMD, DAT0, DAT1
        const char* error = nullptr;
    };
    const Case cases[] = {
        {"CLK,CMD,DAT0,D1", {}, {0, 1, 2, 3}},
        {"CLK,CMD,DAT0,D1", {{Role::Clk, "D1"}}, {3, 1, 2, kNone}},
        {"CLK,CMD,DAT0,D1,SD_DAT[1]", {{Role::Clk, "D1"}}, {3, 1, 2, 4}}, // DAT1's next usual name
        {"CLK,CMD,DAT0", {{Role::Dat0, "CMD"}}, {0, 1, 2, kNone}, "no CMD channel among its channels"},
        {"CLK,CMD,DAT0,D1", {{Role::Clk, "D1"}, {Role::Dat1, "3"}}, {}, "chosen for both CLK and DAT1"},
        {"CLK,CMD,DAT0,dat0,D1", {{Role::Clk, "D1"}}, {}, "2 channels could be DAT0"},
        {"CLK,clk,CMD", {{Role::Dat0, "clk"}}, {0, 2, 1, kNone}}, // CLK's usual name fits one channel left
    };
    for (const auto& c : cases) {
        std::string csv = std::string("; Samplerate: 1 MHz\n") + c.channels + "\n";
        const size_t count = static_cast<size_t>(std::count(csv.begin(), csv.end(), ',')) + 1;
        for (size_t k = 0; k < count; ++k) csv += k + 1 < count ? "0," : "0\n";
        auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(csv.data()), csv.size()}, "c.csv");
        ChannelRequest request;
        std::string trace = c.channels;
        for (const auto& [role, choice] : c.options) {
            request[static_cast<size_t>(role)] = choice;
            trace += std::string(", ") + roleOption(role) + " " + choice;
        }
        SCOPED_TRACE(trace);
        if (c.error) {
            try {
                chooseChannels(*r, request);
                ADD_FAILURE() << "chosen";
            } catch (const CaptureError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        for (const bool listing : {false, true}) {
            const ChannelChoice got = chooseChannels(*r, request, listing);
            for (size_t k = 0; k < 4; ++k) {
                const auto expected = c.lines[k] == kNone ? std::nullopt : std::optional<uint32_t>(c.lines[k]);
                EXPECT_EQ(got.line[k], expected) << roleName(static_cast<Role>(k)) << (listing ? ", listing" : "");
            }
        }
    }
}

// A choice fits in full, then by trailing scopes, exactly before ignoring
// case; several channels that fit the first way that fits any are ambiguous.
TEST(ChannelsTest, AChoiceThatFitsSeveralChannelsIsAmbiguous) {
    std::vector<Channel> rtl{{"tb.clk", 0, true}, {"tb.host.clk", 1, true}, {"tb.card.clk", 2, true},
                             {"tb.sd_cmd", 3, true}, {"tb.sd_dat[0]", 4, true}};
    rtl[3].aliases = {"tb.host.cmd"};
    const std::vector<Channel> sigrokCsv{{"logic", 0}, {"logic", 1}, {"CMD", 2}};
    struct Case {
        const std::vector<Channel>* channels;
        const char* choice;
        std::optional<uint32_t> index;
        std::vector<uint32_t> candidates;
    };
    const Case cases[] = {
        {&rtl, "tb.clk", 0, {}},          // in full, though "clk" ends two others
        {&rtl, "host.clk", 1, {}},
        {&rtl, "tb.host.clk", 1, {}},
        {&rtl, "clk", std::nullopt, {0, 1, 2}},
        {&rtl, "CLK", std::nullopt, {0, 1, 2}},
        {&rtl, "HOST.CLK", 1, {}},
        {&rtl, "host.cmd", 3, {}},        // by an alias
        {&rtl, "sd_dat[0]", 4, {}},
        {&rtl, "ost.clk", std::nullopt, {}}, // components, not characters
        {&rtl, "2", 2, {}},               // an index
        {&sigrokCsv, "logic", std::nullopt, {0, 1}},
        {&sigrokCsv, "LOGIC", std::nullopt, {0, 1}},
        {&sigrokCsv, "cmd", 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        const ChannelMatch m = findChannel(*c.channels, c.choice);
        EXPECT_EQ(m.index, c.index);
        std::vector<uint32_t> got;
        for (const auto& k : m.candidates) got.push_back(k.index);
        EXPECT_EQ(got, c.candidates);
        EXPECT_EQ(m.ambiguous(), !c.candidates.empty());
    }
    // The usual names, by a wire's own name: two clk wires are ambiguous,
    // one net under two names is not; a vector's bit 0 is DAT0.
    EXPECT_TRUE(findUsualChannel(rtl, Role::Clk).ambiguous());
    EXPECT_EQ(findUsualChannel(rtl, Role::Cmd), 3u);
    EXPECT_EQ(findUsualChannel(rtl, Role::Dat0), 4u);
    EXPECT_EQ(displayName(rtl[3]), "tb.sd_cmd (also tb.host.cmd)");
}

// The same traffic through every format and layout: the same changes.
TEST_F(ReadersTest, EveryFormGivesTheSameSamples) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    const Changes want = changesOf(t);

    struct SrCase {
        const char* name;
        SrLayout layout;
        int workers;
    };
    SrLayout scattered;
    scattered.unitSize = 5;
    scattered.clkBit = 37;
    scattered.cmdBit = 4;
    scattered.datBit = 20;
    scattered.otherProbes = {{0, "A"}, {21, "B"}, {39, "C"}};
    scattered.chunkSamples = 4099; // members end mid-frame
    SrLayout twoBytes;
    twoBytes.unitSize = 2;
    twoBytes.clkBit = 8;
    twoBytes.cmdBit = 9;
    twoBytes.datBit = 15;
    twoBytes.chunkSamples = 10000;
    twoBytes.store = true;
    SrLayout oneByteLower;
    oneByteLower.clkName = "clk";
    oneByteLower.cmdName = "sd_cmd";
    oneByteLower.datName = "dat";
    oneByteLower.chunkSamples = 777;
    const SrCase srCases[] = {{"one", SrLayout{}, 0},           {"scattered", scattered, 0},
                              {"scattered-threads", scattered, 3}, {"stored", twoBytes, 2},
                              {"many", oneByteLower, 4}};
    for (const auto& c : srCases) {
        SCOPED_TRACE(c.name);
        const std::string p = path(std::string(c.name) + ".sr");
        mmc::fixtures::writeSr(p, t, c.layout);
        ReaderOptions o;
        o.workers = c.workers;
        o.chunkSamples = c.workers ? 1 : 0; // on workers: a member a run, each handed over
        auto r = openCapture(p, o);
        EXPECT_EQ(r->format(), Format::Sigrok);
        EXPECT_EQ(r->sampleRate(), t.rate);
        r->select(byNames(*r));
        EXPECT_EQ(r->sampleCount(), t.levels.size());
        uint64_t n = 0;
        EXPECT_EQ(changesOf(*r, &n), want);
        EXPECT_EQ(n, t.levels.size());
        r->rewind(); // and again, from the start
        EXPECT_EQ(changesOf(*r), want);
    }

    {
        SCOPED_TRACE("vcd");
        mmc::fixtures::writeFile(path("t.vcd"), mmc::fixtures::vcdText(t));
        auto r = openCapture(path("t.vcd"));
        EXPECT_EQ(r->format(), Format::Vcd);
        ASSERT_EQ(r->channels().size(), 11u); // and the 8 bits of a bus
        r->select(byNames(*r));
        EXPECT_EQ(r->sampleCount(), want.size());
        EXPECT_EQ(changesOf(*r), want);
    }
    for (auto style : {CsvStyle::SigrokRows, CsvStyle::TimeSeconds, CsvStyle::TimeMicros, CsvStyle::SampleNumber}) {
        SCOPED_TRACE(static_cast<int>(style));
        const auto text = mmc::fixtures::csvText(t, style);
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        auto r = openCaptureBytes(bytes, "t.csv");
        EXPECT_EQ(r->format(), Format::Csv);
        r->select(byNames(*r));
        EXPECT_EQ(changesOf(*r), want);
    }
}

// A worker thread that cannot start (the system has none left: EAGAIN)
// fails the read with std::system_error, and the workers started before it
// are stopped and joined: none is left running, nor joinable, which would
// end the process. Read again, the capture reads whole.
TEST_F(ReadersTest, AWorkerThatCannotStartFailsTheReadAndStopsTheOthers) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout l;
    l.chunkSamples = 1000;
    mmc::fixtures::writeSr(path("threads.sr"), t, l);
    std::atomic<int> calls{0}, running{0};
    ReaderOptions o;
    o.workers = 4;
    o.chunkSamples = 1; // a member a run
    o.startThread = [&](std::function<void(std::stop_token)> body) {
        if (++calls == 3) throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
        return std::jthread([&running, body = std::move(body)](std::stop_token stop) {
            ++running;
            body(std::move(stop));
            --running;
        });
    };
    {
        // Gone right after the failure.
        auto r = openCapture(path("threads.sr"), o);
        r->select(byNames(*r));
        ChangeList list;
        EXPECT_THROW(r->nextChanges(list), std::system_error);
    }
    EXPECT_EQ(running, 0);
    for (const bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "change lists" : "level bytes");
        calls = 0;
        auto r = openCapture(path("threads.sr"), o);
        r->select(byNames(*r));
        ChangeList list;
        Chunk chunk;
        EXPECT_THROW(lists ? r->nextChanges(list) : r->next(chunk), std::system_error);
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(running, 0);
        r->rewind();
        EXPECT_EQ(changesOf(*r), changesOf(t));
        EXPECT_EQ(calls, 7);
    }
    EXPECT_EQ(running, 0);
}

TEST_F(ReadersTest, MembersBeyondTheBudgetAreStreamed) {
    Traffic t(100000000, 3);
    t.idle(20);
    for (int k = 0; k < 400; ++k) t.command(static_cast<unsigned>(k % 64), 0x01020304u * static_cast<unsigned>(k)).idle(4);
    SrLayout big;
    big.unitSize = 4;
    big.chunkSamples = 40000; // 160 KB members
    mmc::fixtures::writeSr(path("big.sr"), t, big);
    // Streamed, a member comes in pieces of the chunk size; inflated whole,
    // in one chunk.
    for (int workers : {0, 2}) {
        for (const bool overBudget : {true, false}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + (overBudget ? "over" : "within") + " the budget");
            ReaderOptions o;
            o.workers = workers;
            o.chunkSamples = 5000;
            if (overBudget) o.memoryBudget = 1; // every member is over the limit
            auto r = openCapture(path("big.sr"), o);
            r->select(byNames(*r));
            size_t largest = 0;
            EXPECT_EQ(changesOf(*r, nullptr, &largest), changesOf(t));
            if (overBudget) EXPECT_LE(largest, o.chunkSamples);
            else EXPECT_EQ(largest, big.chunkSamples);
        }
    }
}

TEST_F(ReadersTest, ListsChannelsAsTheFileNamesThem) {
    SrLayout l;
    l.unitSize = 2;
    l.clkBit = 5;
    l.cmdBit = 4;
    l.datBit = 12;
    l.otherProbes = {{0, "0"}};
    const Traffic t = mmc::fixtures::sampleTraffic();
    mmc::fixtures::writeSr(path("a.sr"), t, l);
    auto sr = openCapture(path("a.sr"));
    const std::vector<std::pair<uint32_t, std::string>> want{{0, "0"}, {4, "CMD"}, {5, "CLK"}, {12, "DAT0"}};
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const auto& c : sr->channels()) got.emplace_back(c.index, c.name.str());
    EXPECT_EQ(got, want);

    const std::string vcd = "$timescale 1 ns $end $scope module top $end\n"
                            "$var wire 1 ! clk $end $var wire 4 \" bus $end $var wire 1 # d [0] $end\n"
                            "$upscope $end $enddefinitions $end\n#0 0! 1#\n";
    auto v = openCaptureBytes({reinterpret_cast<const uint8_t*>(vcd.data()), vcd.size()}, "v.vcd");
    std::vector<std::string> names;
    for (const auto& ch : v->channels()) names.push_back(ch.name.str());
    EXPECT_EQ(names, (std::vector<std::string>{"top.clk", "top.bus[0]", "top.bus[1]", "top.bus[2]", "top.bus[3]",
                                               "top.d[0]"}));
    EXPECT_EQ(v->timeBase(), kNanosecond);

    // An old sigrok CSV: no header row, names in the comment.
    const std::string csv = "; Samplerate: 1 MHz\n; Channels (3/8): CLK, CMD, DAT0\n0,1,1\n1,1,1\n";
    auto c = openCaptureBytes({reinterpret_cast<const uint8_t*>(csv.data()), csv.size()}, "c.csv");
    ASSERT_EQ(c->channels().size(), 3u);
    EXPECT_EQ(c->channels()[2].name, "DAT0");
    EXPECT_EQ(c->sampleRate(), 1000000u);
    c->select(byNames(*c));
    EXPECT_EQ(c->sampleCount(), 2u);
}

TEST_F(ReadersTest, WithoutDat0TheLineIsHeldHigh) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout l;
    l.withDat = false;
    mmc::fixtures::writeSr(path("nodat.sr"), t, l);
    auto r = openCapture(path("nodat.sr"));
    Selection s = byNames(*r);
    ASSERT_FALSE(s.dat0);
    r->select(s);
    Chunk c;
    while (r->next(c))
        for (size_t k = 0; k < c.count; ++k) ASSERT_TRUE(c.levels[k] & kDatBit);
}

// The wires of a scope share its path, however often the scope is entered
// and however deep it is; a net declared under many names (here 200,000,
// some of them twice) is one channel with each name once.
TEST_F(ReadersTest, VcdNamesShareTheirScopesAndEachAliasIsKeptOnce) {
    std::string vcd = "$timescale 1 ns $end\n";
    std::string path;
    const auto add = [&](std::initializer_list<std::string_view> parts) {
        for (const std::string_view p : parts) vcd += p;
    };
    for (int k = 0; k < 200; ++k) {
        const std::string scope = std::string(1, 's').append(std::to_string(k));
        add({"$scope module ", scope, " $end\n"});
        path += scope;
        path += '.';
    }
    for (int k = 0; k < 100; ++k) add({"$var wire 64 v", std::to_string(k), " bus", std::to_string(k), " $end\n"});
    for (int k = 0; k < 200; ++k) add({"$upscope $end\n"});
    add({"$scope module tb $end $var wire 1 ! clk $end $upscope $end\n"});
    for (int k = 0; k < 200000; ++k)
        add({"$scope module tb $end $var wire 1 # n", std::to_string(k % 150000), " $end $upscope $end\n"});
    vcd += "$enddefinitions $end\n#0 0! 1#\n";
    auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(vcd.data()), vcd.size()}, "names.vcd");
    const auto& ch = r->channels();
    ASSERT_EQ(ch.size(), 100u * 64 + 2);
    EXPECT_EQ(ch[0].name.str(), path + "bus0[0]");
    EXPECT_EQ(ch[6399].name.str(), path + "bus99[63]");
    for (const Channel& c : std::span(ch).first(6400)) ASSERT_EQ(c.name.scopePath(), ch[0].name.scopePath());
    EXPECT_EQ(ch[6400].name, "tb.clk");
    const Channel& net = ch[6401];
    EXPECT_EQ(net.name, "tb.n0");
    ASSERT_EQ(net.aliases.size(), 149999u);
    EXPECT_EQ(net.aliases.back(), "tb.n149999");
    EXPECT_EQ(net.aliases.front().scopePath(), ch[6400].name.scopePath()); // tb, entered 200,001 times
    EXPECT_EQ(findChannel(ch, "n123456"), 6401u);
    EXPECT_EQ(displayName(net), "tb.n0 (also tb.n1, tb.n2, tb.n3, tb.n4, tb.n5, tb.n6, tb.n7, tb.n8 and 149991 more)");
}

// A UTF-8 byte-order mark before a VCD or CSV is skipped, by the readers as
// by the format check.
TEST_F(ReadersTest, AByteOrderMarkReadsAsWithout) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    for (const std::string& text : {mmc::fixtures::vcdText(t), mmc::fixtures::csvText(t, CsvStyle::SigrokRows),
                                    mmc::fixtures::csvText(t, CsvStyle::TimeSeconds)}) {
        const std::string marked = "\xEF\xBB\xBF" + text;
        SCOPED_TRACE(text.substr(0, 20));
        auto plain = openCaptureBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "plain");
        auto bom = openCaptureBytes({reinterpret_cast<const uint8_t*>(marked.data()), marked.size()}, "bom");
        ASSERT_EQ(bom->channels().size(), plain->channels().size());
        for (size_t k = 0; k < plain->channels().size(); ++k) EXPECT_EQ(bom->channels()[k].name, plain->channels()[k].name.str());
        EXPECT_EQ(bom->sampleRate(), plain->sampleRate());
        bom->select(byNames(*bom));
        plain->select(byNames(*plain));
        EXPECT_EQ(changesOf(*bom), changesOf(*plain));
    }
}

// What an RTL simulator dumps: nested scopes, vectors (each bit a channel,
// numbered by the declared range, values shorter than the vector extended),
// one net under two names, real and integer variables (no channels), x and z
// (high).
TEST_F(ReadersTest, RtlDumpsOfferVectorBitsAndOneChannelPerNet) {
    const std::string vcd =
        "$timescale 1ns $end\n"
        "$scope module tb $end\n"
        "$var wire 1 ! sd_clk $end\n"
        "$var wire 4 # sd_dat [3:0] $end\n"
        "$var reg 3 % up [0:2] $end\n"
        "$var wire 2 & pair[5:4] $end\n"
        "$var real 64 ' half $end\n"
        "$var integer 32 ( count $end\n"
        "$scope module host $end\n"
        "$var wire 1 ! clk $end\n"
        "$var wire 1 \" cmd $end\n"
        "$var wire 4 # dat [3:0] $end\n"
        "$upscope $end\n"
        "$upscope $end\n"
        "$enddefinitions $end\n"
        "#0\n$dumpvars\n0! 1\" bxxxx # b000 % bzz & r0.5 ' b0 ( $end\n"
        "#10\n1! b1 #\nb100 % r1.25 '\n"   // b1 is 0001: dat[0] high, the rest low
        "#20\n0! b1010 # b01 &\n"
        "#30\nz! bz #\n";                  // bz: every bit z
    auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(vcd.data()), vcd.size()}, "tb.vcd");
    std::vector<std::string> names;
    for (const auto& c : r->channels()) names.push_back(displayName(c));
    EXPECT_EQ(names, (std::vector<std::string>{"tb.sd_clk (also tb.host.clk)", "tb.sd_dat[0] (also tb.host.dat[0])",
                                               "tb.sd_dat[1] (also tb.host.dat[1])", "tb.sd_dat[2] (also tb.host.dat[2])",
                                               "tb.sd_dat[3] (also tb.host.dat[3])", "tb.up[0]", "tb.up[1]", "tb.up[2]",
                                               "tb.pair[4]", "tb.pair[5]", "tb.host.cmd"}));
    // Each choice as CMD (CLK is tb.sd_clk), and its level at #0, #10, #20, #30.
    struct Case {
        const char* choice;
        std::array<int, 4> levels;
    };
    const Case cases[] = {
        {"sd_dat[0]", {1, 1, 0, 1}},  {"tb.host.dat[0]", {1, 1, 0, 1}}, {"dat[1]", {1, 0, 1, 1}},
        {"sd_dat[3]", {1, 0, 1, 1}},  {"up[0]", {0, 1, 1, 1}},          {"up[2]", {0, 0, 0, 0}},
        {"pair[4]", {1, 1, 1, 1}},    {"pair[5]", {1, 1, 0, 0}},        {"cmd", {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        const auto cmd = findChannel(r->channels(), c.choice);
        ASSERT_TRUE(cmd);
        r->select({*findChannel(r->channels(), "sd_clk"), *cmd, std::nullopt});
        std::array<int, 4> got{-1, -1, -1, -1};
        Chunk chunk;
        while (r->next(chunk))
            for (size_t k = 0; k < chunk.count; ++k) got[static_cast<size_t>(chunk.tick(k) / 10)] = chunk.levels[k] & kCmdBit ? 1 : 0;
        // An instant where neither changes gives no sample: it keeps the level before.
        for (size_t k = 1; k < 4; ++k)
            if (got[k] < 0) got[k] = got[k - 1];
        EXPECT_EQ(got, c.levels);
    }
    EXPECT_FALSE(findChannel(r->channels(), "half"));
    EXPECT_FALSE(findChannel(r->channels(), "count"));
}

// sigrok-cli's CSV: types in the header row and the names in the Channels
// comment; a time column named by its unit, whose libsigrok stamps (row k
// at k + 1 whole periods, rounded down) give the sample number back, also
// with only the changing rows written; analog columns are no channels.
TEST_F(ReadersTest, SigrokCliCsvGivesNamesAndSampleNumbers) {
    const std::string by = "; CSV generated by libsigrok 0.5.2\n; from Session-emulating driver\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> channels;
        std::vector<int64_t> ticks; // of the rows, in sample periods
        bool ticksAreSamples;
    };
    const Case cases[] = {
        {"types", by + "; Channels (2/34): CMD, CLK\n; Samplerate: 3 MHz\nlogic,logic\n1,0\n1,1\n0,1\n", {"CMD", "CLK"},
         {0, 1, 2}, true},
        {"time", by + "; Channels (2/34): CMD, CLK\n; Samplerate: 3 MHz\nnanoseconds,logic,logic\n333,1,0\n666,1,1\n999,0,1\n",
         {"CMD", "CLK"}, {0, 1, 2}, true},
        {"time, changes only", by + "; Channels (2/2): CMD, CLK\n; Samplerate: 7 kHz\nmicroseconds,logic,logic\n"
                                    "142,1,0\n1420,1,1\n142000,0,1\n",
         {"CMD", "CLK"}, {0, 9, 999}, true},
        {"no unit", by + "; Channels (2/2): CMD, CLK\n; Samplerate: 1 Hz\nsamples,logic,logic\n1,1,0\n2,1,1\n5,0,1\n",
         {"CMD", "CLK"}, {0, 1, 4}, true},
        {"analog", by + "; Channels (3/3): A0, CLK, CMD\n; Samplerate: 1 MHz\nanalog,logic,logic\n0.25,0,1\n3.5,1,1\n",
         {"CLK", "CMD"}, {0, 1}, true},
        {"no names", by + "; Samplerate: 1 MHz\nlogic,logic\n0,1\n1,1\n", {"logic", "logic"}, {0, 1}, true},
        // Not libsigrok's: the column is time in its unit.
        {"another tool's nanoseconds", "; Samplerate: 1 MHz\nnanoseconds,CLK,CMD\n0,0,1\n2500,1,1\n", {"CLK", "CMD"},
         {0, 2500000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()}, "e.csv");
        std::vector<std::string> names;
        for (const auto& ch : r->channels()) names.push_back(ch.name.str());
        EXPECT_EQ(names, c.channels);
        EXPECT_EQ(r->ticksAreSamples(), c.ticksAreSamples);
        r->select({0, 1, std::nullopt});
        std::vector<int64_t> ticks;
        Chunk chunk;
        while (r->next(chunk))
            for (size_t k = 0; k < chunk.count; ++k) ticks.push_back(chunk.tick(k));
        EXPECT_EQ(ticks, c.ticks);
    }
    const std::string odd = by + "; Samplerate: 3 MHz\nnanoseconds,logic,logic\n333,1,0\n700,1,1\n";
    auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(odd.data()), odd.size()}, "odd.csv");
    r->select({0, 1, std::nullopt});
    const ReadResult got = readUntilError(*r);
    EXPECT_EQ(got.samples.size(), 1u);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(*got.error, "odd.csv: line 6: the time '700' is not a whole number of 333-unit sample periods, as "
                          "libsigrok writes them");
}

// A token's text is read before the next token is fetched: fetching it can
// refill the line buffer and move what is in it. Each capture puts a value
// change (or a $var) across the boundary of the reader's first 256 KiB read,
// with comment text of 'x' after it that a refill would move in.
TEST_F(ReadersTest, VcdTokensAcrossAReadBoundaryReadAsWritten) {
    constexpr size_t kBoundary = size_t{256} << 10;
    const auto padding = [](size_t bytes) { // a comment section of exactly `bytes`
        std::string p = "$comment\n";
        while (p.size() + 106 < bytes) p += std::string(100, 'x') + "\n";
        return p + std::string(bytes - p.size() - 6, 'x') + " $end\n";
    };
    // `before`, padding, then `first` ending at the boundary and `rest` after it.
    const auto straddle = [&](const std::string& before, const std::string& first, const std::string& rest) {
        std::string text = before;
        text += padding(kBoundary - first.size() - text.size());
        text += first + rest;
        return text + padding(300000) + "#40\n";
    };
    const std::string head = "$timescale 1 ns $end\n$var wire 1 \" CMD $end\n";
    const std::string start = head + "$var wire 1 ! CLK $end\n$enddefinitions $end\n#0\n1!\n1\"\n#10\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"vector value, its code on the next line", straddle(start, "b0\n", "!\n#20\n")},
        {"$var, its end on the next line",
         straddle(head, "$var wire 1 ! CLK\n", "$end\n$enddefinitions $end\n#0\n1!\n1\"\n#10\n0!\n#20\n")},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.text.find(c.name[0] == 'v' ? "b0\n!" : "$var wire 1 ! CLK\n$end"),
                  kBoundary - (c.name[0] == 'v' ? 3 : 18));
        // At the default read size, and at sizes that put a boundary everywhere.
        for (const size_t readSize : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", read size " + std::to_string(readSize));
            const std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
            ReaderOptions o;
            o.readSize = readSize;
            auto r = openCaptureBytes(bytes, "straddle.vcd", o);
            const auto clk = findChannel(r->channels(), "CLK");
            const auto cmd = findChannel(r->channels(), "CMD");
            ASSERT_TRUE(clk && cmd) << "the wires are not named as declared";
            r->select({*clk, *cmd, std::nullopt});
            const Changes got = changesOf(*r);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1].first, 10000); // at #10 (ns) CLK falls
            EXPECT_EQ(got[1].second, kCmdBit | kDatBit) << "CLK read as high";
        }
    }
}

// Whatever the read size and the chunk size, a text capture reads the same:
// every boundary falls somewhere inside a token, a line or an instant.
TEST_F(ReadersTest, TextCapturesReadAlikeAtEveryReadAndChunkSize) {
    Traffic t(10000000, 1);
    t.idle(4).command(17, 0x1234).idle(2).response(17, 0x900).idle(4);
    const Changes want = changesOf(t);
    const std::pair<const char*, std::string> inputs[] = {
        {"vcd", mmc::fixtures::vcdText(t)},
        {"sigrok rows", mmc::fixtures::csvText(t, CsvStyle::SigrokRows)},
        {"time column", mmc::fixtures::csvText(t, CsvStyle::TimeMicros)},
        {"sample column", mmc::fixtures::csvText(t, CsvStyle::SampleNumber)},
    };
    for (const auto& [name, text] : inputs) {
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        for (const size_t readSize : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{0}})
            for (const size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, size_t{0}}) {
                SCOPED_TRACE(std::string(name) + ", read size " + std::to_string(readSize) + ", chunk " +
                             std::to_string(chunk));
                ReaderOptions o;
                o.readSize = readSize;
                o.chunkSamples = chunk;
                auto r = openCaptureBytes(bytes, name, o);
                r->select(byNames(*r));
                uint64_t n = 0;
                ASSERT_EQ(changesOf(*r, &n), want);
                EXPECT_EQ(r->sampleCount(), n);
            }
    }
}

// Bytes written into a pipe by another thread: `first` at once, the rest
// when release() is called (or at once, without `hold`).
class PipeFeed {
public:
    PipeFeed(std::string bytes, size_t first, bool hold) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
        readEnd = fds[0];
        if (!hold) release();
        writer_ = std::thread([this, bytes = std::move(bytes), first, w = fds[1]] {
            put(w, bytes.substr(0, std::min(first, bytes.size())));
            released_.get_future().wait();
            if (first < bytes.size()) put(w, bytes.substr(first));
            ::close(w);
        });
    }
    ~PipeFeed() {
        if (!releasedOnce_) release();
        writer_.join();
    }
    void release() {
        releasedOnce_ = true;
        released_.set_value();
    }
    int readEnd = -1; // the reader owns it

private:
    static void put(int fd, const std::string& s) {
        for (size_t done = 0; done < s.size();) {
            const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
            if (n <= 0) return; // the reader went away
            done += static_cast<size_t>(n);
        }
    }
    std::promise<void> released_;
    bool releasedOnce_ = false;
    std::thread writer_;
};

// A stream (standard input, a pipe) is read once, as it comes: a text
// capture is selected and read without going back; a rewind after that
// says why it cannot be; a sigrok session is spooled to a temporary file
// that never has a name in TMPDIR.
TEST_F(ReadersTest, StreamsAreReadOnceAsTheyCome) {
    Traffic t(10000000, 1);
    t.idle(4).command(17, 0x1234).idle(2).response(17, 0x900).idle(4);
    const Changes want = changesOf(t);
    const std::pair<const char*, std::string> texts[] = {{"vcd", mmc::fixtures::vcdText(t)},
                                                         {"csv", mmc::fixtures::csvText(t, CsvStyle::TimeMicros)}};
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        // The writer holds the rest back until the reader is open: opening
        // must not wait for more than the format takes.
        PipeFeed feed(text, 300, true);
        ReaderOptions o;
        o.readSize = 7;
        auto r = openCaptureStream(feed.readEnd, "standard input", o);
        feed.release();
        r->select(byNames(*r));
        EXPECT_EQ(changesOf(*r), want);
        try {
            r->rewind();
            ADD_FAILURE() << "a stream rewound";
        } catch (const CaptureError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "standard input: cannot be read a second time: a stream (standard input, a pipe) is read once");
        }
    }

    // A pipe with a name, as a shell's <(...) gives.
    const std::string fifo = path("fifo.vcd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { mmc::fixtures::writeFile(fifo, texts[0].second); });
    {
        auto r = openCapture(fifo);
        r->select(byNames(*r));
        EXPECT_EQ(changesOf(*r), want);
    }
    writer.join();

    // sigrok sessions, whole and cut short, through a spool in TMPDIR.
    SrLayout l;
    l.chunkSamples = 100;
    mmc::fixtures::writeSr(path("s.sr"), t, l);
    const std::string sr = mmc::fixtures::readFile(path("s.sr"));
    const std::string spoolDir = path("spool");
    std::filesystem::create_directory(spoolDir);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string saved = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", spoolDir.c_str(), 1);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "whole");
        PipeFeed feed(cut ? sr.substr(0, localMembers(sr).back().data + 2) : sr, SIZE_MAX, false);
        auto r = openCaptureStream(feed.readEnd, "standard input");
        EXPECT_TRUE(std::filesystem::is_empty(spoolDir)) << "the spool has a name";
        r->select(byNames(*r));
        const ReadResult got = readUntilError(*r);
        EXPECT_EQ(got.error.has_value(), cut);
        if (got.error) {
            EXPECT_EQ(got.error->rfind("standard input: damaged or truncated zip archive: ", 0), 0u) << *got.error;
        }
        EXPECT_EQ(got.samples.size() == t.levels.size(), !cut);
        for (size_t i = 0; i < got.samples.size(); ++i) ASSERT_EQ(got.samples[i].second, t.levels[i]) << i;
        r.reset();
        EXPECT_TRUE(std::filesystem::is_empty(spoolDir));
    }
    if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

// Bad input of every kind: one CaptureError that names the input and says
// what is wrong.
TEST_F(ReadersTest, BadInputGivesOneClearError) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    mmc::fixtures::writeSr(path("good.sr"), t);
    const std::string good = mmc::fixtures::readFile(path("good.sr"));
    const std::string meta = "total probes=8\nsamplerate=1 MHz\nprobe1=CLK\nprobe2=CMD\nunitsize=1\n";
    auto zip = [&](std::vector<mmc::fixtures::ZipMember> m) {
        mmc::fixtures::writeZip(path("z.sr"), m);
        return mmc::fixtures::readFile(path("z.sr"));
    };
    std::string corrupt = zip({{"metadata", mmc::fixtures::srMetadata(meta)}, {"logic-1-1", std::string(100000, '\x03')}});
    // Flip bytes inside the deflate stream of the chunk (after its local header).
    const size_t at = corrupt.find("logic-1-1") + 20;
    for (size_t k = at; k < at + 40 && k < corrupt.size(); ++k) corrupt[k] = static_cast<char>(corrupt[k] ^ 0x5A);

    const std::string vcdHead = "$timescale 10ns $end $var wire 1 ! CLK $end $var wire 1 \" CMD $end $enddefinitions $end\n";
    // Two members of one name: a second logic-1-1, renamed in place.
    std::string twice = zip({{"metadata", mmc::fixtures::srMetadata(meta)}, {"logic-1-1", "a"}, {"logic-1-9", "b"}});
    for (size_t k = twice.find("logic-1-9"); k != std::string::npos; k = twice.find("logic-1-9", k)) twice[k + 8] = '1';
    std::string deep = "$timescale 1 ns $end\n";
    for (int k = 0; k < 300; ++k) deep += "$scope module m $end\n";
    std::string longPath = "$timescale 1 ns $end\n";
    for (int k = 0; k < 20; ++k) {
        longPath += "$scope module ";
        longPath += std::string(60, static_cast<char>('a' + k % 26));
        longPath += " $end\n";
    }
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, good.size() / 2), "damaged or truncated zip"},
        {std::string("PK\x03\x04", 4) + std::string(200, 'x'), "damaged or truncated zip"},
        {zip({{"readme", "hello"}}), "no 'metadata' member"},
        {zip({{"metadata", "[global]\nx=1\n"}}), "no device section"},
        {zip({{"metadata", mmc::fixtures::srMetadata("samplerate=1 MHz\n")}}), "no unitsize"},
        {zip({{"metadata", mmc::fixtures::srMetadata("samplerate=fast\nunitsize=1\n")}}), "samplerate 'fast'"},
        {zip({{"metadata", mmc::fixtures::srMetadata("unitsize=2\nprobe17=X\n")}}), "probe17 lies outside"},
        {zip({{"metadata", mmc::fixtures::srMetadata("unitsize=4\n")}, {"logic-1-1", std::string(10, '\0')}}),
         "not whole 4-byte samples"},
        {zip({{"metadata", mmc::fixtures::srMetadata(meta)}, {"logic-1-1", "a"}, {"logic-1-3", "b"}}),
         "chunk logic-1-2 is missing"},
        {"$timescale 1 ns $end\n$var wire 1 ! CLK $end\n", "ends before $enddefinitions"},
        {"$timescale 3 ns $end $enddefinitions $end", "$timescale '3ns'"},
        {"$timescale 1 ns $end $var real 64 ! v $end $var integer 32 \" n $end $enddefinitions $end",
         "declares no wire of logic levels"},
        {"$timescale 1 ns $end $var wire 1 ! CLK $end\n1!\n$enddefinitions $end", "line 2: '1!' before $enddefinitions"},
        {vcdHead + "#10 1!\n#5 0!\n", "time goes backwards"},
        {vcdHead + "#10 1!\nhello\n", "'hello' is not a value change"},
        {vcdHead + "#1x\n", "bad time '#1x'"},
        {"CLK,CMD\n0,1\n2,1\n", "line 3: the CLK value '2' is not a logic level"},
        {"Time [s],CLK,CMD\n0.1,0,1\n0.05,1,1\n", "line 3: time goes backwards"},
        {"Time [s],CLK,CMD\n0.1,0,1\nabc,1,1\n", "the time 'abc'"},
        {"CLK,CMD,DAT0\n0,1,1\n1,1\n", "line 3: the row has 2 fields, the header 3 (truncated?)"},
        {"CLK,CMD\n0,1\n1,1,1\n", "line 3: the row has 3 fields, the header 2"},
        {"Time [s]\n0.1\n", "no channel columns"},
        {twice, "damaged zip archive: it holds two members of one name ('logic-1-1')"},
        // Nested deep, or named long: bounded, and said in a short line.
        {deep, "line 258: scopes nested more than 256 deep"},
        {longPath + "$var wire 1 ! clk $end $enddefinitions $end", "bytes with its scopes; names are limited to 1024"},
        {"$scope module tb $end $var wire 1 ! " + std::string(1100, 'n') + " $end",
         "has a name of more than 1024 bytes with its scopes"},
        // A text of words, not of levels (a README).
        {"# Notes\n\nThe capture is read once, into a store\nthat counts it.\n", "not a capture file"},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(message);
        try {
            const std::vector<uint8_t> b(bytes.begin(), bytes.end());
            auto r = openCaptureBytes(b, "bad-input");
            if (r->channels().size() >= 2) {
                Selection s;
                s.clk = r->channels()[0].index;
                s.cmd = r->channels()[1].index;
                r->select(s);
                r->sampleCount();
                Chunk c;
                while (r->next(c)) {
                }
            }
            ADD_FAILURE() << "no error";
        } catch (const CaptureError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("bad-input: ", 0), 0u) << what;
            EXPECT_NE(what.find(message), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            EXPECT_LT(what.size(), 300u) << what;
        }
    }
    // A damaged chunk shows when it is read, on a worker or not.
    for (int workers : {0, 2}) {
        ReaderOptions o;
        o.workers = workers;
        o.chunkSamples = workers ? 1 : 0; // on workers: a member a run
        mmc::fixtures::writeFile(path("corrupt.sr"), corrupt);
        auto r = openCapture(path("corrupt.sr"), o);
        r->select(byNames(*r, false));
        Chunk c;
        EXPECT_THROW(
            {
                try {
                    while (r->next(c)) {
                    }
                } catch (const CaptureError& e) {
                    EXPECT_NE(std::string(e.what()).find("chunk logic-1-1"), std::string::npos) << e.what();
                    throw;
                }
            },
            CaptureError);
    }
}

// A sigrok session cut short (no central directory) gives the samples of
// its complete chunks, then those of the sound part of the chunk it ends
// inside, then one error naming the file, the member and the problem.
TEST_F(ReadersTest, SigrokCutShortGivesItsSoundPrefixThenOneError) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    for (const bool store : {true, false}) {
        SrLayout l;
        l.unitSize = 2;
        l.datBit = 9;
        l.chunkSamples = 3000;
        l.store = store;
        mmc::fixtures::writeSr(path("whole.sr"), t, l);
        const std::string whole = mmc::fixtures::readFile(path("whole.sr"));
        const auto members = localMembers(whole);
        ASSERT_GE(members.size(), 6u);
        ASSERT_EQ(members[2].name, "logic-1-1");
        const MemberSpan& third = members[4]; // logic-1-3: samples 6000 to 8999
        const MemberSpan& last = members.back();
        std::vector<std::pair<int64_t, uint8_t>> all;
        {
            auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(whole.data()), whole.size()}, "whole.sr");
            r->select(byNames(*r));
            const ReadResult full = readUntilError(*r);
            ASSERT_FALSE(full.error) << *full.error;
            all = full.samples;
        }
        const size_t chunks = (t.levels.size() + 2999) / 3000;
        ASSERT_EQ(members.size(), chunks + 2);
        struct Case {
            const char* name;
            size_t cut;           // bytes kept
            size_t atLeast;       // samples that must come
            size_t atMost;        // and may come
            const char* problem;
        };
        const size_t thirdData = third.end - third.data;
        const Case cases[] = {
            {"inside the metadata", members[1].data + 5, 0, 0, "'metadata'"},
            {"inside the header of chunk 3", third.header + 10, 6000, 6000, "inside the header of the member after 'logic-1-2'"},
            {"a tenth into chunk 3", third.data + thirdData / 10, 6000, 9000, "inside 'logic-1-3', after"},
            {"one byte short of chunk 3's end", third.end - 1, 6000, 9000, "inside 'logic-1-3'"},
            {"at the end of the last chunk", last.end, all.size(), all.size(), "without a central directory"},
            {"inside the central directory", last.end + 30, all.size(), all.size(), "central directory"},
        };
        for (const auto& c : cases) {
            const std::string cut = whole.substr(0, c.cut);
            for (const int workers : {0, 2}) {
                SCOPED_TRACE(std::string(c.name) + (store ? ", stored" : ", deflated") + ", workers " +
                             std::to_string(workers));
                ReaderOptions o;
                o.workers = workers;
                o.chunkSamples = workers ? 1 : 0; // on workers: a member a run
                ReadResult got;
                try {
                    mmc::fixtures::writeFile(path("cut.sr"), cut);
                    auto r = openCapture(path("cut.sr"), o);
                    r->select(byNames(*r));
                    const uint64_t stated = r->sampleCount();
                    got = readUntilError(*r);
                    EXPECT_EQ(stated, got.samples.size());
                } catch (const CaptureError& e) {
                    got.error = e.what();
                }
                ASSERT_TRUE(got.error) << "no error";
                EXPECT_EQ(got.error->rfind(path("cut.sr") + ": damaged or truncated zip archive: ", 0), 0u) << *got.error;
                EXPECT_NE(got.error->find(c.problem), std::string::npos) << *got.error;
                EXPECT_GE(got.samples.size(), c.atLeast);
                EXPECT_LE(got.samples.size(), c.atMost);
                ASSERT_LE(got.samples.size(), all.size());
                EXPECT_TRUE(std::equal(got.samples.begin(), got.samples.end(), all.begin())) << "not the capture's prefix";
                // A stored chunk's sound part is its bytes: exactly the whole samples they hold.
                if (store && std::string(c.name) == "a tenth into chunk 3") {
                    EXPECT_EQ(got.samples.size(), 6000 + thirdData / 10 / 2);
                }
            }
        }
    }
}

// A chunk that fails its CRC-32, or holds bad deflate data, in an archive
// with its directory: every sample of the chunks before it, none of it.
TEST_F(ReadersTest, SigrokDamagedChunkGivesTheChunksBeforeIt) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    for (const bool store : {true, false}) {
        SrLayout l;
        l.chunkSamples = 3000;
        l.store = store;
        mmc::fixtures::writeSr(path("whole.sr"), t, l);
        std::string bytes = mmc::fixtures::readFile(path("whole.sr"));
        const MemberSpan third = localMembers(bytes)[4];
        ASSERT_EQ(third.name, "logic-1-3");
        for (size_t k = third.data + 3; k < third.data + 9; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0x41);
        mmc::fixtures::writeFile(path("bad.sr"), bytes);
        for (const int workers : {0, 2}) {
            SCOPED_TRACE(std::string(store ? "stored" : "deflated") + ", workers " + std::to_string(workers));
            ReaderOptions o;
            o.workers = workers;
            o.chunkSamples = workers ? 1 : 0; // on workers: a member a run
            auto r = openCapture(path("bad.sr"), o);
            r->select(byNames(*r));
            const ReadResult got = readUntilError(*r);
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->rfind(path("bad.sr") + ": chunk logic-1-3 ", 0), 0u) << *got.error;
            EXPECT_NE(got.error->find(store ? "fails its CRC check" : "damaged"), std::string::npos) << *got.error;
            ASSERT_EQ(got.samples.size(), 6000u);
            for (size_t i = 0; i < 6000; ++i) ASSERT_EQ(got.samples[i].second, t.levels[i]) << i;
        }
    }
}

// A deflated chunk whose stream holds more or fewer bytes than its headers
// state (with the CRC-32 of the bytes they state): inflated whole or streamed
// in small pieces, with or without workers, the same one error after the
// chunks before it.
TEST_F(ReadersTest, AChunkThatInflatesToAnotherSizeThanItStatesFailsAlikeEveryWay) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout l;
    l.chunkSamples = 3000;
    mmc::fixtures::writeSr(path("whole.sr"), t, l);
    const std::string whole = mmc::fixtures::readFile(path("whole.sr"));
    const MemberSpan third = localMembers(whole)[4]; // samples 6000 to 8999
    ASSERT_EQ(third.name, "logic-1-3");
    // logic-1-3 stating `size` bytes, in its local header and its directory
    // entry alike.
    const auto restated = [&](uint32_t size) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t k = 6000; k < 6000 + std::min<size_t>(size, 3000); ++k) {
            crc ^= t.levels[k];
            for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        std::string bytes = whole;
        const auto put32 = [&](size_t at, uint32_t v) {
            for (size_t b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>(v >> (8 * b));
        };
        const size_t entry = bytes.find("logic-1-3", bytes.find(std::string("PK\x01\x02", 4))) - 46;
        for (const auto& [crcAt, sizeAt] : {std::pair{third.header + 14, third.header + 22}, {entry + 16, entry + 24}}) {
            put32(crcAt, ~crc);
            put32(sizeAt, size);
        }
        return bytes;
    };
    const std::pair<uint32_t, std::string> cases[] = {
        {2000, "chunk logic-1-3 inflates to more than its stated 2000 bytes"},
        {4000, "chunk logic-1-3 is truncated (3000 of 4000 bytes)"},
    };
    for (const auto& [size, problem] : cases) {
        mmc::fixtures::writeFile(path("restated.sr"), restated(size));
        for (const int workers : {0, 2})
            for (const bool streamed : {false, true}) {
                SCOPED_TRACE(std::to_string(size) + " bytes stated, workers " + std::to_string(workers) +
                             (streamed ? ", streamed" : ""));
                ReaderOptions o;
                o.workers = workers;
                if (streamed) o.memoryBudget = 1; // every member over the limit
                o.chunkSamples = streamed ? 7 : (workers ? 1 : 0); // on workers: a member a run
                auto r = openCapture(path("restated.sr"), o);
                r->select(byNames(*r));
                const ReadResult got = readUntilError(*r);
                ASSERT_TRUE(got.error) << "read as good";
                EXPECT_EQ(*got.error, path("restated.sr") + ": " + problem);
                // A streamed chunk's samples come before its end is checked.
                ASSERT_GE(got.samples.size(), 6000u);
                for (size_t i = 0; i < std::min<size_t>(got.samples.size(), 9000); ++i)
                    ASSERT_EQ(got.samples[i].second, t.levels[i]) << i;
            }
    }
}

// A damaged VCD gives every instant completed before the damaged line; a
// line cut by the end of the file says "truncated" at that line.
TEST_F(ReadersTest, DamagedVcdGivesTheInstantsBeforeTheDamagedLine) {
    const std::string head = "$timescale 1 ns $end\n$scope module tb $end\n$var wire 1 ! clk $end\n"
                             "$var wire 1 \" cmd $end\n$upscope $end\n$enddefinitions $end\n"; // 6 lines
    const std::string body = "#0\n1!\n1\"\n#10\n0!\n#20\n1!\n0\"\n#30 0! 1\"\n#40\n1!\n";
    // Instants: #0 CLK CMD high, #10 CLK low, #20 CLK high CMD low, #30 CLK low CMD high, #40 CLK high.
    const std::vector<std::pair<int64_t, uint8_t>> instants{{0, 7}, {10, 6}, {20, 5}, {30, 6}, {40, 7}};
    const auto upTo = [&](const std::string& marker, size_t extra) { return head + body.substr(0, body.find(marker) + extra); };
    struct Case {
        const char* name;
        std::string text;
        size_t instants;          // delivered before the error
        const char* error;        // nullptr: none
    };
    std::string backwards = head + body;
    backwards.replace(backwards.find("#30"), 3, "#15");
    std::string badValue = head + body;
    badValue.replace(badValue.find("0\"\n#30"), 2, "q!");
    const Case cases[] = {
        {"whole", head + body, 5, nullptr},
        {"cut inside a time", upTo("#20", 2), 2, "line 12: truncated: the file ends inside this line"},
        {"cut inside a value", upTo("0\"\n#30", 1), 2, "line 14: truncated"},
        {"cut after a time and a value", upTo("#30", 6), 3, "line 15: truncated"},
        {"cut inside the last value", upTo("#40", 5), 4, "line 17: truncated"},
        {"no newline after the last line", head + body.substr(0, body.size() - 1), 4, "line 17: truncated"},
        // The instant of #20 may have gone on: a damaged time may have been #20.
        {"time goes backwards", backwards, 2, "line 15: time goes backwards (#15 after #20)"},
        {"cut inside a time that may be the instant's own", head + body.substr(0, body.find("#30")) + "#2", 2,
         "line 15: truncated"},
        {"a bad value", badValue, 2, "line 14: 'q!' is not a value change"},
        // Values before the first time belong to its instant, which the cut leaves unfinished.
        {"values before the first time, cut inside it", head + "1!\n0\"\n#1", 0, "line 9: truncated"},
    };
    for (const auto& c : cases)
        for (const size_t chunk : {size_t{0}, size_t{1}, size_t{2}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            ReaderOptions o;
            o.chunkSamples = chunk;
            auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()}, "d.vcd", o);
            r->select(byNames(*r, false));
            const ReadResult got = readUntilError(*r);
            ASSERT_EQ(got.samples.size(), c.instants);
            for (size_t i = 0; i < c.instants; ++i) EXPECT_EQ(got.samples[i], instants[i]) << i;
            if (!c.error) {
                EXPECT_FALSE(got.error) << *got.error;
                continue;
            }
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->rfind(std::string("d.vcd: ") + c.error, 0), 0u) << *got.error;
        }
}

// A damaged CSV gives the rows before the damaged one; a last row without
// its newline is read if it is whole, and is "truncated" if it is not.
TEST_F(ReadersTest, DamagedCsvGivesTheRowsBeforeTheDamagedOne) {
    const std::string head = "; CSV generated by libsigrok 0.5.2\n; Channels (2/2): CLK, CMD\n; Samplerate: 1 MHz\nlogic,logic\n";
    const std::string rows = "1,1\n0,1\n1,0\n0,0\n";
    struct Case {
        const char* name;
        std::string text;
        size_t rows;
        const char* error;
    };
    const Case cases[] = {
        {"whole", head + rows, 4, nullptr},
        {"no newline after a whole last row", head + rows.substr(0, rows.size() - 1), 4, nullptr},
        {"cut inside the third row", head + rows.substr(0, 10), 2, "line 7: truncated: the file ends inside this row"},
        {"a bad level", head + "1,1\n0,2\n1,0\n", 1, "line 6: the CMD value '2' is not a logic level"},
    };
    for (const auto& c : cases)
        for (const size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            ReaderOptions o;
            o.chunkSamples = chunk;
            auto r = openCaptureBytes({reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()}, "d.csv", o);
            r->select(byNames(*r, false));
            const ReadResult got = readUntilError(*r);
            ASSERT_EQ(got.samples.size(), c.rows);
            for (size_t i = 0; i < c.rows; ++i) EXPECT_EQ(got.samples[i].first, static_cast<int64_t>(i));
            if (!c.error) {
                EXPECT_FALSE(got.error) << *got.error;
                continue;
            }
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->rfind(std::string("d.csv: ") + c.error, 0), 0u) << *got.error;
        }
}

// The sigrok inputs fuzzing found. Those on which the reader once gave
// samples from damaged data (a stored chunk and a metadata member that fail
// their CRC-32, a chunk that states no bytes but holds some) must fail, with
// or without workers, inflated whole or streamed. Every input must read the
// same in every one of those ways, to the same error. A new input must be
// entered here.
TEST_F(ReadersTest, SigrokInputsThatFuzzingFoundReadAlikeEveryWay) {
    const std::map<std::string, bool> damaged{
        {"stored-chunk-fails-crc.sr", true},
        {"stored-metadata-fails-crc.sr", true},
        {"chunk-says-empty-but-holds-samples.sr", true},
        // Every byte, confirmed by its CRC-32, but no final deflate block.
        {"deflate-stream-without-its-final-block.sr", false},
        // So too, cut where libdeflate reads on past the end.
        {"deflate-stream-cut-at-its-stated-size.sr", false},
    };
    for (const auto& entry : std::filesystem::directory_iterator(MMC_SIGROK_REGRESSIONS)) {
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(damaged.count(name)) << name << " is not entered in this test";
        std::optional<std::vector<std::pair<int64_t, uint8_t>>> first;
        std::optional<std::string> firstError;
        for (const int workers : {0, 2})
            for (const size_t budget : {size_t{40} << 20, size_t{1}}) {
                SCOPED_TRACE(name + ", workers " + std::to_string(workers) + (budget == 1 ? ", streamed" : ""));
                ReaderOptions o;
                o.workers = workers;
                o.memoryBudget = budget;
                o.chunkSamples = budget == 1 ? 7 : (workers ? 1 : 0); // on workers: a member a run
                ReadResult got;
                try {
                    auto r = openCapture(entry.path().string(), o);
                    r->select(byNames(*r, false));
                    EXPECT_EQ(r->sampleCount(), r->sampleCount());
                    got = readUntilError(*r);
                } catch (const CaptureError& e) {
                    got.error = e.what();
                }
                EXPECT_EQ(got.error.has_value(), damaged.at(name)) << got.error.value_or("read as good");
                if (got.error) {
                    EXPECT_NE(got.error->find(name), std::string::npos) << *got.error;
                    if (!firstError) firstError = got.error;
                    EXPECT_EQ(*got.error, *firstError);
                    continue;
                }
                if (!first) first = got.samples;
                EXPECT_EQ(got.samples, *first);
            }
    }
}

// Damaged copies of good captures of each format: samples or a CaptureError,
// nothing else (and no crash, which the sanitizer builds would show).
TEST_F(ReadersTest, MangledInputNeverEscapesAsAnythingElse) {
    Traffic t(10000000, 1);
    t.idle(4).command(17, 1).idle(2).response(17, 0x900).idle(4);
    SrLayout l;
    l.chunkSamples = 300;
    mmc::fixtures::writeSr(path("m.sr"), t, l);
    const std::string inputs[] = {mmc::fixtures::readFile(path("m.sr")), mmc::fixtures::vcdText(t),
                                  mmc::fixtures::csvText(t, CsvStyle::TimeSeconds)};
    std::mt19937 rng(12345);
    int errors = 0, decoded = 0;
    for (const auto& original : inputs) {
        for (int round = 0; round < 150; ++round) {
            std::string b = original;
            const int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits; ++e) {
                const size_t at = rng() % b.size();
                switch (rng() % 3) {
                case 0: b[at] = static_cast<char>(rng()); break;
                case 1: b.erase(at, 1 + rng() % 16); break;
                default: b.insert(at, 1, static_cast<char>("01#$ ,\n\x00"[rng() % 8])); break;
                }
                if (b.empty()) b.push_back('x');
            }
            try {
                const std::vector<uint8_t> bytes(b.begin(), b.end());
                ReaderOptions o;
                o.workers = round % 2 ? 2 : 0;
                o.chunkSamples = round % 2 ? 1 : 0; // on workers: a member a run
                auto r = openCaptureBytes(bytes, "mangled", o);
                if (r->channels().size() < 2) continue;
                Selection s;
                s.clk = r->channels()[0].index;
                s.cmd = r->channels()[1].index;
                r->select(s);
                const uint64_t n = r->sampleCount();
                uint64_t seen = 0;
                Chunk c;
                while (r->next(c)) seen += c.count;
                EXPECT_EQ(seen, n);
                ++decoded;
            } catch (const CaptureError&) {
                ++errors;
            }
        }
    }
    EXPECT_GT(errors, 0);
    EXPECT_GT(decoded, 0);
}

} // namespace
