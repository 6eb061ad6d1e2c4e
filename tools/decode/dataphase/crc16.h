// The CRC16 of the DAT lines: CRC-16-CCITT (x^16 + x^12 + x^5 + 1, from 0,
// most significant bit first), each line over its own bits of the block.
#ifndef MMC_DATAPHASE_CRC16_H
#define MMC_DATAPHASE_CRC16_H

#include <array>
#include <cstdint>
#include <span>

namespace mmc::dataphase {

inline constexpr uint16_t kCrc16Polynomial = 0x1021;

// One bit into the CRC.
constexpr uint16_t crc16Bit(uint16_t crc, unsigned bit) {
    const bool feedback = (((crc >> 15) ^ bit) & 1u) != 0;
    crc = static_cast<uint16_t>(crc << 1);
    return feedback ? static_cast<uint16_t>(crc ^ kCrc16Polynomial) : crc;
}

namespace detail {
constexpr std::array<uint16_t, 256> crc16Table() {
    std::array<uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t crc = 0;
        for (int k = 7; k >= 0; --k) crc = crc16Bit(crc, (b >> k) & 1u);
        t[b] = crc;
    }
    return t;
}
inline constexpr std::array<uint16_t, 256> kCrc16Table = crc16Table();
} // namespace detail

// Eight bits into the CRC, the most significant first.
constexpr uint16_t crc16Byte(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ detail::kCrc16Table[((crc >> 8) ^ byte) & 0xFFu]);
}

// The CRC16 that DATn (n = `line` < width) carries after `data` sent on
// `width` lines (1, 4 or 8): a byte at a time on one line, most significant
// bit first; on four, a nibble a clock, the high one first, DAT3 its most
// significant bit; on eight, a byte a clock, DAT7 its most significant bit.
constexpr uint16_t lineCrc16(std::span<const uint8_t> data, unsigned width, unsigned line) {
    uint16_t crc = 0;
    if (width == 1) {
        for (uint8_t b : data) crc = crc16Byte(crc, b);
        return crc;
    }
    unsigned bits = 0, count = 0; // the line's bits, gathered into bytes
    auto take = [&](unsigned bit) {
        bits = (bits << 1) | bit;
        if (++count == 8) {
            crc = crc16Byte(crc, static_cast<uint8_t>(bits));
            bits = count = 0;
        }
    };
    for (uint8_t b : data) {
        if (width == 4) {
            take((b >> (4 + line)) & 1u);
            take((b >> line) & 1u);
        } else {
            take((b >> line) & 1u);
        }
    }
    for (unsigned k = count; k-- > 0;) crc = crc16Bit(crc, (bits >> k) & 1u);
    return crc;
}

} // namespace mmc::dataphase

#endif
