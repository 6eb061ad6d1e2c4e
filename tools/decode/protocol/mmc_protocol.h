// What the records mean on the SD and MMC bus: command names, response
// types, decoded fields, the problems a frame shows, and the data phase each
// command starts. Computed from the plug-in's records alone, in capture
// order, with the state a host and a card share: whether the previous
// command was APP_CMD (CMD55), which command a response answers, whether the
// card came up as an MMC (through CMD1) or an SD card, how it addresses
// data, the block length and count, and the data bus width.
//
// Use:
//   mmc::protocol::Interpreter in(false);        // frame records
//   mmc::protocol::Meaning m;
//   for (size_t k = 0; k < n; ++k)
//       in.interpret(records[k], k + 1 < n ? &records[k + 1] : nullptr, m);
//
// Names follow the SD standard for an SD card (with SDIO's commands) and the
// eMMC standard for an MMC. Field names are the standards' own, in lower
// case.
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

namespace detail {
struct DataRule;
struct CommandEntry;
} // namespace detail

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

// The command set a card follows: the SD standard's (with SDIO's
// commands), or the eMMC standard's. The two differ at many indices (CMD3,
// CMD5, CMD6, CMD8, ...), and an MMC has no application commands.
enum class CardKind : uint8_t { Sd, Mmc };

// What the standards define for one command.
struct CommandInfo {
    CommandId id;
    std::string_view name; // empty: reserved
    Response response = Response::Unknown;
};

const CommandInfo& commandInfo(CommandId id, CardKind card = CardKind::Sd);

// The commands that "CMD17", "acmd41" or a name ("SEND_STATUS", any case)
// stands for, in either command set; none if it is neither. A name may stand
// for more than one index (SEND_TUNING_BLOCK: SD's CMD19, and MMC's CMD21).
std::vector<CommandId> findCommands(std::string_view text);

// --- the data phase

// How a card counts the address of a data command: SDSC cards and MMCs in
// byte mode address bytes, SDHC and SDXC cards and sector-mode MMCs address
// 512-byte blocks. Known once the card's operating conditions said it
// (ACMD41's R3 with CCS, CMD1's with its access mode, when power-up is done).
enum class Addressing : uint8_t { Unknown, Byte, Block };

enum class DataDirection : uint8_t {
    Read,  // card to host
    Write, // host to card
};

// What a data phase carries.
enum class DataContent : uint8_t {
    Blocks,            // user data: CMD17/18/24/25, queued tasks (CMD46/47)
    Scr,               // ACMD51 SEND_SCR: 8 bytes
    SdStatus,          // ACMD13 SD_STATUS: 64 bytes
    NumWrBlocks,       // ACMD22 SEND_NUM_WR_BLOCKS: 4 bytes
    SwitchStatus,      // SD CMD6 SWITCH_FUNC: 64 bytes
    ExtCsd,            // MMC CMD8 SEND_EXT_CSD: 512 bytes
    TuningBlock,       // SD CMD19, MMC CMD21 SEND_TUNING_BLOCK: 64 bytes on 4 lines, 128 on 8
    WriteProtect,      // CMD30 SEND_WRITE_PROT: 4 bytes
    WriteProtectType,  // MMC CMD31 SEND_WRITE_PROT_TYPE: 8 bytes
    LockUnlock,        // CMD42 LOCK_UNLOCK: the block length
    GenCmd,            // CMD56 GEN_CMD: the block length, read or written by its rd_wr bit
    IoData,            // SDIO CMD53 IO_RW_EXTENDED: by its count and block mode
    BusTest,           // MMC CMD14 BUSTEST_R, CMD19 BUSTEST_W: 8 bits a line
    Cid,               // MMC CMD26 PROGRAM_CID: 16 bytes
    Csd,               // CMD27 PROGRAM_CSD: 16 bytes
    ExtensionRegister, // SD CMD48 READ_EXTR_SINGLE, CMD49 WRITE_EXTR_SINGLE: 512 bytes
    SecurityProtocol,  // MMC CMD53 PROTOCOL_RD, CMD54 PROTOCOL_WR: 512-byte blocks
    RtcInfo,           // MMC CMD49 SET_TIME: 512 bytes
};
// "blocks", "scr", "sd_status", ... in lower case.
std::string_view dataContentName(DataContent c);

// The data phase that follows a command, as the card's state decides it.
struct DataTransfer {
    DataDirection direction = DataDirection::Read;
    DataContent content = DataContent::Blocks;
    // Bytes a block: CMD16's SET_BLOCKLEN (512 until one is seen), 512 on a
    // block-addressed card, the register's size, or SDIO's by the count and
    // the function's block size.
    uint32_t blockLength = 512;
    // False where the length is not known from the capture: an SDIO block
    // transfer of a function whose block size was not seen written (512 is
    // given then).
    bool lengthKnown = true;
    // The blocks: 1, or CMD23 SET_BLOCK_COUNT's count for the CMD18/CMD25
    // after it (and a queued task's as CMD44 set it, SDIO's block count);
    // nothing: open-ended, until a command stops it (Meaning::stopsTransfer),
    // or a queued task whose parameters the capture does not hold.
    std::optional<uint32_t> blocks = 1;
    // The DAT lines it runs on (1, 4 or 8), followed from the CMD line:
    // ACMD6 SET_BUS_WIDTH (SD), CMD6 SWITCH writing EXT_CSD[183] BUS_WIDTH
    // (MMC), CMD52 writing the bus interface control (SDIO); CMD0 resets to 1.
    uint8_t width = 1;
    // Dual data rate (MMC BUS_WIDTH 5 or 6, SD's DDR50 by CMD6 function
    // group 1 = 4): both clock edges carry data. Detected and said; the bits
    // are not decoded.
    bool ddr = false;
    bool operator==(const DataTransfer&) const = default;
};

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
    CardKind card = CardKind::Sd;        // the command set the command was read by (a data byte: Sd, not known)
    std::vector<Field> fields;
    // A command: the data phase it starts if the card takes it (the block
    // the card sends or expects on DAT); nothing for a command without data.
    std::optional<DataTransfer> data;
    // A command that ends an open-ended transfer: CMD12 STOP_TRANSMISSION,
    // and SDIO's CMD52 writing the I/O abort register.
    bool stopsTransfer = false;
    // The card holds DAT0 low (busy) after the response: an R1b, of the
    // command that expects it or the response that is one.
    bool busy() const { return response == Response::R1b; }
};

// The frame's own bits in hexadecimal: 12 digits for a 48-bit frame, 32 for
// the 128 bits of a 136-bit response; empty for length 0.
std::string frameHex(const MmcRecord& r, unsigned length);

// What a user says of the card, over what the bus shows.
struct CardRules {
    // Its command set, whatever CMD1 or ACMD41 answer (mmc-decode's --card);
    // nothing: an MMC once a CMD1 is answered, an SD card again after CMD0.
    std::optional<CardKind> card;
    // The data lines (1, 4 or 8), whatever the CMD line sets.
    std::optional<uint8_t> busWidth;
};

// The state that decides the data phase, as the records so far leave it.
struct CardState {
    CardKind card = CardKind::Sd;
    Addressing addressing = Addressing::Unknown;
    uint32_t blockLength = 512; // CMD16's
    uint8_t width = 1;
    bool ddr = false;
};

// Walks the records of one decode in capture order.
class Interpreter {
public:
    // dataBytes: the records are DAT0 data bytes ("<viewDAT>" on).
    explicit Interpreter(bool dataBytes = false, CardRules rules = {});

    // The meaning of the next record; `next` is the record after it (null
    // for the last), which tells whether a command went unanswered. Each
    // record once, in order.
    void interpret(const MmcRecord& record, const MmcRecord* next, Meaning& out);

    // The card's state after the records so far.
    CardState state() const;

private:
    void command(const MmcRecord& r, const MmcRecord* next, Meaning& out);
    void response(const MmcRecord& r, Meaning& out);
    std::optional<DataTransfer> dataPhase(const detail::DataRule& rule, uint32_t argument) const;
    void appendDerived(const detail::CommandEntry& e, CommandId id, CardKind kind, uint32_t argument,
                       std::vector<Field>& fields) const;
    void takeEffect(); // of the last command, now that the card has answered it
    void reset();      // CMD0
    CardKind card() const { return rules_.card.value_or(mmc_ ? CardKind::Mmc : CardKind::Sd); }
    uint8_t width() const { return rules_.busWidth.value_or(width_); }

    struct Sent {
        CommandId id;
        CardKind card;
        const CommandInfo* info;
        Response expects;
        uint32_t argument;
        uint64_t position;
        bool answered;
        bool taken; // its CRC7 holds: the card can have taken it
    };
    // A queued task (CMD44, CMD45): its blocks, for CMD46 and CMD47.
    struct Task {
        uint32_t blocks = 0;
        bool known = false;
    };
    bool dataBytes_;
    CardRules rules_;
    uint64_t position_ = 0;
    std::optional<Sent> last_;
    bool appNext_ = false; // the last command was CMD55
    bool mmc_ = false;     // the last operating condition answered was CMD1's
    Addressing addressing_ = Addressing::Unknown;
    uint32_t blockLength_ = 512;
    std::optional<uint32_t> blockCount_; // CMD23's, for the next command
    uint8_t width_ = 1;
    bool ddr_ = false;
    uint8_t extCsdBusWidth_ = 0;    // MMC: EXT_CSD[183] as SWITCH left it
    bool lastWrite_ = false;        // the last data command wrote (MMC's CMD12 is then an R1b)
    uint16_t ioBlockSize_[8] = {};  // SDIO: each function's block size, as CMD52 wrote it
    uint8_t ioBlockSizeKnown_ = 0;  // bit n: function n's
    Task tasks_[32];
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

// The card status bits of an SD card (R1, R1b; R6 carries 23, 22, 19 and
// 12..0) by the SD standard's names. Bits 12..9 are the state; 18, 17, 7,
// 4 and 2..0 are reserved.
inline constexpr StatusBit kCardStatusBits[] = {
    {31, "OUT_OF_RANGE", true},       {30, "ADDRESS_ERROR", true},     {29, "BLOCK_LEN_ERROR", true},
    {28, "ERASE_SEQ_ERROR", true},    {27, "ERASE_PARAM", true},       {26, "WP_VIOLATION", true},
    {25, "CARD_IS_LOCKED", false},    {24, "LOCK_UNLOCK_FAILED", true}, {23, "COM_CRC_ERROR", true},
    {22, "ILLEGAL_COMMAND", true},    {21, "CARD_ECC_FAILED", true},   {20, "CC_ERROR", true},
    {19, "ERROR", true},              {16, "CSD_OVERWRITE", true},     {15, "WP_ERASE_SKIP", true},
    {14, "CARD_ECC_DISABLED", false}, {13, "ERASE_RESET", false},      {8, "READY_FOR_DATA", false},
    {6, "FX_EVENT", false},           {5, "APP_CMD", false},           {3, "AKE_SEQ_ERROR", true},
};

// The device status bits of an MMC (R1, R1b) by the eMMC standard's names.
// Bits 18, 17 and 14 are obsolete, 4..0 reserved: not errors.
inline constexpr StatusBit kDeviceStatusBits[] = {
    {31, "ADDRESS_OUT_OF_RANGE", true}, {30, "ADDRESS_MISALIGN", true},   {29, "BLOCK_LEN_ERROR", true},
    {28, "ERASE_SEQ_ERROR", true},      {27, "ERASE_PARAM", true},        {26, "WP_VIOLATION", true},
    {25, "DEVICE_IS_LOCKED", false},    {24, "LOCK_UNLOCK_FAILED", true}, {23, "COM_CRC_ERROR", true},
    {22, "ILLEGAL_COMMAND", true},      {21, "DEVICE_ECC_FAILED", true},  {20, "CC_ERROR", true},
    {19, "ERROR", true},                {16, "CID/CSD_OVERWRITE", true},  {15, "WP_ERASE_SKIP", true},
    {13, "ERASE_RESET", false},         {8, "READY_FOR_DATA", false},     {7, "SWITCH_ERROR", true},
    {6, "EXCEPTION_EVENT", false},      {5, "APP_CMD", false},
};

constexpr uint32_t errorBits(std::span<const StatusBit> bits) {
    uint32_t mask = 0;
    for (const auto& b : bits)
        if (b.error) mask |= 1u << b.bit;
    return mask;
}

// The error bits of the card status, of the device status.
inline constexpr uint32_t kCardStatusErrors = errorBits(kCardStatusBits);
inline constexpr uint32_t kDeviceStatusErrors = errorBits(kDeviceStatusBits);
inline constexpr uint32_t statusErrors(CardKind card) {
    return card == CardKind::Mmc ? kDeviceStatusErrors : kCardStatusErrors;
}

// Card status (R1, R1b), an SD card's or an MMC's: `state` and `flags`.
void decodeCardStatus(uint32_t status, CardKind card, std::vector<Field>& out);
// "idle", "ready", ... for bits 12..9 of the card status ("btst", "slp":
// an MMC's); "reserved".
std::string_view cardStateName(unsigned state, CardKind card = CardKind::Sd);
// OCR (R3): `ready` (bit 31, power-up done), then for an SD card `ccs` and the
// other capacity and signalling bits, for an MMC `access_mode` (once ready:
// until then they are not valid, and left out); `vdd_window`.
void decodeOcr(uint32_t ocr, bool mmc, std::vector<Field>& out);
// "2.7-3.6V" for the voltage window bits of an OCR (bits 23..7); "none".
std::string voltageWindow(uint32_t ocr);
// CID and CSD from the 128 bits of a 136-bit response (w[0] least
// significant, bits 127..1 of the register and the end bit), SD or MMC layout.
void decodeCid(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out);
void decodeCsd(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out);
// The CRC7 of bits 127..8 of a CID or CSD.
uint32_t registerCrc7(const uint32_t (&reg)[4]);

// --- registers that travel on DAT, from their bytes as they arrive (the
// first byte first: the register's most significant byte, EXT_CSD's byte 0)

// SCR (ACMD51, 8 bytes): scr_structure, sd_spec, data_stat_after_erase,
// sd_security, sd_bus_widths, sd_spec3, ex_security, sd_spec4, sd_specx,
// cmd_support, and the version they make together.
void decodeScr(std::span<const uint8_t, 8> bytes, std::vector<Field>& out);
// SD status (ACMD13, 64 bytes): dat_bus_width, secured_mode, sd_card_type,
// size_of_protected_area, speed_class, performance_move, au_size, erase_size,
// erase_timeout, erase_offset, uhs_speed_grade, uhs_au_size,
// video_speed_class, vsc_au_size, sus_addr, app_perf_class,
// performance_enhance, discard_support, fule_support.
void decodeSdStatus(std::span<const uint8_t, 64> bytes, std::vector<Field>& out);
// CMD6's switch status (64 bytes): max_current, and for each function group
// N: groupN_support, groupN_function (the one selected, 0xF: the switch
// failed), groupN_busy; data_structure_version.
void decodeSwitchStatus(std::span<const uint8_t, 64> bytes, std::vector<Field>& out);
// EXT_CSD (MMC CMD8, 512 bytes): the main fields by their names (sec_count
// with the capacity in bytes, bus_width, hs_timing, ext_csd_rev,
// device_type, partition_config, ...).
void decodeExtCsd(std::span<const uint8_t, 512> bytes, std::vector<Field>& out);
// The register a data phase carries, decoded; false (nothing appended) if
// it carries none, or `bytes` is not its length. SCR, SD status, switch
// status, EXT_CSD, ACMD22's well written blocks (num_wr_blocks), CMD30's
// write protection bits (wp_status), MMC CMD31's (wp_types).
bool decodeDataRegister(DataContent content, std::span<const uint8_t> bytes, std::vector<Field>& out);
// The name of EXT_CSD byte `index` as the eMMC standard spells it
// ("BUS_WIDTH", "SEC_COUNT": a field of several bytes by any of them);
// empty where reserved.
std::string_view extCsdName(unsigned index);
// MMC CMD6 SWITCH's argument: access (write_byte, set_bits, clear_bits,
// command_set), index, ext_csd (the name of the byte it writes), value,
// cmd_set; and for a write of BUS_WIDTH the bus it selects (bus_width in
// lines, ddr), of HS_TIMING the timing.
void decodeSwitchArgument(uint32_t argument, std::vector<Field>& out);

} // namespace mmc::protocol

#endif
