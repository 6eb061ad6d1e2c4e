// Round trip: random scripts are synthesized, then decoded by the plug-in
// through the recording host; every frame and every data byte must come back
// exactly, at the timestamps the synthesizer reports.
//
// The scripts are made from a seed, so a failure names the seed and prints
// the script; the synthesizer's records are the expectation, and only the
// choice of which blocks a decoder captures (the first block after each
// block command) is modelled here.
#include <algorithm>
#include <cmath>
#include <cinttypes>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mmc_synth/synth.h"
#include "mmc_synth/testhost.h"
#include "plugin_library.h"
#include "recording_host.h"

namespace mmc::synth {
namespace {

using pluginhost::PluginLibrary;
using testhost::RecordingHost;

PluginLibrary& plugin() {
    static PluginLibrary lib(testhost::builtPluginPath());
    return lib;
}

struct Decoded {
    int64_t result = 0;
    std::vector<MmcRecord> records;
};

Decoded decode(const SampleRuns& capture, bool dataMode, uint64_t capacity) {
    RecordingHost::Options options;
    if (dataMode) options.optionValue = 1;
    RecordingHost host(options);
    host.bind(plugin().entry());
    RunsSource source(capture);
    host.setSource(&source);
    auto r = host.decode(capacity);
    return {r.result, std::move(r.records)};
}

// --- what a decoder should report

std::vector<FrameRecord> completeFrames(const Synthesis& s) {
    std::vector<FrameRecord> out;
    for (const auto& f : s.frames)
        if (f.complete) out.push_back(f);
    return out;
}

// A decoder captures the first block whose start bit follows the end of a
// block command (CMD17, CMD18, CMD24, CMD25), and 512 bytes of it.
std::vector<ByteRecord> capturedBytes(const Synthesis& s) {
    struct Event {
        uint64_t sample;
        int order; // a command ending on an edge counts before a block starting on it
        bool arms;
        uint64_t block;
    };
    std::vector<Event> events;
    for (const auto& f : s.frames) {
        if (!f.complete || f.direction != 1) continue;
        const int c = f.commandIndex;
        events.push_back({f.endSample, 0, c == 17 || c == 18 || c == 24 || c == 25, 0});
    }
    for (const auto& b : s.blocks)
        if (!b.missing) events.push_back({b.sample, 1, false, b.number});
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.sample != b.sample ? a.sample < b.sample : a.order < b.order; });
    bool armed = false;
    std::vector<uint64_t> captured;
    for (const auto& e : events) {
        if (e.order == 0) {
            if (e.arms) armed = true;
        } else if (armed) {
            captured.push_back(e.block);
            armed = false;
        }
    }
    std::vector<ByteRecord> out;
    for (const auto& b : s.bytes)
        if (b.byteIndex < 512 && std::find(captured.begin(), captured.end(), b.block) != captured.end())
            out.push_back(b);
    return out;
}

std::string describe(const MmcRecord& r) {
    char b[160];
    std::snprintf(b, sizeof b, "t=%" PRId64 " dir=%d cmd=%d w=%08X %08X %08X %08X dat=%02X #%d", r.timestamp,
                  r.direction, r.commandIndex, r.frameBits[3], r.frameBits[2], r.frameBits[1], r.frameBits[0],
                  static_cast<unsigned>(r.datBits) & 0xFFu, r.byteIndex);
    return b;
}

std::string describe(const FrameRecord& r) {
    char b[160];
    std::snprintf(b, sizeof b, "t=%" PRId64 " dir=%d cmd=%d bits=%d w=%08X %08X %08X %08X (line %d)", r.timestamp,
                  r.direction, r.commandIndex, r.bits, r.words[3], r.words[2], r.words[1], r.words[0], r.line);
    return b;
}

// Empty when the decoded frames are exactly the expected ones.
std::string compareFrames(const Decoded& got, const std::vector<FrameRecord>& want) {
    std::ostringstream why;
    if (got.result != static_cast<int64_t>(want.size())) why << "result " << got.result << ", want " << want.size() << "\n";
    for (size_t i = 0; i < std::min(got.records.size(), want.size()); ++i) {
        const MmcRecord& r = got.records[i];
        const FrameRecord& w = want[i];
        bool same = r.timestamp == w.timestamp && r.direction == w.direction && r.commandIndex == w.commandIndex &&
                    r.frameBits[0] == w.words[0];
        if (w.bits == 136) same = same && r.frameBits[1] == w.words[1] && r.frameBits[2] == w.words[2] && r.frameBits[3] == w.words[3];
        else same = same && (r.frameBits[1] & 0xFFFFu) == (w.words[1] & 0xFFFFu);
        if (!same) {
            why << "frame " << i << ": got " << describe(r) << "\n          want " << describe(w) << "\n";
            break;
        }
    }
    return why.str();
}

std::string compareBytes(const Decoded& got, const std::vector<ByteRecord>& want) {
    std::ostringstream why;
    if (got.result != static_cast<int64_t>(want.size())) why << "result " << got.result << ", want " << want.size() << "\n";
    for (size_t i = 0; i < std::min(got.records.size(), want.size()); ++i) {
        const MmcRecord& r = got.records[i];
        const ByteRecord& w = want[i];
        if (r.timestamp != w.timestamp || (static_cast<uint32_t>(r.datBits) & 0xFFu) != w.value ||
            r.byteIndex != static_cast<int32_t>(w.byteIndex) || r.commandIndex != w.commandIndex ||
            static_cast<uint32_t>(r.argument) != w.argument) {
            why << "byte " << i << ": got " << describe(r) << "\n         want t=" << w.timestamp << " cmd="
                << w.commandIndex << " arg=" << std::hex << w.argument << " dat=" << unsigned(w.value) << std::dec
                << " #" << w.byteIndex << "\n";
            break;
        }
    }
    return why.str();
}

// --- random scripts

// The sample grid a family of scripts runs on.
struct Grid {
    std::vector<uint64_t> sampleRates;
    double minPeriod, maxPeriod; // samples per clock cycle
    double maxJitter;            // fraction of the period
    bool dutyVaries;
    bool clockChanges;
    int maxTransactions;
};

class ScriptMaker {
public:
    ScriptMaker(uint64_t seed, const Grid& grid) : rng_(seed), grid_(grid) {}

    std::string make() {
        rate_ = pick(grid_.sampleRates);
        line("samplerate " + std::to_string(rate_));
        line("seed " + std::to_string(rng_()));
        clockLine();
        if (grid_.dutyVaries && chance(0.5) && period_ >= 6) line("duty " + std::to_string(uniform(30, 70)));
        jitterLine();
        line("gap " + std::to_string(uniform(0, 16)));
        if (chance(0.5)) line("idle " + std::to_string(uniform(1, 80)));
        if (chance(0.15)) line("r1 " + hex32() + " crc=" + std::to_string(uniform(0, 127))); // before any command
        const int n = uniform(1, grid_.maxTransactions);
        for (int i = 0; i < n; ++i) {
            between();
            transaction();
        }
        if (chance(0.2)) { // cut off by the end of the capture
            line("cmd " + std::to_string(uniform(0, 63)) + " " + hex32() + " cut=" + std::to_string(uniform(1, 47)));
        } else if (chance(0.5)) {
            line("idle " + std::to_string(uniform(1, 40)));
        }
        return out_.str();
    }

private:
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    template <class T>
    T pick(const std::vector<T>& v) {
        return v[static_cast<size_t>(uniform(0, static_cast<int>(v.size()) - 1))];
    }
    std::string hex32() {
        char b[16];
        std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(rng_()));
        return b;
    }
    void line(const std::string& s) { out_ << s << "\n"; }

    void clockLine() {
        // Log-uniform: as many captures near 2 samples per cycle as near 40.
        period_ = std::exp(std::uniform_real_distribution<double>(std::log(grid_.minPeriod), std::log(grid_.maxPeriod))(rng_));
        const uint64_t hz = static_cast<uint64_t>(static_cast<double>(rate_) / period_);
        period_ = static_cast<double>(rate_) / static_cast<double>(hz);
        line("clock " + std::to_string(hz));
        if (period_ < 6) line("duty 50");
    }
    void jitterLine() {
        if (period_ >= 6 && grid_.maxJitter > 0 && chance(0.5))
            line("jitter " + std::to_string(std::uniform_real_distribution<double>(0, grid_.maxJitter)(rng_) * 100) + "%");
        else
            line("jitter 0%");
    }

    void between() {
        switch (uniform(0, 9)) {
        case 0: if (grid_.clockChanges) { clockLine(); jitterLine(); } break;
        case 1: line("idle " + std::to_string(uniform(0, 100))); break;
        case 2: line("stop " + std::to_string(uniform(1, 50)) + (chance(0.5) ? " high" : " low")); break;
        case 3: line("idle " + std::to_string(uniform(1, 30)) + " stopped"); break;
        case 4: line("gap " + std::to_string(uniform(0, 16))); break;
        default: break;
        }
    }

    std::string block(bool write) {
        std::string b = "block ";
        switch (uniform(0, 3)) {
        case 0: b += "random"; break;
        case 1: b += "inc"; break;
        case 2: b += "fill " + std::to_string(uniform(0, 255)); break;
        default: {
            b += "hex ";
            const int n = uniform(1, 8);
            for (int i = 0; i < n; ++i) {
                char h[4];
                std::snprintf(h, sizeof h, "%02X", uniform(0, 255));
                b += h;
            }
        }
        }
        if (chance(0.1)) b += " size=1024";
        if (chance(0.2)) b += " crc=" + std::to_string(uniform(0, 65535));
        if (chance(0.5)) b += " after=" + std::to_string(uniform(0, 20));
        if (write) b += " busy=" + std::to_string(uniform(0, 300));
        return b;
    }

    // Keeps track of a decoder that waits for a block: while it does, nothing
    // but a real block may pull DAT0 low.
    void dataBlock(bool write, bool allowMissing, bool async = false) {
        if (allowMissing && chance(0.1)) {
            line(std::string("block random missing") + (write ? " busy=20" : ""));
            return;
        }
        line(block(write) + (async ? " async" : ""));
        armed_ = false;
    }
    void r1b(const std::string& rest) {
        if (armed_) line("r1 " + rest);
        else line("r1b " + rest + " busy=" + std::to_string(uniform(0, 100)));
    }

    void transaction() {
        const std::string crc = chance(0.1) ? " crc=" + std::to_string(uniform(0, 127)) : "";
        switch (uniform(0, 9)) {
        case 0:
        case 1: { // a command and its short response, or none
            static const int kIndexes[] = {0, 1, 3, 5, 6, 7, 8, 12, 13, 16, 23, 32, 33, 38, 41, 42, 51, 55, 56, 63};
            const int c = kIndexes[uniform(0, 19)];
            line("cmd " + std::to_string(c) + " " + hex32() + crc);
            switch (uniform(0, 5)) {
            case 0: line("r1 state=" + pick(std::vector<std::string>{"idle", "stby", "tran", "data", "prg"}) + " ready_for_data"); break;
            case 1: line("r1 " + hex32()); break;
            case 2: r1b("state=tran"); break;
            case 3: line(chance(0.5) ? "r3 0x80FF8000" : "r3 " + hex32()); break;
            case 4: line(chance(0.5) ? "r6 rca=0x1234 state=ident" : "r7 " + hex32()); break;
            default: break; // no response
            }
            break;
        }
        case 2: { // a long response
            const int c = pick(std::vector<int>{2, 9, 10});
            line("cmd " + std::to_string(c) + " " + hex32() + crc);
            if (c == 9) line(chance(0.5) ? "r2 csd sd2 c_size=" + std::to_string(uniform(0, 0x3FFFFF)) : "r2 csd 0x" + hex32().substr(2) + hex32().substr(2) + hex32().substr(2) + hex32().substr(2));
            else line(chance(0.5) ? "r2 cid mid=" + std::to_string(uniform(0, 255)) + " psn=" + hex32() : "r2 cid mmc crc=" + std::to_string(uniform(0, 127)));
            break;
        }
        case 3:
        case 4: // single-block read
            line("cmd 17 " + hex32() + crc);
            armed_ = true;
            line("r1 state=tran ready_for_data");
            dataBlock(false, true);
            break;
        case 5:
        case 6: { // multi-block read, stopped
            line("cmd 18 " + hex32() + crc);
            armed_ = true;
            line("r1 state=tran ready_for_data");
            const int n = uniform(1, 3);
            for (int i = 0; i < n; ++i) dataBlock(false, true, i == n - 1 && chance(0.5));
            line("idle " + std::to_string(uniform(0, 60)));
            line("cmd 12 0");
            r1b("state=data");
            break;
        }
        case 7:
        case 8: // single-block write, maybe polled
            line("cmd 24 " + hex32() + crc);
            armed_ = true;
            line("r1 state=tran ready_for_data");
            if (!chance(0.3)) {
                dataBlock(true, true);
            } else {
                line(block(false) + " busy=200 poll");
                armed_ = false;
                line("cmd 13 0x12340000");
                line("r1 state=prg");
                line("idle 200");
            }
            break;
        default: { // multi-block write
            line("cmd 25 " + hex32() + crc);
            armed_ = true;
            line("r1 state=rcv ready_for_data");
            const int n = uniform(1, 2);
            for (int i = 0; i < n; ++i) dataBlock(true, true);
            line("cmd 12 0");
            r1b("state=rcv");
            break;
        }
        }
    }

    std::mt19937_64 rng_;
    Grid grid_;
    std::ostringstream out_;
    uint64_t rate_ = 0;
    double period_ = 0;
    bool armed_ = false;
};

// Realistic captures: the sample rates of logic analysers, 2 to 40 samples
// per clock cycle, timestamps in picoseconds.
const Grid kRealistic{{10'000'000, 24'000'000, 25'000'000, 33'333'333, 50'000'000, 100'000'000, 125'000'000, 200'000'000},
                      2.0, 40.0, 0.08, true, true, 8};

// A fine grid for the glitch filter: 31.25 GHz sampling with picosecond
// timestamps, 32 units per sample; 24 to 48 samples per cycle keep every low
// phase above 256 units, and glitches of 1 to 8 samples are 32 to 256 units.
// (The timing of realistic captures is covered by kRealistic; these scripts
// are shorter, as each sample costs more here.)
const Grid kFine{{31'250'000'000}, 24.0, 40.0, 0.02, false, true, 4};

void roundTrip(const std::string& text, const Options& options, const std::string& label) {
    const Synthesis s = synthesizeInMemory(Script::parse(text, label), options);
    const auto frames = completeFrames(s);
    const auto bytes = capturedBytes(s);
    const Decoded gotFrames = decode(s.capture, false, frames.size() + 2);
    const std::string frameDiff = compareFrames(gotFrames, frames);
    ASSERT_TRUE(frameDiff.empty()) << label << "\n" << frameDiff << "script:\n" << text;
    // The plug-in reads DAT0 alone: on a wider bus its bytes are not the
    // data (those are checked bit by bit in data_lines_test), so only the
    // frames come back there.
    if (s.capture.dataLines() > 1) return;
    const Decoded gotBytes = decode(s.capture, true, bytes.size() + 2);
    const std::string byteDiff = compareBytes(gotBytes, bytes);
    ASSERT_TRUE(byteDiff.empty()) << label << "\n" << byteDiff << "script:\n" << text;
}

// Sanitized builds run 1 in MMC_SYNTH_SCRIPT_SHARE of the scripts.
#ifndef MMC_SYNTH_SCRIPT_SHARE
#define MMC_SYNTH_SCRIPT_SHARE 1
#endif
constexpr uint64_t kShare = MMC_SYNTH_SCRIPT_SHARE;

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // The plug-in is built with these tests: not loading it is a fault.
        ASSERT_NE(plugin().entry(), nullptr) << "the plug-in does not load: " << plugin().error();
    }
};

TEST_F(RoundTrip, RandomScriptsComeBackExactly) {
    for (uint64_t seed = 1; seed <= 300; seed += kShare) {
        const std::string text = ScriptMaker(seed, kRealistic).make();
        roundTrip(text, {}, "seed " + std::to_string(seed));
        if (HasFatalFailure()) return;
    }
}

// Low pulses on CLK during its high phase, of 256 host units or less, are
// not clock edges: the same scripts decode to the same records with and
// without them.
TEST_F(RoundTrip, ShortClockGlitchesChangeNothing) {
    uint64_t glitches = 0;
    for (uint64_t seed = 1001; seed <= 1150; seed += kShare) {
        const std::string clean = ScriptMaker(seed, kFine).make();
        const std::string glitched = "glitches width=32ps..256ps chance=40%\n" + clean;
        const std::string label = "seed " + std::to_string(seed);
        const Synthesis a = synthesizeInMemory(Script::parse(clean, label));
        const Synthesis b = synthesizeInMemory(Script::parse(glitched, label));
        ASSERT_GT(a.summary.minLowSamples * 32, 256u) << label;
        glitches += b.summary.glitches;
        const auto frames = completeFrames(a);
        const auto bytes = capturedBytes(a);
        for (bool dataMode : {false, true}) {
            const uint64_t capacity = (dataMode ? bytes.size() : frames.size()) + 2;
            const Decoded da = decode(a.capture, dataMode, capacity);
            const Decoded db = decode(b.capture, dataMode, capacity);
            const std::string diff = dataMode ? compareBytes(db, bytes) : compareFrames(db, frames);
            ASSERT_TRUE(diff.empty()) << label << (dataMode ? " (data)" : " (frames)") << "\n" << diff << glitched;
            ASSERT_EQ(da.result, db.result) << label;
            ASSERT_EQ(0, std::memcmp(da.records.data(), db.records.data(), da.records.size() * sizeof(MmcRecord)))
                << label << (dataMode ? " (data)" : " (frames)") << ": records differ with glitches\n" << glitched;
        }
    }
    EXPECT_GT(glitches, 50000u / kShare) << "too few glitches were placed to show anything";
}

// A pulse of 257 units or more is a clock edge: inside a command frame it
// samples the same CMD bit twice, so the frame the decoder reports is the
// sent frame with that bit repeated and its end bit pushed out.
TEST_F(RoundTrip, LongClockGlitchesAreEdges) {
    Options ns;
    ns.timeUnitsPerSecond = 1'000'000'000;
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 60; ++trial) {
        unsigned index = std::uniform_int_distribution<unsigned>(0, 63)(rng);
        if (index == 2 || index == 9 || index == 10) index = 13; // keep the response 48 bits long
        const uint32_t arg = static_cast<uint32_t>(rng());
        const int bit = std::uniform_int_distribution<int>(8, 46)(rng); // past the index field
        const int width = trial == 0 ? 257 : std::uniform_int_distribution<int>(257, 420)(rng);
        char text[256];
        std::snprintf(text, sizeof text,
                      "samplerate 1G\nclock 1M\nidle 10\ncmd 55 0\nr1 state=idle app_cmd\n"
                      "cmd %u 0x%08X glitch=%d:%dns\nr1 0x00000900\nidle 10\n",
                      index, arg, bit, width);
        const Synthesis s = synthesizeInMemory(Script::parse(text, "glitch"), ns);
        ASSERT_EQ(s.summary.glitches, 1u);
        auto frames = completeFrames(s);
        ASSERT_EQ(frames.size(), 4u);
        // The command with bit `bit` (0 = start bit) sampled twice.
        FrameRecord& f = frames[2];
        const uint64_t sent = (uint64_t{f.words[1] & 0xFFFFu} << 32) | f.words[0];
        const int b = 47 - bit; // the repeated bit, as a frame bit number
        const uint64_t decoded =
            (sent >> b) << b | ((sent >> b) & 1u) << (b - 1) | ((sent >> 1) & ((uint64_t{1} << (b - 1)) - 1));
        f.words[0] = static_cast<uint32_t>(decoded);
        f.words[1] = static_cast<uint32_t>(decoded >> 32);
        const Decoded got = decode(s.capture, false, 8);
        const std::string diff = compareFrames(got, frames);
        ASSERT_TRUE(diff.empty()) << "width " << width << " at bit " << bit << "\n" << diff << text;
    }
}

// The filter's boundary itself: a glitch of 256 units is no edge, 257 is.
TEST_F(RoundTrip, GlitchFilterBoundary) {
    Options ns;
    ns.timeUnitsPerSecond = 1'000'000'000;
    for (int width : {255, 256, 257, 258}) {
        const std::string text = "samplerate 1G\nclock 1M\nidle 4\ncmd 17 0x00001000 glitch=20:" +
                                 std::to_string(width) + "ns\nidle 4\n";
        const Synthesis s = synthesizeInMemory(Script::parse(text, "boundary"), ns);
        const Decoded got = decode(s.capture, false, 4);
        ASSERT_EQ(got.result, 1) << width;
        const uint32_t arg = mmcArgumentView(got.records[0]);
        if (width <= 256) EXPECT_EQ(arg, 0x00001000u) << width;
        else EXPECT_NE(arg, 0x00001000u) << width;
    }
}

// Every bundled preset round-trips too; they are what users and the demo
// capture start from (on 4 and 8 lines too: their frames).
TEST_F(RoundTrip, Presets) {
    for (const auto& name : presetNames()) {
        Options o;
        o.repeat = 2;
        roundTrip(std::string(presetText(name)), o, "preset " + name);
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace mmc::synth
