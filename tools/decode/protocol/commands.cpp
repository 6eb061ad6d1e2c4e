// The commands of the SD bus: index, name, the response each expects and
// the fields of its argument. SD names first; MMC's where only the MMC
// standard defines an index; the SDIO commands and the SPI-mode ones that
// hosts send while they probe a card. Reserved indices have no name.
#include <algorithm>
#include <cctype>

#include "protocol_tables.h"

namespace mmc::protocol {

namespace detail {
namespace {

using R = Response;

constexpr BitField kRca[] = {{"rca", 31, 16, Form::Hex, 4}};
constexpr BitField kSendStatus[] = {{"rca", 31, 16, Form::Hex, 4}, {"send_task_status", 15, 15, Form::Bool}};
constexpr BitField kAddress[] = {{"address", 31, 0, Form::Hex, 8}};
constexpr BitField kBlockLength[] = {{"block_length", 31, 0, Form::Dec}};
constexpr BitField kBlockCount[] = {{"block_count", 31, 0, Form::Dec}};
constexpr BitField kDsr[] = {{"dsr", 31, 16, Form::Hex, 4}};
constexpr BitField kIfCond[] = {{"pcie_1v2", 13, 13, Form::Bool},
                                {"pcie", 12, 12, Form::Bool},
                                {"vhs", 11, 8, Form::Dec},
                                {"check_pattern", 7, 0, Form::Hex, 2}};
constexpr BitField kSdOpCond[] = {{"hcs", 30, 30, Form::Bool},
                                  {"xpc", 28, 28, Form::Bool},
                                  {"s18r", 24, 24, Form::Bool},
                                  {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kMmcOpCond[] = {{"access_mode", 30, 29, Form::AccessMode}, {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kIoOpCond[] = {{"s18r", 24, 24, Form::Bool}, {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kSwitchFunc[] = {{"mode", 31, 31, Form::SwitchMode}, {"group6", 23, 20, Form::Dec},
                                    {"group5", 19, 16, Form::Dec},      {"group4", 15, 12, Form::Dec},
                                    {"group3", 11, 8, Form::Dec},       {"group2", 7, 4, Form::Dec},
                                    {"group1", 3, 0, Form::Dec}};
constexpr BitField kSpeedClass[] = {{"speed_class_control", 31, 28, Form::Dec}};
constexpr BitField kAddressExtension[] = {{"extended_address", 5, 0, Form::Hex, 2}};
constexpr BitField kGenCmd[] = {{"rd_wr", 0, 0, Form::Bool}};
constexpr BitField kIoRwDirect[] = {{"rw_flag", 31, 31, Form::Bool},
                                    {"function_number", 30, 28, Form::Dec},
                                    {"raw_flag", 27, 27, Form::Bool},
                                    {"register_address", 25, 9, Form::Hex, 5},
                                    {"data", 7, 0, Form::Hex, 2}};
constexpr BitField kIoRwExtended[] = {{"rw_flag", 31, 31, Form::Bool},
                                      {"function_number", 30, 28, Form::Dec},
                                      {"block_mode", 27, 27, Form::Bool},
                                      {"op_code", 26, 26, Form::Bool},
                                      {"register_address", 25, 9, Form::Hex, 5},
                                      {"count", 8, 0, Form::Dec}};
constexpr BitField kBusWidth[] = {{"bus_width", 1, 0, Form::BusWidth}};
constexpr BitField kWrBlkEraseCount[] = {{"block_count", 22, 0, Form::Dec}};
constexpr BitField kSetClrCardDetect[] = {{"set_cd", 0, 0, Form::Bool}};

struct Row {
    uint8_t index;
    std::string_view name;
    Response response;
    std::span<const BitField> argument;
};

// CMD0 to CMD63. The response types are those of the SD rules (MMC's where
// the index is MMC's alone). CMD39 and CMD40 answer with MMC's own R4 and
// R5, which are not SDIO's: their responses are not decoded here. CMD58 and
// CMD59 belong to SPI mode, where responses are not CMD-line frames.
constexpr Row kCommands[] = {
    {0, "GO_IDLE_STATE", R::None, {}},
    {1, "SEND_OP_COND", R::R3, kMmcOpCond},
    {2, "ALL_SEND_CID", R::R2, {}},
    {3, "SEND_RELATIVE_ADDR", R::R6, {}},
    {4, "SET_DSR", R::None, kDsr},
    {5, "IO_SEND_OP_COND", R::R4, kIoOpCond},
    {6, "SWITCH_FUNC", R::R1, kSwitchFunc},
    {7, "SELECT/DESELECT_CARD", R::R1b, kRca},
    {8, "SEND_IF_COND", R::R7, kIfCond},
    {9, "SEND_CSD", R::R2, kRca},
    {10, "SEND_CID", R::R2, kRca},
    {11, "VOLTAGE_SWITCH", R::R1, {}},
    {12, "STOP_TRANSMISSION", R::R1b, {}},
    {13, "SEND_STATUS", R::R1, kSendStatus},
    {14, "BUSTEST_R", R::R1, {}},
    {15, "GO_INACTIVE_STATE", R::None, kRca},
    {16, "SET_BLOCKLEN", R::R1, kBlockLength},
    {17, "READ_SINGLE_BLOCK", R::R1, kAddress},
    {18, "READ_MULTIPLE_BLOCK", R::R1, kAddress},
    {19, "SEND_TUNING_BLOCK", R::R1, {}},
    {20, "SPEED_CLASS_CONTROL", R::R1b, kSpeedClass},
    {21, "SEND_TUNING_BLOCK", R::R1, {}},
    {22, "ADDRESS_EXTENSION", R::R1, kAddressExtension},
    {23, "SET_BLOCK_COUNT", R::R1, kBlockCount},
    {24, "WRITE_BLOCK", R::R1, kAddress},
    {25, "WRITE_MULTIPLE_BLOCK", R::R1, kAddress},
    {26, "PROGRAM_CID", R::R1, {}},
    {27, "PROGRAM_CSD", R::R1, {}},
    {28, "SET_WRITE_PROT", R::R1b, kAddress},
    {29, "CLR_WRITE_PROT", R::R1b, kAddress},
    {30, "SEND_WRITE_PROT", R::R1, kAddress},
    {31, "SEND_WRITE_PROT_TYPE", R::R1, kAddress},
    {32, "ERASE_WR_BLK_START", R::R1, kAddress},
    {33, "ERASE_WR_BLK_END", R::R1, kAddress},
    {35, "ERASE_GROUP_START", R::R1, kAddress},
    {36, "ERASE_GROUP_END", R::R1, kAddress},
    {38, "ERASE", R::R1b, {}},
    {39, "FAST_IO", R::Unknown, {}},
    {40, "GO_IRQ_STATE", R::Unknown, {}},
    {42, "LOCK_UNLOCK", R::R1, {}},
    {43, "Q_MANAGEMENT", R::R1b, {}},
    {44, "Q_TASK_INFO_A", R::R1, {}},
    {45, "Q_TASK_INFO_B", R::R1, kAddress},
    {46, "Q_RD_TASK", R::R1, {}},
    {47, "Q_WR_TASK", R::R1, {}},
    {48, "READ_EXTR_SINGLE", R::R1, {}},
    {49, "WRITE_EXTR_SINGLE", R::R1, {}},
    {52, "IO_RW_DIRECT", R::R5, kIoRwDirect},
    {53, "IO_RW_EXTENDED", R::R5, kIoRwExtended},
    {54, "PROTOCOL_WR", R::R1, {}},
    {55, "APP_CMD", R::R1, kRca},
    {56, "GEN_CMD", R::R1, kGenCmd},
    {58, "READ_OCR", R::Unknown, {}},
    {59, "CRC_ON_OFF", R::Unknown, {}},
};

// ACMDs: the commands after APP_CMD.
constexpr Row kAppCommands[] = {
    {6, "SET_BUS_WIDTH", R::R1, kBusWidth},
    {13, "SD_STATUS", R::R1, {}},
    {22, "SEND_NUM_WR_BLOCKS", R::R1, {}},
    {23, "SET_WR_BLK_ERASE_COUNT", R::R1, kWrBlkEraseCount},
    {41, "SD_SEND_OP_COND", R::R3, kSdOpCond},
    {42, "SET_CLR_CARD_DETECT", R::R1, kSetClrCardDetect},
    {51, "SEND_SCR", R::R1, {}},
};

struct Table {
    CommandEntry entries[2][64];
};

constexpr Table makeTable() {
    Table t{};
    for (int app = 0; app < 2; ++app)
        for (int i = 0; i < 64; ++i) t.entries[app][i].info = {{static_cast<uint8_t>(i), app == 1}, {}, R::Unknown};
    for (const Row& r : kCommands) t.entries[0][r.index] = {{{r.index, false}, r.name, r.response}, r.argument};
    for (const Row& r : kAppCommands) t.entries[1][r.index] = {{{r.index, true}, r.name, r.response}, r.argument};
    return t;
}

constexpr Table kTable = makeTable();

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

const CommandEntry& commandEntry(CommandId id) { return kTable.entries[id.app ? 1 : 0][id.index & 63u]; }

} // namespace detail

const CommandInfo& commandInfo(CommandId id) { return detail::commandEntry(id).info; }

std::string CommandId::text() const { return (app ? "ACMD" : "CMD") + std::to_string(index); }

std::vector<CommandId> findCommands(std::string_view text) {
    using detail::equalNoCase;
    std::vector<CommandId> found;
    for (const bool app : {false, true}) {
        const std::string_view prefix = app ? "ACMD" : "CMD";
        if (text.size() > prefix.size() && text.size() <= prefix.size() + 2 &&
            equalNoCase(text.substr(0, prefix.size()), prefix)) {
            unsigned n = 0;
            bool digits = true;
            for (char c : text.substr(prefix.size())) {
                if (c < '0' || c > '9') digits = false;
                else n = n * 10 + static_cast<unsigned>(c - '0');
            }
            if (digits && n < 64) return {{static_cast<uint8_t>(n), app}};
        }
    }
    for (const auto& side : detail::kTable.entries)
        for (const auto& e : side)
            if (!e.info.name.empty() && equalNoCase(e.info.name, text)) found.push_back(e.info.id);
    return found;
}

} // namespace mmc::protocol
