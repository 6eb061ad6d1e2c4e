/*
 * Turns bytes into printable ASCII: control bytes, DEL and bytes from 0x80 up become \x and two
 * hex digits, and a backslash is doubled so that text stays distinct from an escape.
 */
#include "mmc_common/printable.h"

#include <algorithm>

namespace mmc::common {

std::string printable(std::string_view text, size_t max) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), max ? max : text.size()) + 8);
    size_t shown = 0;
    for (char ch : text) {
        // A max of 0 means no limit; the dots appear only if a byte remains.
        if (max && shown == max) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += ch;
        }
        ++shown;
    }
    return out;
}

} // namespace mmc::common
