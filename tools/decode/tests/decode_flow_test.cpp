// mmc-decode reads a capture once and serves every decode from what it kept,
// run as users run it: every way of serving the decoder and every number of
// inflating threads gives the same JSONL; standard input and named pipes
// decode as the file does, summary and page included; a damaged capture
// gives what a decode of its sound samples gives, then one error; a decode
// of more records than allowed writes the first of them, then its error; a
// decode whose clock edges the time unit makes glitches says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "channel_choice.h"
#include "process.h"
#include "scratch.h"
#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"

namespace {

namespace fs = std::filesystem;
using mmc::fixtures::CsvStyle;
using mmc::fixtures::SrLayout;
using mmc::fixtures::Traffic;

using Result = mmc::testing::RunResult;

// mmc-decode with these arguments, standard input from `in`, output and
// errors through files of `dir`, `env` added to the environment.
Result runDecode(const std::string& dir, const std::vector<std::string>& args, const std::string& in = "/dev/null",
                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{MMC_DECODE_EXE, "--no-progress"};
    argv.insert(argv.end(), args.begin(), args.end());
    mmc::testing::RunOptions o;
    o.dir = dir;
    o.in = in;
    o.env = env;
    return mmc::testing::runProgram(argv, o);
}

using mmc::testing::underCi;

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// How many lines after `skip` it takes to hold `records` records that are
// not data blocks (a text line "DATA ...", a JSON or CSV record of kind
// data_block).
size_t throughRecord(const std::string& s, size_t skip, size_t records) {
    const auto all = splitLines(s);
    size_t k = skip;
    for (size_t seen = 0; k < all.size() && seen < records; ++k) {
        const std::string& l = all[k];
        const bool block = l.find("\"kind\":\"data_block\"") != std::string::npos ||
                           l.find(",data_block,") != std::string::npos || (l.size() > 23 && l.compare(18, 5, "DATA ") == 0);
        if (!block) ++seen;
    }
    return k - skip;
}

// The first n lines, each with its newline.
std::string firstLines(const std::string& s, size_t n) {
    size_t at = 0;
    for (size_t k = 0; k < n && at != std::string::npos; ++k) {
        at = s.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? s : s.substr(0, at);
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// The demo script, synthesized: its samples, and its CSV with a time column
// and a row per change.
mmc::synth::Synthesis demoSynthesis() {
    return mmc::synth::synthesizeInMemory(mmc::synth::Script::parse(mmc::synth::presetText("demo"), "demo"));
}

std::string csvOfChanges(const mmc::synth::SampleRuns& runs) {
    std::string out = "Time [s],CLK,CMD,DAT0\n";
    char row[80];
    for (size_t k = 0; k < runs.runCount(); ++k) {
        const auto ps = static_cast<unsigned long long>(runs.timestamp(runs.runStart(k)));
        const uint8_t l = runs.runLevels(k);
        std::snprintf(row, sizeof row, "%llu.%012llu,%d,%d,%d\n", ps / 1000000000000ull, ps % 1000000000000ull,
                      (l & mmc::synth::kClk) ? 1 : 0, (l & mmc::synth::kCmd) ? 1 : 0, (l & mmc::synth::kDat0) ? 1 : 0);
        out += row;
    }
    return out;
}

class DecodeFlowTest : public ::testing::Test {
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
    Result decode(const std::vector<std::string>& args, const std::string& in = "/dev/null",
                  const std::vector<std::string>& env = {}) const {
        return runDecode(dir_, args, in, env);
    }
    // mmc-decode's command line for these arguments, reading standard input.
    static std::vector<std::string> decodeArgs(const std::vector<std::string>& args) {
        std::vector<std::string> argv{MMC_DECODE_EXE, "--no-progress"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("-");
        return argv;
    }
    mmc::testing::RunOptions options() const {
        mmc::testing::RunOptions o;
        o.dir = dir_;
        return o;
    }
    mmc::testing::ScratchDir scratch_{"flow"};
    std::string dir_ = scratch_.dir();
};

// The JSONL of change-only serving in segments (the default: the decoder
// called over segments of the changes cut where it is idle, in parallel,
// their records joined), of segments as short as the rule allows and of
// other lengths, and of one call over every sample (--all-samples), with the
// sigrok chunks inflated on the reading thread or on 1 or 4 workers, is one
// and the same, in both modes: on every real capture, and on synthesized
// ones in samples of 1, 2 and 4 bytes, as VCD and as CSV, of blocks on one,
// four and eight lines. (A sigrok session's JSON lines are written as they
// are decoded, the data phase walked beside them; --all-samples writes them
// after the whole decode.)
TEST_F(DecodeFlowTest, EveryWayOfServingAndEveryThreadCountGivesTheSameJsonl) {
    using namespace mmc::synth;
    const Script script = Script::parse(presetText("demo"), "demo");
    std::vector<std::string> files;
    for (const unsigned channels : {3u, 16u, 32u}) { // 1, 2 and 4 bytes a sample
        const std::string f = path("demo-" + std::to_string(channels) + ".sr");
        SrWriter w(f, SrOptions{40000 * 4, 1, channels, 0}); // chunks of 40000 samples or fewer
        synthesize(script, w);
        files.push_back(f);
    }
    {
        VcdWriter w(path("demo.vcd"));
        synthesize(script, w);
        files.push_back(path("demo.vcd"));
    }
    files.push_back(write("demo.csv", csvOfChanges(demoSynthesis().capture)));
    const size_t synthesized = files.size();
    // The synthesized corpus: the fuzzers' seed scripts and the presets.
    std::vector<std::pair<std::string, std::string>> corpus; // name, script
    for (const auto& e : fs::directory_iterator(MMC_CORPUS_SCRIPTS))
        if (e.path().extension() == ".synth") corpus.emplace_back(e.path().stem().string(), mmc::fixtures::readFile(e.path()));
    for (const char* preset : {"sd-init", "sd-read", "sd-write", "sd-multi-read"})
        corpus.emplace_back(preset, std::string(presetText(preset)));
    std::sort(corpus.begin(), corpus.end());
    for (const auto& [name, text] : corpus) {
        SrWriter w(path(name + ".sr"), SrOptions{40000, 1, 3, 0});
        synthesize(Script::parse(text, name), w);
        files.push_back(path(name + ".sr"));
    }
    // Data blocks on four and eight lines (the data phase walked beside the
    // records as the changes come, or over them all).
    for (const char* preset : {"sd-4bit", "emmc-8bit"}) {
        SrWriter w(path(std::string(preset) + ".sr"), SrOptions{40000, 1, 0, 0});
        synthesize(Script::parse(presetText(preset), preset), w);
        files.push_back(path(std::string(preset) + ".sr"));
    }
    const fs::path shared(MMC_SHARED_CAPTURES);
    if (fs::is_directory(shared)) {
        std::vector<std::string> real;
        for (const auto& e : fs::recursive_directory_iterator(shared))
            if (e.path().extension() == ".sr") real.push_back(e.path().string());
        std::sort(real.begin(), real.end());
        EXPECT_EQ(real.size(), 12u);
        files.insert(files.end(), real.begin(), real.end());
    } else if (underCi()) {
        ADD_FAILURE() << "the real captures at " << shared << " are missing, and CI=true";
    } else {
        std::fprintf(stderr, "the real captures at %s are missing: only synthesized ones are compared\n",
                     shared.c_str());
    }

    for (size_t k = 0; k < files.size(); ++k) {
        const std::string& f = files[k];
        const bool sigrok = f.size() > 3 && f.compare(f.size() - 3, 3, ".sr") == 0;
        for (const bool viewDat : {false, true}) {
            SCOPED_TRACE(f + (viewDat ? " --view-dat" : ""));
            std::vector<std::string> base{"--format", "jsonl"};
            if (viewDat) base.push_back("--view-dat");
            std::vector<std::string> with = base;
            with.push_back(f);
            const Result reference = decode(with);
            ASSERT_EQ(reference.exitCode, 0) << reference.err;
            if (k < synthesized) {
                EXPECT_EQ(lines(reference.out), viewDat ? 3 * 512u : 37u + 4u); // 37 frames and 4 data blocks
            }
            // One call over every sample, and segments of every length: a cut
            // at every cut the rule allows, a few changes apart, or seldom.
            std::vector<std::vector<std::string>> ways{
                {"--all-samples"}, {"--segment-changes", "1"}, {"--segment-changes", "7"}, {"--segment-changes", "300"}};
            if (sigrok)
                for (const char* threads : {"0", "1", "4"}) {
                    ways.push_back({"--threads", threads});
                    ways.push_back({"--all-samples", "--threads", threads});
                }
            for (const auto& way : ways) {
                std::vector<std::string> args = base;
                args.insert(args.end(), way.begin(), way.end());
                args.push_back(f);
                const Result r = decode(args);
                std::string how;
                for (const auto& a : way) how += " " + a;
                EXPECT_EQ(r.exitCode, 0) << how << ": " << r.err;
                EXPECT_EQ(r.out, reference.out) << how;
                EXPECT_EQ(r.err, reference.err) << how;
            }
        }
    }
}

// A VCD, a CSV and a sigrok session on standard input or through a named
// pipe give what the file gives: the records in both modes, the summary and
// the page, all from the one read of the stream. --all-samples, which reads
// a text capture twice, says it needs a file. Nothing is left in TMPDIR.
TEST_F(DecodeFlowTest, AStreamDecodesAsTheFileDoesSummaryAndPageIncluded) {
    std::signal(SIGPIPE, SIG_IGN); // a pipe's writer, should the reader stop early
    const Traffic t = mmc::fixtures::sampleTraffic();
    const std::string spool = path("spool");
    fs::create_directory(spool);
    const std::vector<std::string> env{"TMPDIR=" + spool};
    const std::vector<std::string> files{write("t.vcd", mmc::fixtures::vcdText(t)),
                                         write("t.csv", mmc::fixtures::csvText(t, CsvStyle::TimeSeconds)),
                                         writeSr("t.sr", t)};
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> outputs{
        {"--format", "jsonl"}, {"--view-dat", "--format", "csv"}, {"--summary"}, {"--html", "-"}};
    for (const auto& f : files) {
        const std::string base = fs::path(f).filename().string();
        for (const auto& output : outputs) {
            std::vector<std::string> args = output;
            args.push_back(f);
            const Result file = decode(args);
            ASSERT_EQ(file.exitCode, 0) << file.err;
            ASSERT_FALSE(file.out.empty());
            for (const bool pipe : {false, true}) {
                SCOPED_TRACE(base + " " + output[0] + (pipe ? ", named pipe" : ", standard input"));
                args.back() = pipe ? fifo : "-";
                std::thread writer;
                if (pipe)
                    writer = std::thread([&] {
                        const std::string bytes = mmc::fixtures::readFile(f);
                        const int fd = ::open(fifo.c_str(), O_WRONLY);
                        for (size_t at = 0; fd >= 0 && at < bytes.size();) {
                            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                            if (n <= 0) break;
                            at += static_cast<size_t>(n);
                        }
                        if (fd >= 0) ::close(fd);
                    });
                const Result streamed = decode(args, pipe ? "/dev/null" : f, env);
                if (writer.joinable()) writer.join();
                EXPECT_EQ(streamed.exitCode, 0) << streamed.err;
                EXPECT_EQ(streamed.err, "");
                // The name is the stream's: "-" or the pipe's path.
                std::string want = replaced(file.out, f, args.back());
                if (!pipe) want = replaced(want, "\"file\":\"" + base + "\"", "\"file\":\"-\"");
                else want = replaced(want, "\"file\":\"" + base + "\"", "\"file\":\"pipe\"");
                EXPECT_EQ(streamed.out, want);
                EXPECT_TRUE(fs::is_empty(spool));
            }
        }
        const Result twice = decode({"--all-samples", "--format", "jsonl", "-"}, f, env);
        if (base == "t.sr") {
            // A sigrok session is spooled, and may be read again.
            EXPECT_EQ(twice.exitCode, 0) << twice.err;
            EXPECT_EQ(twice.out, decode({"--format", "jsonl", f}).out);
        } else {
            EXPECT_EQ(twice.exitCode, 2);
            EXPECT_EQ(twice.out, "");
            EXPECT_EQ(twice.err, "mmc-decode: standard input: --all-samples reads a VCD or CSV capture twice (its "
                                 "length first), and a stream can be read only once: give it as a file\n");
        }
    }
}

// mmc-decode - fed as a capture is captured: a VCD written a piece at a
// time, each piece the next frame (or block) whole, and the output read as
// it comes. After each piece the test waits for the records it completes
// (but the last, which waits for the record after it to tell whether it was
// answered) before it writes the next: a decoder that held records until
// the input ends never gives them, and the wait's guard fails the test (a
// guard against a hang, not a measure of time). The records are those of
// the file, in both modes, and come in the same order (in frame mode the
// data phase's block among them, walked as the changes come); the input's
// end gives the rest.
TEST_F(DecodeFlowTest, ALiveStreamIsDecodedAsItComes) {
    std::signal(SIGPIPE, SIG_IGN);
    // Frames of every kind, an unanswered command among them, and a block.
    Traffic t(100000000, 2);
    std::array<uint8_t, 16> cid{};
    for (size_t k = 0; k < 16; ++k) cid[k] = static_cast<uint8_t>(0x21 * k + 5);
    std::array<uint8_t, 512> data{};
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 3 + 1);
    t.idle(10).command(0, 0).idle(8);
    t.command(8, 0x1AA).idle(2).response(8, 0x1AA).idle(8);
    t.command(2, 0).idle(2).longResponse(cid).idle(8);
    t.command(3, 0).idle(2).response(3, 0x12340500).idle(8);
    t.command(13, 0x12340000).idle(8); // no response
    t.command(17, 0x800).idle(2).response(17, 0x900).idle(3).block(data).idle(8);
    const size_t blockPiece = t.frameEdges.size() - 1; // the piece of the response before it
    for (unsigned k = 0; k < 3; ++k) t.command(13, 0x12340000).idle(2).response(13, 0x900).idle(8);
    t.idle(4);
    const std::string vcd = mmc::fixtures::vcdText(t);
    const std::string file = write("live.vcd", vcd);
    // The pieces: each ends just before the clock period of the next
    // frame's start bit, so that it holds its own frame whole.
    std::vector<size_t> cuts;
    for (size_t f = 1; f < t.frameEdges.size(); ++f) {
        const std::string line = "\n#" + std::to_string(t.frameEdges[f] - 2) + "\n";
        const size_t at = vcd.find(line);
        ASSERT_NE(at, std::string::npos) << f;
        cuts.push_back(at + 1);
    }
    cuts.push_back(vcd.size());
    for (const bool viewDat : {false, true}) {
        SCOPED_TRACE(viewDat ? "--view-dat" : "frames");
        std::vector<std::string> args{"--format", "jsonl"};
        if (viewDat) args.insert(args.begin(), "--view-dat");
        std::vector<std::string> fileArgs = args;
        fileArgs.push_back(file);
        const Result whole = decode(fileArgs);
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        const std::vector<std::string> want = splitLines(whole.out);
        ASSERT_EQ(want.size(), viewDat ? 512u : t.frameEdges.size() + 1); // the frames and the block
        mmc::testing::LiveProgram live(decodeArgs(args), options());
        size_t from = 0, got = 0;
        for (size_t piece = 0; piece < cuts.size(); ++piece) {
            ASSERT_TRUE(live.write(vcd.substr(from, cuts[piece] - from)));
            from = cuts[piece];
            // The records of the frames so far (in data mode, the block's
            // bytes once its piece is in), but the last; in frame mode the
            // block's record after the response, once the next frame holds.
            size_t complete = piece + 1 + (piece > blockPiece ? 1 : 0);
            if (viewDat) complete = piece >= blockPiece ? want.size() : 0;
            while (got + 1 < complete) {
                const std::optional<std::string> l = live.line();
                ASSERT_TRUE(l) << "record " << got << " did not come after piece " << piece;
                EXPECT_EQ(*l, want[got] + "\n") << got;
                ++got;
            }
        }
        // The end of the input gives the last.
        const Result end = live.end();
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_EQ(end.err, "");
        for (const std::string& l : splitLines(end.out)) {
            ASSERT_LT(got, want.size());
            EXPECT_EQ(l, want[got]) << got;
            ++got;
        }
        EXPECT_EQ(got, want.size());
    }
    // Ctrl-C as the capture goes on: what was decoded is written, the record
    // held for the one after it too, then the line; exit code 130.
    const Result whole = decode({"--format", "jsonl", file});
    mmc::testing::LiveProgram live(decodeArgs({"--format", "jsonl"}), options());
    const size_t pieces = 3; // to CMD8's response
    ASSERT_TRUE(live.write(vcd.substr(0, cuts[pieces - 1])));
    std::string out;
    for (size_t k = 0; k + 1 < pieces; ++k) {
        const std::optional<std::string> l = live.line();
        ASSERT_TRUE(l) << "record " << k << " did not come";
        out += *l;
    }
    const Result end = live.end(SIGINT);
    EXPECT_EQ(end.exitCode, 130);
    EXPECT_EQ(out + end.out, firstLines(whole.out, pieces));
    EXPECT_EQ(end.err, "mmc-decode: -: interrupted\n");
}

// Where the data of member `name` starts in a zip's bytes (by its local header).
size_t memberData(const std::string& zip, const std::string& name) {
    for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
        auto u16 = [&](size_t o) { return static_cast<size_t>(static_cast<uint8_t>(zip[o])) | static_cast<size_t>(static_cast<uint8_t>(zip[o + 1])) << 8; };
        const size_t nameLength = u16(at + 26), extra = u16(at + 28);
        if (zip.compare(at + 30, nameLength, name) == 0 && nameLength == name.size()) return at + 30 + nameLength + extra;
    }
    return std::string::npos;
}

// The samples a reader gives of a capture before its damage: their levels,
// and the tick of the last.
struct Sound {
    std::vector<mmc::capture::Levels> levels;
    int64_t lastTick = -1;
    bool damaged = false;
};
Sound soundSamples(const std::string& file) {
    using namespace mmc::capture;
    Sound s;
    auto r = openCapture(file);
    Selection sel;
    sel.clk = *findUsualChannel(r->channels(), Role::Clk);
    sel.cmd = *findUsualChannel(r->channels(), Role::Cmd);
    sel.dat0 = findUsualChannel(r->channels(), Role::Dat0);
    r->select(sel);
    try {
        Chunk c;
        while (r->next(c))
            for (size_t k = 0; k < c.count; ++k) {
                s.levels.push_back(c.levels[k]);
                s.lastTick = c.tick(k);
            }
    } catch (const CaptureError&) {
        s.damaged = true;
    }
    return s;
}

// A sigrok session cut in half, one whose third chunk fails its CRC-32, a
// VCD cut inside a line and a CSV cut inside a row: the records, data bytes
// and summary of a decode of exactly the samples before the damage (made
// into a capture of their own), which are the whole capture's leading
// records; then one line naming the file, the member or line and the
// problem; exit code 2. The page of such a capture says it is damaged.
// Damage before any record gives the error line alone.
TEST_F(DecodeFlowTest, ADamagedCaptureGivesWhatItsSoundSamplesGiveThenOneError) {
    const Traffic t = mmc::fixtures::sampleTraffic();
    SrLayout chunked;
    chunked.chunkSamples = 3000;
    SrLayout stored = chunked;
    stored.store = true;
    const std::string whole = writeSr("whole.sr", t, chunked);
    const std::string wholeBytes = mmc::fixtures::readFile(whole);
    std::string crc = mmc::fixtures::readFile(writeSr("stored.sr", t, stored));
    const size_t third = memberData(crc, "logic-1-3");
    ASSERT_NE(third, std::string::npos);
    for (size_t k = third + 100; k < third + 104; ++k) crc[k] = static_cast<char>(crc[k] ^ 0x24);
    // Cut inside a line: not just after a newline, nor just before one.
    auto midLine = [](const std::string& text) {
        size_t at = text.size() / 2;
        while (text[at - 1] == '\n' || text[at] == '\n') ++at;
        return text.substr(0, at);
    };
    const std::string vcd = mmc::fixtures::vcdText(t), csv = mmc::fixtures::csvText(t, CsvStyle::SigrokRows);
    struct Case {
        std::string file;
        std::string problem;
        std::string format; // of the capture made of the sound samples
    };
    const Case cases[] = {
        {write("half.sr", wholeBytes.substr(0, wholeBytes.size() / 2)), "damaged or truncated zip archive: it ends inside 'logic-1-", "sr"},
        {write("crc.sr", crc), "chunk logic-1-3 fails its CRC check", "sr"},
        {write("cut.vcd", midLine(vcd)), "truncated: the file ends inside this line", "vcd"},
        {write("cut.csv", midLine(csv)), "truncated: the file ends inside this row", "csv"},
    };
    const auto wholeFrames = splitLines(decode({"--format", "jsonl", whole}).out);
    ASSERT_EQ(wholeFrames.size(), 11u + 1u); // and the data block among them
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Sound sound = soundSamples(c.file);
        ASSERT_TRUE(sound.damaged);
        Traffic before(t.rate, 2);
        const size_t n = c.format == "vcd" ? static_cast<size_t>(sound.lastTick + 1) : sound.levels.size();
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, t.levels.size());
        before.levels.assign(t.levels.begin(), t.levels.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string reference = c.format == "sr"    ? writeSr("before.sr", before)
                                      : c.format == "vcd" ? write("before.vcd", mmc::fixtures::vcdText(before))
                                                          : write("before.csv", mmc::fixtures::csvText(before, CsvStyle::SigrokRows));
        for (const std::vector<std::string>& output : std::vector<std::vector<std::string>>{
                 {"--format", "jsonl"}, {"--view-dat", "--format", "jsonl"}, {"--summary"}}) {
            SCOPED_TRACE(output[0]);
            std::vector<std::string> args = output;
            args.push_back(reference);
            const Result want = decode(args);
            ASSERT_EQ(want.exitCode, 0) << want.err;
            args.back() = c.file;
            const Result got = decode(args);
            EXPECT_EQ(got.exitCode, 2);
            EXPECT_EQ(got.out, replaced(want.out, reference, c.file));
            EXPECT_EQ(lines(got.err), 1u) << got.err;
            EXPECT_EQ(got.err.rfind("mmc-decode: " + c.file + ": ", 0), 0u) << got.err;
            EXPECT_NE(got.err.find(c.problem), std::string::npos) << got.err;
            if (output[0] == "--summary") continue;
            // Each damage lies in the block: some of its bytes come, and
            // some of the frames, the whole capture's leading ones (by their
            // time and text), and the block cut.
            const auto records = splitLines(got.out);
            EXPECT_GT(records.size(), 0u);
            EXPECT_LT(records.size(), output[0] == "--view-dat" ? 512u : wholeFrames.size());
            if (output[0] == "--view-dat") continue;
            const auto& frames = records;
            for (size_t k = 0; k < frames.size(); ++k) {
                const auto a = nlohmann::json::parse(frames[k]), b = nlohmann::json::parse(wholeFrames[k]);
                EXPECT_EQ(a["timestamp"], b["timestamp"]) << k;
                EXPECT_EQ(a.value("text", ""), b.value("text", "")) << k;
                // A block the damage cuts: the first of its bytes.
                if (a["kind"] == "data_block") {
                    EXPECT_EQ(b["data"].get<std::string>().rfind(a["data"].get<std::string>(), 0), 0u) << k;
                }
            }
        }
        const Result page = decode({"--html", path("page.html"), c.file});
        EXPECT_EQ(page.exitCode, 2);
        EXPECT_EQ(lines(page.err), 1u) << page.err;
        const std::string digits = std::to_string(sound.levels.size());
        std::string samples; // as the page writes it: 12,345
        for (size_t k = 0; k < digits.size(); ++k) {
            if (k > 0 && (digits.size() - k) % 3 == 0) samples += ',';
            samples += digits[k];
        }
        EXPECT_NE(mmc::fixtures::readFile(path("page.html")).find("The capture is damaged after its first " + samples +
                                                                   " samples"),
                  std::string::npos);
    }
    // Damage before the first frame ends: no records, and the error alone
    // (no note of the records missing as well).
    size_t inFirstFrame = 0; // a time line in the middle of CMD0, cut after its first digit
    for (size_t at = vcd.find("\n#"); at != std::string::npos && !inFirstFrame; at = vcd.find("\n#", at + 1))
        if (std::stoull(vcd.substr(at + 2, 20)) > t.frameEdges[0] + 40) inFirstFrame = at + 3;
    ASSERT_GT(inFirstFrame, 0u);
    const std::string early = write("early.vcd", vcd.substr(0, inFirstFrame));
    const Result none = decode({"--format", "jsonl", early});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(lines(none.err), 1u) << none.err;
    EXPECT_NE(none.err.find(early + ": line "), std::string::npos) << none.err;
}

// --max-records N: the first N records exactly as a decode of them all
// writes them (the record after the last still tells whether it was
// answered), in every format; then one line, exit code 1. Exactly enough is
// no error. A summary or a page, which need every record, give nothing.
TEST_F(DecodeFlowTest, MaxRecordsWritesTheFirstThenItsError) {
    const std::string f = writeSr("t.sr", mmc::fixtures::sampleTraffic());
    struct Case {
        bool viewDat;
        uint64_t allowed, all;
    };
    const Case cases[] = {{false, 1, 11}, {false, 3, 11}, {false, 10, 11}, {false, 11, 11},
                          {true, 1, 512}, {true, 100, 512}, {true, 512, 512}};
    for (const Case& c : cases) {
        for (const char* format : {"text", "jsonl", "csv"}) {
            SCOPED_TRACE(std::string(format) + (c.viewDat ? " --view-dat " : " ") + std::to_string(c.allowed));
            std::vector<std::string> args{"--format", format, f};
            if (c.viewDat) args.insert(args.begin(), "--view-dat");
            const Result all = decode(args);
            ASSERT_EQ(all.exitCode, 0) << all.err;
            const size_t header = std::string(format) == "csv" ? 1 : 0;
            // In frame mode the one data block is written among the frames.
            const size_t blocks = c.viewDat ? 0 : 1;
            ASSERT_EQ(lines(all.out), c.all + header + blocks);
            args.insert(args.begin(), {"--max-records", std::to_string(c.allowed)});
            const Result r = decode(args);
            if (c.allowed < c.all) {
                EXPECT_EQ(r.exitCode, 1);
                // Those before the first N records' last, blocks included.
                EXPECT_EQ(r.out, firstLines(all.out, header + throughRecord(all.out, header, c.allowed)));
                const std::string first = c.allowed == 1 ? "1 record: the first is"
                                                         : std::to_string(c.allowed) + " records: the first " +
                                                               std::to_string(c.allowed) + " are";
                EXPECT_EQ(r.err, "mmc-decode: " + f + ": more than " + first + " written; raise --max-records\n");
            } else {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.out, all.out);
                EXPECT_EQ(r.err, "");
            }
        }
    }
    // A summary needs every record: in data mode too many data bytes is too
    // many too (the frames beside them are decoded for it as well).
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--summary", "--max-records", "10"}, {"--view-dat", "--summary", "--max-records", "100"},
             {"--html", path("page.html"), "--max-records", "10"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        std::vector<std::string> a = args;
        a.push_back(f);
        const Result r = decode(a);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("records"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; raise --max-records"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("page.html")));
    }
}

// A decode says on stderr what the decoder made of the clock: with no
// records, in every unit, how many rising edges there were and how many it
// ignored (a low phase of 256 units or less), with the longest such phase
// and the clock it means; with records, only when the ignored edges are 1%
// of all or more.
TEST_F(DecodeFlowTest, ADecodeThatIgnoresClockEdgesSaysSo) {
    const Traffic fast = mmc::fixtures::sampleTraffic(); // 25 MHz at 100 MHz: 20 ns low
    // 400 kHz for three frames, then 50 MHz for eight more (10 ns low).
    Traffic slowThenFast(200000000, 250), fastPart(200000000, 2);
    slowThenFast.idle(16).command(0, 0).idle(8).command(8, 0x1AA).idle(2).response(8, 0x1AA).idle(8);
    fastPart.idle(8);
    for (unsigned k = 0; k < 4; ++k) fastPart.command(13, k << 16).idle(2).response(13, 0x900).idle(8);
    slowThenFast.levels.insert(slowThenFast.levels.end(), fastPart.levels.begin(), fastPart.levels.end());
    // 1.67 MHz (300 ns low) with a dip of 10 ns in some high phases: those
    // dips' rising edges are ignored in ns, the clock's are not.
    auto withDips = [](unsigned every) {
        Traffic t(100000000, 30);
        t.idle(16);
        for (unsigned k = 0; k < 6; ++k) t.command(13, k).idle(2).response(13, 0x900).idle(8);
        unsigned highs = 0;
        for (size_t i = 30; i + 1 < t.levels.size(); ++i)
            if ((t.levels[i] & 1) && !(t.levels[i - 1] & 1) && ++highs % every == 0) t.levels[i + 15] &= 0xFE;
        return t;
    };
    Traffic stopped(100000000, 2);
    stopped.hold(5000);
    SrLayout noDat;
    noDat.withDat = false;
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> args;
        size_t records;
        std::vector<std::string> said; // in the one line on stderr; none: nothing said
    };
    const std::string fastFile = writeSr("fast.sr", fast);
    const std::string noDatFile = writeSr("nodat.sr", fast, noDat);
    const Case cases[] = {
        {"25 MHz in ps", fastFile, {"--time-unit", "ps"}, 11 + 1, {}}, // and the data block
        {"25 MHz in ns", fastFile, {"--time-unit", "ns"}, 0,
         {": no records: the decoder ignored all ", " rising CLK edges, each after a low phase of 256 ns or less, which it "
          "takes for a glitch (the longest: 20.000 ns, as a 25 MHz clock has); with --time-unit ps, the default, they count"}},
        {"25 MHz in us", fastFile, {"--time-unit", "us"}, 0, {"no records: ", "256 us or less", "(the longest: 20.000 ns"}},
        {"25 MHz in samples", fastFile, {"--time-unit", "sample"}, 0,
         {"no records: ", "256 samples or less", "(the longest: 2 samples (20.000 ns), as a 25 MHz clock has)"}},
        {"400 kHz then 50 MHz in ns", writeSr("switch.sr", slowThenFast), {"--time-unit", "ns"}, 3,
         {": the decoder ignored ", " of the ", "(the longest: 10.000 ns, as a 50 MHz clock has): what they clock is not decoded"}},
        {"400 kHz then 50 MHz in ps", path("switch.sr"), {}, 11, {}},
        {"a few dips in ns", writeSr("dips.sr", withDips(200)), {"--time-unit", "ns"}, 12, {}},
        {"a dip every cycle in ns", writeSr("dip.sr", withDips(1)), {"--time-unit", "ns"}, 12,
         {": the decoder ignored ", "(the longest: 10.000 ns, as a 50 MHz clock has)"}},
        {"records, none of them shown", fastFile, {"--view-dat", "--only", "CMD13"}, 0, {}},
        {"no clock", writeSr("stopped.sr", stopped), {}, 0, {": no records: the CLK channel (CLK) never rises"}},
        {"no data bytes", writeSr("frames.sr", withDips(1000)), {"--view-dat"}, 0,
         {": no records, from ", " rising CLK edges (none ignored)"}},
        {"no DAT0", noDatFile, {"--view-dat"}, 0, {"no DAT0 channel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "jsonl", c.file});
        const Result r = decode(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(lines(r.out), c.records);
        if (c.said.empty()) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("mmc-decode: " + c.file, 0), 0u) << r.err;
        for (const auto& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    }
}

// A file grown past the limit of `ulimit -f` is a write error with its one
// line and exit code 1, not a signal that kills.
// ... and so is one of the spool of a sigrok session from a stream: the
// machine's fault, not the input's (exit code 1, not 2).
TEST_F(DecodeFlowTest, AFileSizeLimitIsAWriteErrorNotAKill) {
    const std::string f = writeSr("t.sr", mmc::fixtures::sampleTraffic());
    // A session larger than the limit, on standard input.
    const std::string big = path("big.sr");
    fs::copy_file(MMC_DEMO_CAPTURE, big);
    ASSERT_GT(fs::file_size(big), 4096u);
    const struct {
        std::vector<std::string> args;
        std::string in;
        std::string err;
    } cases[] = {
        // Its 512 JSON lines do not fit.
        {{"--view-dat", "--format", "jsonl", f}, "/dev/null", "mmc-decode: cannot write the output: File too large\n"},
        {{"-"}, big,
         "mmc-decode: standard input: cannot spool the sigrok session to a temporary file in " + dir_ +
             ": File too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*before)(int) = std::signal(SIGXFSZ, SIG_IGN); // for this process's own writes meanwhile
        rlimit small = saved;
        small.rlim_cur = 4096; // inherited by the child
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        std::signal(SIGXFSZ, SIG_DFL); // the child starts with the default, as from a shell
        const Result r = decode(c.args, c.in, {"TMPDIR=" + dir_});
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, before);
        EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// A decode reserves room for the records its capture can give, not for
// --max-records of them: it runs where address space is counted (a small
// ulimit -v, vm.overcommit_memory=2), --summary's second store included.
TEST_F(DecodeFlowTest, ADecodeFitsInLittleAddressSpace) {
#ifdef MMC_SANITIZED
    GTEST_SKIP() << "built with AddressSanitizer, whose shadow memory takes terabytes of address space";
#endif
    const std::string f = writeSr("t.sr", mmc::fixtures::sampleTraffic());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = rlim_t{1} << 30; // inherited by the child; 4 GB of slots do not fit
    ASSERT_EQ(setrlimit(RLIMIT_AS, &small), 0);
    const Result frames = decode({"--summary", f});
    const Result bytes = decode({"--view-dat", "--format", "jsonl", f});
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(frames.exitCode, 0) << frames.err;
    EXPECT_EQ(bytes.exitCode, 0) << bytes.err;
    EXPECT_EQ(lines(bytes.out), 512u);
}

// In one-line mode the first block after each CMD17, CMD18, CMD24 or CMD25
// is the block the plug-in reads from DAT0 (--view-dat): its bytes, on every
// real capture and every preset of the synthesizer (and its tour), a block
// the capture's end cuts included. (Where the bus runs on more lines, the
// plug-in's bytes are not the data, and are not compared.)
TEST_F(DecodeFlowTest, TheFirstBlockOfEachBlockCommandIsThePluginsDat0Block) {
    using namespace mmc::synth;
    std::vector<std::string> files;
    for (const auto& name : presetNames()) {
        const std::string f = path(name + ".sr");
        SrWriter w(f);
        Options o;
        if (name == "traffic") o.sampleLimit = 3000000; // ends inside a block
        synthesize(Script::parse(presetText(name), name), w, nullptr, o);
        files.push_back(f);
    }
    {
        VcdWriter w(path("tour.vcd"));
        synthesize(Script::load(MMC_SYNTH_TOUR), w);
        files.push_back(path("tour.vcd"));
    }
    const fs::path shared(MMC_SHARED_CAPTURES);
    if (fs::is_directory(shared)) {
        for (const auto& e : fs::recursive_directory_iterator(shared))
            if (e.path().extension() == ".sr") files.push_back(e.path().string());
    } else if (underCi()) {
        ADD_FAILURE() << "the real captures at " << shared << " are missing, and CI=true";
    }
    size_t compared = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        const Result frames = decode({"--format", "jsonl", f}), bytes = decode({"--view-dat", "--format", "jsonl", f});
        ASSERT_EQ(frames.exitCode, 0) << frames.err;
        ASSERT_EQ(bytes.exitCode, 0) << bytes.err;
        // The plug-in's blocks: the time of each one's first byte, its bytes.
        std::vector<std::pair<int64_t, std::string>> plugins;
        for (const auto& line : splitLines(bytes.out)) {
            const auto j = nlohmann::json::parse(line);
            if (j["byteIndex"] == 0) plugins.emplace_back(j["timestamp"].get<int64_t>(), "");
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", j["byte"].get<unsigned>());
            plugins.back().second += hex;
        }
        // Ours: the first after each block command, on one line, is the
        // plug-in's that starts after it.
        for (const auto& line : splitLines(frames.out)) {
            const auto j = nlohmann::json::parse(line);
            if (j["kind"] != "data_block" || j["block"] != 0 || j["width"] != 1) continue;
            const std::string c = j["command"];
            if (c != "CMD17" && c != "CMD18" && c != "CMD24" && c != "CMD25") continue;
            const int64_t start = j["timestamp"];
            const auto it = std::find_if(plugins.begin(), plugins.end(), [&](const auto& p) { return p.first > start; });
            ASSERT_NE(it, plugins.end()) << line;
            EXPECT_EQ(j["data"], it->second) << start;
            ++compared;
        }
    }
    EXPECT_GT(compared, 20u);
}

// Every data block of every preset (on 1, 4 and 8 lines: reads, writes
// with their CRC status and busy, registers, transfers cut by the stop) is
// the one the synthesizer sent: its start and end bits, command, number,
// lines, bytes, each line's CRC16, the card's answer and its busy. A block
// cut by the stop ends two clock edges after the stop's end bit, where the
// card stops sending: its bytes are the first of those sent.
TEST_F(DecodeFlowTest, EveryDataBlockIsTheOneTheSynthesizerSent) {
    using namespace mmc::synth;
    size_t compared = 0, wide = 0, written = 0, cut = 0;
    for (const auto& name : presetNames()) {
        SCOPED_TRACE(name);
        Options o;
        if (name == "traffic") o.sampleLimit = 3000000;
        const Script script = Script::parse(presetText(name), name);
        const Synthesis sent = synthesizeInMemory(script, o);
        const std::string f = path(name + ".sr");
        {
            SrWriter w(f);
            synthesize(script, w, nullptr, o);
        }
        const Result r = decode({"--format", "jsonl", f});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<nlohmann::json> got;
        for (const auto& line : splitLines(r.out)) {
            auto j = nlohmann::json::parse(line);
            if (j["kind"] == "data_block") got.push_back(std::move(j));
        }
        std::vector<const DataBlockRecord*> want;
        for (const auto& b : sent.dataBlocks)
            if (b.length > 0) want.push_back(&b);
        // The one the capture's end cuts: not reported by the synthesizer.
        if (got.size() == want.size() + 1 && got.back()["problems"] == nlohmann::json::parse(R"(["cut"])"))
            got.pop_back();
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
            const auto& g = got[k];
            const DataBlockRecord& w = *want[k];
            SCOPED_TRACE(k);
            std::string hex;
            for (uint8_t b : w.data) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            EXPECT_EQ(g["timestamp"], w.timestamp);
            EXPECT_EQ(g["command"], w.command());
            EXPECT_EQ(g["block"], w.block);
            EXPECT_EQ(g["width"], w.width);
            ++compared;
            wide += w.width > 1;
            if (g["problems"] == nlohmann::json::parse(R"(["cut"])")) {
                ++cut;
                const std::string data = g["data"];
                EXPECT_EQ(hex.rfind(data, 0), 0u) << data;
                EXPECT_LT(data.size(), 2 * w.length);
                continue;
            }
            EXPECT_EQ(w.cutCycles, -1);
            EXPECT_EQ(g["end_s"].get<double>(), static_cast<double>(w.endTimestamp) / 1e12);
            EXPECT_EQ(g["length"], w.length);
            EXPECT_EQ(g["data"], hex);
            EXPECT_EQ(g["crc16"], nlohmann::json(w.crc16));
            EXPECT_EQ(g["crc16_ok"], *w.crc16Ok);
            if (w.token) {
                ++written;
                const char* status = *w.token == 0b010 ? "accepted" : *w.token == 0b101 ? "crc_error"
                                     : *w.token == 0b110                               ? "write_error"
                                                                                       : nullptr;
                if (status) EXPECT_EQ(g["crc_status"], status);
                else EXPECT_TRUE(g["crc_status"].is_null());
                ASSERT_TRUE(w.busy);
                EXPECT_EQ(g["busy_s"].get<double>(), static_cast<double>(*w.busy) / 1e12);
            } else {
                EXPECT_TRUE(g["crc_status"].is_null());
                EXPECT_TRUE(g["busy_s"].is_null());
            }
        }
    }
    // Not vacuous: blocks of every kind were compared.
    EXPECT_GT(compared, 40u);
    EXPECT_GT(wide, 10u);
    EXPECT_GT(written, 5u);
    EXPECT_GT(cut, 2u);
}

// With --view-dat, where the bus runs on 4 or 8 lines, one line on stderr
// says from when (where the CMD line set it), that the plug-in's bytes are not
// the data, and where the blocks are: whether the capture has DAT1 to DAT7
// or DAT0 alone, with --summary too. A one-line bus, and frame mode, say
// nothing of it; and no preset draws a sampling hint.
TEST_F(DecodeFlowTest, TheViewDatSaysWhereTheBusRunsOnMoreLines) {
    using namespace mmc::synth;
    const struct Case {
        const char* preset;
        std::string said; // in the line; empty: none
    } cases[] = {
        {"sd-4bit", "the bus runs on 4 lines from 3.590510 ms (ACMD6 there): the plug-in reads DAT0 alone, so its "
                    "bytes from there on are not the data; the data blocks are the data_block records of a decode "
                    "without --view-dat\n"},
        {"emmc-8bit", "the bus runs on 8 lines from 2.331540 ms (CMD6 there): the plug-in reads DAT0 alone"},
        {"sd-read", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        const std::string f = path(std::string(c.preset) + ".sr");
        {
            SrWriter w(f);
            synthesize(Script::parse(presetText(c.preset), c.preset), w);
        }
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--view-dat"}, {"--view-dat", "--dat-lines", "DAT0"}, {"--view-dat", "--summary"}, {}}) {
            std::vector<std::string> a = args;
            a.push_back(f);
            const Result r = decode(a);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // Each preset is sampled fast enough for its fastest clock.
            EXPECT_EQ(r.err.find("samples a cycle, too few"), std::string::npos) << r.err;
            const std::string line = "mmc-decode: " + f + ": the bus runs on";
            if (c.said.empty() || args.empty()) {
                EXPECT_EQ(r.err.find(line), std::string::npos) << r.err;
                continue;
            }
            EXPECT_NE(r.err.find("mmc-decode: " + f + ": " + c.said), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err; // one line
        }
    }
}

// Where the records a capture can give do not fit the address space there
// is, one line says how many and names the --max-records that fits; given,
// it decodes the first of them (and says there are more). 60M samples of
// traffic take room for millions of data bytes, more than 64 MB hold.
TEST_F(DecodeFlowTest, RecordsThatDoNotFitTheAddressSpaceAreSaidWithTheMaxRecordsThatFits) {
#ifdef MMC_SANITIZED
    GTEST_SKIP() << "built with AddressSanitizer, whose shadow memory takes terabytes of address space";
#endif
    using namespace mmc::synth;
    const std::string f = path("traffic.sr");
    {
        Options o;
        o.sampleLimit = 60000000;
        SrWriter w(f);
        synthesize(Script::parse(presetText("traffic"), "traffic"), w, nullptr, o);
    }
    // The limit set in the child alone: this process takes more than it. One
    // call of the decoder over every sample, on this one thread: what the
    // decode takes beside the records does not change with how segments and
    // threads go.
    auto underLimit = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"sh", "-c", "ulimit -v 65536 && exec taskset -c 0 \"$0\" --no-progress \"$@\"",
                                      MMC_DECODE_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        mmc::testing::RunOptions o;
        o.dir = dir_;
        return mmc::testing::runProgram(argv, o);
    };
    const Result r = underLimit({"--threads", "0", "--all-samples", "--view-dat", f});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // As many as the decode would have room for (the sizing's: the capture
    // states 60M samples), and the address space they take.
    const std::string said = "mmc-decode: " + f + ": the system gives no room for the data bytes' records: ";
    ASSERT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    const size_t advice = r.err.find(" MB of address space); --max-records ");
    ASSERT_NE(advice, std::string::npos) << r.err;
    const size_t at = advice + std::string_view(" MB of address space); --max-records ").size();
    const std::string given = r.err.substr(at, r.err.find(' ', at) - at);
    EXPECT_NE(r.err.find(" decodes the first of them in the room there is, or allow more address space (ulimit -v)\n"),
              std::string::npos)
        << r.err;
    const Result followed = underLimit({"--threads", "0", "--all-samples", "--view-dat", "--max-records", given, f});
    EXPECT_EQ(followed.exitCode, 1) << followed.err;
    EXPECT_EQ(lines(followed.out), std::stoull(given));
    EXPECT_EQ(followed.err, "mmc-decode: " + f + ": more than " + given + " records: the first " + given +
                                " are written; raise --max-records\n");
}

} // namespace
