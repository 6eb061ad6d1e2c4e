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
    void SetUp() override { dir_ = mmc::fixtures::tempDir("hints"); }
    void TearDown() override { fs::remove_all(dir_); }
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
                if ((c.first + k) % factor == 0) t.levels.push_back(c.levels[k]);
        mmc::fixtures::writeSr(path(name), t);
        return path(name);
    }
    std::string dir_;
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
    EXPECT_EQ(count(fast.out, "\n"), 37u);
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

} // namespace
