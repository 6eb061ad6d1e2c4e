// The script format: every mistake named with its line, and every frame
// encoded bit for bit as SD and MMC cards lay it out.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmc_synth/synth.h"

namespace mmc::synth {
namespace {

// --- errors

struct BadLine {
    const char* line;
    const char* message; // expected within what()
};

class ScriptErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScriptErrors, NameTheLineAndTheProblem) {
    const BadLine& c = GetParam();
    const std::string text = std::string("# a script\nclock 400k\n") + c.line + "\nidle 4\n";
    try {
        Script::parse(text, "test.synth");
        FAIL() << "accepted: " << c.line;
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.line(), 3) << e.what();
        EXPECT_EQ(e.source(), "test.synth");
        EXPECT_NE(std::string(e.what()).find(std::string("test.synth:3: ") + c.message), std::string::npos)
            << "got: " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptErrors,
    ::testing::Values(
        BadLine{"frobnicate 3", "unknown item 'frobnicate'"}, BadLine{"cmd", "cmd: needs an index"},
        BadLine{"cmd 64 0", "cmd index: 64 is larger than 63"},
        BadLine{"cmd 17 0x1FFFFFFFF", "cmd argument: 0x1FFFFFFFF is larger than 4294967295"},
        BadLine{"cmd 17 twelve", "cmd argument: 'twelve' is not a number"},
        BadLine{"cmd 1 0 bogus=1", "cmd: unknown option 'bogus='"},
        BadLine{"cmd 17 0 cut=48", "cmd cut: 48 is larger than 47"},
        BadLine{"cmd 0 0 cut=0", "cmd cut: a frame sends at least its start bit (cut=1 to 47)"},
        BadLine{"r2 cid cut=0", "r2 cut: a frame sends at least its start bit (cut=1 to 135)"},
        BadLine{"block inc cut=0", "block cut: a block sends at least its start bit"},
        BadLine{"cmd 17 0 glitch=20", "cmd: glitch= takes BIT:WIDTH"},
        BadLine{"cmd 17 0 crc=0x80", "cmd crc: 0x80 is larger than 127"},
        BadLine{"clock fast", "clock: 'fast' is not a frequency"}, BadLine{"duty 99", "duty: "},
        BadLine{"jitter 50%", "jitter: 50% is outside 0..20% of the period"},
        BadLine{"jitter 3cycles", "jitter: give a percentage of the period or a time"},
        BadLine{"idleclock sometimes", "idleclock: 'sometimes' is neither run nor stop"},
        BadLine{"idle 5 3", "idle: unexpected '3'"}, BadLine{"idle 20samples", "idle: give clock cycles or a time"},
        BadLine{"stop soon", "stop: 'soon' is not a length"},
        BadLine{"glitch 5", "glitch: '5' is not a length (a time such as 100ns, or 3samples)"},
        BadLine{"glitches chance=2", "glitches: needs width="},
        BadLine{"glitches width=2ns..1ns", "glitches width: the range ends below its start"},
        BadLine{"glitches width=1ns chance=1.5", "glitches chance: 1.5 is not between 0 and 1"},
        BadLine{"r1 state=sleepy", "r1: unknown card state 'sleepy'"},
        BadLine{"r1 ready_for_coffee", "r1: unknown card status flag 'ready_for_coffee'"},
        BadLine{"r1b busy=soon", "r1b busy: 'soon' is not a length"},
        BadLine{"r2 cid mid=0x100", "r2: SD CID field mid: '0x100' does not fit in 8 bits"},
        BadLine{"r2 cid pnm=TOOLONG", "r2: SD CID field pnm: 'TOOLONG' is longer than 5 characters"},
        BadLine{"r2 cid mmc mdt=1990-01", "r2: MMC CID field mdt: year 1990 is not 1997..2028"},
        BadLine{"r2 cid prv=16.0", "r2: SD CID field prv: '16.0' is not a revision"},
        BadLine{"r2 csd sd1 c_size=0x1000", "r2: SD CSD version 1.0 field c_size: '0x1000' does not fit in 12 bits"},
        BadLine{"r2 cid foo=1", "r2: the SD CID has no field 'foo'"},
        BadLine{"r2 cid 0x12 mid=1", "r2: give the register either as hex or as fields"},
        BadLine{"r2 csd 0x1234567890123456789012345678901234", "r2: the register is 128 bits"},
        BadLine{"r6 rca=1 out_of_range", "r6: an R6 response carries only the status bits 23, 22, 19 and 12..0"},
        BadLine{"r6 0x12345678 rca=1", "r6: give either the whole argument or rca= and status fields"},
        BadLine{"r7 0x1AA vhs=1", "r7: give either the whole argument or vhs= and check="},
        BadLine{"r7 vhs=16", "r7 vhs: 16 is larger than 15"}, BadLine{"block fill", "block fill: needs a byte value"},
        BadLine{"block hex 0ab", "block hex: '0ab' is not an even number of hex digits"},
        BadLine{"block hex zz", "block hex: 'zz' is not hexadecimal"},
        BadLine{"block sideways", "block: unknown data 'sideways'"},
        BadLine{"block random size=0", "block size: a block has at least one byte"},
        BadLine{"block random poll", "block poll: only a written block (busy=) has a busy time to poll through"},
        BadLine{"include no-such-preset", "include: no preset named 'no-such-preset'"},
        BadLine{"include", "include: needs one preset name"}));

TEST(ScriptErrors, SampleRateComesFirst) {
    try {
        Script::parse("samplerate 10M\ncmd 0 0\nsamplerate 20M\n", "s");
        FAIL();
    } catch (const ScriptError& e) {
        EXPECT_STREQ(e.what(), "s:3: samplerate: must come before the first bus item");
    }
}

TEST(ScriptErrors, ImpossibleBusNamesTheLine) {
    const auto fails = [](const std::string& text, const Options& o, const std::string& want) {
        try {
            synthesizeInMemory(Script::parse(text, "s"), o);
            ADD_FAILURE() << "accepted:\n" << text;
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    };
    fails("samplerate 10M\nidle 2\nclock 6M\ncmd 0 0\n", {},
          "s:3: clock 6 MHz is faster than half the sample rate of 10 MHz (at most 5 MHz)");
    fails("samplerate 500k\ncmd 0 0\n", {},
          "s: the default 400 kHz clock is faster than half the sample rate of 500 kHz (at most 250 kHz)");
    // 1 MHz at 1 GHz: high phases of 500 samples.
    fails("samplerate 1G\nclock 1M\ncmd 0 0 glitch=5:600ns\n", {},
          "s:3: a glitch of 600 samples does not fit in a high phase of 500 samples");
    fails("samplerate 1G\nglitch 0.1ns\nidle 3\n", {}, "s:2: glitch width is less than one sample");
    fails("samplerate 1G\nidle 3\nglitch 2ns\n", {}, "s:3: a glitch needs a clock cycle after it");
    // Longer than any capture (2^38 samples), in one idle item or in clock
    // stops that add up, or a clock whose cycle is half of that: an error,
    // where the edge instants once overflowed.
    fails("samplerate 653M\nclock 6\nidle 46666666666666\n", {},
          "s:3: idle 46666666666666 is longer than a capture can be (274877906944 samples, 420.946 s at 653 MHz)");
    fails("samplerate 653M\nclock 6\nstop 300s high\nstop 300s high\nstop 300s high\nidle 3\n", {},
          "s: the capture is longer than 274877906944 samples");
    fails("clock 0.000001\nidle 3\n", {}, "s:1: clock 0.000001 Hz is too slow: one cycle would be more than");
    // An error inside an included preset names the preset and its line.
    Options slow;
    slow.sampleRate = 10'000'000;
    fails("include sd-init\n", slow, "preset sd-init:");
    fails("include sd-init\n", slow, "clock 25 MHz is faster than half the sample rate of 10 MHz (at most 5 MHz)");
    Options limited;
    limited.sampleLimit = 1000;
    fails("clock 1M\n", limited, "the script makes no clock cycles");
}

// Every length is checked before it becomes samples or cycles: one too long
// for any capture is an error naming its line (where a float's conversion
// to a count once overflowed, and the time was dropped).
TEST(ScriptErrors, LengthsLongerThanACaptureNameTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"idle 1e15s", "s:2: idle: 1e15s is too long"},
        {"r1b busy=1e14s", "s:2: r1b busy: 1e14s is too long"},
        {"idle 1e6s", "s:2: idle 1e6s is longer than a capture can be (274877906944 samples, 5497.56 s at 50 MHz)"},
        {"idle 1e300", "s:2: idle 1e300 is longer than a capture can be"},
        {"cmd 12 0\nr1b busy=2e6s", "s:3: r1b busy 2e6s is longer than a capture can be"},
        {"block inc busy=1e12cycles", "s:2: block busy 1e12cycles is longer than a capture can be"},
        {"stop 1e6s", "s:2: the clock stop 1e6s is longer than a capture can be"},
        {"idle 3e11samples", "s:2: idle: give clock cycles or a time"},
        {"glitch 1e6s", "s:2: glitch width 1e6s is longer than a capture can be"},
        {"idle 0.5ps", "s:2: idle: 0.5ps is finer than a picosecond"},
        {"idle 5 parsecs", "s:2: idle: unexpected 'parsecs'"},
        {"idle 5parsecs", "s:2: idle: '5parsecs' is not a length"},
    };
    for (const auto& [line, want] : cases) {
        try {
            synthesizeInMemory(Script::parse(std::string("samplerate 50M\n") + line + "\nidle 2\n", "s"));
            ADD_FAILURE() << "accepted: " << line;
        } catch (const ScriptError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(want).size()), want) << e.what();
        }
    }
    // Times and counts in every form of the shared grammar mean the same.
    const auto capture = [](const std::string& idle) {
        return synthesizeInMemory(Script::parse("samplerate 50M\nclock 1M\nidle " + idle + "\ncmd 0\n", "t"))
            .capture.expand();
    };
    const auto want = capture("10us");
    for (const char* same : {"10US", "0.01ms", "1e-5s", "10000ns", "10", "1e1", "10cycles", "+10", "1.0e1cycles"})
        EXPECT_EQ(capture(same), want) << same;
}

// A binary file given as a script, or a pasted escape sequence: the message
// quotes the bytes as \xNN, so that it stays one whole line (a NUL would
// end it early, an escape would drive the terminal).
TEST(ScriptErrors, ControlCharactersAreShownNotSent) {
    using namespace std::string_literals;
    const std::pair<std::string, const char*> cases[] = {
        {"idle 2\n\x7f" "ELF\x02\x01\x00\x00 x\n"s, "bin:2: unknown item '\\x7felf\\x02\\x01\\x00\\x00' "},
        {"r1 state=\x1b[31mtran\n", "bin:1: r1: unknown card state '\\x1b[31mtran'"},
        {"r2 cid pnm=\x00SD\n"s, "bin:1: r2: SD CID field pnm: '\\x00SD' is not printable ASCII"},
    };
    for (const auto& [text, want] : cases) {
        try {
            Script::parse(text, "bin");
            ADD_FAILURE() << "accepted: " << want;
        } catch (const ScriptError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(want).size()), want);
            EXPECT_EQ(e.message().find('\x1b'), std::string::npos);
        }
    }
}

TEST(ScriptErrors, FilesAndPresets) {
    try {
        Script::load("/nonexistent/dir/x.synth");
        FAIL();
    } catch (const ScriptError& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/dir/x.synth: cannot open the script: No such file or directory");
    }
    try {
        Script::preset("nope");
        FAIL();
    } catch (const ScriptError& e) {
        EXPECT_NE(std::string(e.what()).find("no such preset (presets: sd-init, "), std::string::npos) << e.what();
    }
}

// "jitter 0" needs no unit, and ends a jitter set before it.
TEST(ScriptText, JitterZeroInAnyUnit) {
    const auto steady = synthesizeInMemory(Script::parse("samplerate 100M\nclock 1M\nidle 200\n", "steady"));
    for (const char* zero : {"0", "0%", "0ns"}) {
        SCOPED_TRACE(zero);
        const auto s = synthesizeInMemory(
            Script::parse(std::string("samplerate 100M\nclock 1M\njitter 5%\njitter ") + zero + "\nidle 200\n", "z"));
        EXPECT_EQ(s.capture.expand(), steady.capture.expand());
    }
}

// The samplerate item and the clock read numbers and units as both tools
// do (tools/common): exact, multipliers in either case, powers of ten.
TEST(ScriptText, RatesAndClocksInTheSharedGrammar) {
    const std::pair<const char*, std::optional<uint64_t>> rates[] = {
        {"50M", 50'000'000},      {"100MHz", 100'000'000}, {"12.5M", 12'500'000}, {"100000000", 100'000'000},
        {"400k", 400'000},        {"25m", 25'000'000},     {"1e8", 100'000'000},  {"10T", 10'000'000'000'000},
        {"0", std::nullopt},      {"12.5", std::nullopt},  {"-5M", std::nullopt}, {"fast", std::nullopt},
        {"20000G", std::nullopt}, {"1e-3", std::nullopt},
    };
    for (const auto& [text, hz] : rates) {
        SCOPED_TRACE(text);
        const std::string script = std::string("samplerate ") + text + "\n";
        if (!hz) {
            EXPECT_THROW(Script::parse(script, "s"), ScriptError);
            continue;
        }
        Options o;
        o.repeat = 0; // the rate alone, no samples
        EXPECT_EQ(synthesizeInMemory(Script::parse(script, "s"), o).summary.sampleRate, *hz);
    }
    // A clock given in any form of one frequency makes the same capture.
    const auto capture = [](const std::string& clock) {
        return synthesizeInMemory(Script::parse("samplerate 100M\nclock " + clock + "\nidle 30\n", "c")).capture.expand();
    };
    const auto want = capture("12.5M");
    for (const char* same : {"12.5MHz", "12500k", "12500000", "1.25e7", "12.5mhz", "0.0125G"}) {
        EXPECT_EQ(capture(same), want) << same;
    }
}

TEST(ScriptText, WindowsLineEndsTabsAndCase) {
    const auto a = synthesizeInMemory(Script::parse("CMD 17\t0x1000\r\nR1 State=TRAN Ready_For_Data\r\nIdle 4\r\n", "crlf"));
    const auto b = synthesizeInMemory(Script::parse("cmd 17 0x1000\nr1 state=tran ready_for_data\nidle 4\n", "lf"));
    ASSERT_EQ(a.frames.size(), 2u);
    EXPECT_EQ(a.frames[1].argument, 0x900u);
    EXPECT_EQ(a.capture.expand(), b.capture.expand());
}

// --- encodings

// The frames of a script, as sent.
std::vector<FrameRecord> frames(const std::string& text) {
    return synthesizeInMemory(Script::parse(text, "s")).frames;
}

// A 48-bit frame as 12 hex digits, or a 136-bit one as 34.
std::string hexOf(const FrameRecord& f) {
    char b[40];
    if (f.emittedBits == 136)
        std::snprintf(b, sizeof b, "%02X%08X%08X%08X%08X", f.words[4] & 0xFFu, f.words[3], f.words[2], f.words[1],
                      f.words[0]);
    else
        std::snprintf(b, sizeof b, "%04X%08X", f.words[1] & 0xFFFFu, f.words[0]);
    return b;
}

TEST(Encoding, CommandsAndShortResponses) {
    struct Case {
        const char* script;
        const char* hex; // the last frame of the script
    };
    const Case cases[] = {
        {"cmd 0 0", "400000000095"},
        {"cmd 17 0", "510000000055"},
        {"cmd 8 0x1AA", "48000001AA87"},
        {"cmd 55 0", "770000000065"},
        {"cmd 17 0 crc=0x00", "510000000001"},  // a wrong CRC on request
        {"cmd 8 0x1AA\nr7 vhs=1 check=0xAA", "08000001AA13"}, // the published R7
        {"cmd 8 0x1AA\nr7 0x1AA", "08000001AA13"},
        {"cmd 41 0x40FF8000\nr3 0x80FF8000", "3F80FF8000FF"}, // R3: index and CRC fields all ones
        {"cmd 41 0\nr3 ready ccs 0x00FF8000", "3FC0FF8000FF"},
        {"cmd 3 0\nr6 rca=0xAAAA state=ident ready_for_data error illegal_command com_crc_error", ""},
        {"cmd 13 0\nr1 state=tran ready_for_data app_cmd", ""},
        {"cmd 13 0\nr1 0x00000900 index=17", ""},
        // The flags set their bits in the default OCR as in one given.
        {"cmd 41 0\nr3", "3F00FF8000FF"},
        {"cmd 41 0\nr3 ready", "3F80FF8000FF"},
        {"cmd 41 0\nr3 ccs", "3F40FF8000FF"},
        {"cmd 41 0\nr3 ready 0x00300000", "3F80300000FF"},
    };
    for (const auto& c : cases) {
        const auto f = frames(c.script);
        ASSERT_FALSE(f.empty()) << c.script;
        if (*c.hex) {
            EXPECT_EQ(hexOf(f.back()), c.hex) << c.script;
        }
    }
    // Status fields: the R6 carries status bits 23, 22 and 19 as its bits 15..13.
    auto r6 = frames(cases[9].script).back();
    EXPECT_EQ(r6.argument, 0xAAAAE500u);
    EXPECT_EQ(r6.indexField(), 3u);
    EXPECT_EQ(r6.crc7, crc7Bits((uint64_t{3} << 32) | r6.argument, 40));
    auto r1 = frames(cases[10].script).back();
    EXPECT_EQ(r1.argument, 0x00000920u);
    EXPECT_EQ(r1.indexField(), 13u);
    EXPECT_EQ(r1.commandIndex, 13);
    EXPECT_EQ(r1.direction, 0);
    EXPECT_EQ(frames(cases[11].script).back().indexField(), 17u);
}

TEST(Encoding, Registers) {
    // The default SD CSD version 2.0 is that of a real 8 GB card.
    auto csd = frames("cmd 9 0\nr2 csd");
    ASSERT_EQ(csd.size(), 2u);
    EXPECT_EQ(hexOf(csd[1]).substr(0, 32), "3F400E00325B5900003B377F800A4040");
    EXPECT_EQ(csd[1].bits, 136);
    // Fields land where the SD and MMC layouts put them.
    EXPECT_EQ(hexOf(frames("cmd 2 0\nr2 cid mid=0x03 oid=SD pnm=SU16G prv=8.0 psn=0x12345678 mdt=2013-10")[1])
                  .substr(0, 32),
              "3F035344535531364780123456780" "0DA");
    EXPECT_EQ(hexOf(frames("cmd 2 0\nr2 cid mmc mid=0x15 cbx=1 oid=0x01 pnm=ABCDEF prv=1.2 psn=0xDEADBEEF "
                           "mdt=2010-05")[1])
                  .substr(0, 32),
              "3F150101414243444546" "12DEADBEEF5D");
    EXPECT_EQ(hexOf(frames("cmd 9 0\nr2 csd mmc spec_vers=4 c_size=0xABC")[1]).substr(0, 8), "3F902701");
    EXPECT_EQ(hexOf(frames("cmd 9 0\nr2 csd sd1 c_size=0xABC c_size_mult=3")[1]).substr(14, 10), "82AF3EF9FF");
    // The register's CRC7 covers its bits 127..8 and is computed unless kept
    // or given; the end bit is always 1.
    const auto cid = frames("cmd 2 0\nr2 cid 0x035344534430344780000000010000DA")[1];
    uint8_t bytes[15];
    for (int i = 0; i < 15; ++i) bytes[i] = static_cast<uint8_t>(std::stoul(hexOf(cid).substr(2 + 2 * i, 2), nullptr, 16));
    EXPECT_EQ((cid.words[0] >> 1) & 0x7Fu, crc7(bytes, 15));
    EXPECT_EQ(cid.words[0] & 1u, 1u);
    EXPECT_EQ(hexOf(frames("cmd 2 0\nr2 cid 0x035344534430344780000000010000DA crc=keep")[1]).substr(32), "DB");
    EXPECT_EQ(hexOf(frames("cmd 2 0\nr2 cid 0x035344534430344780000000010000DA crc=0x12")[1]).substr(32), "25");
}

// Text fields take what a card may carry: names and OEM ids that start
// with a digit or are all digits, any other byte as \xHH; hex only after 0x.
TEST(Encoding, CidTextFieldsTakeAnyCharacters) {
    const auto reg = [](const std::string& fields) {
        return hexOf(frames("cmd 2 0\nr2 cid " + fields)[1]).substr(2, 32);
    };
    struct Case {
        const char* fields;
        size_t at, length; // hex digits of the register
        const char* hex;
    };
    const Case cases[] = {
        {"mmc pnm=8GME4R", 6, 12, "38474D453452"},
        {"oid=3S", 2, 4, "3353"},
        {"oid=1", 2, 4, "3120"}, // padded with a blank
        {"pnm=12345", 6, 10, "3132333435"},
        {"pnm=00001", 6, 10, "3030303031"},
        {"pnm=SD\\x00\\xFF1", 6, 10, "534400FF31"},
        {"pnm=a\\\\b", 6, 10, "615C622020"},
        {"pnm=0x5344303447", 6, 10, "5344303447"},
        {"oid=0x4A4B", 2, 4, "4A4B"},
    };
    for (const auto& c : cases) EXPECT_EQ(reg(c.fields).substr(c.at, c.length), c.hex) << c.fields;
    const std::pair<const char*, const char*> bad[] = {
        {"pnm=a\\qb", "SD CID field pnm: 'a\\qb' has a \\ that is neither \\xHH nor \\\\"},
        {"pnm=a\\x4", "has a \\ that is neither"},
        {"oid=ABC", "SD CID field oid: 'ABC' is longer than 2 characters"},
        {"pnm=0xZZ", "SD CID field pnm: '0xZZ' is not hexadecimal"},
        {"mmc pnm=8GME4R7", "MMC CID field pnm: '8GME4R7' is longer than 6 characters"},
    };
    for (const auto& [fields, want] : bad) {
        try {
            frames(std::string("cmd 2 0\nr2 cid ") + fields);
            ADD_FAILURE() << "accepted: " << fields;
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
}

TEST(Encoding, ResponseRecordsFollowTheLastCommand) {
    // Before any command a response is 48 bits with command index 0.
    auto f = frames("r1 0x900\ncmd 2 0\nr2 cid\ncmd 17 5\nr2 csd\n");
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].commandIndex, 0);
    EXPECT_EQ(f[0].bits, 48);
    EXPECT_EQ(f[2].commandIndex, 2);
    EXPECT_EQ(f[2].bits, 136);
    // An R2 after CMD17 is taken as 48 bits, so its record is its first 48.
    EXPECT_EQ(f[4].commandIndex, 17);
    EXPECT_EQ(f[4].bits, 48);
    EXPECT_EQ(f[4].emittedBits, 136);
    EXPECT_TRUE(f[4].complete);
    EXPECT_EQ(f[4].words[1] & 0xFFFFu, 0x3F40u);
    // An R1 after CMD2 is shorter than the 136 bits expected: not complete.
    auto g = frames("cmd 2 0\nr1 0x900\n");
    EXPECT_FALSE(g[1].complete);
    EXPECT_EQ(g[1].bits, 136);
}

TEST(Encoding, CutFrames) {
    auto f = frames("cmd 17 0x1000 cut=20\nidle 60\ncmd 13 0\n");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_FALSE(f[0].complete);
    EXPECT_EQ(f[0].emittedBits, 20);
    EXPECT_EQ(f[0].words[0], 0x51000u); // the first 20 bits: 0101 0001 0000 0000 0000
    EXPECT_TRUE(f[1].complete);
    // A cut command does not count as the last command.
    auto g = frames("cmd 2 0\ncmd 17 0 cut=10\nr1 0\n");
    EXPECT_EQ(g[2].commandIndex, 2);
}

TEST(Presets, AllParseAndTheDemoCoversWhatItShould) {
    const auto names = presetNames();
    ASSERT_GE(names.size(), 5u);
    for (const auto& n : names) {
        EXPECT_FALSE(presetSummary(n).empty()) << n;
        EXPECT_NO_THROW(Script::preset(n)) << n;
    }
    const Synthesis demo = synthesizeInMemory(Script::preset("demo"));
    std::vector<int> commands;
    for (const auto& f : demo.frames)
        if (f.direction == 1) commands.push_back(f.commandIndex);
    for (int c : {0, 8, 55, 41, 2, 3, 9, 7, 16, 17, 24, 13, 18, 12})
        EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << "demo lacks CMD" << c;
    EXPECT_GE(demo.blocks.size(), 3u);
    EXPECT_LT(demo.capture.size(), 2'000'000u);
}

} // namespace
} // namespace mmc::synth
