/*
 * Computes CRC7 and CRC16 checksums, both starting from zero and taking the most significant bit
 * first. Whole bytes go through tables built at compile time, while crc7Bits works bit by bit, for
 * inputs that need not fill whole bytes.
 */
#include "mmc_synth/crc.h"

#include <array>

namespace mmc::synth {
namespace {

// Tables of the register after shifting in one byte, register kept in the
// top 7 bits of a byte (CRC7) or as 16 bits (CRC16).
constexpr std::array<uint8_t, 256> makeCrc7Table() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        // The polynomial is shifted left by one to match a register in bits 7 to 1. Bits carried
        // above bit 7 are never tested, and the mask below drops them.
        for (int b = 0; b < 8; ++b) r = (r & 0x80u) ? ((r << 1) ^ (0x09u << 1)) : (r << 1);
        t[i] = static_cast<uint8_t>(r & 0xFFu);
    }
    return t;
}

constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i << 8;
        for (int b = 0; b < 8; ++b) r = (r & 0x8000u) ? ((r << 1) ^ 0x1021u) : (r << 1);
        t[i] = static_cast<uint16_t>(r & 0xFFFFu);
    }
    return t;
}

constexpr auto kCrc7Table = makeCrc7Table();
constexpr auto kCrc16Table = makeCrc16Table();

} // namespace

uint8_t crc7(const uint8_t* bytes, size_t count) {
    unsigned r = 0; // CRC7 in bits 7..1
    for (size_t i = 0; i < count; ++i) r = kCrc7Table[(r ^ bytes[i]) & 0xFFu];
    return static_cast<uint8_t>(r >> 1);
}

uint8_t crc7Bits(uint64_t bits, unsigned count) {
    unsigned r = 0;
    // Bits of the word from `count` up are ignored; a count over 64 would shift past the word's
    // width.
    for (unsigned i = count; i-- > 0;) {
        const unsigned in = static_cast<unsigned>((bits >> i) & 1u);
        const unsigned top = (r >> 6) & 1u;
        r = (r << 1) & 0x7Fu;
        if (top ^ in) r ^= 0x09u;
    }
    return static_cast<uint8_t>(r);
}

uint8_t commandCrc7(unsigned index, uint32_t argument) {
    // Index 0 with argument 0 gives the bytes 40 00 00 00 00, whose CRC7 is 0x4A.
    const uint8_t b[5] = {static_cast<uint8_t>(0x40u | (index & 0x3Fu)),
                          static_cast<uint8_t>(argument >> 24), static_cast<uint8_t>(argument >> 16),
                          static_cast<uint8_t>(argument >> 8), static_cast<uint8_t>(argument)};
    return crc7(b, 5);
}

uint16_t crc16(const uint8_t* bytes, size_t count) {
    unsigned r = 0;
    for (size_t i = 0; i < count; ++i)
        r = ((r << 8) ^ kCrc16Table[((r >> 8) ^ bytes[i]) & 0xFFu]) & 0xFFFFu;
    return static_cast<uint16_t>(r);
}

} // namespace mmc::synth
