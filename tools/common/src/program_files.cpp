/*
 * Finds files relative to the running executable, through the Linux link /proc/self/exe, and falls
 * back to a given path when the installed one cannot be read.
 */
#include "mmc_common/program_files.h"

#include <climits>
#include <filesystem>
#include <unistd.h>

namespace mmc::common {

std::string programDirectory() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink writes no terminator, so the length bounds the string.
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string documentationPath(const std::string& installed, const std::string& source) {
    const std::string path = std::filesystem::path(programDirectory() + "/" + installed).lexically_normal().string();
    return ::access(path.c_str(), R_OK) == 0 ? path : source;
}

} // namespace mmc::common
