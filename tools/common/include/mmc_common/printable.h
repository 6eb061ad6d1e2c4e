// Text as the tools print it on a terminal: a file name, or a name from a
// capture (a channel's, a member's). Control characters and bytes above 0x7E
// as \xHH, a backslash as \\, so that no name can move a terminal or cut a
// message's line; longer than `max` bytes (0: any length), its first `max`
// and "...".
#ifndef MMC_COMMON_PRINTABLE_H
#define MMC_COMMON_PRINTABLE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace mmc::common {

std::string printable(std::string_view text, size_t max = 0);

} // namespace mmc::common

#endif
