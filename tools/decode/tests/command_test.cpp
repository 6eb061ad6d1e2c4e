// The mmc-decode command, run as a user runs it: the same traffic in every
// file form gives the same JSONL; bad input gives one line and exit code 2;
// Ctrl-C gives 130; the real captures decode, two of them to golden text.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "channel_choice.h"
#include "process.h"
#include "record_output.h"
#include "scratch.h"
#if MMC_HAVE_SYNTH
#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"
#endif

namespace {

namespace fs = std::filesystem;
using mmc::fixtures::CsvStyle;
using mmc::fixtures::SrLayout;
using mmc::fixtures::Traffic;

using Result = mmc::testing::RunResult;

// mmc-decode as a user runs it, in `dir`, with NO_COLOR not set.
class Command {
public:
    explicit Command(std::string dir) : dir_(std::move(dir)) {}

    // Starts mmc-decode with these arguments; wait() collects it.
    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{MMC_DECODE_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return mmc::testing::startProgram(argv, options(env));
    }
    Result wait(pid_t pid) { return mmc::testing::waitProgram(pid, options()); }
    // The end of a run as waitpid gave it, with what the run printed.
    Result result(int status) const { return mmc::testing::resultOf(status, options()); }
    Result operator()(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return wait(start(args, env));
    }

private:
    mmc::testing::RunOptions options(const std::vector<std::string>& env = {}) const {
        mmc::testing::RunOptions o;
        o.dir = dir_;
        o.env = env;
        o.unset = {"NO_COLOR"};
        return o;
    }
    std::string dir_;
};

class CommandTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& data) const {
        mmc::fixtures::writeFile(path(name), data);
        return path(name);
    }
    std::string writeSr(const std::string& name, const Traffic& t, const SrLayout& l = {}) const {
        mmc::fixtures::writeSr(path(name), t, l);
        return path(name);
    }
    Result decode(const std::vector<std::string>& args) { return Command(dir_)(args); }
    // Decodes each file as JSONL, served every sample and only the changes:
    // all must succeed (and say nothing, if `quiet`) and agree; `out` gets
    // what they printed.
    void decodeAllAlike(const std::vector<std::string>& files, bool viewDat, bool quiet, std::string& out) {
        out.clear();
        for (const auto& f : files) {
            for (const bool all : {false, true}) {
                SCOPED_TRACE(f + (all ? " --all-samples" : ""));
                std::vector<std::string> args{"--format", "jsonl", f};
                if (viewDat) args.insert(args.begin(), "--view-dat");
                if (all) args.insert(args.begin(), "--all-samples");
                const Result r = decode(args);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                if (quiet) {
                    EXPECT_EQ(r.err, "");
                }
                if (out.empty()) out = r.out;
                else EXPECT_EQ(r.out, out);
            }
        }
    }
    mmc::testing::ScratchDir scratch_{"command"};
    std::string dir_ = scratch_.dir();
};

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<nlohmann::json> jsonLines(const std::string& s) {
    std::vector<nlohmann::json> out;
    for (const auto& line : splitLines(s)) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Runs a program found on PATH with these arguments (no shell), its output
// into files of `dir`.
Result runProgram(const std::string& dir, const std::vector<std::string>& argv) {
    mmc::testing::RunOptions o;
    o.dir = dir;
    return mmc::testing::runProgram(argv, o);
}

using mmc::testing::onPath;

// Every form of the same traffic decodes to the same JSONL, in both modes,
// whether the decoder is served every sample or only the changes.
TEST_F(CommandTest, EveryFormOfTheSameTrafficGivesTheSameJsonl) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout wide;
    wide.unitSize = 4;
    wide.clkBit = 30;
    wide.cmdBit = 3;
    wide.datBit = 17;
    wide.chunkSamples = 2500;
    wide.otherProbes = {{0, "D0x"}, {31, "X"}};
    const std::vector<std::string> files{
        writeSr("plain.sr", t),
        writeSr("wide.sr", t, wide),
        write("t.vcd", mmc::fixtures::vcdText(t)),
        write("rows.csv", mmc::fixtures::csvText(t, CsvStyle::SigrokRows)),
        write("time.csv", mmc::fixtures::csvText(t, CsvStyle::TimeSeconds)),
        write("micros.txt", mmc::fixtures::csvText(t, CsvStyle::TimeMicros)), // by content, not by name
        write("samples.csv", mmc::fixtures::csvText(t, CsvStyle::SampleNumber)),
    };
    for (const bool viewDat : {false, true}) {
        SCOPED_TRACE(viewDat ? "--view-dat" : "frames");
        std::string reference;
        ASSERT_NO_FATAL_FAILURE(decodeAllAlike(files, viewDat, true, reference));
        EXPECT_EQ(lines(reference), viewDat ? 512u : 11u + 1u); // the frames and their data block

        // The keys, spelled so, and their types.
        const auto j = nlohmann::json::parse(reference.substr(0, reference.find('\n')));
        for (const char* key : {"kind", "timestamp", "time_s", "direction", "commandIndex", "argument", "crc7",
                                "crc7_ok", "frameBits", "byteIndex", "byte", "text", "command", "name", "response",
                                "frame", "answers", "fields", "problems"})
            EXPECT_TRUE(j.contains(key)) << key;
        EXPECT_EQ(j["kind"], viewDat ? "data_byte" : "command");
        EXPECT_TRUE(j["timestamp"].is_number_integer());
        EXPECT_TRUE(j["time_s"].is_number_float());
        EXPECT_DOUBLE_EQ(j["time_s"].get<double>(), j["timestamp"].get<double>() * 1e-12);
        if (viewDat) {
            EXPECT_EQ(j["byteIndex"], 0);
            EXPECT_EQ(j["byte"], 1);
            EXPECT_EQ(j["commandIndex"], 17);
            EXPECT_EQ(j["argument"], 0x800);
            EXPECT_TRUE(j["frameBits"].is_null() && j["crc7_ok"].is_null());
            EXPECT_EQ(j["text"], "CMD17 ARG(0x00000800), DAT0: 0x01  #:0x0");
        } else {
            EXPECT_EQ(j["direction"], 1);
            EXPECT_EQ(j["commandIndex"], 0);
            EXPECT_EQ(j["crc7"], 0x4A);
            EXPECT_EQ(j["crc7_ok"], true);
            EXPECT_EQ(j["frameBits"], "000000000000000003FF400000000095"); // ten idle bits before it
            EXPECT_TRUE(j["byteIndex"].is_null() && j["byte"].is_null());
            EXPECT_EQ(j["text"], "CMD0  ARG(0x00000000) CRC7(0x4A) , [47:0]: 0x400000000095  ");
        }
    }
    // CSV output: the same columns, then the data phase's; one row per
    // record and per block.
    const Result csv = decode({"--format", "csv", files[0]});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
              "timestamp,time_s,direction,commandIndex,argument,crc7,crc7_ok,frameBits,byteIndex,byte,text,"
              "command,name,response,frame,answers,fields,problems,"
              "kind,end_s,block,width,length,data,crc16,crc16_ok,crc_status,busy_s");
    EXPECT_EQ(lines(csv.out), 1u + 11u + 1u);
}

TEST_F(CommandTest, TextIsTimedEscapedAndColouredOnlyWhenAsked) {
    std::array<uint8_t, 16> cid{};
    cid[15] = 0x03;
    cid[12] = 'S';
    cid[11] = 0x07; // a control character in the product name
    Traffic t(100000000, 2);
    t.idle(4).command(2, 0).idle(2).longResponse(cid).idle(4);
    const std::string f = writeSr("cid.sr", t);
    // By default what the records mean, coloured by what each is.
    const Result meaning = decode({f});
    ASSERT_EQ(meaning.exitCode, 0) << meaning.err;
    EXPECT_EQ(meaning.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(meaning.out.substr(0, meaning.out.find('\n')), "        0.180 us  CMD2 ALL_SEND_CID (R2)");
    EXPECT_NE(meaning.out.find("pnm=\"S\\x07\\x00\\x00\\x00\""), std::string::npos) << meaning.out; // escaped once
    const Result colouredMeaning = decode({"--color", "always", f});
    EXPECT_NE(colouredMeaning.out.find("\x1b[36mCMD2 ALL_SEND_CID (R2)\x1b[0m\n"), std::string::npos)
        << colouredMeaning.out;
    EXPECT_NE(colouredMeaning.out.find("\x1b[32mR2 to CMD2 "), std::string::npos);
    EXPECT_EQ(decode({"--color", "auto", f}).out, meaning.out); // not a terminal

    // The plug-in's text, in its attributes' colours.
    const Result plain = decode({"--plugin-text", f});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')),
              "        0.180 us  CMD2  ARG(0x00000000) CRC7(0x26) , [47:0]: 0x42000000004D  ");
    EXPECT_NE(plain.out.find("Product name: S\\x07"), std::string::npos) << plain.out;

    const Result coloured = decode({"--plugin-text", "--color", "always", f});
    EXPECT_NE(coloured.out.find("\x1b[36mCMD2"), std::string::npos) << coloured.out;
    EXPECT_NE(coloured.out.find("\x1b[32mresp, "), std::string::npos);
    EXPECT_NE(coloured.out.find("\x1b[33mManufacturer ID"), std::string::npos);
    EXPECT_EQ(decode({"--plugin-text", "--color", "auto", f}).out, plain.out);
}

// The output of a run whose stdout is a terminal.
std::string onTerminal(const std::string& file, const char* noColor) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (noColor) setenv("NO_COLOR", noColor, 1);
        else unsetenv("NO_COLOR");
        execl(MMC_DECODE_EXE, MMC_DECODE_EXE, "--no-progress", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the program has gone
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST_F(CommandTest, ColoursOnATerminalUnlessNoColor) {
    Traffic t(100000000, 2);
    t.idle(4).command(13, 0x12340000).idle(2).response(13, 0x900).idle(4);
    const std::string f = writeSr("tty.sr", t);
    EXPECT_NE(onTerminal(f, nullptr).find("\x1b[36mCMD13"), std::string::npos);
    EXPECT_EQ(onTerminal(f, "1").find('\x1b'), std::string::npos);
    EXPECT_NE(onTerminal(f, "").find('\x1b'), std::string::npos); // set but empty is unset
}

// The low-phase filter in each time unit: 256 units or fewer is no clock.
TEST_F(CommandTest, TheTimeUnitDecidesWhatTheFilterRejects) {
    struct Case {
        unsigned half;    // samples a clock phase lasts, at 100 MHz
        const char* unit;
        size_t records;
    } cases[] = {
        {2, "ps", 2},     {2, "ns", 0},      // 20 ns low: no clock in ns
        {26, "ns", 2},    {25, "ns", 0},     // 260 ns is, 250 ns is not
        {300, "sample", 2}, {200, "sample", 0}, {1, "us", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " half " + std::to_string(c.half));
        Traffic t(100000000, c.half);
        t.idle(3).command(8, 0x1AA).idle(3).command(55, 0).idle(2);
        const Result r = decode({"--time-unit", c.unit, "--format", "jsonl", writeSr("u.sr", t)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(lines(r.out), c.records);
        if (c.records == 0) {
            EXPECT_NE(r.err.find("256"), std::string::npos) << r.err; // a hint
        }
        if (c.records > 0 && std::string(c.unit) == "ns") {
            const auto j = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
            EXPECT_EQ(j["timestamp"], t.frameEdges[0] * 10);
        }
    }
}

TEST_F(CommandTest, ListsTheChannels) {
    SrLayout l;
    l.unitSize = 2;
    l.clkBit = 9;
    l.otherProbes = {{5, "DAT3"}};
    const std::string f = writeSr("list.sr", mmc::fixtures::sampleTraffic(), l);
    const std::string head =
        f + ": sigrok session, 100000000 Hz, " + std::to_string(mmc::fixtures::sampleTraffic().levels.size()) + " samples\n";
    Result r = decode({"--list-channels", f});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, head + "    1  CMD  <- CMD\n"
                            "    2  DAT0  <- DAT0\n"
                            "    5  DAT3  <- DAT3\n"
                            "    9  CLK  <- CLK\n");
    // The DAT lines an option each, or all in one list (those it leaves out
    // have no channel).
    r = decode({"--list-channels", "--dat3", "none", "--dat1", "DAT3", f});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, head + "    1  CMD  <- CMD\n"
                            "    2  DAT0  <- DAT0\n"
                            "    5  DAT3  <- DAT1\n"
                            "    9  CLK  <- CLK\n");
    r = decode({"--list-channels", "--dat-lines", "5,none,2", f});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, head + "    1  CMD  <- CMD\n"
                            "    2  DAT0  <- DAT2\n"
                            "    5  DAT3  <- DAT0\n"
                            "    9  CLK  <- CLK\n");
    // An option's choice wins over another line's usual name; two options
    // for one channel are an error.
    r = decode({"--list-channels", "--dat2", "DAT0", f});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, head + "    1  CMD  <- CMD\n"
                            "    2  DAT0  <- DAT2\n"
                            "    5  DAT3  <- DAT3\n"
                            "    9  CLK  <- CLK\n");
    r = decode({"--list-channels", "--dat2", "DAT0", "--dat", "2", f});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "mmc-decode: " + f + ": channel 2 DAT0 is chosen for both DAT0 and DAT2 (--dat and --dat2): each "
                                          "needs its own\n");
    r = decode({"--list-channels", "--dat-lines", "0,1,2,3,4,5,6,7,8", f});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "mmc-decode: --dat-lines gives 9 channels: a bus has at most 8 DAT lines\n");
    r = decode({"--list-channels", "--dat-lines", "2", "--dat1", "5", f});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--dat1 excludes --dat-lines"), std::string::npos) << r.err;
}

// The listing is printed, then what a decode would refuse ends it as the
// decode would: a usual name that fits two channels, no CLK, an SPI-mode
// capture (exit code 2); an output that cannot be written is exit code 1.
TEST_F(CommandTest, ListingFailsWhereADecodeWould) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout twoClocks;
    twoClocks.otherProbes = {{3, "CLK"}};
    SrLayout noClk;
    noClk.clkName = "A";
    SrLayout spi;
    spi.clkName = "SCK";
    spi.cmdName = "MOSI";
    spi.datName = "MISO";
    const struct {
        std::string file;
        std::string listed; // a line of the listing
        std::string error;
    } cases[] = {
        {writeSr("two.sr", t, twoClocks), "    3  CLK  <- CLK?\n", "2 channels could be CLK (0 CLK, 3 CLK); choose one with --clk"},
        {writeSr("noclk.sr", t, noClk), "    0  A\n", "no CLK channel among its channels"},
        {writeSr("spi.sr", t, spi), "    1  MOSI\n", "an SPI-mode capture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Result r = decode({"--list-channels", c.file});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.out.find(c.listed), std::string::npos) << r.out;
        EXPECT_EQ(r.err.rfind("mmc-decode: " + c.file + ": " + c.error, 0), 0u) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
    }
    // Where it cannot be written: exit code 1, whatever the capture.
    for (const char* to : {"> /dev/full", ">&-"}) {
        SCOPED_TRACE(to);
        const Result r = runProgram(dir_, {"sh", "-c", std::string(MMC_DECODE_EXE) + " --list-channels " +
                                                           MMC_DEMO_CAPTURE + " " + to});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("mmc-decode: cannot write the output: ", 0), 0u) << r.err;
    }
}

// One line naming the file and the problem, and exit code 2.
TEST_F(CommandTest, BadInputGivesOneLineAndExitCode2) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    const std::string good = writeSr("good.sr", t);
    const std::string vcd = write("good.vcd", mmc::fixtures::vcdText(t));
    SrLayout noRate;
    noRate.withRate = false;
    SrLayout oddNames;
    oddNames.clkName = "A";
    oddNames.cmdName = "B";
    mmc::fixtures::writeZip(path("short.sr"), {{"metadata", mmc::fixtures::srMetadata("samplerate=1 MHz\nprobe1=CLK\n"
                                                                                       "probe2=CMD\nunitsize=4\n")},
                                               {"logic-1-1", std::string(4000, '\x01')},
                                               {"logic-1-2", std::string(10, '\x01')}});
    mmc::fixtures::writeZip(path("nochunks.sr"), {{"metadata", mmc::fixtures::srMetadata("samplerate=1 MHz\nprobe1=CLK\n"
                                                                                         "probe2=CMD\nunitsize=1\n")}});
    std::string junk(3000, '\0');
    for (size_t k = 0; k < junk.size(); ++k) junk[k] = static_cast<char>(k * 131 + 7);
    struct Case {
        std::vector<std::string> args;
        std::string file;
        std::string problem;
    };
    const Case cases[] = {
        {{}, write("junk.bin", junk), "not a capture file"},
        {{}, path("short.sr"), "chunk logic-1-2 holds 10 bytes, not whole 4-byte samples"},
        {{"--clk", "SDCLK"}, vcd, "no wire named SDCLK or with that index, for --clk (there are: 0 sd.CLK, 1 sd.bus[0], "},
        {{"--cmd", "FOO"}, good, "no channel named FOO"},
        {{}, writeSr("odd.sr", t, oddNames), "no CLK channel among its channels (0 A, 1 B, 2 DAT0); name one with --clk"},
        {{}, write("empty.vcd", "$timescale 1ns $end $var wire 1 ! CLK $end $var wire 1 \" CMD $end $enddefinitions $end\n"),
         "empty capture"},
        {{}, write("empty.csv", "Time [s],CLK,CMD\n"), "empty capture"},
        {{}, path("nochunks.sr"), "empty capture"},
        {{}, writeSr("norate.sr", t, noRate), "sample rate missing"},
        {{}, write("zero.sr", ""), "empty file"},
        {{}, path("absent.sr"), "cannot open"},
        // A text of words, no rows of levels: as binary files are.
        {{}, write("notes.md", "# Notes\n\nA capture is read once, and its changes go\ninto the store.\n"),
         "not a capture file (neither a sigrok session, a VCD nor a CSV export)"},
        // 10^7 s: no time of it fits 2^63 ps, and none is shown wrong.
        {{"--time-unit", "us"},
         write("long.vcd", "$timescale 1 s $end $var wire 1 ! CLK $end $var wire 1 \" CMD $end $enddefinitions $end\n"
                           "#0\n0!\n1\"\n#10000000\n1!\n#10000001\n0!\n"),
         "the capture is too long for its times: its 3 samples last 115 days, more than 2^63 picoseconds (106 days); "
         "is the sample rate right?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        std::vector<std::string> args = c.args;
        args.push_back(c.file);
        const Result r = decode(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.file + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    }
    EXPECT_EQ(decode({"--no-such-option", good}).exitCode, 2);
    EXPECT_EQ(decode({"--time-unit", "fs", good}).exitCode, 2);
    // With a rate given the capture without one decodes; so it does in samples.
    EXPECT_EQ(decode({"--sample-rate", "100MHz", path("norate.sr")}).exitCode, 0);
    EXPECT_EQ(decode({"--time-unit", "sample", path("norate.sr")}).exitCode, 0);
    // A plug-in that is not there is no input problem.
    const Result noPlugin = decode({"--plugin", path("none.so"), good});
    EXPECT_EQ(noPlugin.exitCode, 1);
    EXPECT_NE(noPlugin.err.find("none.so"), std::string::npos);
}

// Names from a capture (sigrok probes, VCD wires, CSV columns) are printed
// with control characters and bytes above 0x7E as \\xHH, in the listing and
// in messages: no name can move the terminal, and a NUL does not cut the line.
TEST_F(CommandTest, NamesFromTheCaptureArePrintedEscaped) {
    const std::string title = "\x1b]0;pwned\x07", nul = std::string("CL\0K", 4);
    const std::string sr = path("names.sr");
    mmc::fixtures::writeZip(sr, {{"metadata", mmc::fixtures::srMetadata("samplerate=1 MHz\nunitsize=1\nprobe1=" + title +
                                                                         "\nprobe2=" + nul + "\nprobe3=CMD\n")},
                                 {"logic-1-1", std::string(100, '\x07')}});
    // Text captures refuse control characters where the format check looks
    // (the first 4 KB): past that, they come to the readers.
    const std::string pad(5000, 'x');
    const std::string vcd = write("names.vcd", "$comment " + pad + " $end $timescale 1ns $end $scope module \x1b[2J $end "
                                                   "$var wire 1 ! " + title + " $end $var wire 1 \" CMD $end $upscope $end "
                                                   "$enddefinitions $end\n#0 0! 1\"\n");
    const std::string csv = write("names.csv", "; " + pad + "\nTime [s]," + title + ",CMD\n0,0,1\n1,1,1\n");
    const std::string shownTitle = "\\x1b]0;pwned\\x07";
    // The file's own name too, in every line that names it.
    const std::string titled = write("\x1b]0;pwned\x07.csv", "; " + pad + "\nTime [s],A,CMD\n0,0,1\n1,1,1\n");
    struct Case {
        std::string file;
        std::string listed;  // a line of --list-channels
        std::string message; // in the error of a decode without a CLK
        std::string shownFile = "";
    };
    const Case cases[] = {
        {sr, "    0  " + shownTitle + "\n    1  CL\\x00K\n", "(0 " + shownTitle + ", 1 CL\\x00K, 2 CMD); name one with --clk"},
        {vcd, "    0  \\x1b[2J." + shownTitle + "\n", "(0 \\x1b[2J." + shownTitle + ", 1 \\x1b[2J.CMD); name one"},
        {csv, "    0  " + shownTitle + "\n", "(0 " + shownTitle + ", 1 CMD); name one with --clk"},
        {titled, "    0  A\n", "(0 A, 1 CMD); name one with --clk", path(shownTitle + ".csv")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string shownFile = c.shownFile.empty() ? c.file : c.shownFile;
        // Listed, then refused as a decode refuses it: no CLK.
        const Result listed = decode({"--list-channels", c.file});
        EXPECT_EQ(listed.exitCode, 2) << listed.err;
        EXPECT_NE(listed.out.find(c.listed), std::string::npos) << listed.out;
        EXPECT_NE(listed.err.find(c.message), std::string::npos) << listed.err;
        const Result failed = decode({c.file});
        EXPECT_EQ(failed.exitCode, 2);
        EXPECT_EQ(lines(failed.err), 1u) << failed.err;
        EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.err;
        EXPECT_EQ(failed.err.rfind("mmc-decode: " + shownFile + ": ", 0), 0u) << failed.err;
        EXPECT_EQ(listed.out.rfind(shownFile + ": ", 0), 0u) << listed.out;
        for (const std::string& text : {listed.out, listed.err, failed.err})
            for (const char ch : text) ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << text;
    }
    // And in the notes of a decode that runs: a clock that never rises.
    const Result noted = decode({write("\x1b[2J.csv", "Time [s],CLK,CMD\n0,0,1\n1,0,1\n")});
    EXPECT_EQ(noted.exitCode, 0);
    EXPECT_EQ(noted.err, "mmc-decode: " + path("\\x1b[2J.csv") + ": no records: the CLK channel (CLK) never rises\n");
}

// A VCD that Debian's sigrok-cli (libsigrok 0.5.2) wrote of fewer channels
// than its acquisition had may hold the levels of other channels: one line
// says so, and how to export it right; a VCD of every channel says nothing.
TEST_F(CommandTest, SigrokCliVcdOfSomeChannelsIsNoted) {
    const auto vcd = [](const char* channels) {
        return std::string("$date Fri Dec 25 04:22:08 2026 $end\n$version libsigrok 0.5.2 $end\n"
                           "$comment\n  Acquisition with ") + channels +
               " channels at 100 MHz\n$end\n$timescale 10 ns $end\n$scope module libsigrok $end\n"
               "$var wire 1 ! CLK $end\n$var wire 1 \" CMD $end\n$upscope $end\n$enddefinitions $end\n#0 1! 1\"\n#5 0!\n";
    };
    const std::string some = write("some.vcd", vcd("2/3")), all = write("all.vcd", vcd("2/2"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{some}, {"--list-channels", some}}) {
        const Result r = decode(args);
        EXPECT_EQ(r.err.rfind("mmc-decode: " + some + ": written by libsigrok 0.5.2 with 2 of the acquisition's 3 "
                              "channels, whose VCD export gives the levels of other channels unless the enabled ones "
                              "are the first: export it again with every channel (-C and all their names), or as CSV "
                              "(-O csv)\n",
                              0),
                  0u)
            << r.err;
    }
    const Result r = decode({"--list-channels", all});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
}

// Ctrl-C while the plug-in decodes: one line, exit code 130. The plug-in is
// the built one behind a stand-in that stops the process at the decoder's
// first poll, after 4096 samples, so the signal comes while the decode is
// provably under way and cannot end first, however fast the machine. A VCD,
// read on the one thread that decodes: the signal goes to that thread.
TEST_F(CommandTest, CtrlCStopsTheDecodeWithExitCode130) {
    Traffic t(100000000, 2);
    t.idle(4);
    for (unsigned k = 0; k < 40; ++k) t.command(13, k << 16).idle(2).response(13, 0x900).idle(4);
    const std::string f = write("long.vcd", mmc::fixtures::vcdText(t));

    Command cmd(dir_);
    const pid_t pid = cmd.start({"--plugin", MMC_HOLD_AT_FIRST_POLL, f});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (!WIFSTOPPED(status)) {
        const Result r = cmd.result(status);
        FAIL() << "mmc-decode ended (exit code " << r.exitCode << ", signal " << r.signal
               << ") before the decoder's first poll:\n" << r.err;
    }
    ::kill(pid, SIGINT); // pending while the process is stopped, delivered as it goes on
    ::kill(pid, SIGCONT);
    const Result r = cmd.wait(pid);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal << ": is SIGINT handled?";
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.err, "mmc-decode: " + f + ": interrupted\n");
    EXPECT_EQ(r.out, "");
}

// Ctrl-C while a stream is read: a sigrok session being spooled, a VCD as it
// comes; whether its writer goes on (the signal to mmc-decode alone) or ends
// (the whole pipeline's Ctrl-C, which a shell sends to every process of it):
// "interrupted" and exit code 130, not the damage a stream cut short would
// be. The signal comes once more than the pipe holds has been read, so while
// the read is under way; the writer stops after 256 MiB at most, or when
// mmc-decode has gone.
TEST_F(CommandTest, CtrlCStopsTheReadOfAStream) {
    std::string vcd = "$timescale 1ns $end $var wire 1 ! CLK $end $var wire 1 \" CMD $end $enddefinitions $end\n";
    for (int k = 0; vcd.size() < (size_t{1} << 20); k += 2) {
        vcd += '#';
        vcd += std::to_string(k);
        vcd += "\n1!\n#";
        vcd += std::to_string(k + 1);
        vcd += "\n0!\n";
    }
    const struct {
        const char* what;
        std::string head;
        std::string more; // written again and again
    } streams[] = {
        {"a sigrok session being spooled", std::string("PK\3\4", 4) + std::string(size_t{1} << 20, '\0'),
         std::string(size_t{1} << 20, '\0')},
        {"a VCD read as it comes", vcd, "#1\n1!\n"},
    };
    std::signal(SIGPIPE, SIG_IGN); // a write to a reader gone fails instead
    for (const auto& stream : streams)
        for (const bool writerEnds : {false, true}) {
            SCOPED_TRACE(std::string(stream.what) + (writerEnds ? ", the writer ends" : ", the writer goes on"));
            const std::string fifo = path("in");
            fs::remove(fifo);
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            mmc::testing::RunOptions o;
            o.dir = dir_;
            o.in = fifo;
            o.env = {"TMPDIR=" + dir_};
            // Held open for both while mmc-decode starts: its open of the
            // pipe must not wait for a writer while its start waits for it.
            const int both = ::open(fifo.c_str(), O_RDWR);
            ASSERT_GE(both, 0);
            const pid_t pid = mmc::testing::startProgram({MMC_DECODE_EXE, "--no-progress", "-"}, o);
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            ::close(both);
            ASSERT_GE(fd, 0);
            auto put = [&](const std::string& bytes) {
                for (size_t at = 0; at < bytes.size();) {
                    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                    if (n <= 0) return false;
                    at += static_cast<size_t>(n);
                }
                return true;
            };
            ASSERT_TRUE(put(stream.head));
            ::kill(pid, SIGINT);
            if (!writerEnds)
                for (size_t written = 0; written < (size_t{256} << 20) && put(stream.more);) written += stream.more.size();
            ::close(fd);
            const Result r = mmc::testing::waitProgram(pid, o);
            EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
            EXPECT_EQ(r.exitCode, 130) << r.err;
            EXPECT_EQ(r.err, "mmc-decode: -: interrupted\n");
        }
    std::signal(SIGPIPE, SIG_DFL);
}

#if MMC_HAVE_SYNTH
// CSV forms of synthesized samples: a time column and a row per change, or
// sigrok's rows, one per sample.
std::string csvOf(const mmc::synth::SampleRuns& runs, bool everySample) {
    std::string out;
    auto row = [&](uint8_t l) {
        out += (l & mmc::synth::kClk) ? "1," : "0,";
        out += (l & mmc::synth::kCmd) ? "1," : "0,";
        out += (l & mmc::synth::kDat0) ? "1\n" : "0\n";
    };
    if (everySample) {
        out += "; CSV generated by libsigrok 0.5.2\n; Channels (3/3): CLK, CMD, DAT0\n; Samplerate: " +
               mmc::synth::sigrokRateText(runs.sampleRate()) + "\nCLK,CMD,DAT0\n";
        for (uint64_t i = 0; i < runs.size(); ++i) row(runs.levels(i));
        return out;
    }
    out += "Time [s],CLK,CMD,DAT0\n";
    char t[48];
    for (size_t k = 0; k < runs.runCount(); ++k) {
        const auto ps = static_cast<unsigned long long>(runs.timestamp(runs.runStart(k)));
        std::snprintf(t, sizeof t, "%llu.%012llu,", ps / 1000000000000ull, ps % 1000000000000ull);
        out += t;
        row(runs.runLevels(k));
    }
    return out;
}

// Synthesized traffic as .sr, VCD and CSV: the same JSONL from each, with
// every frame the synthesizer sent, at its time, and every block.
TEST_F(CommandTest, SynthesizedFormsGiveTheSameJsonl) {
    using namespace mmc::synth;
    const std::pair<const char*, std::string> scripts[] = {
        {"demo", std::string(presetText("demo"))},
        {"30MHz", "samplerate 30M\ninclude sd-read\n"}, // a sample period of 33333.33 ps
    };
    for (const auto& [name, text] : scripts) {
        SCOPED_TRACE(name);
        const Script script = Script::parse(text, name);
        const Synthesis expected = synthesizeInMemory(script);
        const std::string sr = path(std::string(name) + ".sr"), vcd = path(std::string(name) + ".vcd");
        {
            SrWriter w(sr, SrOptions{100000, 1}); // several members
            synthesize(script, w);
        }
        {
            VcdWriter w(vcd);
            synthesize(script, w);
        }
        const std::vector<std::string> files{sr, vcd, write(std::string(name) + "-changes.csv", csvOf(expected.capture, false)),
                                             write(std::string(name) + "-rows.csv", csvOf(expected.capture, true))};
        for (const bool viewDat : {false, true}) {
            std::string reference;
            ASSERT_NO_FATAL_FAILURE(decodeAllAlike(files, viewDat, false, reference));
            std::vector<nlohmann::json> got;
            std::istringstream in(reference);
            for (std::string line; std::getline(in, line);) got.push_back(nlohmann::json::parse(line));
            if (viewDat) {
                ASSERT_FALSE(got.empty());
                continue;
            }
            std::vector<const FrameRecord*> frames;
            for (const auto& f : expected.frames)
                if (f.complete) frames.push_back(&f);
            std::vector<nlohmann::json> gotFrames, gotBlocks;
            for (const auto& g : got) (g["kind"] == "data_block" ? gotBlocks : gotFrames).push_back(g);
            ASSERT_EQ(gotFrames.size(), frames.size());
            for (size_t k = 0; k < gotFrames.size(); ++k) {
                EXPECT_EQ(gotFrames[k]["timestamp"], frames[k]->timestamp) << k;
                EXPECT_EQ(gotFrames[k]["direction"], frames[k]->direction) << k;
                if (frames[k]->bits == 48) {
                    char bits[16];
                    std::snprintf(bits, sizeof bits, "%04X%08X", frames[k]->words[1] & 0xFFFFu, frames[k]->words[0]);
                    EXPECT_EQ(gotFrames[k]["frameBits"].get<std::string>().substr(20), bits) << k;
                }
            }
            // Every block sent, at its start bit, with the CRC16 it was sent
            // with; the one the stop command cuts, cut (the synthesizer sends
            // it whole).
            std::vector<const BlockRecord*> blocks;
            for (const auto& b : expected.blocks)
                if (!b.missing) blocks.push_back(&b);
            ASSERT_EQ(gotBlocks.size(), blocks.size());
            for (size_t k = 0; k < gotBlocks.size(); ++k) {
                const auto& b = gotBlocks[k];
                EXPECT_EQ(b["timestamp"], blocks[k]->timestamp) << k;
                EXPECT_EQ(b["command"], "CMD" + std::to_string(blocks[k]->commandIndex)) << k;
                if (b["problems"] == nlohmann::json::parse(R"(["cut"])")) {
                    EXPECT_LT(b["length"].get<uint32_t>(), blocks[k]->size) << k;
                    continue;
                }
                EXPECT_EQ(b["problems"], nlohmann::json::array()) << k;
                EXPECT_EQ(b["length"], blocks[k]->size) << k;
                EXPECT_EQ(b["crc16"], nlohmann::json::array({blocks[k]->crc16})) << k;
                EXPECT_EQ(b["crc16_ok"], true) << k;
            }
        }
    }
}
#endif

// The repository's demo capture, as the README's first command shows it
// (what scripts/demo prints), and the plug-in's text of it.
TEST_F(CommandTest, TheDemoCaptureMatchesItsGoldenText) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const std::pair<const char*, const char*> golden[] = {
        {"", "demo-sd-init-read-write.txt"},
        {"--plugin-text", "demo-sd-init-read-write.plugin-text.txt"},
    };
    for (const auto& [option, text] : golden) {
        SCOPED_TRACE(text);
        std::vector<std::string> args{demo};
        if (*option) args.insert(args.begin(), option);
        const Result r = decode(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const fs::path g = fs::path(MMC_GOLDEN_DIR) / text;
        if (std::getenv("MMC_UPDATE_GOLDEN")) mmc::fixtures::writeFile(g.string(), r.out);
        EXPECT_EQ(r.out, mmc::fixtures::readFile(g.string())) << "golden file " << g;
        // The frames, and by default the blocks of CMD17, CMD24 and CMD18 (two)
        // between them; the plug-in's text shows none.
        EXPECT_EQ(lines(r.out), *option ? 37u : 37u + 4u);
    }
    const Result bytes = decode({"--view-dat", "--format", "jsonl", demo});
    ASSERT_EQ(bytes.exitCode, 0) << bytes.err;
    EXPECT_EQ(lines(bytes.out), 3 * 512u); // a read, a write, the first block of a multi-block read
}

// What the demo's records mean, as --explain shows it, and its summary.
TEST_F(CommandTest, TheDemoCaptureExplainedAndSummarisedMatchesGoldenText) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const std::pair<const char*, const char*> golden[] = {
        {"--explain", "demo-sd-init-read-write.explain.txt"},
        {"--summary", "demo-sd-init-read-write.summary.txt"},
    };
    for (const auto& [option, text] : golden) {
        SCOPED_TRACE(option);
        const Result r = decode({option, demo});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string out = r.out;
        if (const size_t at = out.find(demo); at != std::string::npos) out.replace(at, demo.size(), "demo/sd-init-read-write.sr");
        const fs::path g = fs::path(MMC_GOLDEN_DIR) / text;
        if (std::getenv("MMC_UPDATE_GOLDEN")) mmc::fixtures::writeFile(g.string(), out);
        EXPECT_EQ(out, mmc::fixtures::readFile(g.string())) << "golden file " << g;
    }
    // An explained line is the plug-in's text, unchanged, then what the
    // record means, as the default line has it after the time; a block's, its
    // line then its command, and its bytes under it.
    const auto isBlock = [](const std::string& l) { return l.size() > 23 && l.compare(18, 5, "DATA ") == 0; };
    const auto plain = splitLines(decode({"--plugin-text", demo}).out);
    std::vector<std::string> explained, explainedBlocks, dump, meant, meantBlocks;
    for (const auto& line : splitLines(decode({"--explain", demo}).out))
        (line.rfind(std::string(18, ' '), 0) == 0 ? dump : isBlock(line) ? explainedBlocks : explained).push_back(line);
    for (const auto& line : splitLines(decode({demo}).out)) (isBlock(line) ? meantBlocks : meant).push_back(line);
    ASSERT_EQ(plain.size(), explained.size());
    ASSERT_EQ(meant.size(), explained.size());
    for (size_t k = 0; k < plain.size(); ++k)
        EXPECT_EQ(explained[k], plain[k] + "  | " + meant[k].substr(18)) << explained[k];
    ASSERT_EQ(explainedBlocks.size(), meantBlocks.size());
    for (size_t k = 0; k < meantBlocks.size(); ++k) {
        const std::string line = meantBlocks[k].substr(0, meantBlocks[k].find("  ! "));
        EXPECT_EQ(explainedBlocks[k].rfind(line + "  | CMD", 0), 0u) << explainedBlocks[k];
    }
    EXPECT_EQ(dump.size(), (3 * 512 + 16) / 16); // three whole blocks and one of 10 bytes, 16 bytes a line

    const Result j = decode({"--summary", "--format", "jsonl", demo});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    ASSERT_EQ(lines(j.out), 1u);
    EXPECT_NE(j.out.find("\"time_from_s\":0.0002025,\"time_to_s\":0.00409975,"), std::string::npos) << j.out;
    const auto sum = nlohmann::json::parse(j.out);
    EXPECT_EQ(sum["frames"], 37);
    EXPECT_EQ(sum["commands"], 19);
    EXPECT_EQ(sum["responses"], 18);
    EXPECT_EQ(sum["data_bytes"], 3 * 512 + 10); // the second block of CMD18, cut by CMD12 after 10 bytes
    EXPECT_EQ(sum["data_blocks"], 4);
    ASSERT_EQ(sum["clocks"].size(), 2u); // identification, then data transfer
    EXPECT_EQ(sum["clocks"][0]["hz"], 400000);
    EXPECT_EQ(sum["clocks"][1]["hz"], 25000000);
    for (const auto& [code, count] : sum["problems"].items()) EXPECT_EQ(count, code == "cut" ? 1 : 0) << code;
    const auto& acmd41 = sum["by_command"][13];
    EXPECT_EQ(acmd41["command"], "ACMD41");
    EXPECT_EQ(acmd41["count"], 3);
    EXPECT_EQ(acmd41["responses"], 3);

    // Under --only the clock is that of the records kept: a frame's 48 edges
    // are 47 cycles, a data block's 4114 (its start bit, 4096 bits, CRC16 and
    // end bit) 4113; frames and blocks apart. The same in data mode.
    const std::pair<const char*, const char*> clocks[] = {
        {"CMD17", "clock      25.00 MHz (4207 cycles, 4.0 samples a cycle)\n"}, // a command, its R1, a block
        {"ACMD41", "clock      400.0 kHz (282 cycles, 250 samples a cycle)\n"}, // three commands, three R3
        {"CMD2", "clock      400.0 kHz (182 cycles, 250 samples a cycle)\n"},   // a command and a 136-bit response
    };
    for (const auto& [only, line] : clocks)
        for (const bool viewDat : {false, true}) {
            std::vector<std::string> args{"--summary", "--only", only, demo};
            if (viewDat) args.insert(args.begin(), "--view-dat");
            const Result r = decode(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.out.find(line), std::string::npos) << only << "\n" << r.out;
        }
    // One of a kind is one, not "1 blocks".
    const Result one = decode({"--summary", "--only", "CMD17", demo});
    EXPECT_NE(one.out.find("\nrecords    2 frames (1 command, 1 response), 1 data block (512 bytes)\n"),
              std::string::npos)
        << one.out;
}

// The filters choose what is written; decoding still runs from the start,
// so every record keeps its meaning, and `answers` counts written records.
TEST_F(CommandTest, FiltersChooseWhatIsWritten) {
    const std::string demo = MMC_DEMO_CAPTURE;
    auto records = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--format", "jsonl"});
        args.push_back(demo);
        const Result r = decode(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return jsonLines(r.out);
    };
    const auto status = records({"--only", "CMD13"});
    ASSERT_EQ(status.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(status[k]["command"], "CMD13");
        EXPECT_EQ(status[k]["direction"], k % 2 == 0 ? 1 : 0);
        if (k % 2) EXPECT_EQ(status[k]["answers"], k - 1);
        else EXPECT_TRUE(status[k]["answers"].is_null());
    }
    EXPECT_EQ(records({"--only", "send_status"}), status);
    EXPECT_EQ(records({"--only", "ACMD41"}).size(), 6u);
    EXPECT_EQ(records({"--only", "CMD41"}).size(), 0u); // every CMD41 of the demo follows APP_CMD
    EXPECT_EQ(records({"--only", "CMD17,CMD24,APP_CMD"}).size(), 3u + 3u + 6u); // CMD17 and CMD24 with a block

    // From between CMD7 and its response, to before CMD17.
    const auto window = records({"--from", "3.5626ms", "--to", "3.57123ms"});
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(window[0]["command"], "CMD7");
    EXPECT_EQ(window[0]["direction"], 0);
    EXPECT_TRUE(window[0]["answers"].is_null()); // its command is not written
    EXPECT_EQ(window[0]["fields"]["state"], "stby");
    EXPECT_EQ(window[1]["command"], "CMD16");
    EXPECT_EQ(window[2]["answers"], 1);
    EXPECT_EQ(records({"--from", "3.57123ms", "--to", "3.571231ms"}).size(), 1u); // from is in, to is out

    // Data bytes by the command of their block; a summary of what is chosen.
    const auto written = records({"--view-dat", "--only", "WRITE_BLOCK"});
    ASSERT_EQ(written.size(), 512u);
    EXPECT_EQ(written[0]["command"], "CMD24");
    EXPECT_EQ(written[511]["byteIndex"], 511);
    const auto sum = records({"--summary", "--only", "CMD17"});
    ASSERT_EQ(sum.size(), 1u);
    EXPECT_EQ(sum[0]["frames"], 2);
    EXPECT_EQ(sum[0]["data_bytes"], 512);
    EXPECT_EQ(sum[0]["by_command"].size(), 1u);

    // Text lines within the window only.
    const Result text = decode({"--from", "3.9ms", "--to", "4ms", demo});
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "     3.910230 ms  CMD13 SEND_STATUS (R1): rca=0xAAAA");
    EXPECT_EQ(lines(text.out), 7u); // two CMD13s, CMD18 and their responses, CMD18's first block

    // Bad values are usage errors.
    const std::vector<std::vector<std::string>> usage{
        {"--only", "CMD64"}, {"--only", "READ"}, {"--from", "3.4 xs"}, {"--from", "2ms", "--to", "1ms"}};
    for (const auto& bad : usage) {
        std::vector<std::string> args = bad;
        args.push_back(demo);
        const Result r = decode(args);
        EXPECT_EQ(r.exitCode, 2) << bad[1];
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(bad[0]), std::string::npos) << r.err;
    }
    const std::string noRate = writeSr("norate.sr", mmc::fixtures::sampleTraffic(), [] {
        SrLayout l;
        l.withRate = false;
        return l;
    }());
    const Result timeless = decode({"--time-unit", "sample", "--from", "1ms", noRate});
    EXPECT_EQ(timeless.exitCode, 2);
    EXPECT_EQ(lines(timeless.err), 1u);
    EXPECT_NE(timeless.err.find(noRate + ": --from and --to need the capture's time"), std::string::npos) << timeless.err;
}

#if MMC_HAVE_SYNTH
// A capture made by the synthesizer, as a sigrok file in the test's directory.
std::string synthesizeSr(const std::string& path, const std::string& script) {
    using namespace mmc::synth;
    SrWriter w(path);
    synthesize(Script::parse(script, "test"), w);
    return path;
}

// A bad CRC, a command left unanswered and an error status: marked in text
// (red on a terminal), listed in JSON lines, counted in the summary.
TEST_F(CommandTest, ProblemsAreMarked) {
    const std::string f = synthesizeSr(path("problems.sr"), "samplerate 100M\nclock 25M\nidle 16\n"
                                                            "cmd 17 0x1000 crc=0x11\n"
                                                            "r1 state=tran ready_for_data\n"
                                                            "cmd 13 0xAAAA0000\n"
                                                            "cmd 24 0x2000\n"
                                                            "r1 state=tran address_error ready_for_data\n"
                                                            "idle 16\n");
    const Result text = decode({"--plugin-text", f});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const auto got = splitLines(text.out);
    ASSERT_EQ(got.size(), 5u);
    const auto j = jsonLines(decode({"--format", "jsonl", f}).out);
    ASSERT_EQ(j.size(), 5u);
    // The plug-in's annotation exactly, then a marker where there are
    // problems (CMD17 gets no block before the next command).
    const std::string marks[] = {"  ! crc7 no_data", "", "  ! no_response", "", "  ! status_error"};
    for (size_t k = 0; k < got.size(); ++k) {
        const std::string tail = "  " + j[k]["text"].get<std::string>() + marks[k];
        EXPECT_EQ(got[k].substr(got[k].size() - std::min(got[k].size(), tail.size())), tail);
    }
    const Result coloured = decode({"--plugin-text", "--color", "always", f});
    EXPECT_NE(coloured.out.find("\x1b[0m\x1b[31m  ! crc7 no_data\x1b[0m\n"), std::string::npos) << coloured.out;
    // So does what the records mean, by default.
    const auto meant = splitLines(decode({f}).out);
    ASSERT_EQ(meant.size(), 5u);
    EXPECT_EQ(meant[0], "        0.680 us  CMD17 READ_SINGLE_BLOCK (R1): address=0x00001000  ! crc7 no_data");
    for (size_t k = 0; k < meant.size(); ++k)
        EXPECT_EQ(meant[k].size() >= marks[k].size() && meant[k].compare(meant[k].size() - marks[k].size(),
                                                                         marks[k].size(), marks[k]) == 0,
                  true)
            << meant[k];

    EXPECT_EQ(j[0]["crc7_ok"], false);
    EXPECT_EQ(j[0]["problems"], nlohmann::json::parse(R"(["crc7","no_data"])"));
    EXPECT_EQ(j[1]["problems"], nlohmann::json::array());
    EXPECT_EQ(j[2]["problems"], nlohmann::json::parse(R"(["no_response"])"));
    EXPECT_EQ(j[4]["problems"], nlohmann::json::parse(R"(["status_error"])"));
    EXPECT_EQ(j[4]["fields"]["flags"], nlohmann::json::parse(R"(["ADDRESS_ERROR","READY_FOR_DATA"])"));
    EXPECT_NE(decode({"--summary", f}).out.find("problems   crc7 1, no_response 1, status_error 1, no_data 1\n"),
              std::string::npos);
}

// An SD card's CID and CSD, and an MMC's (brought up with CMD1), from the
// synthesizer with fields of our choosing.
TEST_F(CommandTest, SynthesizedSdAndMmcRegistersAreDecoded) {
    const std::string sd = synthesizeSr(path("sd.sr"), "samplerate 100M\nclock 25M\nidle 16\n"
                                                       "cmd 2 0\n"
                                                       "r2 cid sd mid=0x1B oid=SM pnm=EB1QT prv=3.0 psn=0x0BADCAFE mdt=2019-03\n"
                                                       "cmd 9 0x12340000\n"
                                                       "r2 csd sd1 c_size=0xF1F c_size_mult=7 read_bl_len=10\n");
    const auto s = jsonLines(decode({"--format", "jsonl", sd}).out);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1]["fields"], nlohmann::json::parse(R"({"mid":27,"oid":"SM","pnm":"EB1QT","prv":"3.0","psn":195939070,
                                                        "mdt":"2019-03"})"));
    EXPECT_EQ(s[1]["crc7_ok"], true);
    EXPECT_EQ(s[3]["fields"]["capacity"], (0xF1F + 1) * 512ull * 1024); // 2^(7+2) * 2^10 a unit of C_SIZE
    EXPECT_EQ(s[3]["crc7_ok"], true);

    const std::string mmc = synthesizeSr(path("mmc.sr"), "samplerate 100M\nclock 400k\nidle 16\n"
                                                         "cmd 0 0\n"
                                                         "cmd 1 0x40FF8080\n"
                                                         "r3 0xC0FF8080\n"
                                                         "cmd 2 0\n"
                                                         "r2 cid mmc mid=0x15 cbx=1 oid=0x5A pnm=MMC32G prv=2.1 "
                                                         "psn=0xCAFEBABE mdt=2008-07\n"
                                                         "cmd 9 0x00010000\n"
                                                         "r2 csd mmc c_size=0x7FF c_size_mult=7 read_bl_len=9\n");
    const auto m = jsonLines(decode({"--format", "jsonl", mmc}).out);
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[1]["name"], "SEND_OP_COND");
    EXPECT_EQ(m[2]["fields"]["access_mode"], "sector");
    EXPECT_EQ(m[2]["crc7_ok"], nullptr);
    EXPECT_EQ(m[4]["fields"], nlohmann::json::parse(R"({"mid":21,"cbx":1,"oid":90,"pnm":"MMC32G","prv":"2.1",
                                                        "psn":3405691582,"mdt":"2008-07"})"));
    EXPECT_EQ(m[4]["crc7_ok"], true);
    EXPECT_EQ(m[6]["fields"]["spec_vers"], 4);
    EXPECT_EQ(m[6]["fields"]["capacity"], 0x800 * 512ull * 512);
}

// An eMMC's start-up, as a host brings one up: each command by the eMMC
// standard's name, response and fields, each response in its layout, no
// problem anywhere; an SD card's reading only when the user says so.
TEST_F(CommandTest, AnEmmcStartUpReadsByTheEmmcStandard) {
    const std::string f = synthesizeSr(path("emmc.sr"), "samplerate 100M\nclock 400k\nidle 16\n"
                                                        "cmd 0 0\n"
                                                        "cmd 1 0x40FF8080\n"
                                                        "r3 0x00FF8080\n" // still busy
                                                        "cmd 1 0x40FF8080\n"
                                                        "r3 0xC0FF8080\n" // ready, sector mode
                                                        "cmd 2 0\n"
                                                        "r2 cid mmc mid=0x15 cbx=1 oid=0x00 pnm=MMC08G prv=0.7 "
                                                        "psn=0x12345678 mdt=2012-01\n"
                                                        "cmd 3 0x00010000\n"
                                                        "r1 state=ident ready_for_data\n"
                                                        "cmd 9 0x00010000\n"
                                                        "r2 csd mmc\n"
                                                        "cmd 7 0x00010000\n"
                                                        "r1b state=stby ready_for_data busy=8\n"
                                                        "clock 25M\n"
                                                        "cmd 8 0\n"
                                                        "r1 state=tran ready_for_data\n"
                                                        "block random\n" // EXT_CSD, on one line
                                                        "cmd 6 0x03B70200\n"
                                                        "r1b state=tran ready_for_data busy=16\n"
                                                        "cmd 13 0x00010000\n"
                                                        "r1 state=tran ready_for_data\n"
                                                        "idle 16\n");
    const Result r = decode({"--format", "jsonl", f});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The frames, and the EXT_CSD among them, its register decoded.
    std::vector<nlohmann::json> j, blocks;
    for (auto& record : jsonLines(r.out)) (record["kind"] == "data_block" ? blocks : j).push_back(std::move(record));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]["command"], "CMD8");
    EXPECT_EQ(blocks[0]["name"], "SEND_EXT_CSD");
    EXPECT_EQ(blocks[0]["length"], 512);
    EXPECT_EQ(blocks[0]["crc16_ok"], true);
    EXPECT_TRUE(blocks[0]["fields"].contains("ext_csd_rev")) << blocks[0]["fields"];
    struct Want {
        const char* command;
        const char* name;
        const char* response;
    };
    const Want want[] = {
        {"CMD0", "GO_IDLE_STATE", "none"},    {"CMD1", "SEND_OP_COND", "R3"},      {"CMD1", "SEND_OP_COND", "R3"},
        {"CMD1", "SEND_OP_COND", "R3"},       {"CMD1", "SEND_OP_COND", "R3"},      {"CMD2", "ALL_SEND_CID", "R2"},
        {"CMD2", "ALL_SEND_CID", "R2"},       {"CMD3", "SET_RELATIVE_ADDR", "R1"}, {"CMD3", "SET_RELATIVE_ADDR", "R1"},
        {"CMD9", "SEND_CSD", "R2"},           {"CMD9", "SEND_CSD", "R2"},          {"CMD7", "SELECT/DESELECT_CARD", "R1b"},
        {"CMD7", "SELECT/DESELECT_CARD", "R1b"}, {"CMD8", "SEND_EXT_CSD", "R1"},   {"CMD8", "SEND_EXT_CSD", "R1"},
        {"CMD6", "SWITCH", "R1b"},            {"CMD6", "SWITCH", "R1b"},           {"CMD13", "SEND_STATUS", "R1"},
        {"CMD13", "SEND_STATUS", "R1"},
    };
    ASSERT_EQ(j.size(), std::size(want));
    for (size_t k = 0; k < j.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(j[k]["command"], want[k].command);
        EXPECT_EQ(j[k]["name"], want[k].name);
        EXPECT_EQ(j[k]["response"], want[k].response);
        EXPECT_EQ(j[k]["problems"], nlohmann::json::array()) << j[k];
    }
    EXPECT_EQ(j[2]["fields"], nlohmann::json::parse(R"({"ready":false,"vdd_window":"1.70-1.95V,2.7-3.6V"})")); // no access mode yet
    EXPECT_EQ(j[4]["fields"]["access_mode"], "sector");
    EXPECT_EQ(j[6]["fields"]["cbx"], 1);
    EXPECT_EQ(j[7]["fields"], nlohmann::json::parse(R"({"rca":1})"));
    EXPECT_EQ(j[8]["fields"], nlohmann::json::parse(R"({"state":"ident","flags":["READY_FOR_DATA"]})"));
    EXPECT_EQ(j[10]["fields"]["spec_vers"], 4);
    EXPECT_EQ(j[14]["fields"], nlohmann::json::parse(R"({"state":"tran","flags":["READY_FOR_DATA"]})"));
    EXPECT_EQ(j[15]["fields"], nlohmann::json::parse(R"({"access":"write_byte","index":183,"ext_csd":"BUS_WIDTH",
                                                         "value":2,"cmd_set":0,"bus_width":8,"ddr":false})"));
    const Result text = decode({"--explain", f});
    EXPECT_NE(text.out.find("| CMD6 SWITCH (R1b): access=write_byte index=183 ext_csd=BUS_WIDTH value=0x02 cmd_set=0 "
                            "bus_width=8\n"),
              std::string::npos)
        << text.out;
    const Result summary = decode({"--summary", f});
    EXPECT_NE(summary.out.find("\nCMD8     SEND_EXT_CSD                  1         1"), std::string::npos) << summary.out;
    // Said to be an SD card, it reads as one would: CMD3 then waits for an R6.
    std::vector<nlohmann::json> sd;
    for (auto& record : jsonLines(decode({"--card", "sd", "--format", "jsonl", f}).out))
        if (record["kind"] != "data_block") sd.push_back(std::move(record));
    ASSERT_EQ(sd.size(), j.size());
    EXPECT_EQ(sd[7]["name"], "SEND_RELATIVE_ADDR");
    EXPECT_EQ(sd[8]["response"], "R6");
    EXPECT_EQ(sd[13]["name"], "SEND_IF_COND");
    EXPECT_EQ(decode({"--card", "emmc", f}).exitCode, 2);
}
#endif

// --- the real captures

fs::path sharedCaptures() { return fs::path(MMC_SHARED_CAPTURES); }

// Why the real captures are not there. Locally their tests then skip with
// that message; under CI=true, where every test must run, they fail.
std::string noRealCaptures() {
    return "no real captures at " + sharedCaptures().string() + " (configure with -DMMC_CAPTURES_DIR=...)";
}
// CMD frames found with nothing but the bus rules: CMD sampled at every
// rising CLK edge, a frame from each start bit, 136 bits for the response to
// CMD2, CMD9 and CMD10. The 48-bit ones whose CRC7 holds, in order.
std::vector<uint64_t> validFrames(const std::string& file) {
    using namespace mmc::capture;
    auto r = openCapture(file);
    Selection s;
    s.clk = *findUsualChannel(r->channels(), Role::Clk);
    s.cmd = *findUsualChannel(r->channels(), Role::Cmd);
    r->select(s);
    std::vector<uint64_t> frames;
    Chunk c;
    bool prevClk = true, inFrame = false;
    int bits = 0, length = 48, lastCommand = -1;
    uint64_t shift = 0;
    while (r->next(c)) {
        for (size_t k = 0; k < c.count; ++k) {
            const bool clk = c.levels[k] & kClkBit;
            const int cmd = (c.levels[k] & kCmdBit) ? 1 : 0;
            if (clk && !prevClk) {
                if (!inFrame && cmd == 0) {
                    inFrame = true;
                    bits = 0;
                    shift = 0;
                }
                if (inFrame) {
                    shift = (shift << 1) | static_cast<uint64_t>(cmd);
                    ++bits;
                    if (bits == 2) length = cmd == 0 && (lastCommand == 2 || lastCommand == 9 || lastCommand == 10) ? 136 : 48;
                    if (bits == length) {
                        inFrame = false;
                        if (length == 48) {
                            const uint64_t frame = shift & 0xFFFFFFFFFFFFull;
                            if (((frame >> 46) & 1) == 1) lastCommand = static_cast<int>((frame >> 40) & 0x3F);
                            if (mmcCrc7(frame >> 8, 40) == ((frame >> 1) & 0x7F) && (frame & 1)) frames.push_back(frame);
                        }
                    }
                }
            }
            prevClk = clk;
        }
    }
    return frames;
}

std::vector<fs::path> realCaptures() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(sharedCaptures()))
        if (e.is_regular_file() && e.path().extension() == ".sr") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The CID and CSD of a real card, as its own bits say (the CRC7 of each holds).
TEST_F(CommandTest, ARealCardsCidAndCsdAreDecoded) {
    MMC_REQUIRE_OR_SKIP(fs::is_directory(sharedCaptures()), "the real captures at " + sharedCaptures().string());
    const Result cid = decode({"--format", "jsonl", (sharedCaptures() / "card_reader/cmd2_r2.sr").string()});
    ASSERT_EQ(cid.exitCode, 0) << cid.err;
    const auto c = jsonLines(cid.out);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1]["command"], "CMD2");
    EXPECT_EQ(c[1]["response"], "R2");
    EXPECT_EQ(c[1]["answers"], 0);
    EXPECT_EQ(c[1]["crc7_ok"], true);
    EXPECT_EQ(c[1]["frame"], "0941504146534449102678067B008775");
    EXPECT_EQ(c[1]["fields"], nlohmann::json::parse(R"({"mid":9,"oid":"AP","pnm":"AFSDI","prv":"1.0","psn":645400187,
                                                        "mdt":"2008-07"})"));

    const Result csd = decode({"--format", "jsonl", (sharedCaptures() / "card_reader/cmd9_r2.sr").string()});
    ASSERT_EQ(csd.exitCode, 0) << csd.err;
    const auto d = jsonLines(csd.out);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0]["fields"], (nlohmann::json{{"rca", 0xB368}}));
    EXPECT_EQ(d[1]["crc7_ok"], true);
    const auto& f = d[1]["fields"];
    EXPECT_EQ(f["csd_structure"], 0);
    EXPECT_EQ(f["tran_speed"], 0x32); // 25 MHz
    EXPECT_EQ(f["read_bl_len"], 9);
    EXPECT_EQ(f["c_size"], 3915);
    EXPECT_EQ(f["c_size_mult"], 6);
    EXPECT_EQ(f["capacity"], 513277952); // (3915 + 1) * 2^(6 + 2) * 2^9 bytes
    EXPECT_EQ(f["perm_write_protect"], false);
}

// On every host command whose CRC7 holds, in all the real captures, the
// command and its name are what sigrok's SD decoder shows at that sample.
TEST_F(CommandTest, CommandNamesAgreeWithThePeerDecoder) {
    MMC_REQUIRE_OR_SKIP(fs::is_directory(sharedCaptures()), "the real captures at " + sharedCaptures().string());
    MMC_REQUIRE_OR_SKIP(onPath("sigrok-cli"), std::string("sigrok-cli (scripts/install-deps installs it)"));
    const auto files = realCaptures();
    ASSERT_EQ(files.size(), 12u);
    size_t compared = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        auto reader = mmc::capture::openCapture(f.string());
        const auto clk = mmc::capture::findUsualChannel(reader->channels(), mmc::capture::Role::Clk);
        const auto cmd = mmc::capture::findUsualChannel(reader->channels(), mmc::capture::Role::Cmd);
        ASSERT_TRUE(clk && cmd && reader->sampleRate());
        auto nameOf = [&](uint32_t index) {
            for (const auto& c : reader->channels())
                if (c.index == index) return c.name.str();
            return std::string();
        };
        const std::string clkName = nameOf(*clk), cmdName = nameOf(*cmd);
        ASSERT_EQ(clkName.find_first_of(":="), std::string::npos);
        ASSERT_EQ(cmdName.find_first_of(":="), std::string::npos);
        const Result peer = runProgram(dir_, {"sigrok-cli", "-i", f.string(), "-P",
                                              "sdcard_sd:cmd=" + cmdName + ":clk=" + clkName, "-A", "sdcard_sd=cmd",
                                              "--protocol-decoder-samplenum"});
        ASSERT_EQ(peer.exitCode, 0) << peer.err;
        // "7966-39964 sdcard_sd-1: CMD55 (APP_CMD): Next command is ...", by the sample of its start bit.
        std::map<uint64_t, std::pair<std::string, std::string>> shown;
        for (const auto& line : splitLines(peer.out)) {
            const size_t dash = line.find('-'), colon = line.find(": "), open = line.find(" (", colon),
                         close = line.find(')', open);
            if (dash == std::string::npos || colon == std::string::npos || open == std::string::npos ||
                close == std::string::npos ||
                (line.compare(colon + 2, 3, "CMD") != 0 && line.compare(colon + 2, 4, "ACMD") != 0))
                continue;
            shown[std::stoull(line.substr(0, dash))] = {line.substr(colon + 2, open - colon - 2),
                                                        line.substr(open + 2, close - open - 2)};
        }
        const Result ours = decode({"--format", "jsonl", f.string()});
        ASSERT_EQ(ours.exitCode, 0) << ours.err;
        for (const auto& j : jsonLines(ours.out)) {
            if (j["direction"] != 1 || j["crc7_ok"] != true) continue;
            const uint64_t ps = j["timestamp"];
            ASSERT_EQ(ps * *reader->sampleRate() % 1000000000000ull, 0u);
            const uint64_t sample = ps * *reader->sampleRate() / 1000000000000ull;
            const auto it = shown.find(sample);
            ASSERT_NE(it, shown.end()) << "the peer shows no command at sample " << sample << ": " << j["text"];
            EXPECT_EQ(j["command"], it->second.first) << sample;
            EXPECT_EQ(j["name"], it->second.second) << sample;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 17u); // 12 in card_reader, 5 in imx6_quad; none in rcar-h2 (no CRC7 holds there)
}

TEST_F(CommandTest, EveryRealCaptureDecodesWithEveryValidFrame) {
    if (!fs::is_directory(sharedCaptures())) {
        ASSERT_FALSE(mmc::testing::underCi()) << noRealCaptures();
        GTEST_SKIP() << noRealCaptures();
    }
    const auto files = realCaptures();
    ASSERT_FALSE(files.empty());
    size_t validSeen = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        const Result r = decode({"--format", "jsonl", f.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Served every sample, the decoder gives the same records, frames and data bytes.
        EXPECT_EQ(decode({"--all-samples", "--format", "jsonl", f.string()}).out, r.out);
        EXPECT_EQ(decode({"--all-samples", "--view-dat", "--format", "jsonl", f.string()}).out,
                  decode({"--view-dat", "--format", "jsonl", f.string()}).out);
        std::vector<uint64_t> decoded;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            const auto j = nlohmann::json::parse(line);
            if (j["crc7_ok"] == true)
                decoded.push_back(std::stoull(j["frameBits"].get<std::string>().substr(20), nullptr, 16));
        }
        EXPECT_GE(lines(r.out), 2u);
        // (At 50 MHz, rcar-h2 samples its 25 MHz clock too coarsely for any
        // CRC7 to hold; the others all carry valid frames.)
        const auto want = validFrames(f.string());
        validSeen += want.size();
        // Each of them among the decoded frames, in order.
        auto at = decoded.begin();
        for (const uint64_t frame : want) {
            at = std::find(at, decoded.end(), frame);
            ASSERT_NE(at, decoded.end()) << std::hex << "frame 0x" << frame << " is missing";
            ++at;
        }
    }
    EXPECT_GE(validSeen, files.size());
}

TEST_F(CommandTest, TwoRealCapturesMatchTheirGoldenText) {
    if (!fs::is_directory(sharedCaptures())) {
        ASSERT_FALSE(mmc::testing::underCi()) << noRealCaptures();
        GTEST_SKIP() << noRealCaptures();
    }
    // What they mean, and the plug-in's text of them.
    const std::tuple<const char*, const char*, const char*> golden[] = {
        {"imx6_quad/working_snippet.sr", "", "imx6_quad-working_snippet.txt"},
        {"imx6_quad/working_snippet.sr", "--plugin-text", "imx6_quad-working_snippet.plugin-text.txt"},
        {"card_reader/cmd2_r2.sr", "", "card_reader-cmd2_r2.txt"},
        {"card_reader/cmd2_r2.sr", "--plugin-text", "card_reader-cmd2_r2.plugin-text.txt"},
    };
    for (const auto& [capture, option, text] : golden) {
        SCOPED_TRACE(text);
        std::vector<std::string> args{(sharedCaptures() / capture).string()};
        if (*option) args.insert(args.begin(), option);
        const Result r = decode(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const fs::path g = fs::path(MMC_GOLDEN_DIR) / text;
        if (std::getenv("MMC_UPDATE_GOLDEN")) mmc::fixtures::writeFile(g.string(), r.out);
        EXPECT_EQ(r.out, mmc::fixtures::readFile(g.string())) << "golden file " << g;
    }
}

} // namespace
