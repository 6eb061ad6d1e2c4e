// What the records mean on the SD bus: command names, response types,
// decoded fields and the problems a frame shows. Computed from the plug-in's
// records alone, in capture order, with the little state a host and a card
// share: whether the previous command was APP_CMD (CMD55), which command a
// response answers, and whether the card came up as an MMC (through CMD1).
//
// Use:
//   mmc::protocol::Interpreter in(false);        // frame records
//   mmc::protocol::Meaning m;
//   for (size_t k = 0; k < n; ++k)
//       in.interpret(records[k], k + 1 < n ? &records[k + 1] : nullptr, m);
//
// Names follow the SD standard, the MMC one where only it defines an index,
// and SDIO and SPI mode for the probes hosts send. Field names are the
// standards' own, in lower case.
#ifndef MMC_PROTOCOL_H
#define MMC_PROTOCOL_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mmc_record.h"

namespace mmc::protocol {

// The response a command expects (or a response is, by the command it
// answers). R4 and R5 are SDIO's. Unknown: a reserved index, or a command
// whose response this tool does not decode.
enum class Response : uint8_t { Unknown, None, R1, R1b, R2, R3, R4, R5, R6, R7 };

// "R1", "R1b", ..., "none"; empty for Unknown.
std::string_view responseName(Response r);

// A command as the card takes it: an index, and whether it is an
// application command (ACMD, after CMD55).
struct CommandId {
    uint8_t index = 0;
    bool app = false;
    bool operator==(const CommandId&) const = default;
    std::string text() const; // "CMD17", "ACMD41"
};

// What the standards define for one command.
struct CommandInfo {
    CommandId id;
    std::string_view name; // empty: reserved
    Response response = Response::Unknown;
};

const CommandInfo& commandInfo(CommandId id);

// The commands that "CMD17", "acmd41" or a name ("SEND_STATUS", any case)
// stands for; none if it is neither. A name may stand for more than one
// index (SEND_TUNING_BLOCK: CMD19, and MMC's CMD21).
std::vector<CommandId> findCommands(std::string_view text);

// Problems a record shows, one bit each.
enum Problem : uint32_t {
    kProblemCrc7 = 1u << 0,               // the frame's CRC7 (an R2: the register's) does not hold
    kProblemEndBit = 1u << 1,             // the end bit is 0
    kProblemNoResponse = 1u << 2,         // a command that expects a response, followed by another command
    kProblemUnexpectedResponse = 1u << 3, // a response to no command, to one that expects none, or a second one
    kProblemIndexMismatch = 1u << 4,      // the response's index field is not the command's (R3, R4: not 111111)
    kProblemStatusError = 1u << 5,        // an error bit of the card status (R1, R1b, R6) or of an R5
    kProblemCheckPattern = 1u << 6,       // an R7 echoes another check pattern than CMD8 sent
};
inline constexpr unsigned kProblemKinds = 7;
// "crc7", "end_bit", ... for the bit number 0..kProblemKinds-1.
std::string_view problemName(unsigned bit);

// One decoded field: its name, its value, and how the value reads best.
struct Field {
    enum class Kind : uint8_t {
        Dec,   // a number
        Hex,   // a number shown in hexadecimal, `digits` wide
        Bool,  // a single bit
        Text,  // a word or value in words: "tran", "2.7-3.6V", "2013-10", "1.0"
        Chars, // characters as the card stores them (product name, OEM id): any byte
        Names, // the names of the bits set in `number`: (*names)[bit], or "BIT<n>" where unnamed
    };
    std::string_view name;
    Kind kind = Kind::Dec;
    uint8_t digits = 0;
    uint64_t number = 0;
    std::string text;
    const std::array<std::string_view, 32>* names = nullptr;
};

enum class RecordKind : uint8_t { Command, Response, DataByte, Unknown };

struct Meaning {
    RecordKind kind = RecordKind::Unknown;
    // A command: itself. A response or a data byte: the command it answers or
    // belongs to. None for a response before any command.
    std::optional<CommandId> command;
    std::string_view name;               // the command's name; empty if reserved or none
    Response response = Response::Unknown; // a command: what it expects; a response: what it is
    std::optional<bool> crc7Ok;          // nothing where there is no CRC to check
    uint32_t problems = 0;               // Problem bits
    unsigned frameLength = 0;            // bits of the frame in the record: 48, 128 (of a 136-bit response), 0
    std::optional<uint64_t> answers;     // a response: position of the command record among the records
    std::vector<Field> fields;
};

// The frame's own bits in hexadecimal: 12 digits for a 48-bit frame, 32 for
// the 128 bits of a 136-bit response; empty for length 0.
std::string frameHex(const MmcRecord& r, unsigned length);

// Walks the records of one decode in capture order.
class Interpreter {
public:
    // dataBytes: the records are DAT0 data bytes ("<viewDAT>" on).
    explicit Interpreter(bool dataBytes = false) : dataBytes_(dataBytes) {}

    // The meaning of the next record; `next` is the record after it (null
    // for the last), which tells whether a command went unanswered. Each
    // record once, in order.
    void interpret(const MmcRecord& record, const MmcRecord* next, Meaning& out);

private:
    void command(const MmcRecord& r, const MmcRecord* next, Meaning& out);
    void response(const MmcRecord& r, Meaning& out);

    struct Sent {
        CommandId id;
        const CommandInfo* info;
        Response expects;
        uint32_t argument;
        uint64_t position;
        bool answered;
    };
    bool dataBytes_;
    uint64_t position_ = 0;
    std::optional<Sent> last_;
    bool appNext_ = false; // the last command was CMD55
    bool mmc_ = false;     // the last operating condition answered was CMD1's
};

// Every record's meaning at once.
std::vector<Meaning> interpretAll(std::span<const MmcRecord> records, bool dataBytes = false);

// --- field decoders, for a value at hand

// A named bit of a status, and whether it reports an error.
struct StatusBit {
    uint8_t bit;
    std::string_view name;
    bool error;
};

// The card status bits (R1, R1b; R6 carries 23, 22, 19 and 12..0) by the
// names the standards give them: SD's, MMC's where SD reserves the bit.
// Bits 12..9 are the state.
inline constexpr StatusBit kCardStatusBits[] = {
    {31, "OUT_OF_RANGE", true},       {30, "ADDRESS_ERROR", true},     {29, "BLOCK_LEN_ERROR", true},
    {28, "ERASE_SEQ_ERROR", true},    {27, "ERASE_PARAM", true},       {26, "WP_VIOLATION", true},
    {25, "CARD_IS_LOCKED", false},    {24, "LOCK_UNLOCK_FAILED", true}, {23, "COM_CRC_ERROR", true},
    {22, "ILLEGAL_COMMAND", true},    {21, "CARD_ECC_FAILED", true},   {20, "CC_ERROR", true},
    {19, "ERROR", true},              {18, "UNDERRUN", true},          {17, "OVERRUN", true},
    {16, "CSD_OVERWRITE", true},      {15, "WP_ERASE_SKIP", true},     {14, "CARD_ECC_DISABLED", false},
    {13, "ERASE_RESET", false},       {8, "READY_FOR_DATA", false},    {7, "SWITCH_ERROR", true},
    {6, "FX_EVENT", false},           {5, "APP_CMD", false},           {3, "AKE_SEQ_ERROR", true},
};

constexpr uint32_t errorBits(std::span<const StatusBit> bits) {
    uint32_t mask = 0;
    for (const auto& b : bits)
        if (b.error) mask |= 1u << b.bit;
    return mask;
}

// The error bits of the card status.
inline constexpr uint32_t kCardStatusErrors = errorBits(kCardStatusBits);

// Card status (R1, R1b): `state` and `flags`.
void decodeCardStatus(uint32_t status, std::vector<Field>& out);
// "idle", "ready", ... for bits 12..9 of the card status.
std::string_view cardStateName(unsigned state);
// OCR (R3): `ready` (bit 31, power-up done), then for an SD card `ccs` and the
// other capacity and signalling bits, for an MMC `access_mode`; `vdd_window`.
void decodeOcr(uint32_t ocr, bool mmc, std::vector<Field>& out);
// "2.7-3.6V" for the voltage window bits of an OCR (bits 23..7); "none".
std::string voltageWindow(uint32_t ocr);
// CID and CSD from the 128 bits of a 136-bit response (w[0] least
// significant, bits 127..1 of the register and the end bit), SD or MMC layout.
void decodeCid(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out);
void decodeCsd(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out);
// The CRC7 of bits 127..8 of a CID or CSD.
uint32_t registerCrc7(const uint32_t (&reg)[4]);

} // namespace mmc::protocol

#endif
