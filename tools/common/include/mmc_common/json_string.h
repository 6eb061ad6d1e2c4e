// A JSON string of text whose bytes are kept as they are: each byte is one
// character (a byte of 0x7F or above is U+007F to U+00FF), so that nothing
// is lost or replaced, whatever the text's encoding. `"` and `\` are
// escaped, \n \t \r short, every other control character and every byte
// from 0x7F up as \u00XX in upper-case hex.
#ifndef MMC_COMMON_JSON_STRING_H
#define MMC_COMMON_JSON_STRING_H

#include <string>
#include <string_view>

namespace mmc::common {

// Appends the string, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// The string alone, quotes included.
std::string jsonString(std::string_view text);

} // namespace mmc::common

#endif
