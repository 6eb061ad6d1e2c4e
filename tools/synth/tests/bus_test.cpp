// The bus as the synthesizer lays it on the sample grid: where edges fall,
// what CMD and DAT0 carry at them, and the timing of clock, gaps, busy,
// stops and glitches. The samples are read back here by a sampler of its own.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmc_synth/synth.h"

namespace mmc::synth {
namespace {

struct Bus {
    Synthesis s;
    std::vector<uint8_t> v; // every sample
    std::vector<uint64_t> rises, falls;

    bool clk(uint64_t i) const { return v[i] & kClk; }
    int cmd(uint64_t i) const { return v[i] & kCmd ? 1 : 0; }
    int dat(uint64_t i) const { return v[i] & kDat0 ? 1 : 0; }
    // Index in `rises` of the rising edge at sample i.
    size_t riseIndex(uint64_t i) const {
        const auto it = std::lower_bound(rises.begin(), rises.end(), i);
        EXPECT_TRUE(it != rises.end() && *it == i) << "no rising edge at sample " << i;
        return static_cast<size_t>(it - rises.begin());
    }
    // Lengths of the low phases (falling edge to rising edge).
    std::vector<uint64_t> lowPhases() const {
        std::vector<uint64_t> out;
        for (uint64_t f : falls) {
            const auto r = std::upper_bound(rises.begin(), rises.end(), f);
            if (r != rises.end()) out.push_back(*r - f);
        }
        return out;
    }
};

Bus run(const std::string& text, const Options& options = {}) {
    Bus b{synthesizeInMemory(Script::parse(text, "bus"), options), {}, {}, {}};
    b.v = b.s.capture.expand();
    for (uint64_t i = 1; i < b.v.size(); ++i) {
        if (!b.clk(i - 1) && b.clk(i)) b.rises.push_back(i);
        if (b.clk(i - 1) && !b.clk(i)) b.falls.push_back(i);
    }
    return b;
}

std::vector<int> cmdAtRises(const Bus& b, size_t from, size_t n) {
    std::vector<int> out;
    for (size_t k = from; k < from + n && k < b.rises.size(); ++k) out.push_back(b.cmd(b.rises[k]));
    return out;
}
std::vector<int> datAtRises(const Bus& b, size_t from, size_t n) {
    std::vector<int> out;
    for (size_t k = from; k < from + n && k < b.rises.size(); ++k) out.push_back(b.dat(b.rises[k]));
    return out;
}
std::vector<int> bitsOf(uint64_t value, int n) {
    std::vector<int> out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<int>((value >> i) & 1u));
    return out;
}

// Scripts over the range of grids: 2 to 60 samples per cycle, duty cycles,
// jitter, clock changes, stops, both lanes at once.
std::vector<std::string> variedScripts() {
    std::vector<std::string> out;
    for (const char* p : {"demo", "sd-multi-read", "traffic"}) out.emplace_back(presetText(p));
    std::mt19937_64 rng(5);
    for (int i = 0; i < 12; ++i) {
        const uint64_t rate = 10'000'000u * (1 + rng() % 20);
        const double period = 2.0 + static_cast<double>(rng() % 580) / 10.0;
        std::string t = "samplerate " + std::to_string(rate) + "\nclock " + std::to_string(static_cast<double>(rate) / period) + "\n";
        if (period >= 6) t += "duty " + std::to_string(30 + rng() % 41) + "\njitter " + std::to_string(rng() % 8) + "%\n";
        t += "seed " + std::to_string(rng()) + "\ngap " + std::to_string(rng() % 10) + "\n";
        t += "cmd 17 0x" + std::to_string(rng() % 100000) + "\nr1 state=tran\nblock random after=" +
             std::to_string(rng() % 5) + "\n";
        t += "stop 7\ncmd 2 0\nr2 cid psn=" + std::to_string(rng() % 100000) + "\nidle 3 stopped\n";
        t += "cmd 24 1\nr1 state=tran\nblock inc busy=" + std::to_string(rng() % 50) + "\n";
        t += "cmd 18 0\nr1 0\nblock fill 0x5A async\nidle 30\ncmd 12 0\nr1b state=data busy=9\n";
        out.push_back(t);
    }
    return out;
}

TEST(Bus, BitsChangeOnFallingEdgesAndAreSampledOnRisingOnes) {
    for (const auto& text : variedScripts()) {
        const Bus b = run(text);
        ASSERT_GT(b.rises.size(), 100u);
        for (uint64_t i = 1; i < b.v.size(); ++i) {
            const bool lineChanged = ((b.v[i] ^ b.v[i - 1]) & (kCmd | kDat0)) != 0;
            ASSERT_TRUE(!lineChanged || (b.clk(i - 1) && !b.clk(i)))
                << "CMD or DAT0 changes at sample " << i << " away from a falling CLK edge\n" << text;
        }
        // Each frame: its start bit low at its edge and in the sample before,
        // then every bit at the following rising edges.
        for (const auto& f : b.s.frames) {
            ASSERT_TRUE(f.complete);
            const size_t k = b.riseIndex(f.sample);
            EXPECT_EQ(b.cmd(f.sample), 0);
            EXPECT_EQ(b.cmd(f.sample - 1), 0);
            EXPECT_EQ(b.rises[k + static_cast<size_t>(f.bits) - 1], f.endSample);
            const auto got = cmdAtRises(b, k, static_cast<size_t>(f.bits));
            std::vector<int> want;
            for (int i = f.bits - 1; i >= 0; --i) want.push_back(static_cast<int>((f.words[i / 32] >> (i % 32)) & 1u));
            ASSERT_EQ(got, want) << "frame of line " << f.line << "\n" << text;
            EXPECT_EQ(f.timestamp, b.s.capture.timestamp(f.sample));
        }
        // Each block: start bit, data MSB first, CRC16, end bit.
        size_t byte = 0;
        for (const auto& blk : b.s.blocks) {
            const size_t k = b.riseIndex(blk.sample);
            EXPECT_EQ(b.dat(blk.sample - 1), 0);
            std::vector<int> want{0};
            std::vector<uint8_t> data;
            for (uint32_t i = 0; i < blk.size; ++i, ++byte) {
                const ByteRecord& r = b.s.bytes[byte];
                ASSERT_EQ(r.block, blk.number);
                ASSERT_EQ(r.byteIndex, i);
                EXPECT_EQ(r.sample, b.rises[k + 8 * (i + 1)]);
                data.push_back(r.value);
                for (int bit : bitsOf(r.value, 8)) want.push_back(bit);
            }
            EXPECT_EQ(blk.crc16, crc16(data.data(), data.size()));
            for (int bit : bitsOf(blk.crc16, 16)) want.push_back(bit);
            want.push_back(1);
            ASSERT_EQ(datAtRises(b, k, want.size()), want) << "block of line " << blk.line << "\n" << text;
        }
        EXPECT_EQ(byte, b.s.bytes.size());
    }
}

TEST(Bus, ClockRateAndDutyCycle) {
    struct Case {
        const char* rate;
        const char* clock;
        int duty;
        double period;  // samples
        uint64_t low;   // samples, when the period is whole
    };
    for (const Case& c : {Case{"100M", "1M", 30, 100, 70}, Case{"100M", "25M", 50, 4, 2}, Case{"50M", "25M", 50, 2, 1},
                          Case{"100M", "3M", 50, 100.0 / 3, 0}, Case{"125M", "400k", 60, 312.5, 0}}) {
        const std::string text = std::string("samplerate ") + c.rate + "\nclock " + c.clock + "\nduty " +
                                 std::to_string(c.duty) + "\nidle 3000\n";
        const Bus b = run(text);
        ASSERT_EQ(b.rises.size(), 3000u) << text;
        const double mean = static_cast<double>(b.rises.back() - b.rises.front()) / static_cast<double>(b.rises.size() - 1);
        EXPECT_NEAR(mean, c.period, 1e-3) << text;
        for (size_t k = 1; k < b.rises.size(); ++k) {
            const uint64_t d = b.rises[k] - b.rises[k - 1];
            ASSERT_TRUE(d == static_cast<uint64_t>(std::floor(c.period)) || d == static_cast<uint64_t>(std::ceil(c.period)))
                << text << " spacing " << d;
        }
        if (c.low) {
            for (uint64_t l : b.lowPhases()) ASSERT_EQ(l, c.low) << text;
        }
        EXPECT_EQ(b.s.summary.cycles, 3000u);
    }
}

TEST(Bus, ClockChangesBetweenFrames) {
    const Bus b = run("samplerate 100M\nclock 400k\nidle 10\ncmd 0 0\nclock 25M\nidle 10\n");
    ASSERT_EQ(b.rises.size(), 68u);
    for (size_t k = 1; k < 58; ++k) ASSERT_EQ(b.rises[k] - b.rises[k - 1], 250u) << k;
    for (size_t k = 59; k < 68; ++k) ASSERT_EQ(b.rises[k] - b.rises[k - 1], 4u) << k;
    EXPECT_EQ(b.s.frames[0].endSample, b.rises[57]);
}

TEST(Bus, JitterStaysWithinItsBoundAndFollowsTheSeed) {
    const std::string text = "samplerate 100M\nclock 1M\njitter 5%\nidle 2000\n";
    const Bus b = run("seed 3\n" + text);
    // Nominal: falling edges at 50 + 100k, rising ones 50 later.
    size_t moved = 0;
    for (size_t k = 0; k < b.rises.size(); ++k) {
        const double nominal = 100.0 + 100.0 * static_cast<double>(k);
        const double off = static_cast<double>(b.rises[k]) - nominal;
        ASSERT_LE(std::abs(off), 6.0) << k;
        if (std::abs(off) >= 2) ++moved;
    }
    EXPECT_GT(moved, 500u);
    EXPECT_EQ(run("seed 3\n" + text).v, b.v);
    EXPECT_NE(run("seed 4\n" + text).v, b.v);
    Options o;
    o.seed = 3;
    EXPECT_EQ(run("seed 99\n" + text, o).v, b.v);
    // An absolute jitter: 20 ns at 100 MHz is 2 samples.
    const Bus a = run("samplerate 100M\nclock 1M\njitter 20ns\nidle 500\n");
    for (size_t k = 0; k < a.rises.size(); ++k)
        ASSERT_LE(std::abs(static_cast<double>(a.rises[k]) - (100.0 + 100.0 * static_cast<double>(k))), 3.0);
}

TEST(Bus, StoppedClock) {
    // 1 MHz at 100 MHz: low and high phases of 50 samples.
    const auto longest = [](const std::vector<uint64_t>& v) { return *std::max_element(v.begin(), v.end()); };
    EXPECT_EQ(longest(run("samplerate 100M\nclock 1M\nidle 3\nstop 10us\nidle 3\n").lowPhases()), 1050u);
    EXPECT_EQ(longest(run("samplerate 100M\nclock 1M\nidle 3\nidle 5 stopped\nidle 3\n").lowPhases()), 550u);
    EXPECT_EQ(longest(run("samplerate 100M\nclock 1M\nidleclock stop\nidle 3 run\nidle 5\nidle 3 run\n").lowPhases()), 550u);
    EXPECT_EQ(longest(run("samplerate 100M\nclock 1M\nidle 3\nstop 700samples\nidle 3\n").lowPhases()), 750u);
    const Bus high = run("samplerate 100M\nclock 1M\nidle 3\nstop 10us high\nidle 3\n");
    std::vector<uint64_t> highs;
    for (size_t k = 0; k + 1 < high.falls.size(); ++k) highs.push_back(high.falls[k + 1] - high.rises[k]);
    EXPECT_EQ(longest(highs), 1050u);
    EXPECT_EQ(high.rises.size(), 6u);
}

TEST(Bus, Glitches) {
    // One glitch of exactly 100 samples in the middle of a 500-sample high phase.
    const Bus b = run("samplerate 1G\nclock 1M\nidle 2\nglitch 100ns\nidle 2\n");
    EXPECT_EQ(b.s.summary.glitches, 1u);
    EXPECT_EQ(b.s.summary.cycles, 4u);
    ASSERT_EQ(b.rises.size(), 5u);
    const uint64_t r = b.rises[2]; // the third cycle's rising edge: its high phase has the glitch
    EXPECT_EQ(b.falls[3] - r, 200u);
    EXPECT_EQ(b.rises[3] - b.falls[3], 100u);
    EXPECT_EQ(b.falls[4] - b.rises[3], 200u);
    // Random glitches: widths in range, CMD and DAT0 untouched, edges where
    // they were without glitches.
    const std::string text = "samplerate 1G\nclock 1M\njitter 2%\ncmd 17 0x1234\nr1 0\nblock random\n";
    const Bus clean = run(text);
    const Bus g = run("glitches width=10ns..20ns chance=100%\n" + text);
    EXPECT_EQ(g.s.summary.glitches, g.s.summary.cycles); // each high phase but the lead-in
    std::vector<uint64_t> realRises;
    for (uint64_t rise : g.rises) {
        const uint64_t f = *(std::upper_bound(g.falls.begin(), g.falls.end(), rise) - 1);
        const uint64_t lowFor = rise - f;
        if (lowFor >= 10 && lowFor <= 20 && (g.v[f - 1] & ~kClk) == (g.v[f] & ~kClk)) continue; // a glitch
        realRises.push_back(rise);
    }
    EXPECT_EQ(realRises, clean.rises);
    for (size_t i = 0; i < clean.v.size(); ++i) ASSERT_EQ(clean.v[i] & ~kClk, g.v[i] & ~kClk) << i;
    EXPECT_EQ(clean.s.bytes.size(), g.s.bytes.size());
}

TEST(Bus, GapsBusyAndBlockTiming) {
    // gap 5: five idle cycles between the end bit and the next start bit.
    const Bus b = run("samplerate 10M\nclock 1M\ngap 5\ncmd 13 0\nr1b state=prg busy=7\ncmd 13 0\nr1 0\n"
                      "cmd 17 0\nr1 0\nblock fill 0xAA after=3\ncmd 24 0\nr1 0\nblock inc busy=4\ncmd 13 0\n");
    const auto& f = b.s.frames;
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(b.riseIndex(f[1].sample) - b.riseIndex(f[0].endSample), 6u);
    // R1b busy: DAT0 low for 7 cycles from the second cycle after the end bit;
    // the next command waits for it, then for the gap.
    const size_t end1 = b.riseIndex(f[1].endSample);
    EXPECT_EQ(datAtRises(b, end1, 11), (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(b.riseIndex(f[2].sample), end1 + 1 + 8 + 5);
    // after=3: three idle cycles between the response and the start bit.
    EXPECT_EQ(b.riseIndex(b.s.blocks[0].sample) - b.riseIndex(f[5].endSample), 4u);
    // A written block: end bit, two cycles, the CRC status token 0 010 1, busy.
    const size_t blk = b.riseIndex(b.s.blocks[1].sample);
    const size_t endBit = blk + 1 + 512 * 8 + 16;
    EXPECT_EQ(datAtRises(b, endBit, 13), (std::vector<int>{1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(b.riseIndex(f[8].sample), endBit + 11 + 5 + 1);
}

TEST(Bus, MissingCutAndAsyncBlocks) {
    const std::string head = "samplerate 10M\nclock 1M\ncmd 17 0\nr1 0\n";
    const Bus real = run(head + "block random\ncmd 13 0\n");
    const Bus missing = run(head + "block random missing\ncmd 13 0\n");
    ASSERT_EQ(missing.s.blocks.size(), 1u);
    EXPECT_TRUE(missing.s.blocks[0].missing);
    EXPECT_TRUE(missing.s.bytes.empty());
    for (uint8_t v : missing.v) ASSERT_TRUE(v & kDat0);
    EXPECT_EQ(missing.s.frames[2].sample, real.s.frames[2].sample); // the same time passes
    const Bus cut = run(head + "block fill 0x0F cut=20\ncmd 13 0\n");
    EXPECT_EQ(cut.s.bytes.size(), 2u);
    EXPECT_EQ(cut.s.blocks[0].cutBits, 20);
    // An async block: CMD12 goes out while the block is on DAT0; bytes after
    // its end bit carry its index and argument.
    const Bus a = run("samplerate 10M\nclock 1M\ncmd 18 7\nr1 0\nblock fill 0x55 async\nidle 100\ncmd 12 0x1234\nr1b busy=9\n");
    const FrameRecord& stop = a.s.frames[2];
    ASSERT_EQ(stop.commandIndex, 12);
    EXPECT_LT(stop.endSample, a.s.bytes.back().sample);
    size_t before = 0, after = 0;
    for (const auto& r : a.s.bytes) {
        if (r.sample < stop.endSample) {
            EXPECT_EQ(r.commandIndex, 18);
            EXPECT_EQ(r.argument, 7u);
            ++before;
        } else {
            EXPECT_EQ(r.commandIndex, 12);
            EXPECT_EQ(r.argument, 0x1234u);
            ++after;
        }
    }
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
}

TEST(Bus, SampleLimitAndRepeat) {
    const Script s = Script::preset("traffic");
    Options o;
    o.sampleLimit = 1'234'567;
    const Synthesis cut = synthesizeInMemory(s, o);
    EXPECT_EQ(cut.capture.size(), 1'234'567u);
    EXPECT_EQ(cut.summary.samples, 1'234'567u);
    EXPECT_GT(cut.summary.passes, 1u);
    for (const auto& f : cut.frames) EXPECT_LT(f.endSample, o.sampleLimit);
    for (const auto& b : cut.bytes) EXPECT_LT(b.sample, o.sampleLimit);
    const Synthesis once = synthesizeInMemory(s);
    Options three;
    three.repeat = 3;
    const Synthesis thrice = synthesizeInMemory(s, three);
    EXPECT_EQ(thrice.frames.size(), 3 * once.frames.size());
    EXPECT_EQ(thrice.bytes.size(), 3 * once.bytes.size());
    EXPECT_EQ(thrice.summary.passes, 3u);
    // The limit cuts exactly, wherever it falls.
    for (uint64_t limit : {1ull, 2ull, 3ull, 4095ull, 4096ull, 100'003ull}) {
        Options l;
        l.sampleLimit = limit;
        EXPECT_EQ(synthesizeInMemory(s, l).capture.size(), limit);
    }
}

TEST(TimeBase, ExactForAnyRate) {
    std::mt19937_64 rng(11);
    for (uint64_t rate : {1ull, 3ull, 24'000'000ull, 33'333'333ull, 125'000'000ull, 31'250'000'000ull, 9'999'999'967ull}) {
        const TimeBase tb(rate, kPicosecondsPerSecond);
        TimeWalk walk(tb);
        for (int i = 0; i < 2000; ++i) {
            const uint64_t index = i < 1000 ? static_cast<uint64_t>(i) : rng() % 100'000'000'000ull;
            // floor(index * 10^12 / rate), one decimal digit at a time.
            uint64_t want = index / rate, rem = index % rate;
            for (int d = 0; d < 12; ++d) {
                want = want * 10 + rem * 10 / rate;
                rem = rem * 10 % rate;
            }
            const int64_t got = tb.timestamp(index);
            ASSERT_EQ(got, static_cast<int64_t>(want)) << rate << " " << index;
            ASSERT_EQ(walk.at(index), got) << rate << " " << index;
        }
        // Stepping, and again after a jump.
        TimeWalk w(tb);
        for (uint64_t i = 5'000'000'000ull; i < 5'000'100'000ull; ++i) ASSERT_EQ(w.at(i), tb.timestamp(i)) << rate;
    }
    EXPECT_EQ(TimeBase(100'000'000, kPicosecondsPerSecond).timestamp(12345), 123'450'000);
    EXPECT_EQ(TimeBase(3, 10).timestamp(2), 6); // floor(20 / 3)
}

} // namespace
} // namespace mmc::synth
