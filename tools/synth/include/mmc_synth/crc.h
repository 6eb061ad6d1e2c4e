// The two checksums of the SD bus, as the card and the host compute them.
//
// CRC7 (x^7 + x^3 + 1) protects commands, responses and the CID/CSD
// registers; CRC16 (x^16 + x^12 + x^5 + 1, initial value 0) protects each
// data block on each DAT line. Both run MSB first over the bits as sent.
#ifndef MMC_SYNTH_CRC_H
#define MMC_SYNTH_CRC_H

#include <cstddef>
#include <cstdint>

namespace mmc::synth {

// CRC7 of whole bytes, most significant bit first. Result in the low 7 bits.
uint8_t crc7(const uint8_t* bytes, size_t count);

// CRC7 of the `count` low bits of `bits` (count <= 64), most significant first.
uint8_t crc7Bits(uint64_t bits, unsigned count);

// CRC7 of a host command: start bit 0, transmission bit 1, index, argument.
uint8_t commandCrc7(unsigned index, uint32_t argument);

// CRC16 of a data block as sent on one DAT line.
uint16_t crc16(const uint8_t* bytes, size_t count);

} // namespace mmc::synth

#endif
