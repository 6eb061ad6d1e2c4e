// The commands of the SD and MMC buses: index, name, the response each
// expects, the fields of its argument and the data phase it starts. The SD
// set has SDIO's commands, and MMC's names where SD reserves an index (a
// host that takes the card for an MMC, or probes with CMD1); the MMC set is
// the eMMC standard's alone. Reserved indices have no name.
#include <algorithm>
#include <cctype>

#include "protocol_tables.h"

namespace mmc::protocol {

namespace detail {
namespace {

using R = Response;
using C = DataContent;

// Each field gives its name, its highest and lowest argument bit, how the value is shown and, for
// hex, the number of digits: bits 31..16 are 16 bits, so 4 digits.
constexpr BitField kRca[] = {{"rca", 31, 16, Form::Hex, 4}};
constexpr BitField kSdSendStatus[] = {{"rca", 31, 16, Form::Hex, 4}, {"send_task_status", 15, 15, Form::Bool}};
constexpr BitField kMmcSendStatus[] = {
    {"rca", 31, 16, Form::Hex, 4}, {"sqs", 15, 15, Form::Bool}, {"hpi", 0, 0, Form::Bool}};
constexpr BitField kMmcStop[] = {{"rca", 31, 16, Form::Hex, 4}, {"hpi", 0, 0, Form::Bool}};
constexpr BitField kAddress[] = {{"address", 31, 0, Form::DataAddress}};
constexpr BitField kBlockLength[] = {{"block_length", 31, 0, Form::Dec}};
constexpr BitField kSdBlockCount[] = {{"block_count", 31, 0, Form::Dec}};
// Only the low 16 bits count blocks here, while SD uses all 32: 0x80000008 is a reliable write of
// 8 blocks to an MMC. Interpreter::takeEffect masks the count the same way, so the two must agree.
constexpr BitField kMmcBlockCount[] = {{"reliable_write", 31, 31, Form::Bool},   {"packed", 30, 30, Form::Bool},
                                       {"tag_request", 29, 29, Form::Bool},      {"context_id", 28, 25, Form::Dec},
                                       {"forced_programming", 24, 24, Form::Bool}, {"block_count", 15, 0, Form::Dec}};
constexpr BitField kDsr[] = {{"dsr", 31, 16, Form::Hex, 4}};
constexpr BitField kIfCond[] = {{"pcie_1v2", 13, 13, Form::Bool},
                                {"pcie", 12, 12, Form::Bool},
                                {"vhs", 11, 8, Form::Dec},
                                {"check_pattern", 7, 0, Form::Hex, 2}};
constexpr BitField kSdOpCond[] = {{"hcs", 30, 30, Form::Bool},
                                  {"fb", 29, 29, Form::Bool},
                                  {"xpc", 28, 28, Form::Bool},
                                  {"s18r", 24, 24, Form::Bool},
                                  {"vdd_window", 23, 0, Form::Volts}};
// Bits 30..29 are one two-bit value here, where the SD argument has two separate flags.
constexpr BitField kMmcOpCond[] = {{"access_mode", 30, 29, Form::AccessMode}, {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kIoOpCond[] = {{"s18r", 24, 24, Form::Bool}, {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kSleepAwake[] = {{"rca", 31, 16, Form::Hex, 4}, {"sleep", 15, 15, Form::Bool}};
// The groups run downwards, group 1 in the lowest four bits. Interpreter::takeEffect reads that
// group itself to follow the bus speed mode, where 15 leaves the mode as it is.
constexpr BitField kSwitchFunc[] = {{"mode", 31, 31, Form::SwitchMode}, {"group6", 23, 20, Form::Dec},
                                    {"group5", 19, 16, Form::Dec},      {"group4", 15, 12, Form::Dec},
                                    {"group3", 11, 8, Form::Dec},       {"group2", 7, 4, Form::Dec},
                                    {"group1", 3, 0, Form::Dec}};
// Bits 23..16 are listed twice on purpose, once as the number and once as the name of the register
// it selects.
constexpr BitField kSwitch[] = {{"access", 25, 24, Form::SwitchAccess},
                                {"index", 23, 16, Form::Dec},
                                {"ext_csd", 23, 16, Form::ExtCsdName},
                                {"value", 15, 8, Form::Hex, 2},
                                {"cmd_set", 2, 0, Form::Dec}};
constexpr BitField kSpeedClass[] = {{"speed_class_control", 31, 28, Form::Dec}};
constexpr BitField kAddressExtension[] = {{"extended_address", 5, 0, Form::Hex, 2}};
constexpr BitField kSdErase[] = {{"erase_function", 31, 0, Form::SdErase}};
// The whole argument is shown as one operation, and its flag bits again one by one, so a
// combination without a name of its own can still be read.
constexpr BitField kMmcErase[] = {{"operation", 31, 0, Form::MmcErase},
                                  {"secure", 31, 31, Form::Bool},
                                  {"force_gc", 15, 15, Form::Bool},
                                  {"discard", 1, 1, Form::Bool},
                                  {"trim", 0, 0, Form::Bool}};
constexpr BitField kFastIo[] = {{"rca", 31, 16, Form::Hex, 4},
                                {"register_write", 15, 15, Form::Bool},
                                {"register_address", 14, 8, Form::Hex, 2},
                                {"register_data", 7, 0, Form::Hex, 2}};
constexpr BitField kTaskId[] = {{"task_id", 20, 16, Form::Dec}};
constexpr BitField kSdQueueManagement[] = {{"task_id", 20, 16, Form::Dec}, {"op_code", 3, 0, Form::Dec}};
constexpr BitField kSdTaskInfo[] = {{"task_id", 20, 16, Form::Dec}, {"block_count", 15, 0, Form::Dec}};
// Interpreter::takeEffect stores the block count under the task id from these same bits; the later
// execute command carries only the id and looks the count up there.
constexpr BitField kMmcTaskParams[] = {
    {"reliable_write", 31, 31, Form::Bool},     {"data_direction", 30, 30, Form::TaskDirection},
    {"tag_request", 29, 29, Form::Bool},        {"context_id", 28, 25, Form::Dec},
    {"forced_programming", 24, 24, Form::Bool}, {"priority", 23, 23, Form::Bool},
    {"task_id", 20, 16, Form::Dec},             {"block_count", 15, 0, Form::Dec}};
constexpr BitField kMmcTaskManagement[] = {{"task_id", 20, 16, Form::Dec}, {"tm_op_code", 3, 0, Form::Dec}};
constexpr BitField kReadExtension[] = {{"mio", 31, 31, Form::Bool},
                                       {"fno", 30, 27, Form::Dec},
                                       {"addr", 25, 9, Form::Hex, 5},
                                       {"len", 8, 0, Form::Dec}};
constexpr BitField kWriteExtension[] = {{"mio", 31, 31, Form::Bool},
                                        {"fno", 30, 27, Form::Dec},
                                        {"mw", 26, 26, Form::Bool},
                                        {"addr", 25, 9, Form::Hex, 5}};
constexpr BitField kSecurityProtocol[] = {{"security_protocol_specific", 31, 16, Form::Hex, 4},
                                          {"security_protocol", 15, 8, Form::Hex, 2}};
constexpr BitField kGenCmd[] = {{"rd_wr", 0, 0, Form::Bool}};
// The register address is 17 bits wide, hence five hex digits. The interpreter picks the same bits
// out of the argument to follow bus width and block size writes and to spot an I/O abort, so a
// change here needs one there.
constexpr BitField kIoRwDirect[] = {{"rw_flag", 31, 31, Form::Bool},
                                    {"function_number", 30, 28, Form::Dec},
                                    {"raw_flag", 27, 27, Form::Bool},
                                    {"register_address", 25, 9, Form::Hex, 5},
                                    {"data", 7, 0, Form::Hex, 2}};
// The count is shown raw; what 0 means depends on block_mode, and Interpreter::appendDerived adds
// the byte or block count that results.
constexpr BitField kIoRwExtended[] = {{"rw_flag", 31, 31, Form::Bool},
                                      {"function_number", 30, 28, Form::Dec},
                                      {"block_mode", 27, 27, Form::Bool},
                                      {"op_code", 26, 26, Form::Bool},
                                      {"register_address", 25, 9, Form::Hex, 5},
                                      {"count", 8, 0, Form::Dec}};
constexpr BitField kBusWidth[] = {{"bus_width", 1, 0, Form::BusWidth}};
constexpr BitField kWrBlkEraseCount[] = {{"block_count", 22, 0, Form::Dec}};
constexpr BitField kSetClrCardDetect[] = {{"set_cd", 0, 0, Form::Bool}};

// Data phases.
constexpr DataRule read(C c, uint16_t bytes) { return {Way::Read, c, Size::Fixed, bytes, Count::Single}; }
// For commands that move one block whose size the standard fixes, whatever block length is set.
constexpr DataRule write(C c, uint16_t bytes) { return {Way::Write, c, Size::Fixed, bytes, Count::Single}; }
// The byte count is 0 in the rules whose length is not fixed: Interpreter::dataPhase works it out
// from the state, here 512 or the length set by CMD16.
constexpr DataRule kReadBlock{Way::Read, C::Blocks, Size::BlockLength, 0, Count::Single};
// Multiple takes the number of blocks from a SET_BLOCK_COUNT taken just before; without one the
// number stays unknown, as the transfer runs until it is stopped.
constexpr DataRule kReadBlocks{Way::Read, C::Blocks, Size::BlockLength, 0, Count::Multiple};
constexpr DataRule kWriteBlock{Way::Write, C::Blocks, Size::BlockLength, 0, Count::Single};
constexpr DataRule kWriteBlocks{Way::Write, C::Blocks, Size::BlockLength, 0, Count::Multiple};
// The command names only a task, so the number of blocks is the one queued earlier under that task
// id, or unknown if none was seen.
constexpr DataRule kReadTask{Way::Read, C::Blocks, Size::BlockLength, 0, Count::Task};
constexpr DataRule kWriteTask{Way::Write, C::Blocks, Size::BlockLength, 0, Count::Task};
// Unlike BlockLength, SetLength follows CMD16 even on a block-addressed card, where ordinary data
// blocks stay at 512 bytes.
constexpr DataRule kLockUnlock{Way::Write, C::LockUnlock, Size::SetLength, 0, Count::Single};
// The argument decides the direction: bit 0 set is a read, clear is a write.
constexpr DataRule kGeneral{Way::RdWrBit0, C::GenCmd, Size::BlockLength, 0, Count::Single};
// The block's size depends on the bus width: 128 bytes on 8 lines, else 64.
constexpr DataRule kTuning{Way::Read, C::TuningBlock, Size::Tuning, 0, Count::Single};
// One byte for each data line in use, so 4 bytes on a 4-bit bus.
constexpr DataRule kBusTestRead{Way::Read, C::BusTest, Size::BusTest, 0, Count::Single};
constexpr DataRule kBusTestWrite{Way::Write, C::BusTest, Size::BusTest, 0, Count::Single};
// Here bit 31 set means a write, the reverse of GEN_CMD's bit 0. Length and number of blocks both
// come from the argument: one block of count bytes in byte mode, or count blocks of the function's
// block size in block mode.
constexpr DataRule kIoExtended{Way::RwFlagBit31, C::IoData, Size::Io, 0, Count::Io};
constexpr DataRule kProtocolRead{Way::Read, C::SecurityProtocol, Size::Fixed, 512, Count::Multiple};
constexpr DataRule kProtocolWrite{Way::Write, C::SecurityProtocol, Size::Fixed, 512, Count::Multiple};

// One line of the tables below; rows without a data phase leave the last member out. The argument
// span only points at an array above, so those arrays must have static storage. The index must be
// below 64, since makeTable uses it unchecked to address the table.
struct Row {
    uint8_t index;
    std::string_view name;
    Response response;
    std::span<const BitField> argument;
    DataRule data = {};
};

// What SD and MMC define alike.
constexpr Row kCommon[] = {
    {0, "GO_IDLE_STATE", R::None, {}},
    {2, "ALL_SEND_CID", R::R2, {}},
    {4, "SET_DSR", R::None, kDsr},
    {7, "SELECT/DESELECT_CARD", R::R1b, kRca},
    {9, "SEND_CSD", R::R2, kRca},
    {10, "SEND_CID", R::R2, kRca},
    {15, "GO_INACTIVE_STATE", R::None, kRca},
    {16, "SET_BLOCKLEN", R::R1, kBlockLength},
    {17, "READ_SINGLE_BLOCK", R::R1, kAddress, kReadBlock},
    {18, "READ_MULTIPLE_BLOCK", R::R1, kAddress, kReadBlocks},
    {24, "WRITE_BLOCK", R::R1, kAddress, kWriteBlock},
    {25, "WRITE_MULTIPLE_BLOCK", R::R1, kAddress, kWriteBlocks},
    {27, "PROGRAM_CSD", R::R1, {}, write(C::Csd, 16)},
    {28, "SET_WRITE_PROT", R::R1b, kAddress},
    {29, "CLR_WRITE_PROT", R::R1b, kAddress},
    {30, "SEND_WRITE_PROT", R::R1, kAddress, read(C::WriteProtect, 4)},
    {42, "LOCK_UNLOCK", R::R1, {}, kLockUnlock},
    {55, "APP_CMD", R::R1, kRca},
    {56, "GEN_CMD", R::R1, kGenCmd, kGeneral},
};

// SD's own (and SDIO's). CMD58 and CMD59 are the extension registers'
// multi-block commands here (SPI mode gives them other meanings).
constexpr Row kSd[] = {
    {3, "SEND_RELATIVE_ADDR", R::R6, {}},
    {5, "IO_SEND_OP_COND", R::R4, kIoOpCond},
    {6, "SWITCH_FUNC", R::R1, kSwitchFunc, read(C::SwitchStatus, 64)},
    {8, "SEND_IF_COND", R::R7, kIfCond},
    {11, "VOLTAGE_SWITCH", R::R1, {}},
    {12, "STOP_TRANSMISSION", R::R1b, {}},
    {13, "SEND_STATUS", R::R1, kSdSendStatus},
    {19, "SEND_TUNING_BLOCK", R::R1, {}, kTuning},
    {20, "SPEED_CLASS_CONTROL", R::R1b, kSpeedClass},
    {22, "ADDRESS_EXTENSION", R::R1, kAddressExtension},
    {23, "SET_BLOCK_COUNT", R::R1, kSdBlockCount},
    {32, "ERASE_WR_BLK_START", R::R1, kAddress},
    {33, "ERASE_WR_BLK_END", R::R1, kAddress},
    {38, "ERASE", R::R1b, kSdErase},
    {43, "Q_MANAGEMENT", R::R1b, kSdQueueManagement},
    {44, "Q_TASK_INFO_A", R::R1, kSdTaskInfo},
    {45, "Q_TASK_INFO_B", R::R1, kAddress},
    {46, "Q_RD_TASK", R::R1, kTaskId, kReadTask},
    {47, "Q_WR_TASK", R::R1, kTaskId, kWriteTask},
    {48, "READ_EXTR_SINGLE", R::R1, kReadExtension, read(C::ExtensionRegister, 512)},
    {49, "WRITE_EXTR_SINGLE", R::R1, kWriteExtension, write(C::ExtensionRegister, 512)},
    {52, "IO_RW_DIRECT", R::R5, kIoRwDirect},
    {53, "IO_RW_EXTENDED", R::R5, kIoRwExtended, kIoExtended},
    {58, "READ_EXTR_MULTI", R::R1, {}},
    {59, "WRITE_EXTR_MULTI", R::R1, {}},
};

// The eMMC standard's own. CMD39 and CMD40 answer with MMC's own R4 and R5,
// which are not SDIO's: their responses are not decoded here.
constexpr Row kMmc[] = {
    {1, "SEND_OP_COND", R::R3, kMmcOpCond},
    {3, "SET_RELATIVE_ADDR", R::R1, kRca},
    {5, "SLEEP_AWAKE", R::R1b, kSleepAwake},
    {6, "SWITCH", R::R1b, kSwitch}, // with what it selects: decodeSwitchArgument
    {8, "SEND_EXT_CSD", R::R1, {}, read(C::ExtCsd, 512)},
    {12, "STOP_TRANSMISSION", R::R1b, kMmcStop}, // R1 after a read (the interpreter says which)
    {13, "SEND_STATUS", R::R1, kMmcSendStatus},
    {14, "BUSTEST_R", R::R1, {}, kBusTestRead},
    {19, "BUSTEST_W", R::R1, {}, kBusTestWrite},
    {21, "SEND_TUNING_BLOCK", R::R1, {}, kTuning},
    {23, "SET_BLOCK_COUNT", R::R1, kMmcBlockCount},
    {26, "PROGRAM_CID", R::R1, {}, write(C::Cid, 16)},
    {31, "SEND_WRITE_PROT_TYPE", R::R1, kAddress, read(C::WriteProtectType, 8)},
    {35, "ERASE_GROUP_START", R::R1, kAddress},
    {36, "ERASE_GROUP_END", R::R1, kAddress},
    {38, "ERASE", R::R1b, kMmcErase},
    {39, "FAST_IO", R::Unknown, kFastIo},
    {40, "GO_IRQ_STATE", R::Unknown, {}},
    {44, "QUEUED_TASK_PARAMS", R::R1, kMmcTaskParams},
    {45, "QUEUED_TASK_ADDRESS", R::R1, kAddress},
    {46, "EXECUTE_READ_TASK", R::R1, kTaskId, kReadTask},
    {47, "EXECUTE_WRITE_TASK", R::R1, kTaskId, kWriteTask},
    {48, "CMDQ_TASK_MGMT", R::R1b, kMmcTaskManagement},
    {49, "SET_TIME", R::R1, {}, write(C::RtcInfo, 512)},
    {53, "PROTOCOL_RD", R::R1, kSecurityProtocol, kProtocolRead},
    {54, "PROTOCOL_WR", R::R1, kSecurityProtocol, kProtocolWrite},
};

// ACMDs: an SD card's commands after APP_CMD.
constexpr Row kAppCommands[] = {
    {6, "SET_BUS_WIDTH", R::R1, kBusWidth},
    {13, "SD_STATUS", R::R1, {}, read(C::SdStatus, 64)},
    {22, "SEND_NUM_WR_BLOCKS", R::R1, {}, read(C::NumWrBlocks, 4)},
    {23, "SET_WR_BLK_ERASE_COUNT", R::R1, kWrBlkEraseCount},
    {41, "SD_SEND_OP_COND", R::R3, kSdOpCond},
    {42, "SET_CLR_CARD_DETECT", R::R1, kSetClrCardDetect},
    {51, "SEND_SCR", R::R1, {}, read(C::Scr, 8)},
};

// CMD0 by its argument.
struct NamedArgument {
    // Compared as a whole, so an argument that differs in a single bit is an ordinary
    // GO_IDLE_STATE.
    uint32_t argument;
    std::string_view name;
};
// The interpreter treats these two arguments apart as well: after any other CMD0 it goes back to
// assuming an SD card.
constexpr NamedArgument kGoIdleArguments[] = {
    {kGoPreIdleArgument, "GO_PRE_IDLE_STATE"},
    {kBootInitiationArgument, "BOOT_INITIATION"},
};

// The sets by index: SD's commands, its application commands, MMC's.
struct Table {
    // Indexed by set, then by command index; 64 covers all values of the six-bit index field.
    CommandEntry entries[3][64];
};
// These are the rows of Table::entries, and their order is also the order in which findCommands
// lists its matches.
constexpr int kSdSet = 0, kAppSet = 1, kMmcSet = 2;

// Merges the row lists into the full table at compile time. A later row for the same set and index
// replaces the earlier one entirely, so the order of the loops matters.
constexpr Table makeTable() {
    Table t{};
    // Gives every slot its own id first, so that looking up a reserved index still returns a
    // usable entry, with an empty name and an unknown response.
    for (int set = 0; set < 3; ++set)
        for (int i = 0; i < 64; ++i)
            t.entries[set][i].info = {{static_cast<uint8_t>(i), set == kAppSet}, {}, R::Unknown};
    auto put = [&](int set, const Row& r) {
        t.entries[set][r.index] = {{{r.index, set == kAppSet}, r.name, r.response}, r.argument, r.data};
    };
    for (const Row& r : kCommon) {
        put(kSdSet, r);
        put(kMmcSet, r);
    }
    for (const Row& r : kSd) put(kSdSet, r);
    // Must come after SD's own rows: an MMC command goes into the SD set only where the slot still
    // has no name. CMD1 is free there and becomes SEND_OP_COND, while CMD6 stays SWITCH_FUNC. Run
    // earlier, the rows would fill slots that SD's rows then overwrite.
    for (const Row& r : kMmc) {
        put(kMmcSet, r);
        if (t.entries[kSdSet][r.index].info.name.empty()) put(kSdSet, r);
    }
    for (const Row& r : kAppCommands) put(kAppSet, r);
    return t;
}

// Being constexpr, it is ready before any code runs and never changes, so references and names
// handed out from it stay valid for the whole run.
constexpr Table kTable = makeTable();

// The sizes are compared first because std::equal takes b's length on trust. The casts keep
// toupper defined for characters with a negative char value.
bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

const CommandEntry& commandEntry(CommandId id, CardKind card) {
    // An MMC has no application commands: after APP_CMD its commands are the
    // card maker's, and the index is read as the standard command.
    const int set = card == CardKind::Mmc ? kMmcSet : id.app ? kAppSet : kSdSet;
    // The mask keeps the access inside the table whatever the index: 70 would read entry 6.
    return kTable.entries[set][id.index & 63u];
}

// Falls back to the table's name for CMD0 when the argument is not one of the special ones.
std::string_view goIdleName(uint32_t argument) {
    for (const auto& a : kGoIdleArguments)
        if (a.argument == argument) return a.name;
    return kTable.entries[kSdSet][kGoIdleState].info.name;
}

} // namespace detail

// The reference points into the static table, so callers may keep it, as the interpreter does for
// the last command sent. An empty name marks an index the chosen set does not define.
const CommandInfo& commandInfo(CommandId id, CardKind card) { return detail::commandEntry(id, card).info; }

std::string CommandId::text() const { return (app ? "ACMD" : "CMD") + std::to_string(index); }

// Accepts a number such as "cmd17" or "ACMD41", or a command name, in either case of letters. A
// number gives exactly one id; a name may give several, as SEND_TUNING_BLOCK is both CMD19 and
// CMD21. Text that matches nothing gives an empty vector.
std::vector<CommandId> findCommands(std::string_view text) {
    using detail::equalNoCase;
    std::vector<CommandId> found;
    for (const bool app : {false, true}) {
        const std::string_view prefix = app ? "ACMD" : "CMD";
        // Only one or two characters may follow the prefix, so n cannot overflow, and a name such
        // as CMDQ_TASK_MGMT is left to the name search.
        if (text.size() > prefix.size() && text.size() <= prefix.size() + 2 &&
            equalNoCase(text.substr(0, prefix.size()), prefix)) {
            unsigned n = 0;
            bool digits = true;
            for (char c : text.substr(prefix.size())) {
                if (c < '0' || c > '9') digits = false;
                else n = n * 10 + static_cast<unsigned>(c - '0');
            }
            // A number is accepted even if its index is reserved; "CMD64" is out of range and goes
            // on to the name search, which finds nothing.
            if (digits && n < 64) return {{static_cast<uint8_t>(n), app}};
        }
    }
    // The sets share many commands, so an id already found is skipped: READ_SINGLE_BLOCK is in
    // both the SD and the MMC set but is listed once. Reserved entries have empty names and are
    // passed over.
    for (const auto& set : detail::kTable.entries)
        for (const auto& e : set)
            if (!e.info.name.empty() && equalNoCase(e.info.name, text) &&
                std::find(found.begin(), found.end(), e.info.id) == found.end())
                found.push_back(e.info.id);
    // The special names of CMD0 are not in the table, so they are matched here; the id returned
    // does not carry the argument that sets them apart.
    for (const auto& a : detail::kGoIdleArguments)
        if (equalNoCase(a.name, text)) found.push_back({detail::kGoIdleState, false});
    return found;
}

} // namespace mmc::protocol
