// Runs mmc-decode (MMC_DECODE_EXE) as a user does, for the report's tests.
#ifndef MMC_REPORT_TESTS_RUN_DECODE_H
#define MMC_REPORT_TESTS_RUN_DECODE_H

#include <string>
#include <vector>

#include "process.h"

namespace mmc::reporttest {

using Outcome = mmc::testing::RunResult;

// mmc-decode with these arguments; its output goes through files in `dir`.
inline Outcome runDecode(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv{MMC_DECODE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    mmc::testing::RunOptions o;
    o.dir = dir;
    return mmc::testing::runProgram(argv, o);
}

} // namespace mmc::reporttest

#endif
