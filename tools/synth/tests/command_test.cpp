// The command: every mistake on the command line is exit code 2 and one
// line; a run that fails or is ended by a signal leaves the old files as
// they were and no temporary file; outputs are whole or not there.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "command.h"
#include "options.h"
#include "process.h"
#include "scratch.h"

namespace mmc::synth::command {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string err;
};

// The command line parsed and run in-process, its stderr kept.
Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "mmc-synth");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    char* text = nullptr;
    size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    Outcome r;
    const ParsedCommandLine parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data(), err);
    r.exitCode = parsed.commandLine ? runCommand(*parsed.commandLine, stdout, err) : parsed.exitCode;
    std::fclose(err);
    r.err.assign(text, size);
    std::free(text);
    return r;
}

class CommandTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.path(name); }
    std::vector<std::string> entries() const { return dir_.entries(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    mmc::testing::ScratchDir dir_{"synth-command"};
};

// Each mistake: exit code 2, the one line saying what is wrong, nothing written.
TEST_F(CommandTest, UsageErrorsAreExitCodeTwo) {
    const std::string a = path("a.vcd"), script = path("s.synth");
    write(script, "cmd 0\n");
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--preset", "demo", "--channels", "17", "--unit-size", "2", "-o", path("a.sr")},
         "--channels 17: 17 channels do not fit samples of 2 bytes"},
        {{"--preset", "emmc-8bit", "--channels", "6", "-o", path("a.sr")},
         "--channels 6: 6 channels do not hold CLK, CMD and the 8 DAT lines of the script"},
        {{"--preset", "demo", "--samples", "1T", "-o", a},
         "--samples 1T: a capture holds at most 274877906944 samples"},
        {{"--preset", "demo", "--samples", "1.5", "-o", a}, "--samples: '1.5' is not a number of samples"},
        {{"--preset", "demo", "--sample-rate", "20T", "-o", a}, "--sample-rate 20T: above the highest rate, 10 THz"},
        {{"--preset", "demo", "--sample-rate", "12.5", "-o", a},
         "--sample-rate 12.5: not a sample rate in whole Hz (e.g. 100MHz)"},
        {{"--preset", "demo", "-o", a, "--records", a}, "-o " + a + " and --records " + a +
                                                            " are one file: give each output its own"},
        {{"--preset", "demo", "-o", a, "--records", path("./x/../a.vcd")},
         "-o " + a + " and --records " + path("./x/../a.vcd") + " are one file: give each output its own"},
        {{script, "-o", script}, script + ": is the script itself; write the outputs elsewhere"},
        {{script, "-o", a, "--records", script}, script + ": is the script itself; write the outputs elsewhere"},
        {{"--preset", "nope", "-o", a}, "no preset named 'nope' (presets: sd-init, "},
        {{"--preset", "demo", "--repeat", "0", "-o", a}, "--repeat 0: give how many times to run the script, 1 or more"},
        {{"--preset", "demo", "-f", "sr", "-o", "-"}, "-o -: standard output takes a VCD; write a .sr to a file"},
        {{"--preset", "demo"}, "give the capture file to write with -o FILE (or -o - for standard output)"},
        {{"--preset", "demo", "--level", "13", "-o", a}, "--level: Value 13 not in range 0 to 12 (see --help)"},
        // A file's name as every message prints it: no byte of it moves the terminal.
        {{"--preset", "demo", "-o", path("\x1b[2J.txt")},
         path("\\x1b[2J.txt") + ": cannot tell the format from the name; use --format sr or vcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, kExitUsage);
        EXPECT_EQ(r.err.rfind("mmc-synth: " + c.line, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(entries(), (std::vector<std::string>{"s.synth"}));
    }
}

// Both outputs whole, nothing else beside them; a second run replaces them.
TEST_F(CommandTest, OutputsAreWrittenWholeAndReplaced) {
    for (const char* name : {"c.sr", "c.vcd"}) {
        SCOPED_TRACE(name);
        const Outcome first = run({"--preset", "sd-init", "-q", "-o", path(name), "--records", path("r.jsonl")});
        ASSERT_EQ(first.exitCode, kExitOk) << first.err;
        const std::string capture = read(path(name)), records = read(path("r.jsonl"));
        EXPECT_FALSE(capture.empty());
        EXPECT_NE(records.find("\"type\":\"frame\""), std::string::npos);
        write(path(name), "old");
        const Outcome second = run({"--preset", "sd-init", "-q", "-o", path(name), "--records", path("r.jsonl")});
        ASSERT_EQ(second.exitCode, kExitOk) << second.err;
        EXPECT_EQ(read(path(name)), capture);
        EXPECT_EQ(read(path("r.jsonl")), records);
        EXPECT_EQ(entries(), (std::vector<std::string>{name, "r.jsonl"}));
        fs::remove(path(name));
    }
}

// A run that fails keeps the files it would have replaced as they were.
TEST_F(CommandTest, AFailedRunKeepsTheOldFiles) {
    const std::string capture = path("c.vcd"), records = path("r.jsonl");
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        // The script fails after it has made a frame.
        {{MMC_SYNTH_TEST_DATA "/too-fast.synth", "-o", capture, "--records", records},
         "too-fast.synth:4: clock 26 MHz is faster than half the sample rate of 50 MHz (at most 25 MHz)"},
        {{MMC_SYNTH_TEST_DATA "/too-fast.synth", "-o", path("c.sr"), "--records", records},
         "too-fast.synth:4: clock 26 MHz is faster than half the sample rate"},
        // The records cannot be made: the capture begun is removed.
        {{"--preset", "demo", "-o", capture, "--records", path("no/such/dir/r.jsonl")},
         path("no/such/dir/r.jsonl") + ": cannot create a file in " + path("no/such/dir") +
             ": No such file or directory"},
        {{path("missing.synth"), "-o", capture}, path("missing.synth") + ": cannot open the script: No such file"},
        {{"--preset", "demo", "-o", capture, "--records", path("\x1b[2J/r.jsonl")},
         path("\\x1b[2J/r.jsonl") + ": cannot create a file in " + path("\\x1b[2J") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write(capture, "old capture");
        write(path("c.sr"), "old sr");
        write(records, "old records");
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, kExitFailed);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(read(capture), "old capture");
        EXPECT_EQ(read(path("c.sr")), "old sr");
        EXPECT_EQ(read(records), "old records");
        EXPECT_EQ(entries(), (std::vector<std::string>{"c.sr", "c.vcd", "r.jsonl"}));
    }
}

// A device is written as it is, never replaced.
TEST_F(CommandTest, DevicesAreWrittenNotReplaced) {
    const Outcome r = run({"--preset", "sd-init", "-q", "-f", "sr", "-o", "/dev/null", "--records", "/dev/null"});
    EXPECT_EQ(r.exitCode, kExitUsage) << r.err; // one file for two outputs
    const Outcome s = run({"--preset", "sd-init", "-q", "-f", "sr", "-o", "/dev/null", "--records", path("r.jsonl")});
    EXPECT_EQ(s.exitCode, kExitOk) << s.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Ctrl-C, SIGTERM and SIGHUP while an output is half written: the program
// ends by the signal, its temporary files are gone, the old files stay. It
// is held mid-run by what it waits for: a FIFO that no one reads (the
// records), or standard output that no one reads.
TEST_F(CommandTest, EndingSignalsLeaveTheOldFiles) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const mmc::testing::ScratchDir runDir("synth-signals");
    struct Case {
        std::vector<std::string> args;
        const char* temporary; // the start of the temporary file's name, there once the run is under way
    };
    const Case cases[] = {
        {{"--preset", "sd-init", "-o", path("c.sr"), "--records", path("fifo")}, ".c.sr."},
        {{"--preset", "traffic", "--samples", "100M", "-o", "-", "--records", path("r.jsonl")}, ".r.jsonl."},
    };
    for (const auto& c : cases) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.temporary) + " " + strsignal(sig));
            write(path("c.sr"), "old sr");
            write(path("r.jsonl"), "old records");
            // Its standard output a pipe never read, so that a long VCD there
            // holds it mid-run; its errors beside the run, not among the files.
            std::vector<std::string> argv = c.args;
            argv.insert(argv.begin(), MMC_SYNTH_PROGRAM);
            mmc::testing::RunOptions options;
            options.dir = runDir.dir();
            mmc::testing::LiveProgram program(argv, options);
            // Until the temporary file is there (the run is then held where it waits).
            const auto seen = [&] {
                for (const auto& n : entries())
                    if (n.rfind(c.temporary, 0) == 0) return true;
                return false;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (!seen() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(seen()) << "no temporary file " << c.temporary;
            const mmc::testing::RunResult ended = program.end(sig);
            EXPECT_EQ(ended.signal, sig) << "exit code " << ended.exitCode;
            EXPECT_EQ(entries(), (std::vector<std::string>{"c.sr", "fifo", "r.jsonl"}));
            EXPECT_EQ(read(path("c.sr")), "old sr");
            EXPECT_EQ(read(path("r.jsonl")), "old records");
        }
    }
}

} // namespace
} // namespace mmc::synth::command
