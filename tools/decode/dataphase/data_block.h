// What the data-phase decoder finds on the DAT lines: each block of a data
// phase (DataBlock), what it adds to the frame records (FrameNote: a data
// command that no block answered, the busy after an R1b response), and what
// it learns of the bus (BusEvent: the lines a transfer runs on, dual data
// rate). Times are in host units, as the records' timestamps.
#ifndef MMC_DATAPHASE_DATA_BLOCK_H
#define MMC_DATAPHASE_DATA_BLOCK_H

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "capture_reader.h"
#include "mmc_protocol.h"

namespace mmc::dataphase {

// The bit of DATn in a change's levels (capture_reader.h).
using capture::datBit;
// DAT0 .. DAT(width - 1).
constexpr uint32_t datLines(unsigned width) { return ((uint32_t{1} << width) - 1) * capture::kDatBit; }
// How far DAT0 is from bit 0 of the levels.
inline constexpr unsigned kDat0Shift = 2;
static_assert(datBit(0) == (1u << kDat0Shift));

// The card's answer to a written block, in its CRC status token on DAT0.
enum class CrcStatus : uint8_t {
    Accepted,   // 010
    CrcError,   // 101: the block's CRC16 did not hold at the card
    WriteError, // 110: the card could not write it
};
// "accepted", "crc_error", "write_error".
std::string_view crcStatusName(CrcStatus s);

// Problems of the data phase, one bit each: of a block, or (no_data) of the
// command record that started it.
enum DataProblem : uint32_t {
    kDataNoData = 1u << 0,    // a data command that no block answered before the next command
    kDataCrc16 = 1u << 1,     // the CRC16 of a line does not hold
    kDataEndBit = 1u << 2,    // an end bit is 0 (the block's on a line, or the CRC status token's)
    kDataCut = 1u << 3,       // the block ends early: a stop command, another data command, the capture's end
    kDataCrcStatus = 1u << 4, // a written block the card refused (crc_error, write_error) or gave no valid token
};
inline constexpr unsigned kDataProblemKinds = 5;
// "no_data", "crc16", "end_bit", "cut", "crc_status" for bit 0 .. kDataProblemKinds - 1.
std::string_view dataProblemName(unsigned bit);

// One block of a data phase.
struct DataBlock {
    uint64_t commandRecord = 0;   // position of its command among the frame records
    protocol::CommandId command;  // as the interpretation names it ("ACMD51")
    std::string_view name;        // the command's name
    protocol::DataTransfer transfer; // what the command started
    int64_t commandTime = 0;      // the command's start bit
    uint32_t block = 0;           // 0-based in its transfer
    uint8_t width = 1;            // the lines it ran on: 1, 4 or 8
    int64_t start = 0;            // the clock edge of its start bit
    int64_t end = 0;              // of its end bit (cut: of the last bit received)
    std::vector<uint8_t> bytes;   // as received, the first first (all whole bytes of a cut block)
    // The CRC16 received on each line, DAT0 first; none for a block cut before its end.
    uint8_t crcLines = 0;
    std::array<uint16_t, 8> crc16{};
    uint8_t crcBad = 0;           // bit n: DATn's CRC16 does not hold
    std::optional<CrcStatus> crcStatus; // a written block's token, when it is a valid one
    // A written block: the clock edges of its CRC status token's start and
    // end bits, where one came.
    std::optional<int64_t> tokenStart, tokenEnd;
    std::optional<int64_t> busy;  // a written block: DAT0 held low after the token, until released
    // Where that busy began: the change that took DAT0 low (the token's end
    // bit where DAT0 was low already); nothing where DAT0 did not go low.
    std::optional<int64_t> busyStart;
    uint32_t problems = 0;        // DataProblem bits
    std::vector<protocol::Field> fields; // a register's, decoded from its bytes (a whole block)

    bool cut() const { return (problems & kDataCut) != 0; }
    bool written() const { return transfer.direction == protocol::DataDirection::Write; }
    // Whether every line's CRC16 holds; nothing for a cut block.
    std::optional<bool> crc16Ok() const {
        if (crcLines == 0) return std::nullopt;
        return crcBad == 0;
    }
};

// What the data phase adds to one frame record.
struct FrameNote {
    uint32_t problems = 0;       // kDataNoData on a command
    bool r1b = false;            // an R1b response: `busy` is its busy
    // An R1b response: DAT0 held low after its end bit until released (0:
    // not busy); nothing when the capture ends first.
    std::optional<int64_t> busy;
    // Where that busy began (the change that took DAT0 low, or the end bit
    // where DAT0 was low already); nothing where DAT0 did not go low.
    std::optional<int64_t> busyStart;
};

// What the decoder learns of the bus on the way, for what mmc-decode says.
struct BusEvent {
    enum class Kind : uint8_t {
        Width,        // the bus on `width` lines from here: as the CMD line set it, or a block on other lines
        DualDataRate, // a transfer in a dual-data-rate mode: not decoded
        MissingLines, // a transfer on more lines than the capture has: the missing ones read high
    };
    Kind kind = Kind::Width;
    int64_t time = 0;            // the block's start bit, or the start bit of the frame that told it
    uint8_t width = 1;
    protocol::CommandId command; // the data command, or the one that set the width
    uint64_t record = 0;         // the frame record of that command (or of its response)
    bool detected = false;       // Width: told by a block's start bit (all its lines low), not by the CMD line
    uint32_t missing = 0;        // MissingLines: the lines (datBit) the capture lacks
};

} // namespace mmc::dataphase

#endif
