// The change store and the record store: what goes in comes out, in memory
// and across the spill to the temporary file; a disk that cannot take the
// spill is one clear error; the temporary file never has a name and is gone
// with the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "change_code.h"
#include "channel_choice.h"
#include "change_scan.h"
#include "change_store.h"
#include "clock_edges.h"
#include "mmc_synth/synth.h"
#include "mmc_synth/testhost.h"
#include "plugin_library.h"
#include "record_store.h"
#include "recording_host.h"
#include "scratch.h"

namespace {

using namespace mmc;
using store::Change;
using store::ChangeStore;
using store::ChangeStoreOptions;
using store::RecordStore;
using store::RecordStoreOptions;
using store::StoreError;

// A capture as levels (and ticks), cut into runs as a reader cuts it.
struct Capture {
    std::vector<capture::Levels> levels;
    std::vector<int64_t> ticks;
    std::vector<size_t> cuts; // run lengths
};

// Runs of repeated levels of every length, long gaps among them, runs that
// start on a repeat of the levels before and runs of one sample; with
// `datLines` 4 or 8, DAT1 to DAT3 or DAT7 move now and then too.
Capture makeCapture(size_t samples, bool ticked, unsigned seed, unsigned datLines = 1) {
    std::mt19937 rng(seed);
    Capture c;
    capture::Levels now = 0;
    int64_t t = -50;
    const auto upperLines = static_cast<capture::Levels>(((1u << (datLines - 1)) - 1) << 3);
    while (c.levels.size() < samples) {
        const unsigned kind = rng() % 64;
        const size_t run = kind < 58 ? 1 + rng() % 4 : kind < 63 ? 20 + rng() % 40 : 200 + rng() % 2000;
        const capture::Levels upper = rng() % 3 == 0 ? static_cast<capture::Levels>(rng() & upperLines) : now & upperLines;
        now = static_cast<capture::Levels>(((now + 1 + rng() % 7) & 7) | upper);
        for (size_t k = 0; k < run && c.levels.size() < samples; ++k) {
            c.levels.push_back(now);
            t += rng() % 16 == 0 ? int64_t{1} << 33 : static_cast<int64_t>(rng() % 3);
            c.ticks.push_back(t);
        }
    }
    if (!ticked) c.ticks.clear();
    for (size_t at = 0; at < samples;) {
        const unsigned kind = rng() % 4;
        const size_t run = std::min<size_t>(samples - at, kind == 0 ? 1 : kind == 1 ? 1 + rng() % 50 : 1 + rng() % 20000);
        c.cuts.push_back(run);
        at += run;
    }
    return c;
}

std::vector<Change> changesOf(const Capture& c) {
    std::vector<Change> out;
    for (size_t k = 0; k < c.levels.size(); ++k)
        if (k == 0 || c.levels[k] != c.levels[k - 1])
            out.push_back({k, c.ticks.empty() ? static_cast<int64_t>(k) : c.ticks[k], c.levels[k]});
    return out;
}

// Appends one run of the capture, from sample `at`, as a reader lists it.
void appendList(ChangeStore& s, const Capture& c, size_t at, size_t run) {
    const int64_t* ticks = c.ticks.empty() ? nullptr : c.ticks.data() + at;
    std::vector<uint8_t> code(ticks ? run * capture::changecode::kMaxEntryBytes : capture::changecode::maxBytes(run, true));
    const capture::ScanResult r = capture::scanLevels(c.levels.data() + at, ticks, run, code.data());
    capture::ChangeList list;
    list.first = at;
    list.samples = run;
    list.entries = r.entries;
    list.code = {code.data(), r.bytes};
    list.ticked = ticks != nullptr;
    list.lastTick = ticks ? ticks[run - 1] : static_cast<int64_t>(at + run - 1);
    list.lastEntry = at + r.last;
    list.lastEntryTick = ticks ? ticks[r.last] : static_cast<int64_t>(at + r.last);
    list.lastLevels = r.lastLevels;
    s.append(list);
}

// Appends the capture's runs as the readers list them.
void fill(ChangeStore& s, const Capture& c) {
    size_t at = 0;
    for (size_t run : c.cuts) {
        appendList(s, c, at, run);
        at += run;
    }
}

std::vector<Change> walk(ChangeStore::Cursor& cursor) {
    std::vector<Change> out;
    Change c;
    while (cursor.next(c)) out.push_back(c);
    return out;
}

// As a decode host walks it: the one-byte fast path where it can, which
// gives CLK, CMD and DAT0 and leaves DAT1 to DAT7 as they were.
std::vector<Change> walkShort(ChangeStore::Cursor& cursor) {
    std::vector<Change> out;
    Change c;
    for (;;) {
        uint64_t sample;
        uint8_t levels;
        if (cursor.nextShort(sample, levels)) {
            const capture::Levels upper = out.empty() ? 0 : out.back().levels & capture::kUpperDatLines;
            out.push_back({sample, static_cast<int64_t>(sample), static_cast<capture::Levels>(levels | upper)});
            continue;
        }
        if (!cursor.next(c)) break;
        out.push_back(c);
    }
    return out;
}


// Names in a directory, and the descriptors of this process open on files
// in it (a file without a name shows as "dir/#inode (deleted)").
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}
size_t descriptorsOn(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
    }
    return n;
}

// Caps the size of files this process may write, for as long as it lives:
// beyond it a write fails with EFBIG (the signal that comes with it being
// ignored meanwhile), as a write to a full disk fails with ENOSPC.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

class StoresTest : public ::testing::Test {
protected:
    mmc::testing::ScratchDir scratch_{"stores"};
    std::string dir_ = scratch_.dir();
};

TEST_F(StoresTest, ChangesComeOutAsTheyWentIn) {
    struct Case {
        const char* name;
        bool ticked;
        size_t budget, block;
        bool spills;
        unsigned datLines = 1;
    };
    const Case cases[] = {
        {"in memory", false, size_t{16} << 20, size_t{1} << 20, false},
        {"in memory, ticks", true, size_t{16} << 20, size_t{1} << 20, false},
        {"spilled in small blocks", false, 8192, 4096, true},
        {"spilled, ticks", true, 8192, 4096, true},
        {"spilled in blocks smaller than a run", false, 4096, 4096, true},
        {"4 lines, in memory", false, size_t{16} << 20, size_t{1} << 20, false, 4},
        {"8 lines, spilled", false, 8192, 4096, true, 8},
        {"8 lines, spilled, ticks", true, 8192, 4096, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Capture capture = makeCapture(400000, c.ticked, 99, c.datLines);
        const std::vector<Change> want = changesOf(capture);
        ChangeStore s({c.budget, c.block, dir_});
        fill(s, capture);
        EXPECT_EQ(s.samples(), capture.levels.size());
        EXPECT_EQ(s.changes(), want.size());
        EXPECT_EQ(s.ticked(), c.ticked);
        EXPECT_EQ(s.lastTick(), c.ticked ? capture.ticks.back() : static_cast<int64_t>(capture.levels.size() - 1));
        EXPECT_EQ(s.spilledBytes() > 0, c.spills) << s.spilledBytes();
        EXPECT_LE(s.codeBytes(),
                  capture.levels.size() * (c.ticked ? capture::changecode::kMaxEntryBytes : c.datLines > 1 ? 3 : 2));
        EXPECT_TRUE(namesIn(dir_).empty()); // the spill has no name
        auto cursor = s.cursor();
        const std::vector<Change> got = walk(cursor);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        cursor.rewind(); // and again, as a host serving them does
        EXPECT_TRUE(walkShort(cursor) == want);
    }
    EXPECT_EQ(descriptorsOn(dir_), 0u); // gone with their stores
}

// A cursor that has read every change goes on with those appended after
// it, and tells where it stands after each: a cursor started there reads
// the rest; a run between two positions copies into another store as the
// changes it holds, runs with gaps between them too; and what lies before
// a position can be let go of while the rest stays readable from there.
TEST_F(StoresTest, AStoreIsWalkedAsItGrowsCopiedInRunsAndLetGoOf) {
    for (const bool ticked : {false, true})
        for (const size_t budget : {size_t{16} << 20, size_t{8192}}) {
            SCOPED_TRACE(std::string(ticked ? "ticks" : "no ticks") + (budget < 65536 ? ", spilled" : ""));
            const Capture capture = makeCapture(2000000, ticked, 17);
            const std::vector<Change> want = changesOf(capture);
            ChangeStore s({budget, 4096, dir_});
            auto cursor = s.cursor();
            std::vector<Change> got;
            std::vector<store::ChangePosition> after; // after each change
            size_t at = 0;
            for (size_t run : capture.cuts) {
                appendList(s, capture, at, run);
                at += run;
                for (Change c; cursor.next(c);) {
                    got.push_back(c);
                    after.push_back(cursor.position());
                }
            }
            ASSERT_TRUE(got == want);
            EXPECT_EQ(s.spilledBytes() > 0, budget < 65536);
            std::mt19937 rng(3);
            for (int k = 0; k < 20; ++k) {
                const size_t from = rng() % want.size();
                auto rest = s.cursor(after[from]);
                const std::vector<Change> tail = walk(rest);
                EXPECT_TRUE(std::equal(tail.begin(), tail.end(), want.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                                       want.end()) && tail.size() == want.size() - from - 1)
                    << "from change " << from;
            }
            // Runs with gaps between them, the last one change long.
            ChangeStore runs({budget, 4096, dir_});
            std::vector<Change> selected;
            for (size_t first = 5; first + 1 < want.size(); first += 1 + rng() % 30000) {
                const size_t last = std::min(want.size() - 1, first + (first % 3 == 0 ? 0 : rng() % 20000));
                runs.appendRun(s, want[first], after[first], after[last], last - first + 1, want[last]);
                selected.insert(selected.end(), want.begin() + static_cast<std::ptrdiff_t>(first),
                                want.begin() + static_cast<std::ptrdiff_t>(last) + 1);
                first = last + 1;
            }
            EXPECT_EQ(runs.changes(), selected.size());
            auto copied = runs.cursor();
            EXPECT_TRUE(walk(copied) == selected);
            EXPECT_THROW(runs.appendRun(s, want[2], after[2], after[3], 2, want[3]), std::logic_error);
            // Let go of all but the last tenth.
            const size_t keep = want.size() * 9 / 10;
            const uint64_t before = s.memoryBytes() + s.fileBytes();
            s.release(after[keep]);
            EXPECT_LT(s.memoryBytes() + s.fileBytes(), before / 4);
            auto rest = s.cursor(after[keep]);
            const std::vector<Change> tail = walk(rest);
            EXPECT_TRUE(tail.size() == want.size() - keep - 1 &&
                        std::equal(tail.begin(), tail.end(), want.begin() + static_cast<std::ptrdiff_t>(keep) + 1));
        }
}

// A clock on CLK with half cycles of 1 to 40 samples (now and then far
// longer, or a glitch), CMD high but for stretches of frames, DAT0 and DAT1
// moving between the edges: what the clock walk's fast path runs over.
Capture makeClocked(size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    Capture c;
    capture::Levels now = capture::kCmdBit;
    size_t frame = 0; // CMD bits of a frame left
    while (c.levels.size() < samples) {
        now ^= capture::kClkBit;
        if ((now & capture::kClkBit) == 0) {
            if (frame == 0 && rng() % 200 == 0) frame = 48 + rng() % 100;
            if (frame > 0) {
                --frame;
                now = static_cast<capture::Levels>((now & ~capture::kCmdBit) | ((rng() & 1) ? capture::kCmdBit : 0));
            } else {
                now |= capture::kCmdBit;
            }
        }
        const auto kind = rng() % 100;
        const size_t half = kind < 2 ? 1 : kind < 4 ? 40 + rng() % 300 : 1 + rng() % 40;
        for (size_t k = 0; k < half && c.levels.size() < samples; ++k) {
            if (k > 0 && rng() % 8 == 0) now ^= capture::kDatBit;
            if (k > 0 && rng() % 64 == 0) now ^= capture::datBit(1);
            c.levels.push_back(now);
        }
    }
    for (size_t at = 0; at < samples;) {
        const size_t run = std::min<size_t>(samples - at, 1 + rng() % 30000);
        c.cuts.push_back(run);
        at += run;
    }
    return c;
}

// A walk of the rising edges whose visitor has the accepted edges with CMD
// high only counted, now a few, now many at a time, tells every other edge
// as one that is told each edge tells it, and ends where it ends, as the
// store grows and a walk at a time takes only so many changes.
TEST_F(StoresTest, TheClockWalkCountsQuietEdgesInBulkAsOneByOne) {
    using decode::ClockStep;
    struct Told {
        uint64_t index, sample;
        capture::Levels levels, before;
        int64_t time, lowPhase, lastFallTick;
        bool accepted, fellBefore;
        bool operator==(const Told&) const = default;
    };
    // Quiet: takes quiet runs by their count.
    struct Teller {
        bool quiet = false;
        std::mt19937 rng{5};
        std::vector<Told> told;
        uint64_t counted = 0, bulk = 0;
        void first(const ClockStep&) {}
        bool quick(capture::Levels levels, capture::Levels) {
            if ((levels & capture::kCmdBit) == 0) return false;
            ++counted;
            return true;
        }
        void accepted(const ClockStep& s) { tell(s); }
        void ignored(const ClockStep& s) { tell(s); }
        void tell(const ClockStep& s) {
            told.push_back({s.index, s.change.sample, s.change.levels, s.before, s.time, s.lowPhase, s.lastFallTick,
                            s.accepted, s.fellBefore});
        }
        uint64_t quietRises() { return quiet ? (rng() % 4 == 0 ? 1 + rng() % 3 : rng() % 300) : 0; }
        void tookQuiet(uint64_t n) {
            counted += n;
            bulk += n;
        }
    };
    const auto scale = [](uint64_t rateHz) {
        return *capture::TickScale::between(capture::TimeBase::perSecond(rateHz), capture::kPicosecond);
    };
    // 100 MHz: every rising edge is one the decoder takes; 20 GHz: a
    // glitch is not.
    for (const uint64_t rate : {uint64_t{100000000}, uint64_t{20000000000}})
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, seed " + std::to_string(seed));
            const Capture capture = makeClocked(400000, seed);
            ChangeStore s({size_t{16} << 20, 4096, dir_});
            // By next(), change by change; by the walk without and with the
            // fast path.
            decode::ClockEdgeWalker ref(s, scale(rate)), one(s, scale(rate)), bulk(s, scale(rate));
            Teller byNext, byOne, inBulk;
            inBulk.quiet = true;
            std::mt19937 rng(seed);
            size_t at = 0;
            for (size_t run : capture.cuts) {
                appendList(s, capture, at, run);
                at += run;
                for (ClockStep step; ref.next(step);) {
                    if (step.first || !step.rising) continue;
                    if (step.accepted && byNext.quick(step.change.levels, step.before)) continue;
                    byNext.tell(step);
                }
                one.walkRisingEdges(byOne);
                while (bulk.walked() < s.changes()) bulk.walkRisingEdges(inBulk, 1 + rng() % 5000);
            }
            for (const Teller* t : {&byOne, &inBulk}) {
                SCOPED_TRACE(t == &byOne ? "one by one" : "in bulk");
                EXPECT_EQ(t->told.size(), byNext.told.size());
                for (size_t k = 0; k < std::min(t->told.size(), byNext.told.size()); ++k)
                    if (!(t->told[k] == byNext.told[k])) {
                        ADD_FAILURE() << "the edge told " << k << "th differs: change " << t->told[k].index
                                      << " against " << byNext.told[k].index;
                        break;
                    }
                EXPECT_EQ(t->counted, byNext.counted);
            }
            for (const decode::ClockEdgeWalker* w : {&one, &bulk}) {
                EXPECT_EQ(w->walked(), s.changes());
                EXPECT_TRUE(w->last() == ref.last());
                EXPECT_EQ(w->position().sample, ref.position().sample);
            }
            EXPECT_EQ(bulk.sampleAfterSample(), one.sampleAfterSample());
            if (rate == 100000000) {
                EXPECT_GT(inBulk.bulk, inBulk.counted / 2); // the fast path ran
            } else {
                EXPECT_EQ(inBulk.bulk, 0u);
            }
        }
}

// An 8-line bus (CLK, CMD, DAT0 to DAT7 chosen by their usual names) as a
// sigrok session, a VCD with the DAT lines one vector, and a CSV: each
// reader gives its levels, and its change lists go through the store and
// come out as they are, DAT1 to DAT7 included.
TEST_F(StoresTest, EightLinesOfEveryFormatRoundTripThroughTheStore) {
    std::mt19937 rng(8);
    std::vector<capture::Levels> levels;
    capture::Levels now = capture::kPluginLines | capture::kUpperDatLines;
    for (size_t k = 0; k < 30000; ++k) {
        const bool high = (k / 3) % 2;
        if (k >= 20000) { // at the end, DAT1 to DAT7 at every sample
            now = static_cast<capture::Levels>(now ^ (capture::kUpperDatLines & (rng() | capture::datBit(1))));
            levels.push_back(now);
            continue;
        }
        if (!high && (now & capture::kClkBit)) // CMD and the DAT lines move as CLK falls, now and then
            now = static_cast<capture::Levels>(rng() % 4 ? (rng() & ~1u) & capture::kAllLines : now & ~1u);
        now = static_cast<capture::Levels>(high ? now | capture::kClkBit : now & ~capture::kClkBit);
        levels.push_back(now);
    }
    std::vector<Change> want;
    for (size_t k = 0; k < levels.size(); ++k)
        if (k == 0 || levels[k] != levels[k - 1]) want.push_back({k, static_cast<int64_t>(k), levels[k]});
    const auto bit = [&](size_t k, unsigned line) { return (levels[k] >> line) & 1; };

    // sigrok: 2-byte samples, probe n + 1 is line n (CLK, CMD, DAT0 ...).
    std::string meta = "samplerate=100 MHz\nunitsize=2\nprobe1=SD_CLK\nprobe2=SD_CMD\n";
    for (unsigned n = 0; n < capture::kDatLines; ++n) meta += "probe" + std::to_string(n + 3) + "=SD_DAT" + std::to_string(n) + "\n";
    std::vector<fixtures::ZipMember> members{{"metadata", fixtures::srMetadata(meta), false}};
    for (size_t first = 0, chunk = 1; first < levels.size(); first += 7001, ++chunk) {
        std::string data;
        for (size_t k = first; k < std::min(levels.size(), first + 7001); ++k) {
            data.push_back(static_cast<char>(levels[k] & 0xFF));
            data.push_back(static_cast<char>(levels[k] >> 8 | 0xF0)); // and inputs held high
        }
        members.push_back({"logic-1-" + std::to_string(chunk), data, false});
    }
    fixtures::writeZip(dir_ + "/wide.sr", members);
    // VCD: the DAT lines as sd_dat [7:0] in a testbench's scopes.
    std::string vcd = "$timescale 10ns $end\n$scope module tb $end\n$var wire 1 ! sd_clk $end\n"
                      "$var wire 1 \" sd_cmd $end\n$var wire 8 # sd_dat [7:0] $end\n$upscope $end\n"
                      "$enddefinitions $end\n";
    // CSV: a sample column, a row a change; and a row a sample, untimed
    // (the change code of rows where DAT1 to DAT7 move at every sample).
    std::string csv = "Sample,CLK,CMD,DAT0,DAT1,DAT2,DAT3,DAT4,DAT5,DAT6,DAT7\n";
    std::string rows = "; Samplerate: 100 MHz\nCLK,CMD,DAT0,DAT1,DAT2,DAT3,DAT4,DAT5,DAT6,DAT7\n";
    for (size_t k = 0; k < levels.size(); ++k) {
        for (unsigned line = 0; line < 10; ++line) {
            if (line) rows += ',';
            rows += static_cast<char>('0' + bit(k, line));
        }
        rows += '\n';
    }
    for (const Change& c : want) {
        const auto digit = [&](unsigned line) { return static_cast<char>('0' + bit(c.sample, line)); };
        vcd += '#';
        vcd += std::to_string(c.sample);
        vcd += '\n';
        vcd += digit(0);
        vcd += "!\n";
        vcd += digit(1);
        vcd += "\"\nb";
        for (unsigned n = capture::kDatLines; n-- > 0;) vcd += digit(2 + n);
        vcd += " #\n";
        csv += std::to_string(c.sample);
        for (unsigned line = 0; line < 10; ++line) {
            csv += ',';
            csv += digit(line);
        }
        csv += '\n';
    }
    fixtures::writeFile(dir_ + "/wide.vcd", vcd + "#" + std::to_string(levels.size()) + "\n");
    fixtures::writeFile(dir_ + "/wide.csv", csv);
    fixtures::writeFile(dir_ + "/wide-rows.csv", rows);

    for (const char* name : {"wide.sr", "wide.vcd", "wide.csv", "wide-rows.csv"}) {
        SCOPED_TRACE(name);
        capture::ReaderOptions o;
        o.chunkSamples = 500; // lists of a few hundred changes, so that the store spills
        auto r = capture::openCapture(dir_ + "/" + name, o);
        const capture::ChannelChoice choice = capture::chooseChannels(*r, {});
        for (size_t k = 0; k < capture::kRoles; ++k) ASSERT_TRUE(choice.line[k]) << capture::roleName(static_cast<capture::Role>(k));
        r->select(choice.selection());
        std::vector<Change> read;
        capture::Chunk chunk;
        while (r->next(chunk))
            for (size_t k = 0; k < chunk.count; ++k)
                if (read.empty() || read.back().levels != chunk.levels[k])
                    read.push_back({static_cast<uint64_t>(chunk.tick(k)), chunk.tick(k), chunk.levels[k]});
        EXPECT_TRUE(read == want);
        r->rewind();
        ChangeStore s({8192, 4096, dir_}); // and spilled
        capture::ChangeList list;
        while (r->nextChanges(list)) s.append(list);
        EXPECT_GT(s.spilledBytes(), 0u);
        auto cursor = s.cursor();
        std::vector<Change> stored = walk(cursor);
        for (Change& c : stored) c.sample = static_cast<uint64_t>(c.tick); // VCD and CSV: an entry a row
        EXPECT_TRUE(stored == want);
    }
}

// One byte a change where the changes come close together.
TEST_F(StoresTest, DenseChangesTakeAByteEach) {
    Capture c;
    for (size_t k = 0; k < 100000; ++k) c.levels.push_back(static_cast<capture::Levels>((k / 2) % 2 | (k / 7) % 2 << 1));
    c.cuts = {100000};
    ChangeStore s({size_t{16} << 20, size_t{1} << 20, dir_});
    fill(s, c);
    EXPECT_EQ(s.codeBytes(), s.changes());
}

TEST_F(StoresTest, AChangeListTheDiskCannotTakeIsOneClearError) {
    const Capture capture = makeCapture(1000000, false, 5);
    const std::vector<Change> want = changesOf(capture);
    auto store = std::make_unique<ChangeStore>(ChangeStoreOptions{4096, 4096, dir_});
    ChangeStore& s = *store;
    {
        FileSizeLimit limit(16 << 10);
        try {
            fill(s, capture);
            FAIL() << "no error";
        } catch (const StoreError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("no room to keep the change list in a temporary file in " + dir_), std::string::npos)
                << what;
            // A file size limit, not a full disk: no advice to free space.
            EXPECT_NE(what.find("(File too large, "), std::string::npos) << what;
            EXPECT_NE(what.find("; that is the largest file this process may write (ulimit -f): raise the limit"),
                      std::string::npos)
                << what;
            EXPECT_EQ(what.find("free some space"), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    // What went in before the failure is all there, and nothing else.
    ASSERT_GT(s.changes(), 0u);
    ASSERT_LT(s.changes(), want.size());
    auto cursor = s.cursor();
    const std::vector<Change> got = walk(cursor);
    ASSERT_EQ(got.size(), s.changes());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    EXPECT_LT(got.back().sample, s.samples());
    EXPECT_TRUE(namesIn(dir_).empty());
    store.reset();
    EXPECT_EQ(descriptorsOn(dir_), 0u);
}

TEST_F(StoresTest, ADirectoryThatCannotHoldTheSpillIsNamed) {
    const Capture capture = makeCapture(100000, false, 8);
    const std::string missing = dir_ + "/no/such/dir";
    {
        ChangeStore s({size_t{16} << 20, size_t{1} << 20, missing}); // never spills: never needs it
        EXPECT_NO_THROW(fill(s, capture));
    }
    ChangeStore s({4096, 4096, missing});
    try {
        fill(s, capture);
        FAIL() << "no error";
    } catch (const StoreError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cannot keep the change list in a temporary file in " + missing + " (No such file"),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("set TMPDIR to a directory you can write to"), std::string::npos) << what;
    }
}

TEST_F(StoresTest, ChangeListsOutOfOrderAreRefused) {
    ChangeStore s({size_t{16} << 20, size_t{1} << 20, dir_});
    const uint8_t head[] = {1 << capture::changecode::kGapShift | 3};
    capture::ChangeList list;
    list.first = 5; // not where the store ends
    list.samples = 1;
    list.entries = 1;
    list.code = head;
    EXPECT_THROW(s.append(list), std::logic_error);
    list.first = 0;
    s.append(list);
    list.first = 1;
    list.ticked = true;
    EXPECT_THROW(s.append(list), std::logic_error);
}

// A writer as a decoder writes: slot after slot, the slot a frame started in
// rewritten until the frame ends, the host calling release() as it polls.
void writeLikeADecoder(RecordStore& s, uint64_t records, uint64_t lag, std::vector<MmcRecord>& want) {
    want.assign(static_cast<size_t>(records), MmcRecord{});
    for (uint64_t j = 0; j < records; ++j) {
        MmcRecord r{};
        r.timestamp = static_cast<int64_t>(j * 977);
        r.byteIndex = static_cast<int32_t>(j);
        r.datBits = static_cast<int32_t>(j * 31);
        s.slots()[j] = r;
        want[static_cast<size_t>(j)] = r;
        if (j >= lag) {
            s.slots()[j - lag].frameBits[0] ^= 0x5A5A5A5Au;
            want[static_cast<size_t>(j - lag)].frameBits[0] ^= 0x5A5A5A5Au;
        }
        if (j % 100 == 0) s.release();
    }
}

std::vector<MmcRecord> readAll(const RecordStore& s) {
    std::vector<MmcRecord> out;
    auto reader = s.reader();
    for (auto batch = reader.next(); !batch.empty(); batch = reader.next()) out.insert(out.end(), batch.begin(), batch.end());
    return out;
}

bool sameRecords(const std::vector<MmcRecord>& a, const std::vector<MmcRecord>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(MmcRecord)) == 0);
}

TEST_F(StoresTest, RecordsComeOutAsTheyWentIn) {
    struct Case {
        const char* name;
        uint64_t records;
        size_t budget, margin;
        bool spills;
    };
    const Case cases[] = {
        {"in memory", 30000, size_t{32} << 20, size_t{1} << 20, false},
        {"across the budget", 200000, 1 << 20, 256 << 10, true},
        {"a batch across the released part", 16384 + 5000, 128 << 10, 64 << 10, true},
        {"none", 0, 1 << 20, 256 << 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordStore s({uint64_t{1} << 24, c.budget, c.margin, dir_});
        std::vector<MmcRecord> want;
        writeLikeADecoder(s, c.records, 300, want);
        s.finish(c.records);
        EXPECT_EQ(s.releasedBytes() > 0, c.spills);
        EXPECT_TRUE(namesIn(dir_).empty());
        EXPECT_TRUE(sameRecords(readAll(s), want));
        // By index: forward, back, and jumping about, each a record as it went in.
        const store::Records byIndex(s);
        ASSERT_EQ(byIndex.size(), c.records);
        std::vector<MmcRecord> forward, back;
        for (uint64_t k = 0; k < byIndex.size(); ++k) forward.push_back(byIndex[k]);
        for (uint64_t k = byIndex.size(); k-- > 0;) back.push_back(byIndex[k]);
        std::reverse(back.begin(), back.end());
        EXPECT_TRUE(sameRecords(forward, want));
        EXPECT_TRUE(sameRecords(back, want));
        std::mt19937 rng(7);
        for (int k = 0; k < 2000 && c.records > 0; ++k) {
            const uint64_t at = rng() % c.records;
            const MmcRecord r = byIndex[at];
            ASSERT_EQ(std::memcmp(&r, &want[at], sizeof r), 0) << at;
        }
    }
    EXPECT_EQ(descriptorsOn(dir_), 0u);
}

TEST_F(StoresTest, ARecordWrittenAfterItsReleaseIsCaught) {
    RecordStore s({uint64_t{1} << 20, 128 << 10, 64 << 10, dir_});
    std::vector<MmcRecord> want;
    writeLikeADecoder(s, 20000, 10, want);
    ASSERT_GT(s.releasedBytes(), 0u);
    // The first page stays (a frame-mode decoder writes slot 0 back when it
    // returns); a slot of the second, long released, is caught.
    s.slots()[3].datBits = 1;
    s.slots()[200].datBits = 1;
    try {
        s.finish(20000);
        FAIL() << "not caught";
    } catch (const StoreError& e) {
        const size_t secondPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / sizeof(MmcRecord);
        EXPECT_NE(std::string(e.what()).find("the decoder wrote record " + std::to_string(secondPage) + " after"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(StoresTest, RecordsTheDiskCannotTakeAreOneClearError) {
    {
        RecordStore s({uint64_t{1} << 22, 128 << 10, 64 << 10, dir_});
        std::vector<MmcRecord> want;
        FileSizeLimit limit(256 << 10);
        try {
            writeLikeADecoder(s, 100000, 10, want);
            FAIL() << "no error";
        } catch (const StoreError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("no room to keep the records in a temporary file in " + dir_), std::string::npos)
                << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
        EXPECT_TRUE(namesIn(dir_).empty());
    }
    EXPECT_EQ(descriptorsOn(dir_), 0u);
}

TEST_F(StoresTest, ImpossibleCapacityIsRefused) {
    EXPECT_THROW(RecordStore({UINT64_MAX / 2, 1 << 20, 1 << 20, dir_}), StoreError);
    RecordStore big({uint64_t{100000001}, size_t{32} << 20, size_t{1} << 20, dir_}); // 4 GB of address space
    EXPECT_EQ(big.capacity(), 100000001u);
}

// The plug-in itself, decoding into the record store with a small budget:
// the same records as into a plain buffer, in both modes, so the margin
// behind its writing holds.
TEST_F(StoresTest, ThePlugInDecodesIntoTheStoreAsIntoMemory) {
    pluginhost::PluginLibrary plugin;
    ASSERT_TRUE(plugin.open(testhost::builtPluginPath())) << plugin.error();
    synth::Options o;
    o.sampleLimit = 6000000;
    const synth::Synthesis syn = synth::synthesizeInMemory(synth::Script::preset("traffic"), o);
    const synth::RunsSource source(syn.capture);
    for (int viewDat : {0, 1}) {
        SCOPED_TRACE(viewDat ? "data mode" : "frame mode");
        testhost::RecordingHost::Options ho;
        ho.optionValue = viewDat;
        testhost::RecordingHost host(ho);
        ASSERT_EQ(host.bind(plugin.entry()), 1);
        host.setSource(&source);
        const uint64_t capacity = 1 << 20;
        std::vector<MmcRecord> plain(capacity);
        const int64_t n = host.decode(plain.data(), capacity, source.size());
        ASSERT_GT(n, viewDat ? 100000 : 500);
        plain.resize(static_cast<size_t>(n));

        RecordStore s({capacity, size_t{2} << 20, size_t{1} << 20, dir_});
        host.abortWhen = [&](uint64_t) {
            s.release();
            return 0;
        };
        ASSERT_EQ(host.decode(s.slots(), capacity, source.size()), n);
        s.finish(static_cast<uint64_t>(n));
        if (viewDat) {
            EXPECT_GT(s.releasedBytes(), 0u);
        }
        EXPECT_TRUE(sameRecords(readAll(s), plain));
    }
}

} // namespace
