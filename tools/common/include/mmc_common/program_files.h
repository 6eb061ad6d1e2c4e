// What a tool finds by where it is: the folder of the running program, and
// its README, installed (cmake/install.cmake) or in the source tree. Paths
// are taken from the program's folder, so an installed tree works wherever
// it is put or moved.
#ifndef MMC_COMMON_PROGRAM_FILES_H
#define MMC_COMMON_PROGRAM_FILES_H

#include <string>

namespace mmc::common {

// The folder of this program; "." if it cannot be told.
std::string programDirectory();

// The README a tool's --help names: `installed` (a path from the program's
// folder, such as "../share/doc/NAME/TOOL.md") where it can be read, else
// `source`, the source tree's.
std::string documentationPath(const std::string& installed, const std::string& source);

} // namespace mmc::common

#endif
