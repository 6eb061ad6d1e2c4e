/*
 * Makes a uniquely named folder on construction and deletes its whole tree on destruction.
 */
#include "scratch.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>

namespace mmc::testing {

ScratchDir::ScratchDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so `pattern` then
    // holds the real name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mmc-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
    dir_ = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all() reports failure there instead of throwing from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no set order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace mmc::testing
