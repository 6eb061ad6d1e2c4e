/*
 * Runs programs for tests on top of one spawn helper, which builds the arguments, environment and
 * signal state. A one-shot run sends output to files under the options' folder, waits, then reads
 * the files back; a live run keeps pipes to the child's input and output and buffers what it reads
 * until a whole line is there. Both turn the wait status into a result through the same function,
 * so the options given at the start are needed again at the end.
 */
#include "process.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <csignal>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mmc::testing {

namespace {

// Starts argv[0] with `actions` for its descriptors.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& o, posix_spawn_file_actions_t& actions) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    // These pointers lead into the strings of `args`, so that vector must not change until the
    // spawn call is done.
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const bool dropped = std::any_of(o.unset.begin(), o.unset.end(), [&](const std::string& name) {
            // The '=' check makes the whole name match: unsetting "PATH" drops "PATH=/bin" but
            // keeps "PATHEXT=x", whose character at index 4 is 'E'.
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        if (!dropped) envStrings.emplace_back(entry);
    }
    // Added after the filter, so an entry in `env` stays even when `unset` holds the same name.
    envStrings.insert(envStrings.end(), o.env.begin(), o.env.end());
    std::vector<char*> cenv;
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // The ending signals at their default actions, as a shell starts a
    // program: a test run in the background ignores SIGINT and SIGQUIT.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The result is the error number itself, 0 for success; `pid` is used only in that case.
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        return -1;
    }
    return pid;
}

} // namespace

pid_t startProgram(const std::vector<std::string>& argv, const RunOptions& o) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, o.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (o.dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (o.dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn(argv, o, actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

LiveProgram::LiveProgram(const std::vector<std::string>& argv, const RunOptions& options) : options_(options) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends of this process out of the child. If the child held the
    // write end of its own input, closing `in_` would never give it end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates at 0 and 1 don't inherit close-on-exec, so these two survive into the
    // program.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (options.dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_ = spawn(argv, options, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

LiveProgram::~LiveProgram() {
    // After end() both `in_` and `pid_` are -1, so only the output pipe is left to close here.
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

bool LiveProgram::write(const std::string& bytes) {
    // A pipe may take only part of the bytes, so the loop goes on from the first one not yet
    // written.
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> LiveProgram::line(int guardMs) {
    for (;;) {
        // One read may bring several lines or half of one: "a\nb" returns "a\n" and leaves "b" in
        // the buffer for the next call.
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string l = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return l;
        }
        pollfd p{out_, POLLIN, 0};
        // The guard starts anew with each wait, so it bounds the silence between chunks, not the
        // whole call.
        if (::poll(&p, 1, guardMs) <= 0) return std::nullopt; // the guard
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        // An unfinished last line isn't returned here; it stays in the buffer, and end() hands it
        // over.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

RunResult LiveProgram::end(int signal) {
    // The signal goes out while the input is still open, so the program can't see end of input
    // before it.
    if (signal && pid_ > 0) ::kill(pid_, signal);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    RunResult r;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) r = resultOf(status, options_);
    // Once collected, the pid may be given to another process; -1 keeps the destructor from
    // killing that one.
    pid_ = -1;
    // Its output to the end, after what line() read.
    char chunk[4096];
    for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;) buffer_.append(chunk, static_cast<size_t>(n));
    // Replaces whatever resultOf() read from a stdout file, since a live program writes to the
    // pipe; only its errors come from the folder.
    r.out = std::move(buffer_);
    buffer_.clear();
    return r;
}

RunResult resultOf(int status, const RunOptions& o) {
    RunResult r;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = fileText(o.dir + "/stdout");
    r.err = fileText(o.dir + "/stderr");
    return r;
}

RunResult waitProgram(pid_t pid, const RunOptions& o) {
    int status = 0;
    // A pid of -1 from startProgram() has already failed the test, so it gives the default result
    // without a second failure.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
        if (pid > 0) ADD_FAILURE() << "waitpid failed";
        return {};
    }
    return resultOf(status, o);
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& o) {
    return waitProgram(startProgram(argv, o), o);
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    // Empty entries are passed over, so "/usr/bin::/bin" searches two folders and never the
    // current one.
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace mmc::testing
