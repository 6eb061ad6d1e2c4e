// mmc-decode's stages run in-process, where a test can give the run a reader
// or a progress display of its own: whatever throws in the middle of a
// decode ends the run with one line on stderr and the exit code for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "capture_fixtures.h"
#include "command.h"
#include "recording_host.h"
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
    const std::string dir = fixtures::tempDir("run");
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
         "mmc-decode: cannot start a thread: " +
             std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\n",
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
    std::filesystem::remove_all(dir);
}

} // namespace
