// The tables behind mmc_protocol.h: fields as bit ranges with the form
// their value takes, and each command with its argument's fields.
#ifndef MMC_PROTOCOL_TABLES_H
#define MMC_PROTOCOL_TABLES_H

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mmc_protocol.h"

namespace mmc::protocol::detail {

// How the bits of a field become a value.
enum class Form : uint8_t {
    Dec,
    Hex,
    Bool,
    Chars,       // 8 bits a character, the first in the highest byte
    Version,     // "n.m" from two 4-bit digits
    SdDate,      // "yyyy-mm": 8 bits of year since 2000, 4 bits of month
    MmcDate,     // "yyyy-mm": 4 bits of month, 4 bits of year since 1997
    Volts,       // an OCR voltage window
    State,       // the card state of a card status
    StatusFlags, // the flags of a card status (the field is the whole status)
    R6Flags,     // the 16 status bits of an R6
    R5Flags,     // the 8 response flags of an R5
    IoState,     // IO_CURRENT_STATE of an R5
    SwitchMode,  // CMD6: check or switch
    BusWidth,    // ACMD6: 1 or 4 bits
    AccessMode,  // MMC OCR: byte or sector
};

struct BitField {
    std::string_view name;
    uint8_t hi, lo;
    Form form;
    uint8_t digits = 0; // Hex
};

struct CommandEntry {
    CommandInfo info;
    std::span<const BitField> argument;
};

const CommandEntry& commandEntry(CommandId id);

// Bits hi..lo of a 128-bit register (w[0] least significant); at most 64.
uint64_t registerBits(const uint32_t (&reg)[4], unsigned hi, unsigned lo);

// Appends the fields, read from a 128-bit register or a 32-bit value.
void appendFields(std::span<const BitField> fields, const uint32_t (&reg)[4], std::vector<Field>& out);
void appendFields(std::span<const BitField> fields, uint32_t value, std::vector<Field>& out);

// The response fields of a 48-bit response.
std::span<const BitField> responseFields(Response r, bool mmc);

// The 16 status bits of an R6 as card status bits: its bits 15, 14 and 13
// are COM_CRC_ERROR (23), ILLEGAL_COMMAND (22) and ERROR (19); 12..0 are the
// card status's own.
inline uint32_t r6CardStatus(uint32_t r6) {
    return ((r6 & 0x8000u) << 8) | ((r6 & 0x4000u) << 8) | ((r6 & 0x2000u) << 6) | (r6 & 0x1FFFu);
}
// The response flags of an R5, as bits of its 32-bit argument field (bits
// 13..12 between them are the I/O state; bit 10 is reserved).
inline constexpr StatusBit kR5FlagBits[] = {
    {15, "COM_CRC_ERROR", true}, {14, "ILLEGAL_COMMAND", true}, {11, "ERROR", true},
    {9, "FUNCTION_NUMBER", true}, {8, "OUT_OF_RANGE", true},
};
inline constexpr uint32_t kR5Errors = errorBits(kR5FlagBits);
inline constexpr uint32_t kR5IoStateBits = 0x3000u;

// Names by bit number, for a Field of kind Names.
constexpr std::array<std::string_view, 32> namesByBit(std::span<const StatusBit> bits) {
    std::array<std::string_view, 32> n{};
    for (const auto& b : bits) n[b.bit] = b.name;
    return n;
}

} // namespace mmc::protocol::detail

#endif
