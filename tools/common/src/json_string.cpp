/*
 * Escapes text in a single pass, copying each stretch of plain characters in one append when a
 * byte needing an escape, or the end, is reached.
 */
#include "mmc_common/json_string.h"

namespace mmc::common {

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    size_t run = 0; // start of the characters that go as they are
    for (size_t k = 0; k < text.size(); ++k) {
        // Unsigned, so that bytes from 0x80 up compare above 0x7F and index kHex correctly.
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
        out.append(text.data() + run, k - run);
        run = k + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // Adds nothing when the last byte was escaped, since run then equals the size.
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::string jsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out;
}

} // namespace mmc::common
