// The tables behind mmc_protocol.h: fields as bit ranges with the form
// their value takes, and each command with its argument's fields.
#ifndef MMC_PROTOCOL_TABLES_H
#define MMC_PROTOCOL_TABLES_H

#include <cstdint>
#include <optional>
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
    State,       // the card state of an SD card's status
    MmcState,    // the state of an MMC's device status
    StatusFlags, // the flags of an SD card's status (the field is the whole status)
    DeviceStatusFlags, // the flags of an MMC's device status
    DataAddress, // the address of a data command, as sent
    R6Flags,     // the 16 status bits of an R6
    R5Flags,     // the 8 response flags of an R5
    IoState,     // IO_CURRENT_STATE of an R5
    SwitchMode,  // CMD6: check or switch
    BusWidth,    // ACMD6, SD status: 1 or 4 bits
    AccessMode,  // MMC OCR: byte or sector
    SwitchAccess, // MMC CMD6: write_byte, set_bits, clear_bits, command_set
    ExtCsdName,  // an EXT_CSD byte's index, by its name
    SdErase,     // SD CMD38: the erase function
    MmcErase,    // MMC CMD38: the operation its argument selects
    TaskDirection, // MMC CMD44: read or write
    BusWidths,   // SCR: the bus widths supported, "1,4"
    CmdSupport,  // SCR: the commands supported
    SpeedClass,  // SD status: the class (0, 2, 4, 6, 10)
    AuSize,      // SD status: the allocation unit in bytes
    DeviceType,  // EXT_CSD: the bus modes supported
};

struct BitField {
    std::string_view name;
    uint16_t hi, lo; // bit numbers, the field at most 64 bits wide
    Form form;
    uint8_t digits = 0; // Hex
};

// The data phase of a command, as a rule the card's state completes.
enum class Way : uint8_t {
    None,       // no data
    Read,       // card to host
    Write,      // host to card
    RdWrBit0,   // CMD56 GEN_CMD: bit 0 of the argument set, a read
    RwFlagBit31, // CMD53 IO_RW_EXTENDED: bit 31 set, a write
};
enum class Size : uint8_t {
    Fixed,       // `bytes`
    BlockLength, // 512 on a block-addressed card, else CMD16's
    SetLength,   // CMD16's whatever the addressing (CMD42)
    Tuning,      // 128 bytes on 8 lines, else 64
    BusTest,     // 8 bits a line: as many bytes as lines
    Io,          // CMD53: by its count and block mode
};
enum class Count : uint8_t {
    Single,
    Multiple, // CMD23's count for the next command, else until stopped
    Task,     // a queued task's, as CMD44 gave it
    Io,       // CMD53's block count (0: until aborted)
};
struct DataRule {
    Way way = Way::None;
    DataContent content = DataContent::Blocks;
    Size size = Size::Fixed;
    uint16_t bytes = 0;
    Count count = Count::Single;
};

struct CommandEntry {
    CommandInfo info;
    std::span<const BitField> argument;
    DataRule data;
};

const CommandEntry& commandEntry(CommandId id, CardKind card);

// A field of a number, of text.
Field numberField(std::string_view name, Field::Kind kind, uint64_t v, uint8_t digits = 0);
Field textField(std::string_view name, std::string t, Field::Kind kind = Field::Kind::Text);

// Bits hi..lo of a 128-bit register (w[0] least significant); at most 64.
uint64_t registerBits(const uint32_t (&reg)[4], unsigned hi, unsigned lo);
// Bits hi..lo of a register read from DAT, its most significant byte first;
// at most 64.
uint64_t registerBits(std::span<const uint8_t> bytes, unsigned hi, unsigned lo);

// Appends the fields, read from a 128-bit register, a 32-bit value, or a
// register read from DAT.
void appendFields(std::span<const BitField> fields, const uint32_t (&reg)[4], std::vector<Field>& out);
void appendFields(std::span<const BitField> fields, uint32_t value, std::vector<Field>& out);
void appendFields(std::span<const BitField> fields, std::span<const uint8_t> bytes, std::vector<Field>& out);

// The response fields of a 48-bit response, by the card's layout (an R3:
// by the command it answers, and the OCR itself).
std::span<const BitField> responseFields(Response r, CardKind card, uint32_t payload);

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

// Command indices the interpretation acts on, named as the standards (and
// Linux's mmc core) name them; those the plug-in acts on are in
// mmc_commands.h.
inline constexpr uint8_t kGoIdleState = 0;
inline constexpr uint8_t kSdSwitch = 6, kMmcSwitch = 6; // SWITCH_FUNC, SWITCH
inline constexpr uint8_t kSelectCard = 7;
inline constexpr uint8_t kSendIfCond = 8;
inline constexpr uint8_t kStopTransmission = 12;
inline constexpr uint8_t kSetBlocklen = 16;
inline constexpr uint8_t kSetBlockCount = 23;
inline constexpr uint8_t kQueuedTaskParams = 44; // MMC's QUEUED_TASK_PARAMS, SD's Q_TASK_INFO_A
inline constexpr uint8_t kIoRwDirect = 52, kIoRwExtended = 53;
inline constexpr uint8_t kAppCmd = 55;
inline constexpr uint8_t kAppSetBusWidth = 6;
inline constexpr uint8_t kAppSdSendOpCond = 41;

// CMD0's arguments that only an MMC gives a meaning, and the name of CMD0
// with an argument (GO_IDLE_STATE for any other).
inline constexpr uint32_t kGoPreIdleArgument = 0xF0F0F0F0u;
inline constexpr uint32_t kBootInitiationArgument = 0xFFFFFFFAu;
std::string_view goIdleName(uint32_t argument);

// SDIO's common registers (function 0) that CMD52 writes and the
// interpretation follows; a function's block size is at 0x100 * function +
// 0x10 in its basic registers.
inline constexpr uint32_t kCccrIoAbort = 0x06;
inline constexpr uint32_t kCccrBusInterfaceControl = 0x07;
inline constexpr uint32_t kFbrBlockSize = 0x10;

// EXT_CSD bytes the interpretation acts on or names specially.
inline constexpr unsigned kExtCsdRstNFunction = 162;
inline constexpr unsigned kExtCsdBusWidth = 183;
inline constexpr unsigned kExtCsdHsTiming = 185;
inline constexpr unsigned kExtCsdSecCount = 212;

// MMC CMD6 SWITCH: the access modes of bits 25..24.
inline constexpr unsigned kSwitchCommandSet = 0, kSwitchSetBits = 1, kSwitchClearBits = 2, kSwitchWriteByte = 3;

// The bus an EXT_CSD BUS_WIDTH value selects (bit 7, the enhanced strobe,
// aside); nothing for a reserved value.
struct BusMode {
    uint8_t width;
    bool ddr;
};
constexpr std::optional<BusMode> extCsdBusWidth(unsigned value) {
    switch (value & 15u) {
    case 0: return BusMode{1, false};
    case 1: return BusMode{4, false};
    case 2: return BusMode{8, false};
    case 5: return BusMode{4, true};
    case 6: return BusMode{8, true};
    default: return std::nullopt;
    }
}

// Names by bit number, for a Field of kind Names.
constexpr std::array<std::string_view, 32> namesByBit(std::span<const StatusBit> bits) {
    std::array<std::string_view, 32> n{};
    for (const auto& b : bits) n[b.bit] = b.name;
    return n;
}

} // namespace mmc::protocol::detail

#endif
