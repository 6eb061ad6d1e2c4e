/*
 * Splits a block's bytes into the levels each bus cycle carries, and computes a separate CRC16 for
 * each data line from those same levels.
 */
#include "mmc_synth/data_lines.h"

#include "mmc_synth/crc.h"

namespace mmc::synth {

uint8_t dataCycle(const uint8_t* bytes, unsigned lines, size_t cycle) {
    switch (lines) {
    case 1: return static_cast<uint8_t>((bytes[cycle / 8] >> (7 - cycle % 8)) & 1u);
    // The high nibble goes first: 0xA5 is 0xA in the even cycle, then 0x5.
    case 4: return static_cast<uint8_t>(cycle % 2 == 0 ? bytes[cycle / 2] >> 4 : bytes[cycle / 2] & 0x0Fu);
    default: return bytes[cycle];
    }
}

std::vector<uint16_t> lineCrc16(const uint8_t* bytes, size_t count, unsigned lines) {
    if (lines == 1) return {crc16(bytes, count)};
    std::vector<uint16_t> crcs(lines, 0);
    const size_t cycles = dataCycles(count, lines);
    for (size_t c = 0; c < cycles; ++c) {
        const unsigned levels = dataCycle(bytes, lines, c);
        for (unsigned line = 0; line < lines; ++line) {
            // Bit n of the levels belongs to line n, so each register takes in one bit per cycle.
            const unsigned in = (levels >> line) & 1u;
            const unsigned top = (crcs[line] >> 15) & 1u;
            crcs[line] = static_cast<uint16_t>(crcs[line] << 1);
            if (top ^ in) crcs[line] ^= 0x1021u;
        }
    }
    return crcs;
}

} // namespace mmc::synth
