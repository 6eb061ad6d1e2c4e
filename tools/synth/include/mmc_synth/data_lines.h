// How a data block's bytes go on the DAT lines, as the SD and eMMC
// standards spread them over a wide bus: on 1 line each byte most
// significant bit first; on 4 lines a nibble a clock, the high one first,
// DAT3 carrying its most significant bit; on 8 lines a byte a clock, DAT7
// carrying its most significant bit. Each line has its own CRC16 over the
// bits it carries, and its own start and end bit.
#ifndef MMC_SYNTH_DATA_LINES_H
#define MMC_SYNTH_DATA_LINES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mmc::synth {

// 1, 4 or 8.
constexpr bool isBusWidth(unsigned lines) { return lines == 1 || lines == 4 || lines == 8; }

// Clock cycles that carry `bytes` bytes on `lines` lines.
constexpr size_t dataCycles(size_t bytes, unsigned lines) { return bytes * 8 / lines; }

// The levels of DAT0 to DAT7 (bit n: DATn) in data cycle `cycle` of the
// bytes on `lines` lines; the lines beyond the bus are 0 here.
uint8_t dataCycle(const uint8_t* bytes, unsigned lines, size_t cycle);

// The CRC16 of each line, DAT0 first, of the bytes on `lines` lines.
std::vector<uint16_t> lineCrc16(const uint8_t* bytes, size_t count, unsigned lines);

} // namespace mmc::synth

#endif
