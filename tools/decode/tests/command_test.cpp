// The mmc-decode command, run as a user runs it: the same traffic in every
// file form gives the same JSONL; bad input gives one line and exit code 2;
// Ctrl-C gives 130; the real captures decode, two of them to golden text.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "record_output.h"
#if MMC_HAVE_SYNTH
#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mmc::fixtures::CsvStyle;
using mmc::fixtures::SrLayout;
using mmc::fixtures::Traffic;

struct Result {
    int exitCode = -1;
    std::string out, err;
};

class Command {
public:
    explicit Command(std::string dir) : dir_(std::move(dir)) {}

    // Starts mmc-decode with these arguments; wait() collects it.
    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{MMC_DECODE_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("NO_COLOR=", 0) != 0) envStrings.emplace_back(*e);
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> cenv;
        for (auto& e : envStrings) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, MMC_DECODE_EXE, &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) ADD_FAILURE() << "cannot start " << MMC_DECODE_EXE;
        return pid;
    }

    Result wait(pid_t pid) {
        Result r;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid)
            r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = mmc::fixtures::readFile(dir_ + "/stdout");
        r.err = mmc::fixtures::readFile(dir_ + "/stderr");
        return r;
    }

    Result operator()(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return wait(start(args, env));
    }

private:
    std::string dir_;
};

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = mmc::fixtures::tempDir("command"); }
    void TearDown() override { fs::remove_all(dir_); }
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
    std::string dir_;
};

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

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
        EXPECT_EQ(lines(reference), viewDat ? 512u : 11u);

        // The keys, spelled so, and their types.
        const auto j = nlohmann::json::parse(reference.substr(0, reference.find('\n')));
        for (const char* key : {"timestamp", "time_s", "direction", "commandIndex", "argument", "crc7", "crc7_ok",
                                "frameBits", "byteIndex", "byte", "text"})
            EXPECT_TRUE(j.contains(key)) << key;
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
    // CSV output: the same columns, one row per record.
    const Result csv = decode({"--format", "csv", files[0]});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
              "timestamp,time_s,direction,commandIndex,argument,crc7,crc7_ok,frameBits,byteIndex,byte,text");
    EXPECT_EQ(lines(csv.out), 12u);
}

TEST_F(CommandTest, TextIsTimedEscapedAndColouredOnlyWhenAsked) {
    std::array<uint8_t, 16> cid{};
    cid[15] = 0x03;
    cid[12] = 'S';
    cid[11] = 0x07; // a control character in the product name
    Traffic t(100000000, 2);
    t.idle(4).command(2, 0).idle(2).longResponse(cid).idle(4);
    const std::string f = writeSr("cid.sr", t);
    const Result plain = decode({f});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')),
              "      180.000 ns  CMD2  ARG(0x00000000) CRC7(0x26) , [47:0]: 0x42000000004D  ");
    EXPECT_NE(plain.out.find("Product name: S\\x07"), std::string::npos) << plain.out;

    const Result coloured = decode({"--color", "always", f});
    EXPECT_NE(coloured.out.find("\x1b[36mCMD2"), std::string::npos) << coloured.out;
    EXPECT_NE(coloured.out.find("\x1b[32mresp, "), std::string::npos);
    EXPECT_NE(coloured.out.find("\x1b[33mManufacturer ID"), std::string::npos);
    EXPECT_EQ(decode({"--color", "auto", f}).out, plain.out); // not a terminal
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
    const Result r = decode({"--list-channels", f});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, f + ": sigrok session, 100000000 Hz, " + std::to_string(mmc::fixtures::sampleTraffic().levels.size()) +
                         " samples\n"
                         "    1  CMD  <- CMD\n"
                         "    2  DAT0  <- DAT0\n"
                         "    5  DAT3\n"
                         "    9  CLK  <- CLK\n");
}

// One line naming the file and the problem, and exit code 2.
TEST_F(CommandTest, BadInputGivesOneLineAndExitCode2) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    const std::string good = writeSr("good.sr", t);
    const std::string goodBytes = mmc::fixtures::readFile(good);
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
        {{}, write("half.sr", goodBytes.substr(0, goodBytes.size() / 2)), "damaged or truncated zip archive"},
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

TEST_F(CommandTest, CtrlCStopsTheDecodeWithExitCode130) {
    // About 64 million samples, stored: long enough to be caught midway.
    const uint64_t samples = uint64_t{64} << 20;
    std::string chunk(size_t{8} << 20, '\x06');
    for (size_t k = 0; k < chunk.size(); k += 4) chunk[k + 2] = chunk[k + 3] = '\x07'; // a 25 MHz clock
    std::vector<mmc::fixtures::ZipMember> members{
        {"metadata", mmc::fixtures::srMetadata("samplerate=100 MHz\nprobe1=CLK\nprobe2=CMD\nprobe3=DAT0\nunitsize=1\n")}};
    for (uint64_t k = 0; k < samples / chunk.size(); ++k) members.push_back({"logic-1-" + std::to_string(k + 1), chunk, true});
    mmc::fixtures::writeZip(path("long.sr"), members);

    Command cmd(dir_);
    const pid_t pid = cmd.start({path("long.sr")});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    const Result r = cmd.wait(pid);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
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
// every frame the synthesizer sent, at its time.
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
            ASSERT_EQ(got.size(), frames.size());
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k]["timestamp"], frames[k]->timestamp) << k;
                EXPECT_EQ(got[k]["direction"], frames[k]->direction) << k;
                if (frames[k]->bits == 48) {
                    char bits[16];
                    std::snprintf(bits, sizeof bits, "%04X%08X", frames[k]->words[1] & 0xFFFFu, frames[k]->words[0]);
                    EXPECT_EQ(got[k]["frameBits"].get<std::string>().substr(20), bits) << k;
                }
            }
        }
    }
}
#endif

// The repository's demo capture, as the README's first command shows it.
TEST_F(CommandTest, TheDemoCaptureMatchesItsGoldenText) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const Result r = decode({demo});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const fs::path g = fs::path(MMC_GOLDEN_DIR) / "demo-sd-init-read-write.txt";
    if (std::getenv("MMC_UPDATE_GOLDEN")) mmc::fixtures::writeFile(g.string(), r.out);
    EXPECT_EQ(r.out, mmc::fixtures::readFile(g.string())) << "golden file " << g;
    EXPECT_EQ(lines(r.out), 37u);
    const Result bytes = decode({"--view-dat", "--format", "jsonl", demo});
    ASSERT_EQ(bytes.exitCode, 0) << bytes.err;
    EXPECT_EQ(lines(bytes.out), 3 * 512u); // a read, a write, the first block of a multi-block read
}

// --- the real captures

fs::path sharedCaptures() { return fs::path(MMC_SHARED_CAPTURES); }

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
                            if (mmc::decode::crc7(frame >> 8, 40) == ((frame >> 1) & 0x7F) && (frame & 1)) frames.push_back(frame);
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

TEST_F(CommandTest, EveryRealCaptureDecodesWithEveryValidFrame) {
    if (!fs::is_directory(sharedCaptures())) GTEST_SKIP() << "no real captures at " << sharedCaptures();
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
    if (!fs::is_directory(sharedCaptures())) GTEST_SKIP() << "no real captures at " << sharedCaptures();
    const std::pair<const char*, const char*> golden[] = {
        {"imx6_quad/working_snippet.sr", "imx6_quad-working_snippet.txt"},
        {"card_reader/cmd2_r2.sr", "card_reader-cmd2_r2.txt"},
    };
    for (const auto& [capture, text] : golden) {
        SCOPED_TRACE(capture);
        const Result r = decode({(sharedCaptures() / capture).string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const fs::path g = fs::path(MMC_GOLDEN_DIR) / text;
        if (std::getenv("MMC_UPDATE_GOLDEN")) mmc::fixtures::writeFile(g.string(), r.out);
        EXPECT_EQ(r.out, mmc::fixtures::readFile(g.string())) << "golden file " << g;
    }
}

} // namespace
