// mmc-decode's stages run in-process, where a test can give the run a reader
// or a progress display of its own: whatever throws in the middle of a
// decode ends the run with one line on stderr and the exit code for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <optional>
#include <sys/resource.h>
#include <system_error>

#include "capture_fixtures.h"
#include "command.h"
#include "recording_host.h"
#include "scratch.h"
#include "throwing_reader.h"

namespace {

using namespace mmc;
using fixtures::Traffic;

// Records calls, and throws where a test says.
class ScriptedProgress : public decode::Progress {
public:
    std::function<void(unsigned pass)> onUpdate;
    unsigned updates = 0;
    bool clearedSinceUpdate = true;

    void update(uint64_t, uint64_t, unsigned pass) override {
        ++updates;
        clearedSinceUpdate = false;
        if (onUpdate) onUpdate(pass);
    }
    void clear() noexcept override { clearedSinceUpdate = true; }
};

std::string contents(std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

TEST(RunCommandTest, WhatThrowsMidDecodeEndsTheRunWithOneLineAndItsExitCode) {
    const mmc::testing::ScratchDir scratch("run");
    const std::string& dir = scratch.dir();
    // 40 commands, then enough clock for the decoder's progress to be asked
    // for: more than 64 polls of 4096 samples served.
    Traffic t(100000000, 2);
    t.idle(10);
    for (unsigned k = 0; k < 40; ++k) t.command(k, k).idle(3);
    t.idle(140000);
    fixtures::SrLayout layout;
    layout.chunkSamples = 65536;
    const std::string file = dir + "/long.sr";
    fixtures::writeSr(file, t, layout);
    const unsigned chunks = static_cast<unsigned>((t.levels.size() + layout.chunkSamples - 1) / layout.chunkSamples);
    ASSERT_GT(chunks, 3u); // the third read is in the middle

    using Fail = std::function<void(const capture::CaptureReader&)>;
    struct Case {
        const char* what;
        Fail readerFails;                      // at the third read of the capture
        std::function<void(unsigned)> onUpdate; // of the progress display
        int exitCode;
        std::string err;
        long records; // written before the error
    };
    const Case cases[] = {
        {"nothing", nullptr, nullptr, decode::kExitOk, "", 40},
        // Damage: what came before it is decoded (every command, in the
        // first chunk), then the error.
        {"a read error", [](const capture::CaptureReader& r) { r.fail("chunk logic-1-6 is damaged"); }, nullptr,
         decode::kExitBadInput, "mmc-decode: " + file + ": chunk logic-1-6 is damaged\n", 40},
        {"a reader's thread that cannot start",
         [](const capture::CaptureReader&) {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                     "cannot start a thread");
         },
         nullptr, decode::kExitFailure,
         "mmc-decode: " + file + ": cannot start a thread (" +
             std::make_error_code(std::errc::resource_unavailable_try_again).message() +
             "): the system gives no more threads, or no address space for their stacks (ulimit -u, ulimit -v)\n",
         0},
        {"the progress display",
         nullptr,
         [](unsigned pass) {
             if (pass > 0) throw std::runtime_error("the terminal went away");
         },
         decode::kExitFailure, "mmc-decode: the terminal went away\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        decode::Options options;
        options.capturePath = file;
        options.pluginPath = testhost::builtPluginPath();
        options.format = decode::OutputFormat::Jsonl;
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        bool threw = false; // where the case says: in the decode
        ScriptedProgress progress;
        if (c.onUpdate)
            progress.onUpdate = [&](unsigned pass) {
                threw = pass > 0;
                c.onUpdate(pass);
            };
        decode::Environment env;
        env.out = out;
        env.err = err;
        env.progress = &progress;
        if (c.readerFails)
            env.openCapture = [&](const std::string& path, const capture::ReaderOptions& o) {
                // The capture is read once, into the change store: its third read throws.
                return std::make_unique<fixtures::ThrowingReader>(capture::openCapture(path, o), 3,
                                                                  [&](const capture::CaptureReader& r) {
                                                                      threw = true;
                                                                      c.readerFails(r);
                                                                  });
            };

        const int exitCode = decode::runCommand(options, env);
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(contents(err), c.err);
        const std::string printed = contents(out);
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), c.records);
        EXPECT_EQ(threw, c.exitCode != decode::kExitOk);
        EXPECT_GT(progress.updates, 0u);
        EXPECT_TRUE(progress.clearedSinceUpdate) << "the progress display was left on screen";
        std::fclose(out);
        std::fclose(err);
    }
}

// Caps the size of files this process writes, while it lives: beyond it a
// write fails with EFBIG (its signal ignored meanwhile), as one to a full
// disk fails with ENOSPC.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// What of this process is open on files in `dir` (a file without a name
// shows as "dir/#inode (deleted)").
size_t descriptorsOn(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
    }
    return n;
}

// With budgets of a few kilobytes the change stores and the record stores
// spill to their temporary files: the output is what it is in memory, and
// the files have no name while they are used and are gone after. A disk
// that cannot take the spill (here, a file size limit) is one line and exit
// code 1, after what was decoded before it (the output goes where no size
// limit holds), and leaves nothing behind either.
TEST(RunCommandTest, TheStoresSpillToFilesThatLeaveNothingBehind) {
    const mmc::testing::ScratchDir scratch("spill");
    const std::string& dir = scratch.dir();
    const std::string spill = dir + "/spill";
    std::filesystem::create_directory(spill);
    Traffic t(100000000, 2);
    std::array<uint8_t, 512> block{};
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(k * 5 + 3);
    t.idle(8);
    for (unsigned b = 0; b < 40; ++b) t.command(17, b).idle(2).response(17, 0x900).idle(2).block(block).idle(4);
    const std::string file = dir + "/blocks.sr";
    fixtures::SrLayout layout;
    layout.chunkSamples = 50000; // change lists of a few kilobytes
    fixtures::writeSr(file, t, layout);

    struct Case {
        const char* what;
        decode::StoreSettings stores;
        rlim_t fileLimit; // 0: none
        int exitCode;
        std::string err; // its start
    };
    decode::StoreSettings roomy;
    roomy.tempDir = spill;
    decode::StoreSettings tiny = roomy;
    tiny.changeMemory = 16 << 10;
    tiny.recordMemory = 256 << 10;
    tiny.tempDir = spill;
    // One segment (one plug-in call) for the whole capture, whose records
    // then fill its record store past that memory.
    tiny.segmentChanges = uint64_t{1} << 40;
    decode::StoreSettings tinyRecords = tiny;
    tinyRecords.changeMemory = roomy.changeMemory;
    const Case cases[] = {
        {"in memory", roomy, 0, decode::kExitOk, ""},
        {"spilled", tiny, 0, decode::kExitOk, ""},
        {"no room for the changes", tiny, 64 << 10, decode::kExitFailure,
         "mmc-decode: no room to keep the change list in a temporary file in " + spill + " (File too large"},
        {"no room for the records", tinyRecords, 128 << 10, decode::kExitFailure,
         "mmc-decode: no room to keep the records in a temporary file in " + spill + " (File too large"},
    };
    std::string reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        decode::Options options;
        options.capturePath = file;
        options.pluginPath = testhost::builtPluginPath();
        options.format = decode::OutputFormat::Jsonl;
        options.viewDat = true;
        options.stores = c.stores;
        // A size limit would hold for a file the output goes to as well.
        std::FILE* out = c.fileLimit ? std::fopen("/dev/null", "w") : std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        ScriptedProgress progress;
        bool named = false; // a file with a name in the directory while the stores work
        progress.onUpdate = [&](unsigned) { named = named || !std::filesystem::is_empty(spill); };
        decode::Environment env;
        env.out = out;
        env.err = err;
        env.progress = &progress;
        int exitCode;
        {
            std::optional<FileSizeLimit> limit;
            if (c.fileLimit) limit.emplace(c.fileLimit);
            exitCode = decode::runCommand(options, env);
        }
        EXPECT_EQ(exitCode, c.exitCode);
        const std::string said = contents(err), printed = c.fileLimit ? std::string() : contents(out);
        if (c.err.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(said.rfind(c.err, 0), 0u) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
        if (c.exitCode == decode::kExitOk) {
            if (reference.empty()) reference = printed;
            else EXPECT_EQ(printed, reference);
        }
        EXPECT_GT(progress.updates, 0u);
        EXPECT_FALSE(named);
        EXPECT_TRUE(std::filesystem::is_empty(spill));
        EXPECT_EQ(descriptorsOn(spill), 0u);
        std::fclose(out);
        std::fclose(err);
    }
    EXPECT_EQ(std::count(reference.begin(), reference.end(), '\n'), 40 * 512);
}

} // namespace
