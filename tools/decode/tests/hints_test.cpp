// What mmc-decode says when the capture itself is why a decode is poor (a
// clock sampled too slowly, an SPI-mode bus, lines swapped, a command named
// with the wrong prefix), and that every hint, followed, works on that
// capture: each test takes the advice and runs again. The captures are made
// with mmc-synth, cut from the demo capture, or the real ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "process.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using mmc::testing::RunResult;

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

class HintsTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    RunResult run(const std::vector<std::string>& argv) const {
        mmc::testing::RunOptions options;
        options.dir = dir_;
        return mmc::testing::runProgram(argv, options);
    }
    RunResult decode(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{MMC_DECODE_EXE, "--no-progress"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    // mmc-synth with these arguments (quiet), into `name`.
    std::string synth(const std::string& name, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{MMC_SYNTH_EXE, "-q", "-o", path(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return path(name);
    }
    // The demo capture as an analyser sampling `factor` times slower would
    // have taken it: every factor-th sample.
    std::string demoCut(unsigned factor, const std::string& name) const {
        auto reader = mmc::capture::openCapture(MMC_DEMO_CAPTURE);
        reader->select({0, 1, 2});
        mmc::fixtures::Traffic t(*reader->sampleRate() / factor, 1);
        mmc::capture::Chunk c;
        while (reader->next(c))
            for (size_t k = 0; k < c.count; ++k)
                if ((c.first + k) % factor == 0) t.levels.push_back(static_cast<uint8_t>(c.levels[k]));
        mmc::fixtures::writeSr(path(name), t);
        return path(name);
    }
    mmc::testing::ScratchDir scratch_{"hints"};
    std::string dir_ = scratch_.dir();
};

// Under 4 samples a clock cycle, one line says where, which clock, how many
// samples a cycle and what sample rate would do; the summary says it too,
// with the frames decoded there, and the page has it as a note. Followed,
// the advice gives a clean decode.
TEST_F(HintsTest, AClockSampledTooSlowlyIsSaidWithTheRateThatWouldDo) {
    // SD's 25 MHz at 50 MHz: two samples a cycle.
    const std::string slow = synth("demo-50M.sr", {"--preset", "demo", "--sample-rate", "50MHz"});
    const RunResult r = decode({slow});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("mmc-decode: " + slow + ": from ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("at 50 MHz sampling, the 25.00 MHz clock has 2.0 samples a cycle, too few"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the alias of a faster clock"), std::string::npos) << r.err; // exactly half the rate
    EXPECT_NE(r.err.find("sample at 100 MHz or more"), std::string::npos) << r.err;
    // The same in the summary, as a line and in JSON.
    const RunResult summary = decode({"--summary", slow});
    EXPECT_NE(summary.out.find("25.00 MHz (17584 cycles, 2.0 samples a cycle)"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("\nsampling   from "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("\n           16 frames decoded there, with no CRC failure\n"), std::string::npos)
        << summary.out;
    const auto j = nlohmann::json::parse(decode({"--summary", "--format", "jsonl", slow}).out);
    ASSERT_EQ(j["sampling"].size(), 1u) << j.dump();
    EXPECT_EQ(j["sampling"][0]["enough_hz"], 100000000);
    EXPECT_EQ(j["sampling"][0]["samples_per_cycle"], 2.0);
    EXPECT_EQ(j["clocks"][1]["samples_per_cycle"], 2.0);
    // Followed: the same traffic at 100 MHz says nothing.
    const RunResult fast = decode({synth("demo-100M.sr", {"--preset", "demo", "--sample-rate", "100MHz"})});
    EXPECT_EQ(fast.exitCode, 0);
    EXPECT_EQ(fast.err, "");
    EXPECT_EQ(count(fast.out, "\n"), 37u + 4u); // the frames and the data blocks
}

// The demo cut to 10 MHz (its 25 MHz clock seen as a 5 MHz alias) and to
// 2.5 MHz (not seen at all): CMD changes more often than the clock rises,
// which a bus never does. The frames decoded there are garbage, and the
// summary says they are likely the sampling's.
TEST_F(HintsTest, DataThatOutrunTheClockMeanTheClockIsFasterThanItShows) {
    struct Case {
        unsigned factor;
        const char* rate;
        const char* clock; // what is said of the clock measured there
    } cases[] = {
        {10, "10 MHz", "the 5.000 MHz clock measured there (2.0 samples a cycle) is the alias of a faster one"},
        {40, "2.5 MHz", "the clock runs faster than the samples show"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string cut = demoCut(c.factor, "demo-cut.sr");
        const RunResult r = decode({cut});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(std::string("at ") + c.rate + " sampling, CMD or DAT0 changes more than once a clock cycle"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.clock), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("sample at 4 or more samples a cycle of the bus clock (100 MHz for SD's 25 MHz"),
                  std::string::npos)
            << r.err;
        const RunResult summary = decode({"--summary", cut});
        EXPECT_NE(summary.out.find("\nsampling   from 3.56"), std::string::npos) << summary.out;
        if (c.factor == 10) {
            EXPECT_NE(summary.out.find("with CRC failures: likely the sampling's, not the bus's"), std::string::npos)
                << summary.out;
        }
    }
    // Followed: the demo as it was taken, at 100 MHz.
    const RunResult whole = decode({MMC_DEMO_CAPTURE});
    EXPECT_EQ(whole.exitCode, 0);
    EXPECT_EQ(whole.err, "");
}

// The real R-Car capture: its 25 MHz clock at 50 MHz fails every CRC, and
// the run says why; the page says it in its notes.
TEST_F(HintsTest, TheRealCaptureAtTwoSamplesACycleSaysWhyItsCrcsFail) {
    const std::string rcar = std::string(MMC_SHARED_CAPTURES) + "/rcar-h2/cmd23_cmd18.sr";
    MMC_REQUIRE_OR_SKIP(fs::exists(rcar), rcar + " is missing");
    const RunResult r = decode({rcar});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "mmc-decode: " + rcar +
                         ": from 40.000 ns to 74.240 us, at 50 MHz sampling, the 24.68 MHz clock has 2.0 samples a "
                         "cycle, too few to read its bits reliably (so near half the sample rate, it may also be the "
                         "alias of a faster clock); sample at 100 MHz or more (4 samples a cycle)\n");
    const RunResult summary = decode({"--summary", rcar});
    EXPECT_NE(summary.out.find("\n           4 frames decoded there, 4 with CRC failures: likely the sampling's, not "
                               "the bus's\n"),
              std::string::npos)
        << summary.out;
    const RunResult page = decode({"--html", path("rcar.html"), rcar});
    EXPECT_EQ(page.exitCode, 0) << page.err;
    EXPECT_NE(mmc::fixtures::readFile(path("rcar.html")).find("From 40.000 ns to 74.240 us, at 50 MHz sampling, the "
                                                               "24.68 MHz clock has 2.0 samples a cycle"),
              std::string::npos);
}

// SPI traffic as a host sends it to a card in SPI mode: for each command the
// chip select (on DAT0) goes low, the clock runs a byte of ones, the
// command's 48 bits (SD's frame, CRC included) and two bytes more, the chip
// select goes high and the clock stops. No card answers on CMD (its answers
// are on another line).
mmc::fixtures::Traffic spiTraffic() {
    static const uint8_t commands[][6] = {{0x40, 0, 0, 0, 0, 0x95},    {0x48, 0, 0, 1, 0xAA, 0x87},
                                          {0x77, 0, 0, 0, 0, 0x65},    {0x69, 0x40, 0, 0, 0, 0x77},
                                          {0x77, 0, 0, 0, 0, 0x65},    {0x69, 0x40, 0, 0, 0, 0x77}};
    mmc::fixtures::Traffic t(10000000, 5);
    const uint8_t selectHigh = 0b110; // CLK low, MOSI and CS high
    t.levels.insert(t.levels.end(), 200, selectHigh);
    for (const auto& c : commands) {
        for (int k = 0; k < 8; ++k) t.clock(1, 0);
        for (const uint8_t byte : c)
            for (int bit = 7; bit >= 0; --bit) t.clock((byte >> bit) & 1, 0);
        for (int k = 0; k < 16; ++k) t.clock(1, 0);
        t.hold(5);
        t.levels.insert(t.levels.end(), 200, selectHigh);
    }
    return t;
}

// A card in SPI mode, told by its channel names or by a chip select that
// frames the clock: one line that says so, exit code 2, no records; not the
// advice to name a CMD channel, which gives pages of garbage.
TEST_F(HintsTest, AnSpiModeCaptureIsSaidToBeOneAndNotDecoded) {
    mmc::fixtures::SrLayout named;
    named.clkName = "SCK";
    named.cmdName = "MOSI";
    named.datName = "MISO";
    named.otherProbes = {{3, "CS#"}};
    mmc::fixtures::writeSr(path("spi-named.sr"), spiTraffic(), named);
    mmc::fixtures::SrLayout generic; // probes as an analyser names them: P0 the select
    generic.datName = "P0";
    generic.clkName = "P1";
    generic.cmdName = "P2";
    mmc::fixtures::writeSr(path("spi-generic.sr"), spiTraffic(), generic);
    const std::string byNames = path("spi-named.sr") +
                                ": an SPI-mode capture (its channels SCK, MOSI, MISO, CS#): mmc-decode decodes SD mode "
                                "only, with CLK, CMD and DAT0 on their own lines\n";
    const std::string byLines = path("spi-generic.sr") +
                                ": an SPI-mode capture, by its lines: DAT0 (P0) is low whenever the clock runs, as an "
                                "SPI chip select is, and CMD carries no card response: mmc-decode decodes SD mode only, "
                                "with CLK, CMD and DAT0 on their own lines\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{path("spi-named.sr")}, byNames},
        {{"--clk", "SCK", "--cmd", "MOSI", path("spi-named.sr")}, byNames},
        {{"--summary", "--clk", "SCK", path("spi-named.sr")}, byNames},
        {{"--clk", "P1", "--cmd", "P2", "--dat", "P0", path("spi-generic.sr")}, byLines},
        {{"--format", "jsonl", "--clk", "P1", "--cmd", "P2", "--dat", "P0", path("spi-generic.sr")}, byLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const RunResult r = decode(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "mmc-decode: " + c.err);
        EXPECT_EQ(r.out, "");
    }
    // The same traffic in SD mode's lines is decoded: the select is DAT0's
    // level, not a line a decode refuses.
    const RunResult sd = decode({"--clk", "P1", "--cmd", "P2", "--dat", "none", path("spi-generic.sr")});
    EXPECT_EQ(sd.exitCode, 0) << sd.err;
    EXPECT_EQ(count(sd.out, "\n"), 6u);
}

// The demo with CLK and CMD exchanged, by the options or by its probes'
// names: no records, and a line that names the options that decode it; they
// do.
TEST_F(HintsTest, SwappedLinesAreSaidWithTheOptionsThatDecodeThem) {
    // The demo's probes named the wrong way round.
    auto reader = mmc::capture::openCapture(MMC_DEMO_CAPTURE);
    reader->select({0, 1, 2});
    mmc::fixtures::Traffic demo(*reader->sampleRate(), 1);
    mmc::capture::Chunk c;
    while (reader->next(c))
        for (size_t k = 0; k < c.count; ++k) demo.levels.push_back(static_cast<uint8_t>(c.levels[k]));
    mmc::fixtures::SrLayout misnamed;
    misnamed.clkName = "CMD";
    misnamed.cmdName = "CLK";
    mmc::fixtures::writeSr(path("misnamed.sr"), demo, misnamed);

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> hint; // the options it names
        const char* rising;            // edges of the line taken for CLK
    } cases[] = {
        {{"--clk", "CMD", "--cmd", "CLK", MMC_DEMO_CAPTURE}, {"--clk", "CLK", "--cmd", "CMD"}, "287"},
        {{"--clk", "DAT0", "--cmd", "CLK", "--dat", "CMD", MMC_DEMO_CAPTURE},
         {"--clk", "CLK", "--cmd", "CMD", "--dat", "DAT0"}, "3076"},
        {{"--clk", "1", "--cmd", "0", "--dat", "none", MMC_DEMO_CAPTURE}, {"--clk", "CLK", "--cmd", "CMD"}, "287"},
        {{path("misnamed.sr")}, {"--clk", "CMD", "--cmd", "CLK"}, "287"},
    };
    for (const auto& k : cases) {
        std::string options;
        for (const auto& a : k.hint) options += (options.empty() ? "" : " ") + a;
        SCOPED_TRACE(options);
        const RunResult r = decode(k.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        const std::string file = k.args.back();
        EXPECT_EQ(r.err, "mmc-decode: " + file + ": no records, from " + k.rising + " rising CLK edges (none ignored)\n"
                         "mmc-decode: " + file + ": the lines look swapped: with " + options +
                         ", 34 frames hold their CRC, against none as chosen; try that\n");
        // Followed: every frame, nothing said.
        std::vector<std::string> followed = k.hint;
        if (std::find(k.args.begin(), k.args.end(), "none") != k.args.end()) followed.insert(followed.end(), {"--dat", "none"});
        followed.push_back(file);
        const RunResult again = decode(followed);
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.err, "");
        const bool dat = std::find(followed.begin(), followed.end(), "none") == followed.end();
        EXPECT_EQ(count(again.out, "\n"), dat ? 37u + 4u : 37u); // and with DAT0, the data blocks
    }
}

// --only CMD41 where every index-41 command is ACMD41 (after CMD55), and
// the reverse: the records are none, and a line names the one to give; it
// gives them.
TEST_F(HintsTest, OnlyWithTheOtherPrefixSaysWhichOccurs) {
    mmc::fixtures::Traffic bare(100000000, 2); // CMD41 without CMD55 before it
    bare.idle(8).command(41, 0x40FF8000).idle(4);
    mmc::fixtures::writeSr(path("bare41.sr"), bare);
    const std::string demo = MMC_DEMO_CAPTURE;
    const struct {
        std::vector<std::string> args;
        std::string hint;     // "" for none
        std::string followed; // what to give instead
        size_t records;       // then
    } cases[] = {
        {{"--only", "CMD41", demo}, "--only CMD41: no CMD41 here, but 3 ACMD41 (CMD41 after CMD55): give --only ACMD41",
         "ACMD41", 6},
        {{"--summary", "--only", "cmd41", demo},
         "--only CMD41: no CMD41 here, but 3 ACMD41 (CMD41 after CMD55): give --only ACMD41", "", 0},
        {{"--only", "ACMD41", path("bare41.sr")},
         "--only ACMD41: no ACMD41 here, but 1 CMD41 (CMD41 not after CMD55): give --only CMD41", "CMD41", 1},
        {{"--only", "CMD41,ACMD41", demo}, "", "", 0},
        {{"--only", "CMD13", demo}, "", "", 0},
    };
    for (const auto& c : cases) {
        const std::string file = c.args.back();
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        const RunResult r = decode(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, c.hint.empty() ? "" : "mmc-decode: " + file + ": " + c.hint + "\n");
        if (c.followed.empty()) continue;
        EXPECT_EQ(r.out, "");
        const RunResult again = decode({"--only", c.followed, file});
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(count(again.out, "\n"), c.records);
    }
}

// Every other piece of advice mmc-decode gives, provoked and then followed:
// the run it advises works. (The hints on sampling, swapped lines, SPI and
// --only are followed in their own tests above.)
TEST_F(HintsTest, EveryAdviceFollowedWorks) {
    const mmc::fixtures::Traffic t = mmc::fixtures::sampleTraffic();
    mmc::fixtures::SrLayout noRate;
    noRate.withRate = false;
    mmc::fixtures::writeSr(path("norate.sr"), t, noRate);
    mmc::fixtures::SrLayout twoClocks;
    twoClocks.otherProbes = {{3, "CLK"}};
    mmc::fixtures::writeSr(path("twoclk.sr"), t, twoClocks);
    mmc::fixtures::SrLayout oddNames;
    oddNames.clkName = "A";
    oddNames.cmdName = "B";
    mmc::fixtures::writeSr(path("odd.sr"), t, oddNames);
    mmc::fixtures::writeFile(path("sample.vcd"), mmc::fixtures::vcdText(t));
    mmc::fixtures::writeSr(path("sample.sr"), t);
    const std::string plugin = (fs::path(MMC_DECODE_EXE).parent_path() / "mmc_plugin.so").string();
    const std::string gz = path("sample.vcd.gz");
    if (mmc::testing::onPath("gzip")) {
        mmc::testing::RunOptions o;
        o.dir = dir_;
        mmc::fixtures::writeFile(gz, mmc::testing::runProgram({"gzip", "-c", path("sample.vcd")}, o).out);
    }

    const struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string in; // standard input ("" for none)
        int exitCode;
        std::string advice;                 // in the one line on stderr
        std::vector<std::string> followed;  // the run it advises
    } cases[] = {
        {"a sample rate missing", {path("norate.sr")}, "", 2, "the metadata gives no samplerate (give --sample-rate)",
         {"--sample-rate", "100MHz", path("norate.sr")}},
        {"a name that fits two channels", {"--clk", "CLK", path("twoclk.sr")}, "", 2,
         "2 channels have that name (0 CLK, 3 CLK); give one in full or by index",
         {"--clk", "0", path("twoclk.sr")}},
        {"a usual name that fits two channels", {path("twoclk.sr")}, "", 2,
         "2 channels could be CLK (0 CLK, 3 CLK); choose one with --clk", {"--clk", "0", path("twoclk.sr")}},
        {"no usual names", {path("odd.sr")}, "", 2,
         "no CLK channel among its channels (0 A, 1 B, 2 DAT0); name one with --clk",
         {"--clk", "A", "--cmd", "B", path("odd.sr")}},
        {"--all-samples of a stream", {"--all-samples", "-"}, path("sample.vcd"), 2, "give it as a file",
         {"--all-samples", path("sample.vcd")}},
        {"edges the time unit makes glitches", {"--time-unit", "ns", path("sample.sr")}, "", 0,
         "with --time-unit ps, the default, they count", {path("sample.sr")}},
        {"more records than allowed", {"--max-records", "2", path("sample.sr")}, "", 1, "raise --max-records",
         {"--max-records", "100", path("sample.sr")}},
        {"no plug-in", {"--plugin", path("none.so"), path("sample.sr")}, "", 1, "(give --plugin PATH)",
         {"--plugin", plugin, path("sample.sr")}},
        {"a compressed capture", {gz}, "", 2, "it is gzip-compressed (unpack it first)", {path("sample.vcd")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.args.back() == gz && !fs::exists(gz)) {
            MMC_REQUIRE_OR_SKIP(false, "gzip is not on PATH");
        }
        std::vector<std::string> argv{MMC_DECODE_EXE, "--no-progress"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        mmc::testing::RunOptions o;
        o.dir = dir_;
        if (!c.in.empty()) o.in = c.in;
        const RunResult r = mmc::testing::runProgram(argv, o);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
        const RunResult again = decode(c.followed);
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(count(again.out, "\n"), t.frameEdges.size() + 1) << again.out; // and its data block
    }
    // The advice not given: in samples, the sample traffic's clock (2 samples
    // low) is no clock, so "--time-unit sample" would decode nothing.
    const RunResult inSamples = decode({"--time-unit", "sample", path("norate.sr")});
    EXPECT_EQ(inSamples.out, "");
    EXPECT_NE(inSamples.err.find("no records: the decoder ignored all"), std::string::npos) << inSamples.err;
}

} // namespace
