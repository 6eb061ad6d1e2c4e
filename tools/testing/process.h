// What the tools' tests share: running a program as a user does (standard
// input from a file, its output and errors collected), finding one on PATH,
// and the rule for what a test needs but a machine may lack: under CI=true it
// must be there, elsewhere its absence skips the test with a message.
#ifndef MMC_TESTING_PROCESS_H
#define MMC_TESTING_PROCESS_H

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mmc::testing {

// How a run ended: its exit code, or the signal that killed it (then
// exitCode is -1: a signal is no exit code, whatever shells print for it);
// and what it wrote.
struct RunResult {
    int exitCode = -1;
    int signal = 0;
    std::string out, err;
};

struct RunOptions {
    std::string dir;               // where its output and errors are collected (must exist)
    std::string in = "/dev/null";  // its standard input
    std::vector<std::string> env;  // "NAME=value", added to this process's environment
    std::vector<std::string> unset; // names taken out of it
};

// Starts argv[0] (a path, or a name looked up on PATH) with these
// arguments, no shell; waitProgram() collects it. -1 (and a test failure)
// if it cannot start.
pid_t startProgram(const std::vector<std::string>& argv, const RunOptions& options);
RunResult waitProgram(pid_t pid, const RunOptions& options);
// The end of a run as waitpid gave it, with what it wrote.
RunResult resultOf(int status, const RunOptions& options);
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options);

// A program fed and read as it runs, as a user at a pipe does: its standard
// input and output are pipes of this process, its errors go to
// `options.dir`/stderr. For a test that waits for what it writes before it
// writes more.
class LiveProgram {
public:
    LiveProgram(const std::vector<std::string>& argv, const RunOptions& options);
    ~LiveProgram(); // kills it if it still runs
    LiveProgram(const LiveProgram&) = delete;
    LiveProgram& operator=(const LiveProgram&) = delete;

    // Writes to its input; false if it no longer reads.
    bool write(const std::string& bytes);
    // Its next line of output (with the newline), waiting for it; nothing at
    // the end of its output, or when none comes for `guardMs` (a guard
    // against a hang, not a measure of time).
    std::optional<std::string> line(int guardMs = 60000);
    // Sends `signal` (if any), closes its input and collects it (`out` is
    // what line() has not read).
    RunResult end(int signal = 0);

private:
    RunOptions options_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// Whether a program of this name is on PATH.
bool onPath(const std::string& program);

// Whether the tests run under CI (CI=true), where every input must be there.
bool underCi();

// A file's bytes; empty if it cannot be read.
std::string fileText(const std::string& path);

} // namespace mmc::testing

// Fails the test under CI, else skips it, when `present` is false.
#define MMC_REQUIRE_OR_SKIP(present, what)                                                   \
    do {                                                                                     \
        if (!(present)) {                                                                    \
            if (::mmc::testing::underCi()) FAIL() << (what) << " (required under CI=true)"; \
            GTEST_SKIP() << (what);                                                          \
        }                                                                                    \
    } while (0)

#endif
