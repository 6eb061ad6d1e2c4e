// One decoded record, as the plug-in writes it into the host's buffer and the
// host later hands it back for display. 40 bytes, little-endian.
//
// A record is either a frame record (one complete CMD-line frame) or a
// data-byte record (one byte of a DAT0 block, with "<viewDAT>" on).
#ifndef MMC_RECORD_H
#define MMC_RECORD_H

#include <cstddef>
#include <cstdint>

#include "mmc_commands.h"

extern "C" {

struct MmcRecord {
    int64_t timestamp;     // frame: edge of its start bit; byte: edge of its last bit
    int8_t direction;      // frame: 1 host command, 0 card response
    int8_t commandIndex;   // command: its own index; response/byte: the last command's
    uint8_t reserved[2];   // never written
    int32_t argument;      // byte: argument of that command; frame: not written
    uint32_t frameBits[4]; // last 128 CMD bits, w0 least significant, bit 0 the newest
    int32_t datBits;       // byte: low 8 bits are the data byte
    int32_t byteIndex;     // byte: position in its block; frame: not written
};

} // extern "C"

static_assert(sizeof(MmcRecord) == 40);
static_assert(offsetof(MmcRecord, timestamp) == 0);
static_assert(offsetof(MmcRecord, direction) == 8);
static_assert(offsetof(MmcRecord, commandIndex) == 9);
static_assert(offsetof(MmcRecord, reserved) == 10);
static_assert(offsetof(MmcRecord, argument) == 12);
static_assert(offsetof(MmcRecord, frameBits) == 16);
static_assert(offsetof(MmcRecord, datBits) == 32);
static_assert(offsetof(MmcRecord, byteIndex) == 36);

// Whether a frame record holds a 136-bit response: a response to a command
// whose response is long. Its frameBits are the register it carries (bit 0
// the end bit), which the 48-bit views do not apply to.
inline bool mmcIsLongResponse(const MmcRecord& r) {
    return r.direction == 0 && mmc::hasLongResponse(r.commandIndex);
}

// Views on frameBits. For a 48-bit frame, frame bit n is register bit n, from
// 47 (start bit) down to 0 (end bit).
inline uint64_t mmcFrame48View(const MmcRecord& r) {
    return (uint64_t{r.frameBits[1] & 0xFFFFu} << 32) | r.frameBits[0];
}
inline uint32_t mmcCommandIndexView(const MmcRecord& r) { return (r.frameBits[1] >> 8) & 0x3Fu; }
inline uint32_t mmcArgumentView(const MmcRecord& r) {
    return ((r.frameBits[1] & 0xFFu) << 24) | ((r.frameBits[0] >> 8) & 0xFFFFFFu);
}
inline uint32_t mmcCrc7View(const MmcRecord& r) { return (r.frameBits[0] >> 1) & 0x7Fu; }

// Register byte n (0..15) of a 136-bit response: bits 8n+7..8n of the register.
inline uint32_t mmcRegisterByte(const MmcRecord& r, unsigned n) {
    return (r.frameBits[n / 4] >> (8 * (n % 4))) & 0xFFu;
}

// The CRC7 (x^7 + x^3 + 1) of the `count` low bits of `bits`, most
// significant first: a 48-bit frame carries the one of its bits 47 to 8 in
// its CRC7 field. The plug-in shows the field and checks nothing; the tools
// check it with this.
constexpr uint32_t mmcCrc7(uint64_t bits, unsigned count) {
    uint32_t crc = 0;
    for (unsigned k = count; k-- > 0;) {
        const uint32_t feedback = ((crc >> 6) & 1u) ^ static_cast<uint32_t>((bits >> k) & 1u);
        crc = (crc << 1) & 0x7Fu;
        if (feedback) crc ^= 0x09u;
    }
    return crc;
}

#endif
