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
    // Zero-filling matters: the fields not set below, with words 2 and 3 of the frame, stay 0 for
    // a 48-bit frame, and so do the fields that data bytes use.
    MmcRecord r{};
    // Direction 1 marks a frame sent by the host; resp() and reg() set 0 for one sent by the card.
    r.direction = 1;
    r.commandIndex = static_cast<int8_t>(index);
    // A caller's CRC goes in as it stands, which is how the cases make a damaged frame: cmd(17, 0,
    // 0x11) carries 0x11 whatever the right value is. Without one the frame is valid.
    const uint8_t c = crc ? *crc : mmc::synth::commandCrc7(index, argument);
    // Word 1 holds the frame's first 16 bits: start bit 0, the transmission bit 1 (0x40), the six
    // index bits, then the argument's top byte. CMD17 with argument 0x1000 gives (0x40 | 0x11) <<
    // 8 = 0x5100. An index above 63 would run into the transmission bit.
    r.frameBits[1] = ((0x40u | index) << 8) | (argument >> 24);
    // Word 0 holds the last 32 bits. Shifting the 32-bit argument by 8 drops the top byte, which
    // word 1 already has, and leaves room for the CRC7 in bits 7 to 1 and the end bit in bit 0.
    // For CMD0 the CRC7 is 0x4A, so the last byte is 0x4A << 1 | 1 = 0x95.
    r.frameBits[0] = (argument << 8) | (static_cast<uint32_t>(c) << 1) | endBit;
    return r;
}

// A 48-bit response after command `last`, with `indexField` in its index
// field and its CRC7 (or `crc`).
MmcRecord resp(unsigned last, unsigned indexField, uint32_t payload, std::optional<uint8_t> crc = {}) {
    MmcRecord r{};
    r.direction = 0;
    // The record carries the index of the command being answered, apart from the index field in
    // the frame itself. The two can differ on purpose: resp(13, 12, ...) is an answer to CMD13
    // whose frame says 12, which has to be reported as index_mismatch.
    r.commandIndex = static_cast<int8_t>(last);
    // These are the 40 bits the CRC7 covers: start and transmission bits, both 0 from a card, the
    // six index bits and the 32 payload bits. The cast to 64 bits has to come before the shift by
    // 32, which would be undefined on a 32-bit value.
    const uint64_t first40 = (static_cast<uint64_t>(indexField & 0x3Fu) << 32) | payload;
    const uint8_t c = crc ? *crc : mmc::synth::crc7Bits(first40, 40);
    // The index field is not masked here as it is for the CRC, so callers must keep it within 0 to
    // 63. With resp(60, 60, 0x900) this word is 0x3C00 and the next is 0x000900B5, which together
    // read 3C00000900B5.
    r.frameBits[1] = (indexField << 8) | (payload >> 24);
    r.frameBits[0] = (payload << 8) | (static_cast<uint32_t>(c) << 1) | 1u;
    return r;
}

// R3 and R4: index and CRC7 fields all ones.
MmcRecord ocr(unsigned last, uint32_t payload) { return resp(last, 0x3F, payload, uint8_t{0x7F}); }

// A 136-bit response: the register from its 32 hex digits (bits 127..1 and the
// end bit), its CRC7 recomputed unless `keepCrc`.
MmcRecord reg(unsigned last, const char* hex, bool keepCrc = false) {
    // The four frame words must start at 0, because the loop at the end ORs the register's bytes
    // into them.
    MmcRecord r{};
    r.direction = 0;
    r.commandIndex = static_cast<int8_t>(last);
    uint8_t bytes[16];
    // Two digits are read for each byte, so `hex` has to hold at least 32 hex digits. Digits that
    // are not hex would make stoul throw and fail the test.
    for (int k = 0; k < 16; ++k) bytes[k] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * k, 2), nullptr, 16));
    // The last byte is the CRC7 over the 15 bytes before it, shifted up by one, with the end bit
    // 1. It replaces the one in the text, so a register written with a last byte of 00 still makes
    // a valid frame; a case that wants a bad CRC7 has to pass keepCrc.
    if (!keepCrc) bytes[15] = static_cast<uint8_t>((mmc::synth::crc7(bytes, 15) << 1) | 1u);
    // Bytes go in most significant first, from word 3 down to word 0. Byte 5, for example, lands
    // in word 3 - 5 / 4 = 2 with a shift of 8 * (3 - 1) = 16, and byte 15, the CRC7 and end bit,
    // in the low 8 bits of word 0.
    for (int k = 0; k < 16; ++k) r.frameBits[3 - k / 4] |= static_cast<uint32_t>(bytes[k]) << (8 * (3 - k % 4));
    return r;
}

// The data phase a command starts, in a few words: "read scr 8x1 1 line",
// "write blocks 512xopen 4 lines ddr"; "-" for none.
std::string describe(const std::optional<DataTransfer>& t) {
    // An absent transfer is an outcome the cases check for, so it gets a text of its own and not
    // an empty string, which could pass for a field left blank.
    if (!t) return "-";
    std::string s = t->direction == DataDirection::Read ? "read " : "write ";
    s += dataContentName(t->content);
    // A "?" after the length says that the block size was not seen and the number is an
    // assumption, as in "512?x8". A transfer with no block count is written "open", which keeps it
    // apart from a count of 0.
    s += ' ' + std::to_string(t->blockLength) + (t->lengthKnown ? "" : "?") + 'x' +
         (t->blocks ? std::to_string(*t->blocks) : std::string("open"));
    // The singular is part of the expected texts: "1 line", but "4 lines" and "8 lines".
    s += ' ' + std::to_string(t->width) + (t->width == 1 ? " line" : " lines");
    if (t->ddr) s += " ddr";
    return s;
}

// Records of an SD card's start-up to the state a case needs: an SDHC card
// (CCS set once ready), an SDSC card, an MMC in sector mode.
std::vector<MmcRecord> sdhc() {
    // The response to CMD55 is 0x120: READY_FOR_DATA (bit 8) and APP_CMD (bit 5). The second is
    // what makes the 41 that follows an ACMD41. In the OCR 0xC0FF8000, bit 31 says the card is
    // ready and bit 30 (CCS) that it takes block addresses.
    return {cmd(0, 0), cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x40FF8000), ocr(41, 0xC0FF8000)};
}
std::vector<MmcRecord> sdsc() {
    // This differs from sdhc() in bit 30 alone, in both the host's argument and the card's OCR:
    // 0x80FF8000 is ready with CCS 0, so addresses count bytes and CMD16's length applies to reads
    // and writes.
    return {cmd(0, 0), cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x00FF8000), ocr(41, 0x80FF8000)};
}
// An answered CMD1 is what makes the interpreter take the card for an MMC, which changes the
// meaning of several later commands, CMD3, CMD6 and CMD8 among them. In 0xC0FF8080 bit 31 is ready
// and bits 30 and 29 are 10, sector mode, so addresses count blocks of 512 bytes.
std::vector<MmcRecord> emmc() { return {cmd(0, 0), cmd(1, 0x40FF8080), ocr(1, 0xC0FF8080)}; }
// Joins two record sequences in the order written, which is the order on the bus. The left one is
// taken by value, so the sequences a case is built from are not changed. It lets a case read as a
// start-up, then some exchanges, then the command under test.
std::vector<MmcRecord> operator+(std::vector<MmcRecord> a, const std::vector<MmcRecord>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A command and its R1 (tran, READY_FOR_DATA), or R1b.
std::vector<MmcRecord> ok(unsigned index, uint32_t argument) { return {cmd(index, argument), resp(index, index, 0x900)}; }
// SDIO's CMD52 and its R5 (state cmd, no flags).
std::vector<MmcRecord> io(uint32_t argument) { return {cmd(52, argument), resp(52, 52, 0x1000)}; }
// Builds a whole application command: CMD55 with an RCA of 0xAAAA, its R1, the command and its R1.
// The status 0x920 is state tran (4 << 9 = 0x800), READY_FOR_DATA (0x100) and APP_CMD (0x20).
// Without that last bit in the first R1 the command would be read as the standard one of the same
// index.
std::vector<MmcRecord> acmd(unsigned index, uint32_t argument) {
    return {cmd(55, 0xAAAA0000), resp(55, 55, 0x920), cmd(index, argument), resp(index, index, 0x920)};
}

// One row of the table below: a sequence of frames and what one of them must mean. The whole
// sequence is interpreted, because the meaning of a frame depends on the frames before it and, for
// a missing response, on the one after it.
struct Case {
    const char* what;
    std::vector<MmcRecord> records;
    const char* command; // of the last record; "" for none
    const char* name;
    const char* response;
    const char* fields; // every field, as --explain writes them (zeros kept)
    // Three outcomes: true and false for a CRC7 that was checked, and no value for a frame that
    // has none to check, such as an R3 or R4, whose CRC field is all ones.
    std::optional<bool> crc7;
    // The problems as problemList() writes them, with an empty string for a frame without any.
    // Rows with damaged frames expect just the problem named, so a second one reported for the
    // same cause fails the row.
    const char* problems;
    int at = -1; // the record looked at; -1: the last
    // Left empty, the interpreter works out the kind of card from the records. A row that sets
    // CardKind overrides that, even where the records say otherwise: after an answered CMD1, a
    // card said to be SD still has CMD8 read as SEND_IF_COND.
    CardRules rules = {};
};

// The real card's CID and CSD (card_reader/cmd2_r2.sr and cmd9_r2.sr).
constexpr const char* kSdCid = "0941504146534449102678067B008775";
// A version 1 CSD, whose capacity comes from three fields: (c_size + 1) * 2^(c_size_mult + 2) *
// 2^read_bl_len. With 3915, 6 and 9 that is 3916 * 256 * 512 = 513277952 bytes, the figure in the
// CSD 1.0 row.
constexpr const char* kSdCsd1 = "005E00325F5983D2EDB77F8F964000F7";

// Runs each row through an interpreter of its own and compares one record's meaning, field by
// field, as text. Comparing the printed fields also fixes their order and number format, so a
// change to either shows up here.
TEST(Meaning, FramesInOrderMeanWhatTheStandardsSay) {
    // Some expected values are derived. The version 2 CSD's capacity is (30313 + 1) * 512 KiB =
    // 15893266432. Byte addresses on block-addressed cards are the argument times 512: 0x800 gives
    // 0x00100000. In a status word the state is bits 12 to 9, so 0xB00 is state 5, data, and
    // 0x1200 is state 9, which SD does not define.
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
        {"the extension registers' multi-block read, not SPI mode's READ_OCR", {cmd(58, 0)}, "CMD58", "READ_EXTR_MULTI",
         "R1", "", true, ""},
        {"reserved", {cmd(60, 0)}, "CMD60", "", "", "", true, ""},
        {"deselect expects nothing", {cmd(7, 0), cmd(13, 0)}, "CMD7", "SELECT/DESELECT_CARD", "none", "rca=0x0000", true,
         "", 0},
        // Application commands: after APP_CMD; APP_CMD twice is APP_CMD again.
        {"ACMD41", {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x40FF8000)}, "ACMD41", "SD_SEND_OP_COND", "R3",
         "hcs=1 fb=0 xpc=0 s18r=0 vdd_window=2.7-3.6V", true, ""},
        {"ACMD41's fast boot bit", {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x70FF8000)}, "ACMD41", "SD_SEND_OP_COND",
         "R3", "hcs=1 fb=1 xpc=1 s18r=0 vdd_window=2.7-3.6V", true, ""},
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
         "ACMD41", "SD_SEND_OP_COND", "R3", "ready=0 vdd_window=2.7-3.6V", std::nullopt, "index_mismatch"},
        {"another check pattern", {cmd(8, 0x1AA), resp(8, 8, 0x155)}, "CMD8", "SEND_IF_COND", "R7",
         "pcie_1v2=0 pcie=0 voltage_accepted=1 check_pattern=0x55", true, "check_pattern"},
        {"a response to no command", {resp(0, 0, 0x900)}, "", "", "", "", true, "unexpected_response"},
        // ACMD as the card decides it.
        {"a CMD55 with a bad CRC7 arms nothing", {cmd(55, 0, uint8_t{0x11}), cmd(41, 0x40FF8000)}, "CMD41", "", "",
         "", true, ""},
        {"an R1 without APP_CMD: the card did not take CMD55 as one",
         {cmd(55, 0), resp(55, 55, 0x100), cmd(41, 0x40FF8000)}, "CMD41", "", "", "", true, ""},
        {"an R1 garbled into a bad frame changes nothing",
         {cmd(55, 0xAAAA0000), cmd(9, 0x0920, uint8_t{0x11}), cmd(6, 2)}, "ACMD6", "SET_BUS_WIDTH", "R1",
         "bus_width=4", true, ""},
        {"an index with no ACMD meaning is the standard command",
         {cmd(55, 0xAAAA0000), resp(55, 55, 0x920), cmd(17, 0x1000)}, "CMD17", "READ_SINGLE_BLOCK", "R1",
         "address=0x00001000", true, ""},
        {"a bad-CRC ACMD", {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x40FF8000, uint8_t{0x11})}, "ACMD41",
         "SD_SEND_OP_COND", "R3", "hcs=1 fb=0 xpc=0 s18r=0 vdd_window=2.7-3.6V", false, "crc7"},
        {"a bad-CRC ACMD leaves the card armed for the retry",
         {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x40FF8000, uint8_t{0x11}), cmd(41, 0x40FF8000),
          ocr(41, 0x80FF8000)},
         "ACMD41", "SD_SEND_OP_COND", "R3", "ready=1 ccs=0 uhs2=0 co2t=0 s18a=0 vdd_window=2.7-3.6V", std::nullopt, ""},
        {"APP_CMD means nothing to an MMC", emmc() + std::vector{cmd(55, 0x00010000), resp(55, 55, 0x920), cmd(6, 0x03B70100)},
         "CMD6", "SWITCH", "R1b", "access=write_byte index=183 ext_csd=BUS_WIDTH value=0x01 cmd_set=0 bus_width=4 ddr=0",
         true, ""},
        // The smaller misreadings.
        {"a command the card cannot have taken is not also unanswered", {cmd(17, 0, uint8_t{0x11}), cmd(13, 0)},
         "CMD17", "READ_SINGLE_BLOCK", "R1", "address=0x00000000", false, "crc7", 0},
        {"an R3 still busy says nothing of CCS and S18A",
         {cmd(55, 0), resp(55, 55, 0x120), cmd(41, 0x41FF8000), ocr(41, 0x41FF8000)}, "ACMD41", "SD_SEND_OP_COND", "R3",
         "ready=0 vdd_window=2.7-3.6V", std::nullopt, ""},
        {"an MMC's R3 still busy says nothing of its access mode", {cmd(1, 0x40FF8080), ocr(1, 0x00FF8080)}, "CMD1",
         "SEND_OP_COND", "R3", "ready=0 vdd_window=1.70-1.95V,2.7-3.6V", std::nullopt, ""},
        {"an R3-shaped answer to a reserved command has no CRC7 to check", {cmd(41, 0x40FF8000), ocr(41, 0x80FF8000)},
         "CMD41", "", "", "", std::nullopt, ""},
        {"a response of no known type is CRC-checked", {cmd(60, 0), resp(60, 60, 0x900, uint8_t{0x11})}, "CMD60", "", "",
         "", false, "crc7"},
        {"SD's status bits 18 and 17 are reserved, not errors", {cmd(13, 0), resp(13, 13, 0x60900)}, "CMD13",
         "SEND_STATUS", "R1", "state=tran flags=BIT18|BIT17|READY_FOR_DATA", true, ""},
        {"SD's status bit 7 is reserved", {cmd(13, 0), resp(13, 13, 0x980)}, "CMD13", "SEND_STATUS", "R1",
         "state=tran flags=READY_FOR_DATA|BIT7", true, ""},
        {"SD has no state 9", {cmd(13, 0), resp(13, 13, 0x1200)}, "CMD13", "SEND_STATUS", "R1", "state=reserved flags=-",
         true, ""},
        {"SD's CMD38 erase function", {cmd(38, 1)}, "CMD38", "ERASE", "R1b", "erase_function=discard", true, ""},
        {"SD's CMD38 FULE", {cmd(38, 2)}, "CMD38", "ERASE", "R1b", "erase_function=fule", true, ""},
        {"an SDHC card's block address", sdhc() + std::vector{cmd(18, 0x800)}, "CMD18", "READ_MULTIPLE_BLOCK", "R1",
         "address=0x00000800 addressing=block byte_address=0x00100000", true, ""},
        {"an SDSC card's byte address", sdsc() + std::vector{cmd(24, 0x200)}, "CMD24", "WRITE_BLOCK", "R1",
         "address=0x00000200 addressing=byte byte_address=0x00000200", true, ""},
        {"the erase range of an SDHC card", sdhc() + std::vector{cmd(32, 0x10)}, "CMD32", "ERASE_WR_BLK_START", "R1",
         "address=0x00000010 addressing=block byte_address=0x00002000", true, ""},
        {"an address before the card said how it addresses", {cmd(17, 0x800)}, "CMD17", "READ_SINGLE_BLOCK", "R1",
         "address=0x00000800", true, ""},
        {"CMD53 of 0 bytes moves 512", {cmd(53, 0x10000000)}, "CMD53", "IO_RW_EXTENDED", "R5",
         "rw_flag=0 function_number=1 block_mode=0 op_code=0 register_address=0x00000 count=0 byte_count=512", true, ""},
        {"CMD53 of 0 blocks runs until aborted", {cmd(53, 0x98000000)}, "CMD53", "IO_RW_EXTENDED", "R5",
         "rw_flag=1 function_number=1 block_mode=1 op_code=0 register_address=0x00000 count=0 block_count=infinite", true,
         ""},
        {"CMD0 to pre-idle", {cmd(0, 0xF0F0F0F0)}, "CMD0", "GO_PRE_IDLE_STATE", "none", "", true, ""},
        {"CMD0 to boot", {cmd(0, 0xFFFFFFFA)}, "CMD0", "BOOT_INITIATION", "none", "", true, ""},
        {"CMD0 of another argument", {cmd(0, 0x1234)}, "CMD0", "GO_IDLE_STATE", "none", "", true, ""},
        // An MMC: brought up with CMD1, or said to be one.
        {"MMC's CMD3 gives the RCA", emmc() + std::vector{cmd(3, 0x00010000)}, "CMD3", "SET_RELATIVE_ADDR", "R1",
         "rca=0x0001", true, ""},
        {"and its R1 is a device status", emmc() + std::vector{cmd(3, 0x00010000), resp(3, 3, 0x500)}, "CMD3",
         "SET_RELATIVE_ADDR", "R1", "state=ident flags=READY_FOR_DATA", true, ""},
        {"MMC's CMD8 is answered by an R1", emmc() + std::vector{cmd(8, 0), resp(8, 8, 0x900)}, "CMD8", "SEND_EXT_CSD",
         "R1", "state=tran flags=READY_FOR_DATA", true, ""},
        {"MMC's CMD5 puts it to sleep", emmc() + std::vector{cmd(5, 0x00018000), resp(5, 5, 0x700)}, "CMD5",
         "SLEEP_AWAKE", "R1b", "state=stby flags=READY_FOR_DATA", true, ""},
        {"MMC's SWITCH_ERROR", emmc() + std::vector{cmd(13, 0x00010000), resp(13, 13, 0x980)}, "CMD13", "SEND_STATUS",
         "R1", "state=tran flags=READY_FOR_DATA|SWITCH_ERROR", true, "status_error"},
        {"MMC's EXCEPTION_EVENT is no error", emmc() + std::vector{cmd(13, 0x00010000), resp(13, 13, 0x940)}, "CMD13",
         "SEND_STATUS", "R1", "state=tran flags=READY_FOR_DATA|EXCEPTION_EVENT", true, ""},
        {"MMC's obsolete bits are no errors", emmc() + std::vector{cmd(13, 0x00010000), resp(13, 13, 0x64900)}, "CMD13",
         "SEND_STATUS", "R1", "state=tran flags=BIT18|BIT17|BIT14|READY_FOR_DATA", true, ""},
        {"MMC's names for SD's bits", emmc() + std::vector{cmd(17, 0), resp(17, 17, 0xC2000900)}, "CMD17",
         "READ_SINGLE_BLOCK", "R1", "state=tran flags=ADDRESS_OUT_OF_RANGE|ADDRESS_MISALIGN|DEVICE_IS_LOCKED|READY_FOR_DATA",
         true, "status_error"},
        {"MMC's sleep state", emmc() + std::vector{cmd(13, 0x00010000), resp(13, 13, 0x1400)}, "CMD13", "SEND_STATUS", "R1",
         "state=slp flags=-", true, ""},
        {"MMC's SEND_STATUS", emmc() + std::vector{cmd(13, 0x00018001)}, "CMD13", "SEND_STATUS", "R1",
         "rca=0x0001 sqs=1 hpi=1", true, ""},
        {"MMC's tuning", emmc() + std::vector{cmd(21, 0)}, "CMD21", "SEND_TUNING_BLOCK", "R1", "", true, ""},
        {"MMC's bus test", emmc() + std::vector{cmd(19, 0)}, "CMD19", "BUSTEST_W", "R1", "", true, ""},
        {"MMC's reliable write count", emmc() + std::vector{cmd(23, 0x81000010)}, "CMD23", "SET_BLOCK_COUNT", "R1",
         "reliable_write=1 packed=0 tag_request=0 context_id=0 forced_programming=1 block_count=16", true, ""},
        {"MMC's erase group", emmc() + std::vector{cmd(35, 0x10)}, "CMD35", "ERASE_GROUP_START", "R1",
         "address=0x00000010 addressing=block byte_address=0x00002000", true, ""},
        {"MMC's secure trim", emmc() + std::vector{cmd(38, 0x80000001)}, "CMD38", "ERASE", "R1b",
         "operation=secure_trim1 secure=1 force_gc=0 discard=0 trim=1", true, ""},
        {"MMC's discard", emmc() + std::vector{cmd(38, 3)}, "CMD38", "ERASE", "R1b",
         "operation=discard secure=0 force_gc=0 discard=1 trim=1", true, ""},
        {"a queued task's parameters", emmc() + std::vector{cmd(44, 0x40830008)}, "CMD44", "QUEUED_TASK_PARAMS", "R1",
         "reliable_write=0 data_direction=read tag_request=0 context_id=0 forced_programming=0 priority=1 task_id=3 "
         "block_count=8",
         true, ""},
        {"its address", emmc() + std::vector{cmd(45, 0x1000)}, "CMD45", "QUEUED_TASK_ADDRESS", "R1",
         "address=0x00001000 addressing=block byte_address=0x00200000", true, ""},
        {"its execution", emmc() + std::vector{cmd(46, 0x00030000)}, "CMD46", "EXECUTE_READ_TASK", "R1", "task_id=3", true,
         ""},
        {"the queue's management", emmc() + std::vector{cmd(48, 0x00030002)}, "CMD48", "CMDQ_TASK_MGMT", "R1b",
         "task_id=3 tm_op_code=2", true, ""},
        {"MMC's SET_TIME", emmc() + std::vector{cmd(49, 0)}, "CMD49", "SET_TIME", "R1", "", true, ""},
        {"MMC's security protocol", emmc() + std::vector{cmd(53, 0x0001EC00)}, "CMD53", "PROTOCOL_RD", "R1",
         "security_protocol_specific=0x0001 security_protocol=0xEC", true, ""},
        {"an MMC said, not seen", {cmd(3, 0x00020000)}, "CMD3", "SET_RELATIVE_ADDR", "R1", "rca=0x0002", true, "", -1,
         {CardKind::Mmc, {}}},
        {"an SD card said, whatever CMD1 answered", emmc() + std::vector{cmd(8, 0x1AA)}, "CMD8", "SEND_IF_COND", "R7",
         "pcie_1v2=0 pcie=0 vhs=1 check_pattern=0xAA", true, "", -1, {CardKind::Sd, {}}},
        {"CMD0 starts over as SD", emmc() + std::vector{cmd(0, 0), cmd(8, 0x1AA)}, "CMD8", "SEND_IF_COND", "R7",
         "pcie_1v2=0 pcie=0 vhs=1 check_pattern=0xAA", true, ""},
        {"but not CMD0 to pre-idle", emmc() + std::vector{cmd(0, 0xF0F0F0F0), cmd(8, 0)}, "CMD8", "SEND_EXT_CSD", "R1", "",
         true, ""},
        {"a response to a reset", {cmd(0, 0), resp(0, 0, 0x900)}, "CMD0", "GO_IDLE_STATE", "", "", true,
         "unexpected_response"},
        {"a second response", {cmd(13, 0), resp(13, 13, 0x900), resp(13, 13, 0x900)}, "CMD13", "SEND_STATUS", "", "",
         true, "unexpected_response"},
    };
    // Rows are independent of each other; the trace names the row in a failure message, since the
    // checks below are the same lines for all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new interpreter for each row, because it carries state from record to record: the kind
        // of card, an armed CMD55, the last command. Sharing one would let a row change the next.
        // The first argument is false for records that are frames and true for records that are
        // data bytes.
        Interpreter in(false, c.rules);
        // One meaning per record, kept until the whole sequence is through, since a row may look
        // at a record other than the last.
        std::vector<Meaning> all(c.records.size());
        // Records must go in bus order, each with a pointer to the one after it, or null at the
        // end. The look-ahead is how a command is found unanswered: CMD17 followed by CMD13 is
        // no_response, while CMD17 as the last record is not, because the capture may just have
        // ended before the answer.
        for (size_t k = 0; k < c.records.size(); ++k)
            in.interpret(c.records[k], k + 1 < c.records.size() ? &c.records[k + 1] : nullptr, all[k]);
        // The default of -1 picks the last record. Rows about an unanswered command give 0, since
        // the fault belongs to the first command and the second is there to show that no response
        // came between.
        const size_t at = c.at < 0 ? c.records.size() - 1 : static_cast<size_t>(c.at);
        const Meaning& m = all[at];
        // A response that follows no command has none to name, and is expected as an empty string.
        EXPECT_EQ(m.command ? m.command->text() : "", c.command);
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(responseName(m.response), c.response);
        // The false asks for the full form, in which zeros are written too, so a row shows that a
        // field was decoded as 0 and not left out.
        EXPECT_EQ(mmc::decode::fieldsText(m.fields, false), c.fields);
        // Both sides are optional, so "not checked" and "checked and wrong" are different results
        // here.
        EXPECT_EQ(m.crc7Ok, c.crc7);
        EXPECT_EQ(mmc::decode::problemList(m.problems), c.problems);
    }
}

// A response points at the record of the command it answers; frames are
// their own bits.
TEST(Meaning, LinksAndFrames) {
    // Two commands with responses follow one that has none, so a link that merely counted commands
    // or responses would give other numbers than the record positions checked below.
    const std::vector<MmcRecord> r{cmd(0, 0), cmd(2, 0), reg(2, kSdCid), cmd(13, 0xB3680000), resp(13, 13, 0x900)};
    const auto m = interpretAll(r);
    // These two check that there is no link at all. Testing for a value, not for 0, matters
    // because 0 is the valid position of the first record.
    EXPECT_FALSE(m[0].answers);
    EXPECT_FALSE(m[1].answers);
    // The link is a position in the list of records, counted from 0: the R2 at 2 answers the
    // command at 1, and the R1 at 4 the command at 3.
    EXPECT_EQ(m[2].answers, 1u);
    EXPECT_EQ(m[4].answers, 3u);
    // Twelve digits for 48 bits: 40 is the transmission bit with index 0, then four zero argument
    // bytes, then 95, the CRC7 0x4A with the end bit.
    EXPECT_EQ(frameHex(r[0], m[0].frameLength), "400000000095");
    // The digits come back equal to the constant although reg() recomputed the last byte, which
    // also shows that the constant's own CRC7 is right.
    EXPECT_EQ(frameHex(r[2], m[2].frameLength), kSdCid);
    // A 136-bit response has a frame length of 128 here, because the record holds the register and
    // its end bit but not the 8 bits sent before them.
    EXPECT_EQ(m[2].frameLength, 128u);
}

// Checks which data transfer, busy signal and stop the last command of each sequence brings. The
// earlier records set the card's state (addressing, block length, block count, bus width and
// rate), and a change counts in the rows once the card has accepted it: an ACMD6 or CMD16 answered
// with an error leaves the old value.
TEST(DataPhase, FollowsTheCardsState) {
    struct DataCase {
        const char* what;
        std::vector<MmcRecord> records; // the command looked at is the last
        // The transfer in the words of describe(), "-" where the command starts none.
        const char* data;
        bool busy = false;
        // Set for commands that end a running transfer. It is separate from busy: CMD12 stops in
        // every row that sends it, but after a read on an MMC no busy follows.
        bool stops = false;
        // Used to force a bus width or a kind of card that the records do not show.
        CardRules rules = {};
    };
    // In a SWITCH argument such as 0x03B70200, 03 writes a byte, B7 is index 183 and 02 means 8
    // lines. Setting bits 1 and then 4 gives 5, DDR on 4 lines; clearing 4 from 6 leaves 2. A
    // CMD52 argument holds the register address in bits 25 to 9: 0x80022040 writes 0x40 to 0x110
    // and 0x80022200 writes 0 to 0x111, the low and high bytes of function 1's block size, so 64.
    const DataCase cases[] = {
        // Blocks: the length from CMD16, 512 on a block-addressed card.
        {"a read before the card said how it addresses", {cmd(17, 0)}, "read blocks 512x1 1 line"},
        {"SDSC takes CMD16's length", sdsc() + ok(16, 1024) + std::vector{cmd(17, 0)}, "read blocks 1024x1 1 line"},
        {"SDHC reads 512 whatever CMD16 says", sdhc() + ok(16, 1024) + std::vector{cmd(17, 0)},
         "read blocks 512x1 1 line"},
        {"a CMD16 the card refused", sdsc() + std::vector{cmd(16, 1024), resp(16, 16, 0x20000900), cmd(17, 0)},
         "read blocks 512x1 1 line"},
        {"CMD0 sets the length back", sdsc() + ok(16, 1024) + std::vector{cmd(0, 0), cmd(17, 0)},
         "read blocks 512x1 1 line"},
        {"a sector-mode MMC", emmc() + ok(16, 1024) + std::vector{cmd(24, 0)}, "write blocks 512x1 1 line"},
        {"a byte-mode MMC", std::vector{cmd(1, 0x00FF8080), ocr(1, 0x80FF8080)} + ok(16, 1024) + std::vector{cmd(24, 0)},
         "write blocks 1024x1 1 line"},
        // Counts: open-ended until CMD12, or CMD23's for the next command.
        {"multiple blocks until stopped", {cmd(18, 0)}, "read blocks 512xopen 1 line"},
        {"CMD23's count", ok(23, 8) + std::vector{cmd(25, 0)}, "write blocks 512x8 1 line"},
        {"CMD23's count is the next command's only", ok(23, 8) + ok(13, 0) + std::vector{cmd(18, 0)},
         "read blocks 512xopen 1 line"},
        {"a CMD23 left unanswered was not taken", std::vector{cmd(23, 8), cmd(18, 0)}, "read blocks 512xopen 1 line"},
        {"MMC's CMD23 counts in its low 16 bits", emmc() + ok(23, 0x80000004) + std::vector{cmd(25, 0)},
         "write blocks 512x4 1 line"},
        {"a queued task, by CMD44's count", emmc() + ok(44, 0x40030010) + ok(45, 0x1000) + std::vector{cmd(46, 0x00030000)},
         "read blocks 512x16 1 line"},
        {"a queued task not seen set up", emmc() + std::vector{cmd(47, 0x00050000)}, "write blocks 512xopen 1 line"},
        // Registers.
        {"SCR", acmd(55, 0) + std::vector{cmd(55, 0xAAAA0000), resp(55, 55, 0x920), cmd(51, 0)}, "read scr 8x1 1 line"},
        {"SD status", std::vector{cmd(55, 0xAAAA0000), resp(55, 55, 0x920), cmd(13, 0)}, "read sd_status 64x1 1 line"},
        {"the well written blocks", std::vector{cmd(55, 0xAAAA0000), resp(55, 55, 0x920), cmd(22, 0)},
         "read num_wr_blocks 4x1 1 line"},
        {"SD's switch status", {cmd(6, 0x00FFFFF1)}, "read switch_status 64x1 1 line"},
        {"MMC's EXT_CSD", emmc() + std::vector{cmd(8, 0)}, "read ext_csd 512x1 1 line"},
        {"SD's CMD8 has none", {cmd(8, 0x1AA)}, "-"},
        {"write protection", {cmd(30, 0)}, "read write_protect 4x1 1 line"},
        {"MMC's write protection types", emmc() + std::vector{cmd(31, 0)}, "read write_protect_type 8x1 1 line"},
        {"lock/unlock takes CMD16's length on any card", sdhc() + ok(16, 18) + std::vector{cmd(42, 0)},
         "write lock_unlock 18x1 1 line"},
        {"GEN_CMD reads with rd_wr", {cmd(56, 1)}, "read gen_cmd 512x1 1 line"},
        {"GEN_CMD writes without", {cmd(56, 0)}, "write gen_cmd 512x1 1 line"},
        {"PROGRAM_CSD", {cmd(27, 0)}, "write csd 16x1 1 line"},
        // The bus width and rate.
        {"ACMD6 to 4 lines", acmd(6, 2) + std::vector{cmd(17, 0)}, "read blocks 512x1 4 lines"},
        {"ACMD6 back to 1 line", acmd(6, 2) + acmd(6, 0) + std::vector{cmd(17, 0)}, "read blocks 512x1 1 line"},
        {"ACMD6 refused", std::vector{cmd(55, 0xAAAA0000), resp(55, 55, 0x920), cmd(6, 2), resp(6, 6, 0x400920),
                                      cmd(17, 0)},
         "read blocks 512x1 1 line"},
        {"CMD0 resets to 1 line", acmd(6, 2) + std::vector{cmd(0, 0), cmd(17, 0)}, "read blocks 512x1 1 line"},
        {"SD's tuning block", acmd(6, 2) + std::vector{cmd(19, 0)}, "read tuning_block 64x1 4 lines"},
        {"DDR50", acmd(6, 2) + ok(6, 0x80FFFFF4) + std::vector{cmd(18, 0)}, "read blocks 512xopen 4 lines ddr"},
        {"a check of DDR50 switches nothing", acmd(6, 2) + ok(6, 0x00FFFFF4) + std::vector{cmd(18, 0)},
         "read blocks 512xopen 4 lines"},
        {"SDR104 after DDR50", acmd(6, 2) + ok(6, 0x80FFFFF4) + ok(6, 0x80FFFFF3) + std::vector{cmd(18, 0)},
         "read blocks 512xopen 4 lines"},
        {"SWITCH to 8 lines", emmc() + ok(6, 0x03B70200) + std::vector{cmd(17, 0)}, "read blocks 512x1 8 lines"},
        {"MMC's tuning block on 8 lines", emmc() + ok(6, 0x03B70200) + std::vector{cmd(21, 0)},
         "read tuning_block 128x1 8 lines"},
        {"MMC's tuning block on 4 lines", emmc() + ok(6, 0x03B70100) + std::vector{cmd(21, 0)},
         "read tuning_block 64x1 4 lines"},
        {"DDR on 8 lines", emmc() + ok(6, 0x03B70600) + std::vector{cmd(18, 0)}, "read blocks 512xopen 8 lines ddr"},
        {"DDR on 4 lines, set bit by bit", emmc() + ok(6, 0x01B70100) + ok(6, 0x01B70400) + std::vector{cmd(18, 0)},
         "read blocks 512xopen 4 lines ddr"},
        {"clear bits", emmc() + ok(6, 0x03B70600) + ok(6, 0x02B70400) + std::vector{cmd(18, 0)},
         "read blocks 512xopen 8 lines"},
        {"a SWITCH of another byte", emmc() + ok(6, 0x03B90200) + std::vector{cmd(17, 0)}, "read blocks 512x1 1 line"},
        {"bus test on 8 lines", emmc() + ok(6, 0x03B70200) + std::vector{cmd(19, 0)}, "write bus_test 8x1 8 lines"},
        {"bus test read on 4 lines", emmc() + ok(6, 0x03B70100) + std::vector{cmd(14, 0)}, "read bus_test 4x1 4 lines"},
        {"the width forced", {cmd(17, 0)}, "read blocks 512x1 4 lines", false, false, {std::nullopt, 4}},
        {"an MMC said, not seen", {cmd(8, 0)}, "read ext_csd 512x1 1 line", false, false, {CardKind::Mmc, {}}},
        // SDIO.
        {"CMD53 bytes", {cmd(53, 0x10000004)}, "read io_data 4x1 1 line"},
        {"CMD53 count 0 is 512 bytes", {cmd(53, 0x90000000)}, "write io_data 512x1 1 line"},
        {"CMD53 blocks of a size not seen", {cmd(53, 0x18000008)}, "read io_data 512?x8 1 line"},
        {"CMD53 blocks of function 1's size", io(0x80022040) + io(0x80022200) + std::vector{cmd(53, 0x18000008)},
         "read io_data 64x8 1 line"},
        {"CMD53 block count 0 runs until aborted", io(0x80022040) + std::vector{cmd(53, 0x98000000)},
         "write io_data 64xopen 1 line"},
        {"SDIO on 4 lines", io(0x80000E02) + std::vector{cmd(53, 0x10000004)}, "read io_data 4x1 4 lines"},
        // Busy and stop.
        {"CMD12 stops, busy after", {cmd(18, 0), cmd(12, 0)}, "-", true, true},
        {"MMC's CMD12 after a read: no busy", emmc() + std::vector{cmd(18, 0), cmd(12, 0)}, "-", false, true},
        {"MMC's CMD12 after a write: busy", emmc() + std::vector{cmd(25, 0), cmd(12, 0)}, "-", true, true},
        {"SDIO's abort stops", {cmd(52, 0x80000C01)}, "-", false, true},
        {"an SDIO read of the abort register stops nothing", {cmd(52, 0x00000C00)}, "-"},
        {"select", {cmd(7, 0xAAAA0000)}, "-", true},
        {"deselect has no response and no busy", {cmd(7, 0)}, "-"},
        {"erase", {cmd(38, 0)}, "-", true},
        {"write protection set", {cmd(28, 0)}, "-", true},
        {"write protection cleared", {cmd(29, 0)}, "-", true},
        {"SWITCH", emmc() + std::vector{cmd(6, 0x03B70200)}, "-", true},
        {"SWITCH_FUNC: no busy", {cmd(6, 0x80FFFFF1)}, "read switch_status 64x1 1 line"},
        {"SLEEP_AWAKE", emmc() + std::vector{cmd(5, 0xAAAA8000)}, "-", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // State such as the bus width outlasts a command, so each row starts from a new
        // interpreter at one line and no known card.
        Interpreter in(false, c.rules);
        // One Meaning serves the whole sequence and ends up holding the last record's. This also
        // checks that interpret() leaves nothing over from an earlier record: a transfer kept from
        // one would show in the rows that expect "-".
        Meaning m;
        for (size_t k = 0; k < c.records.size(); ++k)
            in.interpret(c.records[k], k + 1 < c.records.size() ? &c.records[k + 1] : nullptr, m);
        // Guards the table itself: a row that ended in a response would be checking the wrong
        // record.
        EXPECT_EQ(m.kind, RecordKind::Command);
        EXPECT_EQ(describe(m.data), c.data);
        // Whether the card may hold DAT0 low after this command, asked of the command's own
        // meaning before any response is seen.
        EXPECT_EQ(m.busy(), c.busy);
        EXPECT_EQ(m.stopsTransfer, c.stops);
    }
}

// An R1b response says busy too; the state is there for the data-phase
// decoder between commands.
TEST(DataPhase, ResponsesAndState) {
    // The SWITCH writes 6 to BUS_WIDTH, 8 lines with DDR, and the sequence ends with its R1b.
    const auto r = emmc() + ok(6, 0x03B70600);
    const auto m = interpretAll(r);
    // The last record is the response, so busy is reported on it as well as on the command. The
    // transfer is not: a data phase is tied to the command that starts it, as the next check
    // shows.
    EXPECT_TRUE(m.back().busy());
    EXPECT_FALSE(m.back().data);
    // The second pass feeds the same records one by one, because interpretAll() returns the
    // meanings but not the state they leave behind.
    Interpreter in;
    Meaning x;
    for (size_t k = 0; k < r.size(); ++k) in.interpret(r[k], k + 1 < r.size() ? &r[k + 1] : nullptr, x);
    // Read after the R1b has gone in, so the switch is already accepted and the new width and rate
    // are in force. Block addressing comes from the OCR in emmc().
    const CardState s = in.state();
    EXPECT_EQ(s.card, CardKind::Mmc);
    EXPECT_EQ(s.addressing, Addressing::Block);
    EXPECT_EQ(s.width, 8);
    EXPECT_TRUE(s.ddr);
}

// Registers read from DAT, from bytes worked out by hand from the
// standards' layouts.
std::vector<uint8_t> bytesOf(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> set) {
    // Bytes not listed are 0, so a row states just the ones its fields need. The offsets are not
    // checked and must be below n.
    std::vector<uint8_t> b(n);
    for (const auto& [at, v] : set) b[at] = v;
    return b;
}

// Decodes registers sent as data blocks. The SD registers here put the most significant byte
// first, while EXT_CSD puts the least significant first, so values of several bytes have unequal
// bytes to show a mix-up.
TEST(DataRegisters, DecodeAsTheStandardsLayThemOut) {
    struct RegisterCase {
        const char* what;
        // Chooses the layout the bytes are read by; nothing in the bytes themselves tells one
        // register from another.
        DataContent content;
        std::vector<uint8_t> bytes;
        const char* fields; // brief: zero bits and empty flags left out
    };
    // Offsets are EXT_CSD byte numbers. Bytes 212 to 215 are 00 A0 D5 01, read from the low end as
    // 0x01D5A000 = 30777344 sectors, and bytes 249 to 251 give a cache size of 0x00010000 = 65536.
    std::vector<uint8_t> extCsd = bytesOf(512, {{15, 1},    {33, 1},    {162, 1},   {175, 1},   {177, 0x01},
                                                {179, 0x48}, {183, 2},   {185, 0x02}, {192, 8},   {196, 0x57},
                                                {212, 0x00}, {213, 0xA0}, {214, 0xD5}, {215, 0x01}, {221, 16},
                                                {224, 1},   {226, 32},  {249, 0x00}, {250, 0x00}, {251, 0x01},
                                                {267, 1},   {268, 2},   {269, 1},   {307, 31},  {308, 1},
                                                {503, 0x01}, {504, 0x01}});
    // Bytes 254 to 261 get 1 to 8, so that the firmware version reads 0x0807060504030201 and a
    // wrong byte order or offset would be plain.
    for (int k = 0; k < 8; ++k) extCsd[254 + k] = static_cast<uint8_t>(k + 1);
    // In the SD 6.0 SCR, the bytes 84 8B give sd_spec3 (bit 7) and sd_spec4 (bit 2); sd_specx is
    // the low two bits of the first with the top two of the second, 00 and 10, so 2. The low bits
    // of 8B, 1011, are the command support flags. In the version 0 switch status, byte 16 is F1:
    // function 15 in group 2, function 1 in group 1.
    const RegisterCase cases[] = {
        {"SCR of an SD 3.0 card", DataContent::Scr, {0x02, 0x35, 0x80, 0, 0, 0, 0, 0},
         "scr_structure=0 sd_spec=2 sd_security=3 sd_bus_widths=1,4 sd_spec3=1 ex_security=0 sd_specx=0 version=3.0x"},
        {"SCR of an SD 6.0 SDXC card", DataContent::Scr, {0x02, 0x45, 0x84, 0x8B, 0, 0, 0, 0},
         "scr_structure=0 sd_spec=2 sd_security=4 sd_bus_widths=1,4 sd_spec3=1 ex_security=0 sd_spec4=1 sd_specx=2 "
         "cmd_support=CMD58/59|CMD23|CMD20 version=6.xx"},
        {"SCR of an SD 1.0 card on one line", DataContent::Scr, {0x00, 0x01, 0, 0, 0, 0, 0, 0},
         "scr_structure=0 sd_spec=0 sd_security=0 sd_bus_widths=1 ex_security=0 sd_specx=0 version=1.0x"},
        {"SD status", DataContent::SdStatus,
         bytesOf(64, {{0, 0x80}, {5, 0x01}, {8, 0x04}, {9, 0x0A}, {10, 0x90}, {12, 0x08}, {13, 0x09}, {14, 0x19},
                      {15, 0x1E}, {17, 0x08}, {21, 0x01}, {24, 0x02}}),
         "dat_bus_width=4 sd_card_type=0x0000 size_of_protected_area=65536 speed_class=10 performance_move=10 "
         "au_size=4194304 erase_size=8 erase_timeout=2 erase_offset=1 uhs_speed_grade=1 uhs_au_size=4194304 "
         "video_speed_class=30 vsc_au_size=8 sus_addr=0 app_perf_class=1 performance_enhance=0x00 discard_support=1"},
        {"switch status of a high-speed card", DataContent::SwitchStatus,
         bytesOf(64, {{1, 100}, {2, 0x80}, {3, 0x01}, {4, 0x80}, {5, 0x01}, {6, 0x80}, {7, 0x01}, {8, 0x80}, {9, 0x01},
                      {10, 0x80}, {11, 0x01}, {12, 0x80}, {13, 0x03}, {16, 0x01}, {17, 0x01}, {29, 0x02}}),
         "max_current=100 data_structure_version=1 group1_support=0x8003 group1_function=1 group2_support=0x8001 "
         "group2_function=0 group3_support=0x8001 group3_function=0 group4_support=0x8001 group4_function=0 "
         "group5_support=0x8001 group5_function=0 group6_support=0x8001 group6_function=0 group1_busy=0x0002 "
         "group2_busy=0x0000 group3_busy=0x0000 group4_busy=0x0000 group5_busy=0x0000 group6_busy=0x0000"},
        {"switch status of version 0 has no busy", DataContent::SwitchStatus, bytesOf(64, {{1, 200}, {16, 0xF1}}),
         "max_current=200 data_structure_version=0 group1_support=0x0000 group1_function=1 group2_support=0x0000 "
         "group2_function=15 group3_support=0x0000 group3_function=0 group4_support=0x0000 group4_function=0 "
         "group5_support=0x0000 group5_function=0 group6_support=0x0000 group6_function=0"},
        {"well written blocks", DataContent::NumWrBlocks, {0x00, 0x01, 0x00, 0x02}, "num_wr_blocks=65538"},
        {"write protection", DataContent::WriteProtect, {0x00, 0x00, 0x00, 0x05}, "wp_bits=0x00000005"},
        {"write protection types", DataContent::WriteProtectType, {0, 0, 0, 0, 0, 0, 0x01, 0x02},
         "wp_types=0x0000000000000102"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Field> f;
        // A failed ASSERT leaves the test at once, so neither the later rows nor the EXT_CSD
        // checks run.
        ASSERT_TRUE(decodeDataRegister(c.content, c.bytes, f));
        // The short form still writes a number that is 0, such as sus_addr=0 or the 0x0000 busy
        // masks. What it drops are single-bit fields: the first SCR row has no sd_spec4.
        EXPECT_EQ(mmc::decode::fieldsText(f, true), c.fields);
    }
    // EXT_CSD: its fields by name, a few of its 80.
    std::vector<Field> f;
    ASSERT_TRUE(decodeDataRegister(DataContent::ExtCsd, extCsd, f));
    // Looks one field up by name and prints it in the full form, so a zero would still be seen. A
    // name that was not decoded gives "(none)", which lets a check say that a field must be
    // absent.
    auto field = [&](std::string_view name) {
        for (const auto& x : f)
            if (x.name == name) return mmc::decode::fieldsText({x}, false);
        return std::string("(none)");
    };
    EXPECT_EQ(field("ext_csd_rev"), "ext_csd_rev=8");
    EXPECT_EQ(field("sec_count"), "sec_count=30777344");
    // Derived from the sector count: 30777344 * 512 = 15758000128 bytes.
    EXPECT_EQ(field("capacity"), "capacity=15758000128");
    // The byte is 0x57, with bits 6, 4, 2, 1 and 0 set; the names are listed from the highest bit
    // down.
    EXPECT_EQ(field("device_type"), "device_type=HS400_1_8V|HS200_1_8V|DDR_1_8V|HS_52|HS_26");
    // This is the raw code in byte 183, where 2 stands for 8 lines. It is not a number of lines,
    // unlike the bus_width that a SWITCH argument is decoded to.
    EXPECT_EQ(field("bus_width"), "bus_width=2");
    EXPECT_EQ(field("hs_timing"), "hs_timing=0x02");
    EXPECT_EQ(field("partition_config"), "partition_config=0x48");
    EXPECT_EQ(field("boot_bus_conditions"), "boot_bus_conditions=0x01");
    EXPECT_EQ(field("erase_group_def"), "erase_group_def=1");
    EXPECT_EQ(field("hc_erase_grp_size"), "hc_erase_grp_size=1");
    EXPECT_EQ(field("hc_wp_grp_size"), "hc_wp_grp_size=16");
    EXPECT_EQ(field("boot_size_mult"), "boot_size_mult=32");
    EXPECT_EQ(field("rst_n_function"), "rst_n_function=1");
    EXPECT_EQ(field("cmdq_support"), "cmdq_support=1");
    EXPECT_EQ(field("cmdq_depth"), "cmdq_depth=31");
    EXPECT_EQ(field("cmdq_mode_en"), "cmdq_mode_en=1");
    EXPECT_EQ(field("cache_ctrl"), "cache_ctrl=1");
    EXPECT_EQ(field("cache_size"), "cache_size=65536");
    EXPECT_EQ(field("pre_eol_info"), "pre_eol_info=1");
    EXPECT_EQ(field("device_life_time_est_typ_a"), "device_life_time_est_typ_a=2");
    EXPECT_EQ(field("device_life_time_est_typ_b"), "device_life_time_est_typ_b=1");
    EXPECT_EQ(field("firmware_version"), "firmware_version=0x0807060504030201");
    EXPECT_EQ(field("s_cmd_set"), "s_cmd_set=0x01");
    EXPECT_EQ(field("flush_cache"), "(none)"); // a byte to write, not a property
    // The wrong length, or no register: nothing.
    f.clear();
    // An SCR is 8 bytes, so 7 must be refused as a whole and not decoded as far as it goes.
    EXPECT_FALSE(decodeDataRegister(DataContent::Scr, std::vector<uint8_t>(7), f));
    // Ordinary blocks have no register layout, even at the 512 bytes of an EXT_CSD.
    EXPECT_FALSE(decodeDataRegister(DataContent::Blocks, std::vector<uint8_t>(512), f));
    // The list was emptied just before, so this shows that a refused call adds no fields.
    EXPECT_TRUE(f.empty());
}

// Checks the name given to an EXT_CSD index, and the SWITCH argument that writes to it, first on
// its own and then as a command in a sequence.
TEST(DataRegisters, SwitchNamesTheExtCsdByteItWrites) {
    // A field of several bytes is named at each offset tried: 212 and 215, the ends of the sector
    // count, both give SEC_COUNT. Bytes without a name give an empty string, and so does 512, the
    // first index past the end of the register.
    const std::pair<int, const char*> names[] = {
        {183, "BUS_WIDTH"}, {185, "HS_TIMING"}, {212, "SEC_COUNT"}, {215, "SEC_COUNT"}, {162, "RST_n_FUNCTION"},
        {33, "CACHE_CTRL"}, {179, "PARTITION_CONFIG"}, {0, ""},     {511, ""},        {512, ""},
    };
    for (const auto& [index, name] : names) EXPECT_EQ(extCsdName(index), name) << index;
    // The argument splits into access (bits 25 and 24), index (23 to 16), value (15 to 8) and
    // command set (2 to 0). In 0x03B70600 the value 6 is 8 lines with DDR. The value is spelled
    // out as a width or timing where a whole byte is written; clearing bits gives just the raw
    // value, since the result depends on what the byte held before.
    const std::pair<uint32_t, const char*> arguments[] = {
        {0x03B70100, "access=write_byte index=183 ext_csd=BUS_WIDTH value=0x01 cmd_set=0 bus_width=4 ddr=0"},
        {0x03B70600, "access=write_byte index=183 ext_csd=BUS_WIDTH value=0x06 cmd_set=0 bus_width=8 ddr=1"},
        {0x03B70300, "access=write_byte index=183 ext_csd=BUS_WIDTH value=0x03 cmd_set=0 bus_width=reserved"},
        {0x03B90200, "access=write_byte index=185 ext_csd=HS_TIMING value=0x02 cmd_set=0 timing=hs200"},
        {0x01210100, "access=set_bits index=33 ext_csd=CACHE_CTRL value=0x01 cmd_set=0"},
        {0x02B70400, "access=clear_bits index=183 ext_csd=BUS_WIDTH value=0x04 cmd_set=0"},
        {0x00000001, "access=command_set index=0 ext_csd=reserved value=0x00 cmd_set=1"},
        {0x03200100, "access=write_byte index=32 ext_csd=FLUSH_CACHE value=0x01 cmd_set=0"},
    };
    for (const auto& [argument, fields] : arguments) {
        std::vector<Field> f;
        decodeSwitchArgument(argument, f);
        EXPECT_EQ(mmc::decode::fieldsText(f, false), fields) << std::hex << argument;
        // As a command of an MMC it reads the same.
        const auto m = interpretAll(emmc() + std::vector{cmd(6, argument)});
        // The start-up with CMD1 is needed here: without it the same CMD6 would be read as SD's
        // SWITCH_FUNC, with function groups for fields.
        EXPECT_EQ(m.back().name, "SWITCH");
        // Both ways of decoding must agree, so a change to one of them cannot go unnoticed.
        EXPECT_EQ(mmc::decode::fieldsText(m.back().fields, false), fields);
    }
}

// The default text line of a record: its explanation, the frame's bits
// where nothing of it is decoded, a data byte's position and value.
TEST(Meaning, TheDefaultLineSaysWhatTheRecordMeans) {
    // The pairs cover the forms of the line: a reserved command and its response, a command and
    // response with decoded fields, and a command that expects no response yet is followed by one.
    const std::vector<MmcRecord> r{cmd(60, 0), resp(60, 60, 0x900), cmd(8, 0x1AA), resp(8, 8, 0x1AA), cmd(0, 0),
                                   resp(0, 0, 0x900)};
    const auto m = interpretAll(r);
    // The frame's bits appear where no field could be decoded. 0x7C is 0x40 | 60, the command's
    // first byte, and 0x3C is 60 without the transmission bit, the response's. Zero fields are
    // left out: CMD8's line has no pcie=0.
    const char* want[] = {
        "CMD60 (reserved): frame=0x7C0000000087",
        "response to CMD60 (reserved): frame=0x3C00000900B5",
        "CMD8 SEND_IF_COND (R7): vhs=1 check_pattern=0xAA",
        "R7 to CMD8 SEND_IF_COND: voltage_accepted=1 check_pattern=0xAA",
        "CMD0 GO_IDLE_STATE, no response",
        "response to CMD0 GO_IDLE_STATE: frame=0x0000000900A7",
    };
    // The meaning alone is not enough for the line: the raw frame is printed from the record.
    for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(mmc::decode::meaningLine(r[k], m[k]), want[k]) << k;
    MmcRecord b{};
    b.commandIndex = 18;
    b.byteIndex = 511;
    b.datBits = 0x1A5; // only the low 8 bits are the byte
    // A separate interpreter made for data bytes; the one used for frames would read this record
    // as a response, since its direction is 0.
    Interpreter in(true);
    Meaning bm;
    // A data byte is understood from its own record, so there is no next one to give.
    in.interpret(b, nullptr, bm);
    EXPECT_EQ(mmc::decode::meaningLine(b, bm), "CMD18 READ_MULTIPLE_BLOCK #511: 0xA5");
}

// A record of a data byte names the command whose block it belongs to, but is not a frame itself.
// The checks on the response type, the CRC7 and the frame length make sure that nothing is claimed
// about a frame that is not there.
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
    // WRITE_BLOCK as a command would expect an R1; for a byte of its data the response type stays
    // unknown.
    EXPECT_EQ(m.response, Response::Unknown);
    // This means that there is no result, not that the CRC7 was wrong.
    EXPECT_FALSE(m.crc7Ok);
    EXPECT_EQ(m.frameLength, 0u);
}

// Checks how a command given by a user is turned into indices. The second member of a CommandId
// tells an application command from the standard one with the same index, and a name can stand for
// more than one command, hence the list.
TEST(Meaning, CommandsByIndexOrName) {
    using V = std::vector<CommandId>;
    EXPECT_EQ(findCommands("CMD17"), (V{{17, false}}));
    // Upper and lower case are taken alike, in the CMD and ACMD forms as well as in names.
    EXPECT_EQ(findCommands("acmd41"), (V{{41, true}}));
    // The name alone is enough to find the application command; the user does not have to say
    // ACMD.
    EXPECT_EQ(findCommands("SD_SEND_OP_COND"), (V{{41, true}}));
    EXPECT_EQ(findCommands("select/deselect_card"), (V{{7, false}}));
    EXPECT_EQ(findCommands("SEND_TUNING_BLOCK"), (V{{19, false}, {21, false}})); // SD's and MMC's
    EXPECT_EQ(findCommands("send_ext_csd"), (V{{8, false}}));
    EXPECT_EQ(findCommands("SWITCH"), (V{{6, false}}));
    // CMD0's other names, which depend on its argument, lead to the same index.
    EXPECT_EQ(findCommands("GO_PRE_IDLE_STATE"), (V{{0, false}}));
    EXPECT_EQ(findCommands("SEND_STATUS"), (V{{13, false}})); // once, though both sets name it
    // An index must be 0 to 63 in plain decimal: 64, a sign, a trailing letter and a leading zero
    // are each refused. A text that matches nothing gives an empty list, not an error of its own.
    for (const char* none : {"CMD64", "CMD", "ACMD-1", "CMD1x", "", "FOO", "CMD017"}) EXPECT_EQ(findCommands(none), V{}) << none;
    std::string bad;
    // Numbers and names can be mixed, the space after a comma is skipped, and the result keeps the
    // order of the list.
    EXPECT_EQ(mmc::decode::parseCommandList("CMD17, SEND_STATUS", bad), (V{{17, false}, {13, false}}));
    // An empty item makes the whole list fail, with no partial result; the text handed back is
    // then the empty item itself.
    EXPECT_FALSE(mmc::decode::parseCommandList("CMD17,,CMD18", bad));
    EXPECT_EQ(bad, "");
    EXPECT_FALSE(mmc::decode::parseCommandList("CMD17,READ", bad));
    // The item that was not understood is handed back for the message. READ is refused although
    // several names begin with it, so names have to be given in full.
    EXPECT_EQ(bad, "READ");
}

// (The times --from and --to read are tools/common's: Numbers.TimesAreExactPicoseconds.)
TEST(Meaning, TimesAreExact) {
    // Times are whole picoseconds, written as seconds with up to 12 decimals. Trailing zeros go,
    // but one decimal stays, so 2000000000000 is "2.0" and 482500000 is "0.0004825". The negative
    // value checks that the minus sign is kept when the whole seconds are 0.
    const std::pair<int64_t, const char*> seconds[] = {
        {0, "0.0"}, {1, "0.000000000001"}, {482500000, "0.0004825"}, {2000000000000, "2.0"}, {-5000000, "-0.000005"},
    };
    for (const auto& [ps, text] : seconds) EXPECT_EQ(mmc::decode::exactSeconds(ps), text) << ps;
}

} // namespace
