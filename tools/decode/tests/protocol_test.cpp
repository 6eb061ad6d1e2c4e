// What the records mean: frames as the plug-in records them, in the order a
// host and a card exchange them, against the SD and MMC standards' values.
// Frames are built here with the synthesizer's CRC7, not the one under test.
#include <gtest/gtest.h>

#include "mmc_protocol.h"
#include "mmc_synth/crc.h"
#include "record_output.h"
#include "record_filter.h"

namespace {

using namespace mmc::protocol;

// A host command as the plug-in records it: the 48 bits in the low words.
MmcRecord cmd(unsigned index, uint32_t argument, std::optional<uint8_t> crc = {}, unsigned endBit = 1) {
    MmcRecord r{};
    r.direction = 1;
    r.commandIndex = static_cast<int8_t>(index);
    const uint8_t c = crc ? *crc : mmc::synth::commandCrc7(index, argument);
    r.frameBits[1] = ((0x40u | index) << 8) | (argument >> 24);
    r.frameBits[0] = (argument << 8) | (static_cast<uint32_t>(c) << 1) | endBit;
    return r;
}

// A 48-bit response after command `last`, with `indexField` in its index
// field and its CRC7 (or `crc`).
MmcRecord resp(unsigned last, unsigned indexField, uint32_t payload, std::optional<uint8_t> crc = {}) {
    MmcRecord r{};
    r.direction = 0;
    r.commandIndex = static_cast<int8_t>(last);
    const uint64_t first40 = (static_cast<uint64_t>(indexField & 0x3Fu) << 32) | payload;
    const uint8_t c = crc ? *crc : mmc::synth::crc7Bits(first40, 40);
    r.frameBits[1] = (indexField << 8) | (payload >> 24);
    r.frameBits[0] = (payload << 8) | (static_cast<uint32_t>(c) << 1) | 1u;
    return r;
}

// R3 and R4: index and CRC7 fields all ones.
MmcRecord ocr(unsigned last, uint32_t payload) { return resp(last, 0x3F, payload, uint8_t{0x7F}); }

// A 136-bit response: the register from its 32 hex digits (bits 127..1 and the
// end bit), its CRC7 recomputed unless `keepCrc`.
MmcRecord reg(unsigned last, const char* hex, bool keepCrc = false) {
    MmcRecord r{};
    r.direction = 0;
    r.commandIndex = static_cast<int8_t>(last);
    uint8_t bytes[16];
    for (int k = 0; k < 16; ++k) bytes[k] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * k, 2), nullptr, 16));
    if (!keepCrc) bytes[15] = static_cast<uint8_t>((mmc::synth::crc7(bytes, 15) << 1) | 1u);
    for (int k = 0; k < 16; ++k) r.frameBits[3 - k / 4] |= static_cast<uint32_t>(bytes[k]) << (8 * (3 - k % 4));
    return r;
}

struct Case {
    const char* what;
    std::vector<MmcRecord> records;
    const char* command; // of the last record; "" for none
    const char* name;
    const char* response;
    const char* fields; // every field, as --explain writes them (zeros kept)
    std::optional<bool> crc7;
    const char* problems;
    int at = -1; // the record looked at; -1: the last
};

// The real card's CID and CSD (card_reader/cmd2_r2.sr and cmd9_r2.sr).
constexpr const char* kSdCid = "0941504146534449102678067B008775";
constexpr const char* kSdCsd1 = "005E00325F5983D2EDB77F8F964000F7";

TEST(Meaning, FramesInOrderMeanWhatTheStandardsSay) {
    const Case cases[] = {
        // Commands: names, the response they expect, their argument's fields.
        {"reset", {cmd(0, 0)}, "CMD0", "GO_IDLE_STATE", "none", "", true, ""},
        {"interface condition", {cmd(8, 0x1AA)}, "CMD8", "SEND_IF_COND", "R7",
         "pcie_1v2=0 pcie=0 vhs=1 check_pattern=0xAA", true, ""},
        {"addressed", {cmd(13, 0xB3680000)}, "CMD13", "SEND_STATUS", "R1", "rca=0xB368 send_task_status=0", true, ""},
        {"block length", {cmd(16, 512)}, "CMD16", "SET_BLOCKLEN", "R1", "block_length=512", true, ""},
        {"block count", {cmd(23, 256)}, "CMD23", "SET_BLOCK_COUNT", "R1", "block_count=256", true, ""},
        {"read address", {cmd(18, 0x73240)}, "CMD18", "READ_MULTIPLE_BLOCK", "R1", "address=0x00073240", true, ""},
        {"switch function", {cmd(6, 0x80FFFFF1)}, "CMD6", "SWITCH_FUNC", "R1",
         "mode=switch group6=15 group5=15 group4=15 group3=15 group2=15 group1=1", true, ""},
        {"MMC's own operating conditions", {cmd(1, 0x40FF8080)}, "CMD1", "SEND_OP_COND", "R3",
         "access_mode=sector vdd_window=1.70-1.95V,2.7-3.6V", true, ""},
        {"SDIO probe", {cmd(5, 0)}, "CMD5", "IO_SEND_OP_COND", "R4", "s18r=0 vdd_window=none", true, ""},
        {"SDIO register write", {cmd(52, 0x80000C08)}, "CMD52", "IO_RW_DIRECT", "R5",
         "rw_flag=1 function_number=0 raw_flag=0 register_address=0x00006 data=0x08", true, ""},
        {"SPI-mode probe", {cmd(58, 0)}, "CMD58", "READ_OCR", "", "", true, ""},
        {"reserved", {cmd(60, 0)}, "CMD60", "", "", "", true, ""},
        {"deselect expects nothing", {cmd(7, 0), cmd(13, 0)}, "CMD7", "SELECT/DESELECT_CARD", "none", "rca=0x0000", true,
         "", 0},
        // Application commands: after APP_CMD; APP_CMD twice is APP_CMD again.
        {"ACMD41", {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x40FF8000)}, "ACMD41", "SD_SEND_OP_COND", "R3",
         "hcs=1 xpc=0 s18r=0 vdd_window=2.7-3.6V", true, ""},
        {"ACMD6", {cmd(55, 0xB3680000), resp(55, 55, 0x920), cmd(6, 2)}, "ACMD6", "SET_BUS_WIDTH", "R1", "bus_width=4",
         true, ""},
        {"CMD41 alone is reserved", {cmd(41, 0x40FF8000)}, "CMD41", "", "", "", true, ""},
        {"APP_CMD twice", {cmd(55, 0), cmd(55, 0)}, "CMD55", "APP_CMD", "R1", "rca=0x0000", true, "", 1},
        {"APP_CMD unanswered", {cmd(55, 0), cmd(55, 0)}, "CMD55", "APP_CMD", "R1", "rca=0x0000", true, "no_response", 0},
        // Responses, by the command they answer.
        {"R1", {cmd(17, 0x1000), resp(17, 17, 0x900)}, "CMD17", "READ_SINGLE_BLOCK", "R1",
         "state=tran flags=READY_FOR_DATA", true, ""},
        {"R1b", {cmd(12, 0), resp(12, 12, 0xB00)}, "CMD12", "STOP_TRANSMISSION", "R1b", "state=data flags=READY_FOR_DATA",
         true, ""},
        {"R3 has no CRC to check", {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x40FF8000), ocr(41, 0xC0FF8000)}, "ACMD41",
         "SD_SEND_OP_COND", "R3", "ready=1 ccs=1 uhs2=0 co2t=0 s18a=0 vdd_window=2.7-3.6V", std::nullopt, ""},
        {"R3 of an MMC", {cmd(1, 0x40FF8080), ocr(1, 0xC0FF8080)}, "CMD1", "SEND_OP_COND", "R3",
         "ready=1 access_mode=sector vdd_window=1.70-1.95V,2.7-3.6V", std::nullopt, ""},
        {"R4", {cmd(5, 0), ocr(5, 0x90FF8000)}, "CMD5", "IO_SEND_OP_COND", "R4",
         "ready=1 io_functions=1 memory_present=0 s18a=0 vdd_window=2.7-3.6V", std::nullopt, ""},
        {"R5", {cmd(52, 0x00000C00), resp(52, 52, 0x1000)}, "CMD52", "IO_RW_DIRECT", "R5", "io_state=cmd flags=- data=0x00",
         true, ""},
        {"R6", {cmd(3, 0), resp(3, 3, 0xB3680500)}, "CMD3", "SEND_RELATIVE_ADDR", "R6",
         "rca=0xB368 state=ident flags=READY_FOR_DATA", true, ""},
        {"R7", {cmd(8, 0x1AA), resp(8, 8, 0x1AA)}, "CMD8", "SEND_IF_COND", "R7",
         "pcie_1v2=0 pcie=0 voltage_accepted=1 check_pattern=0xAA", true, ""},
        {"SD CID", {cmd(2, 0), reg(2, kSdCid)}, "CMD2", "ALL_SEND_CID", "R2",
         "mid=0x09 oid=\"AP\" pnm=\"AFSDI\" prv=1.0 psn=0x2678067B mdt=2008-07", true, ""},
        {"SD CSD 1.0", {cmd(9, 0xB3680000), reg(9, kSdCsd1)}, "CMD9", "SEND_CSD", "R2",
         "csd_structure=0 taac=0x5E nsac=0 tran_speed=0x32 ccc=0x5F5 read_bl_len=9 read_bl_partial=1 "
         "write_blk_misalign=0 read_blk_misalign=0 dsr_imp=0 c_size=3915 c_size_mult=6 erase_blk_en=1 sector_size=127 "
         "wp_grp_size=15 wp_grp_enable=1 r2w_factor=5 write_bl_len=9 write_bl_partial=0 file_format_grp=0 copy=0 "
         "perm_write_protect=0 tmp_write_protect=0 file_format=0 capacity=513277952",
         true, ""},
        {"SD CSD 2.0", {cmd(9, 0xAAAA0000), reg(9, "400E00325B59000076697F800A404000")}, "CMD9", "SEND_CSD", "R2",
         "csd_structure=1 taac=0x0E nsac=0 tran_speed=0x32 ccc=0x5B5 read_bl_len=9 read_bl_partial=0 "
         "write_blk_misalign=0 read_blk_misalign=0 dsr_imp=0 c_size=30313 erase_blk_en=1 sector_size=127 "
         "wp_grp_size=0 wp_grp_enable=0 r2w_factor=2 write_bl_len=9 write_bl_partial=0 file_format_grp=0 copy=1 "
         "perm_write_protect=0 tmp_write_protect=0 file_format=0 capacity=15893266432",
         true, ""},
        {"the CID of a card brought up with CMD1", {cmd(1, 0x40FF8080), ocr(1, 0xC0FF8080), cmd(2, 0),
                                                    reg(2, "150100534D4D433332211234567888AB")},
         "CMD2", "ALL_SEND_CID", "R2", "mid=0x15 cbx=1 oid=0x00 pnm=\"SMMC32\" prv=2.1 psn=0x12345678 mdt=2005-08", true,
         ""},
        // Problems.
        {"a bad CRC", {cmd(17, 0, uint8_t{0x11})}, "CMD17", "READ_SINGLE_BLOCK", "R1", "address=0x00000000", false,
         "crc7"},
        {"an end bit of 0", {cmd(17, 0, std::nullopt, 0)}, "CMD17", "READ_SINGLE_BLOCK", "R1", "address=0x00000000", true,
         "end_bit"},
        {"the register's CRC", {cmd(2, 0), reg(2, "0941504146534449102678067B008701", true)}, "CMD2", "ALL_SEND_CID",
         "R2", "mid=0x09 oid=\"AP\" pnm=\"AFSDI\" prv=1.0 psn=0x2678067B mdt=2008-07", false, "crc7"},
        {"a command left unanswered", {cmd(17, 0), cmd(13, 0xB3680000)}, "CMD17", "READ_SINGLE_BLOCK", "R1",
         "address=0x00000000", true, "no_response", 0},
        {"unanswered at the capture's end is not known", {cmd(17, 0)}, "CMD17", "READ_SINGLE_BLOCK", "R1",
         "address=0x00000000", true, ""},
        {"an error status", {cmd(17, 0x1000), resp(17, 17, 0x80000900)}, "CMD17", "READ_SINGLE_BLOCK", "R1",
         "state=tran flags=OUT_OF_RANGE|READY_FOR_DATA", true, "status_error"},
        {"an R6 error bit", {cmd(3, 0), resp(3, 3, 0xB3684500)}, "CMD3", "SEND_RELATIVE_ADDR", "R6",
         "rca=0xB368 state=ident flags=ILLEGAL_COMMAND|READY_FOR_DATA", true, "status_error"},
        {"a response to another index", {cmd(13, 0xB3680000), resp(13, 12, 0x900)}, "CMD13", "SEND_STATUS", "R1",
         "state=tran flags=READY_FOR_DATA", true, "index_mismatch"},
        {"an R3 without its ones", {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0), resp(41, 41, 0x00FF8000, uint8_t{0x7F})},
         "ACMD41", "SD_SEND_OP_COND", "R3", "ready=0 ccs=0 uhs2=0 co2t=0 s18a=0 vdd_window=2.7-3.6V", std::nullopt,
         "index_mismatch"},
        {"another check pattern", {cmd(8, 0x1AA), resp(8, 8, 0x155)}, "CMD8", "SEND_IF_COND", "R7",
         "pcie_1v2=0 pcie=0 voltage_accepted=1 check_pattern=0x55", true, "check_pattern"},
        {"a response to no command", {resp(0, 0, 0x900)}, "", "", "", "", true, "unexpected_response"},
        {"a response to a reset", {cmd(0, 0), resp(0, 0, 0x900)}, "CMD0", "GO_IDLE_STATE", "", "", true,
         "unexpected_response"},
        {"a second response", {cmd(13, 0), resp(13, 13, 0x900), resp(13, 13, 0x900)}, "CMD13", "SEND_STATUS", "", "",
         true, "unexpected_response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto all = interpretAll(c.records);
        const size_t at = c.at < 0 ? c.records.size() - 1 : static_cast<size_t>(c.at);
        const Meaning& m = all[at];
        EXPECT_EQ(m.command ? m.command->text() : "", c.command);
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(responseName(m.response), c.response);
        EXPECT_EQ(mmc::decode::fieldsText(m.fields, false), c.fields);
        EXPECT_EQ(m.crc7Ok, c.crc7);
        EXPECT_EQ(mmc::decode::problemList(m.problems), c.problems);
    }
}

// A response points at the record of the command it answers; frames are
// their own bits.
TEST(Meaning, LinksAndFrames) {
    const std::vector<MmcRecord> r{cmd(0, 0), cmd(2, 0), reg(2, kSdCid), cmd(13, 0xB3680000), resp(13, 13, 0x900)};
    const auto m = interpretAll(r);
    EXPECT_FALSE(m[0].answers);
    EXPECT_FALSE(m[1].answers);
    EXPECT_EQ(m[2].answers, 1u);
    EXPECT_EQ(m[4].answers, 3u);
    EXPECT_EQ(frameHex(r[0], m[0].frameLength), "400000000095");
    EXPECT_EQ(frameHex(r[2], m[2].frameLength), kSdCid);
    EXPECT_EQ(m[2].frameLength, 128u);
}

TEST(Meaning, DataBytesBelongToTheirBlockCommand) {
    MmcRecord b{};
    b.commandIndex = 24;
    b.argument = 0x10;
    Interpreter in(true);
    Meaning m;
    in.interpret(b, nullptr, m);
    EXPECT_EQ(m.kind, RecordKind::DataByte);
    EXPECT_EQ(m.command->text(), "CMD24");
    EXPECT_EQ(m.name, "WRITE_BLOCK");
    EXPECT_EQ(m.response, Response::Unknown);
    EXPECT_FALSE(m.crc7Ok);
    EXPECT_EQ(m.frameLength, 0u);
}

TEST(Meaning, CommandsByIndexOrName) {
    using V = std::vector<CommandId>;
    EXPECT_EQ(findCommands("CMD17"), (V{{17, false}}));
    EXPECT_EQ(findCommands("acmd41"), (V{{41, true}}));
    EXPECT_EQ(findCommands("SD_SEND_OP_COND"), (V{{41, true}}));
    EXPECT_EQ(findCommands("select/deselect_card"), (V{{7, false}}));
    EXPECT_EQ(findCommands("SEND_TUNING_BLOCK"), (V{{19, false}, {21, false}})); // SD's and MMC's
    for (const char* none : {"CMD64", "CMD", "ACMD-1", "CMD1x", "", "FOO", "CMD017"}) EXPECT_EQ(findCommands(none), V{}) << none;
    std::string bad;
    EXPECT_EQ(mmc::decode::parseCommandList("CMD17, SEND_STATUS", bad), (V{{17, false}, {13, false}}));
    EXPECT_FALSE(mmc::decode::parseCommandList("CMD17,,CMD18", bad));
    EXPECT_EQ(bad, "");
    EXPECT_FALSE(mmc::decode::parseCommandList("CMD17,READ", bad));
    EXPECT_EQ(bad, "READ");
}

TEST(Meaning, TimesAreExact) {
    const std::pair<const char*, std::optional<int64_t>> times[] = {
        {"3.4ms", 3400000000},   {"250 us", 250000000}, {"1.5", 1500000000000}, {"0", 0},
        {"12ps", 12},            {"0.000000000001", 1}, {"1.5000ns", 1500},     {"2.0000000000000s", 2000000000000},
        {"1.5ps", std::nullopt}, {"0.0000000000001", std::nullopt},             {"3.4 m", std::nullopt},
        {"-1ms", std::nullopt},  {"ms", std::nullopt},  {"", std::nullopt},     {"99999999999", std::nullopt},
    };
    for (const auto& [text, ps] : times) EXPECT_EQ(mmc::decode::parseTime(text), ps) << text;
    const std::pair<int64_t, const char*> seconds[] = {
        {0, "0.0"}, {1, "0.000000000001"}, {482500000, "0.0004825"}, {2000000000000, "2.0"}, {-5000000, "-0.000005"},
    };
    for (const auto& [ps, text] : seconds) EXPECT_EQ(mmc::decode::exactSeconds(ps), text) << ps;
}

} // namespace
