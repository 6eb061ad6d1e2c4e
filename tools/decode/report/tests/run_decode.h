// Runs mmc-decode (MMC_DECODE_EXE) as a user does, for the report's tests.
#ifndef MMC_REPORT_TESTS_RUN_DECODE_H
#define MMC_REPORT_TESTS_RUN_DECODE_H

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "capture_fixtures.h"

extern char** environ;

namespace mmc::reporttest {

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// mmc-decode with these arguments; its output goes through files in `dir`.
inline Outcome runDecode(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv{MMC_DECODE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Outcome r;
    if (posix_spawn(&pid, MMC_DECODE_EXE, &actions, nullptr, cargv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = mmc::fixtures::readFile(dir + "/stdout");
    r.err = mmc::fixtures::readFile(dir + "/stderr");
    return r;
}

} // namespace mmc::reporttest

#endif
