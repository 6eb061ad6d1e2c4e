// Counts in words, as every message and the summary write them: "1 block",
// "3 blocks", "0 responses".
#ifndef MMC_DECODE_WORDS_H
#define MMC_DECODE_WORDS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace mmc::decode {

// `n` and the noun, in the plural unless n is 1 (the nouns used take an s).
inline std::string counted(uint64_t n, std::string_view noun) {
    std::string s = std::to_string(n);
    s += ' ';
    s += noun;
    if (n != 1) s += 's';
    return s;
}

} // namespace mmc::decode

#endif
