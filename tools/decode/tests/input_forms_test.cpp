// Captures as users have them, through mmc-decode: sigrok-cli's CSV and VCD
// exports of every real capture decode to the session's own records, an RTL
// simulator's dump of a block read decodes in both modes, and a sigrok
// session comes in on standard input.
//
// sigrok-cli and Icarus Verilog (iverilog, vvp) are run at test time, and
// the real captures are read where they are; where one is missing the test
// is skipped with a message, except under CI=true, where that is a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_fixtures.h"
#include "process.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

using Result = mmc::testing::RunResult;

// Runs a program found on PATH (or at a path): standard input from `in`
// (default /dev/null), output and errors collected through files in `dir`.
Result run(const std::string& dir, const std::vector<std::string>& argv, const std::string& in = "/dev/null",
           const std::vector<std::string>& env = {}) {
    mmc::testing::RunOptions o;
    o.dir = dir;
    o.in = in;
    o.env = env;
    return mmc::testing::runProgram(argv, o);
}

using mmc::testing::onPath;

std::vector<fs::path> sharedCaptures() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(MMC_SHARED_CAPTURES, ec))
        if (e.path().extension() == ".sr") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

class InputFormsTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    Result decode(const std::vector<std::string>& args, const std::string& in = "/dev/null",
                  const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{MMC_DECODE_EXE, "--no-progress"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(dir_, argv, in, env);
    }
    // sigrok-cli's export of `capture` in `format`, written to `name`.
    std::string exportCapture(const fs::path& capture, const std::vector<std::string>& how, const std::string& name) {
        std::vector<std::string> argv{"sigrok-cli", "-i", capture.string()};
        argv.insert(argv.end(), how.begin(), how.end());
        const Result r = run(dir_, argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        mmc::fixtures::writeFile(path(name), r.out);
        return path(name);
    }
    mmc::testing::ScratchDir scratch_{"forms"};
    std::string dir_ = scratch_.dir();
};

// The channel names of a session as sigrok-cli shows them, comma-separated.
std::string allChannels(const std::string& showOutput) {
    std::string names;
    size_t at = 0;
    while ((at = showOutput.find("\n- ", at)) != std::string::npos) {
        at += 3;
        const size_t end = showOutput.find(": logic", at);
        if (end == std::string::npos || end > showOutput.find('\n', at)) continue;
        if (!names.empty()) names += ',';
        names.append(showOutput, at, end - at);
    }
    return names;
}

// Each way sigrok-cli exports a session gives its records exactly.
//
// Debian's sigrok-cli (libsigrok 0.5.2) writes the levels of the n-th
// enabled channel from bit n of each sample in a VCD, so that a session whose
// enabled channels are not its first ones (CMD and CLK as probes 5 and 6 of
// the card reader's 34) exports wrong levels; the VCD is therefore exported
// with every channel enabled (-C), which it writes right.
TEST_F(InputFormsTest, SigrokCliExportsDecodeToTheSessionsRecords) {
    const auto captures = sharedCaptures();
    MMC_REQUIRE_OR_SKIP(!captures.empty(), "no real captures at " MMC_SHARED_CAPTURES);
    MMC_REQUIRE_OR_SKIP(onPath("sigrok-cli"), "sigrok-cli is not installed (scripts/install-deps)");
    for (const auto& capture : captures) {
        SCOPED_TRACE(capture.string());
        const Result session = decode({"--format", "jsonl", capture.string()});
        ASSERT_EQ(session.exitCode, 0) << session.err;
        ASSERT_FALSE(session.out.empty());
        const Result show = run(dir_, {"sigrok-cli", "-i", capture.string(), "--show"});
        const std::string channels = allChannels(show.out);
        ASSERT_FALSE(channels.empty()) << show.out;
        const std::pair<const char*, std::vector<std::string>> exports[] = {
            {"plain.csv", {"-O", "csv"}},
            {"timed.csv", {"-O", "csv:time=true"}},
            {"export.vcd", {"-C", channels, "-O", "vcd"}},
        };
        for (const auto& [name, how] : exports) {
            SCOPED_TRACE(name);
            const std::string file = exportCapture(capture, how, name);
            const Result r = decode({"--format", "jsonl", file});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // What the session says of its sampling (the rcar capture's 25 MHz
            // clock at 50 MHz), the CSV exports say too, which state the sample
            // rate; the VCD gives only its time scale.
            std::string said = std::string(name) == "export.vcd" ? "" : session.err;
            for (size_t at = 0; (at = said.find(capture.string(), at)) != std::string::npos; at += file.size())
                said.replace(at, capture.string().size(), file);
            EXPECT_EQ(r.err, said);
            EXPECT_EQ(r.out, session.out);
        }
    }
}

// An Icarus Verilog testbench of a block read: CMD frames and the block in
// frame mode, the block's bytes in data mode with DAT0 the vector's bit 0, chosen by
// default, by its name, by its full name, or as the host sees it.
TEST_F(InputFormsTest, RtlSimulatorDumpDecodesInBothModes) {
    MMC_REQUIRE_OR_SKIP(onPath("iverilog") && onPath("vvp"), "Icarus Verilog is not installed (scripts/install-deps)");
    const std::string bench = path("tb"), vcd = path("tb.vcd");
    const Result built = run(dir_, {"iverilog", "-o", bench, MMC_RTL_DIR "/sd_read_tb.v"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const Result simulated = run(dir_, {"vvp", "-n", bench, "+vcd=" + vcd});
    ASSERT_EQ(simulated.exitCode, 0) << simulated.err;

    const Result frames = decode({vcd});
    ASSERT_EQ(frames.exitCode, 0) << frames.err;
    const fs::path golden = fs::path(MMC_GOLDEN_DIR) / "rtl-sd_read_tb.txt";
    if (std::getenv("MMC_UPDATE_GOLDEN")) mmc::fixtures::writeFile(golden.string(), frames.out);
    EXPECT_EQ(frames.out, mmc::fixtures::readFile(golden.string())) << "golden file " << golden;
    const Result frameRecords = decode({"--format", "jsonl", vcd});
    ASSERT_EQ(frameRecords.exitCode, 0) << frameRecords.err;
    ASSERT_EQ(std::count(frameRecords.out.begin(), frameRecords.out.end(), '\n'), 3); // CMD17, R1, the block
    std::vector<nlohmann::json> frameRecord;
    for (size_t at = 0; at < frameRecords.out.size(); at = frameRecords.out.find('\n', at) + 1)
        frameRecord.push_back(nlohmann::json::parse(frameRecords.out.substr(at, frameRecords.out.find('\n', at) - at)));
    EXPECT_EQ(frameRecord[0]["crc7_ok"], true);
    EXPECT_EQ(frameRecord[1]["crc7_ok"], true);
    EXPECT_EQ(frameRecord[2]["kind"], "data_block");
    EXPECT_EQ(frameRecord[2]["crc16_ok"], true);

    const Result bytes = decode({"--view-dat", "--format", "jsonl", vcd});
    ASSERT_EQ(bytes.exitCode, 0) << bytes.err;
    std::vector<nlohmann::json> records;
    for (size_t at = 0; at < bytes.out.size();) {
        const size_t end = bytes.out.find('\n', at);
        records.push_back(nlohmann::json::parse(bytes.out.substr(at, end - at)));
        at = end + 1;
    }
    ASSERT_EQ(records.size(), 512u);
    for (size_t k = 0; k < records.size(); ++k) {
        ASSERT_EQ(records[k]["commandIndex"], 17) << k;
        ASSERT_EQ(records[k]["byteIndex"], k) << k;
        ASSERT_EQ(records[k]["byte"], (k * 7 + 3) % 256) << k;
        // 8 clocks of 40 ns a byte.
        if (k > 0) {
            ASSERT_EQ(records[k]["timestamp"].get<int64_t>() - records[k - 1]["timestamp"].get<int64_t>(), 320000);
        }
    }
    for (const char* dat : {"sd_dat[0]", "tb.sd_dat[0]", "tb.host.dat[0]"}) {
        SCOPED_TRACE(dat);
        const Result chosen = decode({"--view-dat", "--format", "jsonl", "--dat", dat, vcd});
        EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
        EXPECT_EQ(chosen.out, bytes.out);
    }
    // The host's and the card's "dat" are two nets: the leaf name alone is ambiguous.
    const Result ambiguous = decode({"--view-dat", "--dat", "dat[0]", vcd});
    EXPECT_EQ(ambiguous.exitCode, 2);
    EXPECT_EQ(ambiguous.out, "");
    EXPECT_NE(ambiguous.err.find("--dat dat[0]: 2 wires have that name ("), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("tb.card.dat[0]"), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("tb.host.dat[0]"), std::string::npos) << ambiguous.err;
}

// Icarus Verilog testbenches of a 4- and an 8-line bus (a read, a write
// with a negative CRC status and busy, a status): DAT1 to DAT7 are the
// vector's other bits, chosen by their usual names, and their changes go
// through the change store and are served; the plug-in, served CLK, CMD and
// DAT0, gives the records it gives with DAT0 alone, in both modes.
TEST_F(InputFormsTest, RtlWideBusDecodesAsWithDat0Alone) {
    MMC_REQUIRE_OR_SKIP(onPath("iverilog") && onPath("vvp"), "Icarus Verilog is not installed (scripts/install-deps)");
    for (const int width : {4, 8}) {
        SCOPED_TRACE(std::to_string(width) + " lines");
        const std::string w = std::to_string(width);
        const std::string bench = path("tb" + w), vcd = path("tb" + w + ".vcd");
        const Result built = run(dir_, {"iverilog", "-P", "tb.WIDTH=" + w, "-o", bench, MMC_RTL_DIR "/sd_wide_tb.v"});
        ASSERT_EQ(built.exitCode, 0) << built.err;
        const Result simulated = run(dir_, {"vvp", "-n", bench, "+vcd=" + vcd});
        ASSERT_EQ(simulated.exitCode, 0) << simulated.err;

        const Result listed = decode({"--list-channels", vcd});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        for (int n = 0; n < width; ++n)
            EXPECT_NE(listed.out.find("tb.sd_dat[" + std::to_string(n) + "]  <- DAT" + std::to_string(n) + "\n"),
                      std::string::npos)
                << listed.out;
        EXPECT_EQ(listed.out.find("<- DAT" + w), std::string::npos) << listed.out;

        const Result frames = decode({vcd});
        ASSERT_EQ(frames.exitCode, 0) << frames.err;
        const fs::path golden = fs::path(MMC_GOLDEN_DIR) / ("rtl-sd_wide_tb-" + w + ".txt");
        if (std::getenv("MMC_UPDATE_GOLDEN")) mmc::fixtures::writeFile(golden.string(), frames.out);
        EXPECT_EQ(frames.out, mmc::fixtures::readFile(golden.string())) << "golden file " << golden;
        // The records, frames and the plug-in's bytes, are those of DAT0
        // alone (the data blocks are not: on DAT0 alone they are one line's).
        const auto records = [](const std::string& out) {
            std::string kept;
            for (size_t at = 0; at < out.size();) {
                const size_t end = out.find('\n', at) + 1;
                const std::string_view block = "{\"kind\":\"data_block\"";
                if (out.compare(at, block.size(), block) != 0) kept += out.substr(at, end - at);
                at = end;
            }
            return kept;
        };
        for (const char* mode : {"--no-progress", "--view-dat"}) {
            SCOPED_TRACE(mode);
            const Result wide = decode({mode, "--format", "jsonl", vcd});
            ASSERT_EQ(wide.exitCode, 0) << wide.err;
            const Result dat0 = decode({mode, "--format", "jsonl", "--dat-lines", "sd_dat[0]", vcd});
            ASSERT_EQ(dat0.exitCode, 0) << dat0.err;
            EXPECT_EQ(records(wide.out), records(dat0.out));
            const Result every = decode({mode, "--format", "jsonl", "--all-samples", vcd});
            ASSERT_EQ(every.exitCode, 0) << every.err;
            EXPECT_EQ(every.out, wide.out);
        }
    }
}

// The same testbench's data phase: the read's block and the written one on
// 4 and 8 lines (told by their start bits), their bytes, each line's CRC16;
// the card's CRC status on the write (101: a CRC error) and its busy of 40
// clocks; and with --view-dat, one line saying the plug-in's bytes are not
// the data from the first block on.
TEST_F(InputFormsTest, RtlWideBusBlocksOnFourAndEightLines) {
    MMC_REQUIRE_OR_SKIP(onPath("iverilog") && onPath("vvp"), "Icarus Verilog is not installed (scripts/install-deps)");
    for (const int width : {4, 8}) {
        SCOPED_TRACE(std::to_string(width) + " lines");
        const std::string w = std::to_string(width);
        const std::string bench = path("tb" + w), vcd = path("tb" + w + ".vcd");
        ASSERT_EQ(run(dir_, {"iverilog", "-P", "tb.WIDTH=" + w, "-o", bench, MMC_RTL_DIR "/sd_wide_tb.v"}).exitCode, 0);
        ASSERT_EQ(run(dir_, {"vvp", "-n", bench, "+vcd=" + vcd}).exitCode, 0);
        const Result r = decode({"--format", "jsonl", vcd});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<nlohmann::json> blocks;
        for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
            auto j = nlohmann::json::parse(r.out.substr(at, r.out.find('\n', at) - at));
            if (j["kind"] == "data_block") blocks.push_back(std::move(j));
        }
        ASSERT_EQ(blocks.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            const auto& b = blocks[k];
            SCOPED_TRACE(b["command"].get<std::string>());
            EXPECT_EQ(b["command"], k == 0 ? "CMD17" : "CMD24");
            EXPECT_EQ(b["width"], width);
            EXPECT_EQ(b["length"], 512);
            std::string want;
            for (unsigned n = 0; n < 512; ++n) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", k == 0 ? (n * 5 + 1) % 256 : (n * 3 + 7) % 256);
                want += hex;
            }
            EXPECT_EQ(b["data"], want);
            EXPECT_EQ(b["crc16"].size(), static_cast<size_t>(width));
            EXPECT_EQ(b["crc16_ok"], true);
        }
        EXPECT_TRUE(blocks[0]["crc_status"].is_null());
        EXPECT_EQ(blocks[0]["problems"], nlohmann::json::array());
        EXPECT_EQ(blocks[1]["crc_status"], "crc_error");
        EXPECT_EQ(blocks[1]["problems"], nlohmann::json::parse(R"(["crc_status"])"));
        // DAT0 low for 40 clocks of 40 ns.
        EXPECT_EQ(blocks[1]["busy_s"], 0.0000016);
        const Result bytes = decode({"--view-dat", vcd});
        ASSERT_EQ(bytes.exitCode, 0) << bytes.err;
        EXPECT_EQ(bytes.err, "mmc-decode: " + vcd + ": the bus runs on " + w + " lines from 4.740 us (the start bit of a "
                             "CMD17 block there is on DAT0-DAT" + std::to_string(width - 1) + "): the plug-in reads "
                             "DAT0 alone, so its bytes from there on are not the data; the data blocks are the "
                             "data_block records of a decode without --view-dat\n");
    }
}

// "-" reads a sigrok session from standard input through a spool that never
// has a name in TMPDIR: the records of the file, nothing left behind, and a
// cut session's error names standard input.
TEST_F(InputFormsTest, SigrokSessionOnStandardInput) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const std::string spool = path("spool");
    fs::create_directory(spool);
    const std::vector<std::string> env{"TMPDIR=" + spool};
    const Result file = decode({"--format", "jsonl", demo});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    const Result piped = decode({"--format", "jsonl", "-"}, demo, env);
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, file.out);
    EXPECT_TRUE(fs::is_empty(spool));

    const std::string whole = mmc::fixtures::readFile(demo);
    mmc::fixtures::writeFile(path("half.sr"), whole.substr(0, whole.size() / 2));
    const Result cut = decode({"-"}, path("half.sr"), env);
    EXPECT_EQ(cut.exitCode, 2);
    EXPECT_EQ(cut.err.rfind("mmc-decode: standard input: damaged or truncated zip archive: it ends inside ", 0), 0u)
        << cut.err;
    EXPECT_TRUE(fs::is_empty(spool));
}

} // namespace
