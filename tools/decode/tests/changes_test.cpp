// Change instants: the change code, the scans that write it, and the
// readers' change lists, each against a plain sample-by-sample reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "channel_choice.h"
#include "change_code.h"
#include "change_scan.h"
#include "scratch.h"

namespace {

using namespace mmc::capture;
namespace code = mmc::capture::changecode;
using mmc::fixtures::CsvStyle;
using mmc::fixtures::SrLayout;
using mmc::fixtures::Traffic;

struct Change {
    uint64_t sample;
    int64_t tick;
    Levels levels;
    bool operator==(const Change&) const = default;
};
using Changes = std::vector<Change>;

std::ostream& operator<<(std::ostream& o, const Change& c) {
    return o << "{sample " << c.sample << ", tick " << c.tick << ", levels " << int(c.levels) << "}";
}

// The entries of one list, at their samples (the list's first at `first`).
Changes decodeList(std::span<const uint8_t> bytes, uint64_t first, bool ticked, uint64_t entries) {
    Changes out;
    uint64_t at = first - 1;
    int64_t tick = 0;
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    code::Entry e; // the entry before: upper lines 0
    while (p < end) {
        p = code::get(p, ticked, e);
        at += e.gap;
        tick = ticked ? code::tickAfter(tick, e.step) : static_cast<int64_t>(at);
        out.push_back({at, tick, e.levels});
    }
    EXPECT_EQ(p, end) << "an entry runs past the code";
    EXPECT_EQ(out.size(), entries);
    return out;
}

// What a reader's change lists say, joined: the first entry of each list
// after the first counts only where its levels differ from those before.
Changes changesOf(CaptureReader& r, uint64_t* samples = nullptr) {
    Changes all;
    ChangeList list;
    uint64_t next = 0;
    while (r.nextChanges(list)) {
        EXPECT_EQ(list.first, next);
        EXPECT_GE(list.samples, 1u);
        next += list.samples;
        Changes c = decodeList(list.code, list.first, list.ticked, list.entries);
        if (c.empty()) {
            ADD_FAILURE() << "a list without its first sample";
            continue;
        }
        EXPECT_EQ(c.front().sample, list.first);
        EXPECT_LT(c.back().sample, list.first + list.samples);
        if (!list.ticked) {
            EXPECT_EQ(list.lastTick, static_cast<int64_t>(list.first + list.samples - 1));
        }
        EXPECT_GE(list.lastTick, c.back().tick);
        EXPECT_EQ(list.lastEntry, c.back().sample);
        EXPECT_EQ(list.lastEntryTick, c.back().tick);
        EXPECT_EQ(list.lastLevels, c.back().levels);
        size_t from = !all.empty() && all.back().levels == c.front().levels ? 1 : 0;
        all.insert(all.end(), c.begin() + static_cast<ptrdiff_t>(from), c.end());
    }
    if (samples) *samples = next;
    return all;
}

// The same from next(): every sample that differs from the one before.
Changes changesByChunks(CaptureReader& r) {
    Changes all;
    Chunk c;
    while (r.next(c))
        for (size_t k = 0; k < c.count; ++k)
            if (all.empty() || all.back().levels != c.levels[k]) all.push_back({c.first + k, c.tick(k), c.levels[k]});
    return all;
}

Selection byNames(const CaptureReader& r, bool withDat = true, unsigned datLines = 1) {
    Selection s;
    s.clk = *findUsualChannel(r.channels(), Role::Clk);
    s.cmd = *findUsualChannel(r.channels(), Role::Cmd);
    if (withDat) s.dat0 = findUsualChannel(r.channels(), Role::Dat0);
    for (unsigned n = 1; n < datLines; ++n) {
        s.upperDat[n - 1] = findUsualChannel(r.channels(), datRole(n));
        EXPECT_TRUE(s.upperDat[n - 1]) << "no DAT" << n;
    }
    return s;
}

TEST(ChangeCode, EntriesReadBackAsWritten) {
    struct Case {
        uint64_t gap;
        Levels levels, before; // the upper lines are written where they differ
        int64_t from, to;      // ticks
        size_t bytesWithoutTicks;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 0, 1},
        {31, 7, 0, 10, 11, 1},
        {32, 5, 0, 11, 10, 2}, // the first gap that needs a varint; a tick going back
        {127, 1, 0, 0, 1000000, 2},
        {128, 2, 0, -5, 5, 3},
        {uint64_t{1} << 35, 3, 0, INT64_MIN, INT64_MAX, 7},
        {UINT64_MAX, 6, 0, INT64_MAX, INT64_MIN, 11},
        // DAT1 to DAT7 as before: as without them.
        {1, 0x3FF, 0x3F8, 0, 1, 1},
        {40, 0x1A, 0x18, 0, 1, 2},
        // Moved: three bytes for a short gap, then the varint of a long one.
        {1, 0x08 | 5, 0, 0, 1, 3},
        {31, 0, 0x3F8, 0, 1, 3},
        {32, 0x3FF, 0x7, 0, 1, 4},
        {200, 0x200, 0x1FF, 3, 2, 5},
        {UINT64_MAX, 0x3F9, 0x001, INT64_MAX, INT64_MIN, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gap) + ", levels " + std::to_string(c.levels) + " after " +
                     std::to_string(c.before));
        uint8_t buf[code::kMaxEntryBytes + 1];
        code::Entry before;
        before.levels = c.before;
        const uint8_t* end = code::put(buf, c.gap, c.levels, c.before);
        EXPECT_EQ(static_cast<size_t>(end - buf), c.bytesWithoutTicks);
        code::Entry e = before;
        EXPECT_EQ(code::get(buf, false, e), end);
        EXPECT_EQ(e.gap, c.gap);
        EXPECT_EQ(e.levels, c.levels);

        end = code::putTicked(buf, c.gap, c.levels, c.before, code::tickStep(c.from, c.to));
        EXPECT_LE(static_cast<size_t>(end - buf), code::kMaxEntryBytes);
        e = before;
        EXPECT_EQ(code::get(buf, true, e), end);
        EXPECT_EQ(e.gap, c.gap);
        EXPECT_EQ(e.levels, c.levels);
        EXPECT_EQ(code::tickAfter(c.from, e.step), c.to);
    }
}

// Random samples with runs of chosen levels of random lengths (from every
// sample to long stretches) under inputs that toggle on their own; `upper`
// the bits of DAT1, DAT2 ... of a 4- or 8-line bus, which move in one run
// of `upperEvery` (as a data phase moves them, or now and then); one run of
// `longEvery` (0: none) lasts 32 to 100 samples, a long gap among dense
// changes.
struct Noise {
    unsigned unit;
    uint32_t clk, cmd;
    std::optional<uint32_t> dat;
    unsigned longestRun;
    std::vector<uint32_t> upper = {};
    unsigned upperEvery = 2;
    unsigned longEvery = 0;

    Selection selection() const {
        Selection s{clk, cmd, dat};
        for (size_t n = 0; n < upper.size(); ++n) s.upperDat[n] = upper[n];
        return s;
    }
};

std::vector<uint8_t> noisySamples(const Noise& n, size_t count, std::mt19937& rng, std::vector<Levels>& levels) {
    std::vector<uint8_t> s(count * n.unit + SampleBits::kSlack);
    levels.assign(count, 0);
    Levels now = 0;
    size_t left = 0;
    const auto lines = static_cast<Levels>((kPluginLines << n.upper.size()) | 7);
    for (size_t k = 0; k < count; ++k) {
        if (left == 0) {
            const Levels upperLines = rng() % n.upperEvery == 0 ? static_cast<Levels>(rng()) : now;
            now = static_cast<Levels>(((rng() & 7) | (upperLines & kUpperDatLines)) & lines);
            left = n.longEvery && rng() % n.longEvery == 0 ? 32 + rng() % 69 : 1 + rng() % n.longestRun;
        }
        --left;
        uint8_t* sample = s.data() + k * n.unit;
        for (unsigned b = 0; b < n.unit; ++b) sample[b] = static_cast<uint8_t>(rng()); // the other inputs
        const auto set = [&](uint32_t bit, bool v) {
            if (v) sample[bit / 8] = static_cast<uint8_t>(sample[bit / 8] | 1u << (bit % 8));
            else sample[bit / 8] = static_cast<uint8_t>(sample[bit / 8] & ~(1u << (bit % 8)));
        };
        set(n.clk, now & kClkBit);
        set(n.cmd, now & kCmdBit);
        if (n.dat) set(*n.dat, now & kDatBit);
        for (size_t u = 0; u < n.upper.size(); ++u) set(n.upper[u], now & datBit(static_cast<unsigned>(u + 1)));
        levels[k] = n.dat ? now : static_cast<Levels>(now | kDatBit);
    }
    return s;
}

Changes changesOfLevels(const std::vector<Levels>& levels, size_t n) {
    Changes c;
    for (size_t k = 0; k < n; ++k)
        if (k == 0 || levels[k] != levels[k - 1]) c.push_back({k, static_cast<int64_t>(k), levels[k]});
    return c;
}

TEST(ChangeScan, FindsEveryChangeOfTheChosenBitsAtAnyWidth) {
    const Noise layouts[] = {
        {1, 0, 1, 2, 1},    {1, 7, 3, std::nullopt, 40}, {1, 2, 5, 6, 300},
        {2, 0, 4, 1, 1},    {2, 15, 8, 0, 60},           {2, 3, 11, std::nullopt, 500},
        {3, 23, 0, 12, 30}, {4, 1, 0, 31, 1},            {4, 16, 17, 18, 90},
        {5, 37, 4, 20, 70}, {6, 47, 40, 0, 3},           {7, 55, 8, 9, 200},
        {8, 63, 0, 32, 1},  {8, 7, 8, 56, 100},          {9, 71, 64, 3, 50},
        {16, 127, 0, 64, 20},
        // 4 lines, and 8: bits of their own bytes, or of one byte with CLK and CMD.
        {1, 0, 1, 2, 1, {3, 4, 5}},
        {1, 6, 7, 0, 30, {1, 2, 3}},
        {2, 0, 1, 8, 3, {9, 10, 11, 12, 13, 14, 15}},
        {4, 31, 30, 0, 1, {8, 16, 24}},
        {5, 39, 38, 32, 200, {33, 0, 8, 16, 24, 1, 9}},
        {8, 63, 0, 1, 7, {2, 3, 4, 5, 6, 7, 8}},
        {9, 70, 71, 2, 40, {60, 61, 62, 63, 64, 65, 66}},
        // Dense changes (a change every 1 to 4 samples) whose DAT1 to DAT7
        // seldom move, with a long gap now and then.
        {1, 0, 1, 2, 2, {3, 4, 5}, 200, 0},
        {2, 5, 3, 7, 4, {0, 1, 2, 4, 6, 8, 9}, 50, 40},
        {1, 2, 1, std::nullopt, 2, {}, 2, 30},
        {2, 0, 1, 2, 3, {3, 4, 5}, 300, 0},
        {2, 9, 14, 3, 2, {8, 10, 11}, 100, 25},
        {2, 4, 12, 15, 1, {}, 2, 60},
        {4, 0, 25, 7, 2, {8, 9, 30}, 150, 35},
        {8, 40, 1, 63, 3, {33, 34, 35}, 100, 30},
    };
    std::mt19937 rng(2024);
    for (const Noise& layout : layouts) {
        const SampleBits bits(layout.unit, layout.selection());
        // Lengths around the scan's blocks and words, and a long one.
        for (size_t n : {size_t{1}, size_t{2}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, size_t{33}, size_t{64}, size_t{65},
                         size_t{130}, size_t{5000}}) {
            SCOPED_TRACE("unit " + std::to_string(layout.unit) + ", clk " + std::to_string(layout.clk) + ", " +
                         std::to_string(layout.upper.size() + 1) + " DAT lines, " + std::to_string(n) +
                         " samples, runs up to " + std::to_string(layout.longestRun));
            std::vector<Levels> levels;
            const std::vector<uint8_t> samples = noisySamples(layout, n, rng, levels);
            for (size_t k = 0; k < n; ++k) ASSERT_EQ(bits.levels(samples.data() + k * layout.unit), levels[k]);
            std::vector<Levels> unpacked(n);
            bits.unpack(samples.data(), n, unpacked.data());
            EXPECT_EQ(unpacked, levels);
            std::vector<uint8_t> out(code::maxBytes(n, !layout.upper.empty()));
            const ScanResult r = scanSamples(samples.data(), n, bits, out.data());
            ASSERT_LE(r.bytes, out.size());
            const Changes want = changesOfLevels(levels, n);
            EXPECT_EQ(decodeList({out.data(), r.bytes}, 0, false, r.entries), want);
            EXPECT_EQ(r.last, want.back().sample);
            EXPECT_EQ(r.lastLevels, want.back().levels);
            // Without DAT1 to DAT7 moving, a byte a change as before.
            if (layout.upper.empty()) {
                EXPECT_LE(r.bytes, n + 1);
            }
        }
    }
}

TEST(ChangeScan, LevelsWithAndWithoutTicks) {
    std::mt19937 rng(7);
    for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{3001}}) {
        std::vector<Levels> levels(n);
        std::vector<int64_t> ticks(n);
        int64_t t = -1000;
        for (size_t k = 0; k < n; ++k) {
            // Bits above the ten lines are not levels; ticks repeat, step
            // a little, or leap.
            levels[k] = static_cast<Levels>(rng() % 3 == 0 ? rng() : (k ? levels[k - 1] : 0));
            const unsigned kind = rng() % 4;
            t += kind == 0 ? 0 : kind == 3 ? int64_t{1} << 40 : 1 + static_cast<int64_t>(rng() % 100);
            ticks[k] = t;
        }
        Changes want;
        for (size_t k = 0; k < n; ++k)
            if (k == 0 || ((levels[k] ^ levels[k - 1]) & kAllLines) != 0)
                want.push_back({k, ticks[k], static_cast<Levels>(levels[k] & kAllLines)});
        std::vector<uint8_t> out(n * code::kMaxEntryBytes);
        ScanResult r = scanLevels(levels.data(), ticks.data(), n, out.data());
        EXPECT_EQ(decodeList({out.data(), r.bytes}, 0, true, r.entries), want) << n;
        r = scanLevels(levels.data(), nullptr, n, out.data());
        ASSERT_LE(r.bytes, code::maxBytes(n, true));
        for (auto& c : want) c.tick = static_cast<int64_t>(c.sample);
        EXPECT_EQ(decodeList({out.data(), r.bytes}, 0, false, r.entries), want) << n;
    }
}

class ReaderChangesTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    mmc::testing::ScratchDir scratch_{"changes"};
    std::string dir_ = scratch_.dir();
};

// Every layout and pipeline of the sigrok reader, and the text formats: the
// change lists say what the level bytes of next() say.
TEST_F(ReaderChangesTest, ListsMatchTheSamples) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout scattered;
    scattered.unitSize = 5;
    scattered.clkBit = 37;
    scattered.cmdBit = 4;
    scattered.datBit = 20;
    scattered.otherProbes = {{0, "A"}, {21, "B"}, {39, "C"}}; // toggling on their own
    scattered.chunkSamples = 4099;                            // members end mid-frame
    SrLayout wide;
    wide.unitSize = 2;
    wide.clkBit = 0;
    wide.cmdBit = 4;
    wide.datBit = 1;
    wide.otherProbes = {{6, "6"}, {15, "15"}};
    wide.chunkSamples = 1000;
    SrLayout stored = wide;
    stored.store = true;
    stored.chunkSamples = 61;
    SrLayout noDat;
    noDat.withDat = false;
    noDat.chunkSamples = 777;
    // DAT1 to DAT3, and DAT1 to DAT7, on inputs that toggle on their own
    // (some at every sample), in bytes of their own or beside CLK and CMD.
    SrLayout fourLines = scattered;
    fourLines.otherProbes = {{0, "DAT1"}, {21, "DAT2"}, {39, "DAT3"}};
    SrLayout eightLines;
    eightLines.unitSize = 2;
    eightLines.clkBit = 15;
    eightLines.cmdBit = 14;
    eightLines.datBit = 0;
    eightLines.otherProbes = {{1, "DAT1"}, {2, "DAT2"}, {3, "DAT3"}, {8, "DAT4"}, {9, "DAT5"}, {10, "DAT6"}, {13, "DAT7"}};
    eightLines.chunkSamples = 999;
    struct Case {
        const char* name;
        SrLayout layout;
        int workers;
        size_t budget;
        bool withDat;
        unsigned datLines = 1; // DAT1 ... chosen by their names
    };
    const Case cases[] = {
        {"one member, inline", SrLayout{}, 0, size_t{40} << 20, true},
        {"scattered, inline", scattered, 0, size_t{40} << 20, true},
        {"scattered, workers", scattered, 3, size_t{40} << 20, true},
        {"wide, one worker", wide, 1, size_t{40} << 20, true},
        {"stored small members", stored, 4, size_t{40} << 20, true},
        {"streamed members, inline", wide, 0, 1, true},
        {"streamed members, workers", wide, 2, 1, true},
        {"no DAT0", noDat, 2, size_t{40} << 20, false},
        {"4 lines, inline", fourLines, 0, size_t{40} << 20, true, 4},
        {"4 lines, workers", fourLines, 3, size_t{40} << 20, true, 4},
        {"8 lines, workers", eightLines, 2, size_t{40} << 20, true, 8},
        {"8 lines, streamed", eightLines, 0, 1, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("c.sr");
        mmc::fixtures::writeSr(p, t, c.layout);
        ReaderOptions o;
        o.workers = c.workers;
        o.memoryBudget = c.budget;
        o.chunkSamples = c.workers ? 1 : 0; // on workers: a member a run, each handed over
        auto r = openCapture(p, o);
        r->select(byNames(*r, c.withDat, c.datLines));
        const Changes want = changesByChunks(*r);
        ASSERT_GT(want.size(), 1000u);
        r->rewind();
        uint64_t samples = 0;
        EXPECT_EQ(changesOf(*r, &samples), want);
        EXPECT_EQ(samples, t.levels.size());
        r->rewind(); // and again
        EXPECT_EQ(changesOf(*r), want);
    }

    for (const bool fourLinesOfAVector : {false, true}) {
        SCOPED_TRACE(fourLinesOfAVector ? "vcd, DAT1 to DAT3 bits of a vector" : "vcd");
        mmc::fixtures::writeFile(path("t.vcd"), mmc::fixtures::vcdText(t));
        auto r = openCapture(path("t.vcd"));
        Selection s = byNames(*r);
        if (fourLinesOfAVector)
            for (unsigned n = 1; n < 4; ++n) s.upperDat[n - 1] = findChannel(r->channels(), "bus[" + std::to_string(n) + "]");
        r->select(s);
        const Changes want = changesByChunks(*r);
        if (fourLinesOfAVector) {
            EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const Change& c) { return c.levels & kUpperDatLines; }));
        }
        r->rewind();
        EXPECT_EQ(changesOf(*r), want);
    }
    for (auto style : {CsvStyle::SigrokRows, CsvStyle::TimeSeconds, CsvStyle::SampleNumber}) {
        SCOPED_TRACE(static_cast<int>(style));
        const auto text = mmc::fixtures::csvText(t, style);
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        auto r = openCaptureBytes(bytes, "t.csv");
        r->select(byNames(*r));
        const Changes want = changesByChunks(*r);
        r->rewind();
        EXPECT_EQ(changesOf(*r), want);
    }
}

TEST_F(ReaderChangesTest, OneWayOfReadingBetweenRewinds) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout l;
    l.chunkSamples = 5000;
    mmc::fixtures::writeSr(path("a.sr"), t, l);
    for (int workers : {0, 2}) {
        ReaderOptions o;
        o.workers = workers;
        auto r = openCapture(path("a.sr"), o);
        r->select(byNames(*r));
        ChangeList list;
        Chunk chunk;
        ASSERT_TRUE(r->nextChanges(list));
        EXPECT_THROW(r->next(chunk), std::logic_error);
        r->rewind();
        ASSERT_TRUE(r->next(chunk));
        EXPECT_THROW(r->nextChanges(list), std::logic_error);
    }
}

// Damaged members fail as they do when read by next(), on a worker or not,
// after the lists of the good members before them.
TEST_F(ReaderChangesTest, DamageFailsAfterTheGoodLists) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout l;
    l.chunkSamples = 4000;
    mmc::fixtures::writeSr(path("good.sr"), t, l);
    std::string bytes = mmc::fixtures::readFile(path("good.sr"));
    const size_t at = bytes.find("logic-1-3") + 20; // inside the third member's deflate stream
    ASSERT_LT(at + 40, bytes.size());
    for (size_t k = at; k < at + 40; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0x5A);
    mmc::fixtures::writeFile(path("bad.sr"), bytes);
    // Inline; on workers, a member a run; on workers, runs of three members,
    // the third damaged.
    for (const auto& [workers, runSamples] : {std::pair{0, size_t{0}}, {2, size_t{1}}, {2, size_t{12000}}}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, runs of " + std::to_string(runSamples));
        ReaderOptions o;
        o.workers = workers;
        o.chunkSamples = runSamples;
        auto r = openCapture(path("bad.sr"), o);
        r->select(byNames(*r));
        ChangeList list;
        uint64_t good = 0;
        try {
            while (r->nextChanges(list)) good += list.samples;
            ADD_FAILURE() << "read as good";
        } catch (const CaptureError& e) {
            EXPECT_NE(std::string(e.what()).find("chunk logic-1-3"), std::string::npos) << e.what();
        }
        EXPECT_EQ(good, 8000u);
    }
    // What fuzzing found: read by lists as by level bytes, samples and error
    // alike (most are damaged; some read as good).
    for (const auto& entry : std::filesystem::directory_iterator(MMC_SIGROK_REGRESSIONS)) {
        for (int workers : {0, 2}) {
            SCOPED_TRACE(entry.path().filename().string() + ", workers " + std::to_string(workers));
            ReaderOptions o;
            o.workers = workers;
            o.chunkSamples = workers ? 1 : 0;
            auto read = [&](bool lists) {
                std::string outcome;
                uint64_t samples = 0;
                try {
                    auto r = openCapture(entry.path().string(), o);
                    r->select(byNames(*r, false));
                    ChangeList list;
                    Chunk chunk;
                    if (lists)
                        while (r->nextChanges(list)) samples += list.samples;
                    else
                        while (r->next(chunk)) samples += chunk.count;
                    outcome = "good";
                } catch (const CaptureError& e) {
                    outcome = e.what();
                }
                return outcome + " after " + std::to_string(samples) + " samples";
            };
            EXPECT_EQ(read(true), read(false));
        }
    }
}

} // namespace
