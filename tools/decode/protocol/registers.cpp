// Card status, OCR, the short responses' payloads, CID and CSD, and the
// registers read from DAT (SCR, SD status, switch status, EXT_CSD): each a
// table of its fields as the SD and MMC standards lay them out.
#include <fmt/format.h>

#include "protocol_tables.h"
#include "mmc_record.h"

namespace mmc::protocol {

namespace detail {

// The value arrives already converted to what should be shown. The hex callers pass the width to
// pad to in digits. The text member is left as Field constructs it.
Field numberField(std::string_view name, Field::Kind kind, uint64_t v, uint8_t digits) {
    Field f;
    f.name = name;
    f.kind = kind;
    f.number = v;
    f.digits = digits;
    return f;
}

// Takes the string by value and moves it, so a temporary built by makeField reaches the field
// without a copy.
Field textField(std::string_view name, std::string t, Field::Kind kind) {
    Field f;
    f.name = name;
    f.kind = kind;
    f.text = std::move(t);
    return f;
}

namespace {

// Indexed by bit number. names() stores the address of such an array in a Field, so these tables
// need static storage; a local array would leave the field with a dangling pointer.
constexpr std::array<std::string_view, 32> kStatusFlagNames = namesByBit(kCardStatusBits);
constexpr std::array<std::string_view, 32> kDeviceStatusFlagNames = namesByBit(kDeviceStatusBits);
constexpr std::array<std::string_view, 32> kR5FlagNames = namesByBit(kR5FlagBits);
// Cleared from the flag masks in makeField, because the state is a four-bit number with a field of
// its own. Left in, state 4 (0x800) would look like a flag at bit 11.
constexpr uint32_t kStateBits = 0x1E00u; // bits 12..9 of the card status

// The states by bits 12..9 of the status: SD's are 0..8, an MMC's 0..10.
constexpr std::string_view kStateNames[16] = {"idle", "ready", "ident", "stby", "tran", "data", "rcv", "prg",
                                              "dis",  "btst",  "slp",   "",     "",     "",     "",    ""};
// cardStateName() reports values from here up as reserved for SD, although kStateNames has MMC
// names at 9 and 10.
constexpr unsigned kSdStates = 9;
constexpr std::string_view kIoStateNames[4] = {"dis", "cmd", "trn", "rfu"};

// MMC CMD6 SWITCH: bits 25..24 of its argument.
constexpr std::string_view kSwitchAccessNames[4] = {"command_set", "set_bits", "clear_bits", "write_byte"};
// SD CMD38: its argument.
constexpr std::string_view kSdEraseNames[3] = {"erase", "discard", "fule"};
// MMC CMD38: the arguments it defines.
struct EraseOperation {
    // Compared with the whole 32-bit argument, not tested bit by bit, so a combination that is not
    // listed decodes as "reserved".
    uint32_t argument;
    std::string_view name;
};
// Searched in order by makeField for Form::MmcErase. The arguments are too sparse to index an
// array with, unlike the SD ones, which are 0 to 2.
constexpr EraseOperation kMmcEraseOperations[] = {
    {0x00000000, "erase"},        {0x00000001, "trim"},         {0x00000003, "discard"},
    {0x80000000, "secure_erase"}, {0x80000001, "secure_trim1"}, {0x80008000, "secure_trim2"},
};
// SCR CMD_SUPPORT, by bit.
constexpr std::array<std::string_view, 32> kCmdSupportNames = {"CMD20", "CMD23", "CMD48/49", "CMD58/59"};
// SD status SPEED_CLASS: the class each value stands for.
constexpr uint8_t kSpeedClasses[] = {0, 2, 4, 6, 10};
// SD status AU_SIZE and UHS_AU_SIZE: bytes (0: not defined).
constexpr uint32_t kAuSizes[16] = {0,          16u << 10,  32u << 10,  64u << 10,  128u << 10, 256u << 10,
                                   512u << 10, 1u << 20,   2u << 20,   4u << 20,   8u << 20,   12u << 20,
                                   16u << 20,  24u << 20,  32u << 20,  64u << 20};
// EXT_CSD DEVICE_TYPE, by bit.
constexpr std::array<std::string_view, 32> kDeviceTypeNames = {
    "HS_26", "HS_52", "DDR_1_8V", "DDR_1_2V", "HS200_1_8V", "HS200_1_2V", "HS400_1_8V", "HS400_1_2V"};

// Short responses: the 32 bits between the index and the CRC7 fields.
constexpr BitField kR1[] = {{"state", 12, 9, Form::State}, {"flags", 31, 0, Form::StatusFlags}};
// The flags entry spans the whole word, overlapping the state entry, so that bit numbers in the
// extracted value still match the name table. makeField then clears the state bits from it.
constexpr BitField kR1Mmc[] = {{"state", 12, 9, Form::MmcState}, {"flags", 31, 0, Form::DeviceStatusFlags}};
// The voltage window starts at bit 0, so voltageWindow() can test the extracted value by OCR bit
// number. The other OCR tables rely on the same thing.
constexpr BitField kR3Sd[] = {{"ready", 31, 31, Form::Bool}, {"ccs", 30, 30, Form::Bool},
                              {"uhs2", 29, 29, Form::Bool},  {"co2t", 27, 27, Form::Bool},
                              {"s18a", 24, 24, Form::Bool},  {"vdd_window", 23, 0, Form::Volts}};
// Still busy (bit 31 clear), an OCR says nothing of an SD card's CCS,
// UHS-II, CO2T and S18A, nor of an MMC's access mode, yet.
constexpr BitField kR3Busy[] = {{"ready", 31, 31, Form::Bool}, {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kR3Mmc[] = {{"ready", 31, 31, Form::Bool},
                               {"access_mode", 30, 29, Form::AccessMode},
                               {"vdd_window", 23, 0, Form::Volts}};
// Unlike R3, R4 has one table whatever the ready bit says; responseFields() does not look at the
// payload for it.
constexpr BitField kR4[] = {{"ready", 31, 31, Form::Bool},         {"io_functions", 30, 28, Form::Dec},
                            {"memory_present", 27, 27, Form::Bool}, {"s18a", 24, 24, Form::Bool},
                            {"vdd_window", 23, 0, Form::Volts}};
// The flags are extracted from bits 15..8 and so arrive shifted down by 8. They also cover the two
// io_state bits, which makeField masks out after shifting them back.
constexpr BitField kR5[] = {{"io_state", 13, 12, Form::IoState},
                            {"flags", 15, 8, Form::R5Flags},
                            {"data", 7, 0, Form::Hex, 2}};
// The flags entry takes the full low half, state included. Those 16 bits are not laid out like a
// card status, so makeField passes them through r6CardStatus() before naming them.
constexpr BitField kR6[] = {{"rca", 31, 16, Form::Hex, 4}, {"state", 12, 9, Form::State}, {"flags", 15, 0, Form::R6Flags}};
// The check pattern is the low byte the host sent in CMD8, echoed by the card, hence two hex
// digits rather than a decimal number.
constexpr BitField kR7[] = {{"pcie_1v2", 13, 13, Form::Bool},
                            {"pcie", 12, 12, Form::Bool},
                            {"voltage_accepted", 11, 8, Form::Dec},
                            {"check_pattern", 7, 0, Form::Hex, 2}};

// Positions are bit numbers of the 128-bit register. The product name is 40 bits, five characters.
// The low byte, with the CRC7 and end bit, is not listed.
constexpr BitField kCidSd[] = {
    {"mid", 127, 120, Form::Hex, 2}, {"oid", 119, 104, Form::Chars},  {"pnm", 103, 64, Form::Chars},
    {"prv", 63, 56, Form::Version},  {"psn", 55, 24, Form::Hex, 8},   {"mdt", 19, 8, Form::SdDate},
};
// The layout differs from SD's below bit 104: the name has 48 bits, six characters, which pushes
// the revision, serial number and date 8 bits down, and the date has 8 bits instead of 12.
constexpr BitField kCidMmc[] = {
    {"mid", 127, 120, Form::Hex, 2}, {"cbx", 113, 112, Form::Dec},  {"oid", 111, 104, Form::Hex, 2},
    {"pnm", 103, 56, Form::Chars},   {"prv", 55, 48, Form::Version}, {"psn", 47, 16, Form::Hex, 8},
    {"mdt", 15, 8, Form::MmcDate},
};

// CSD: the fields every layout shares around the size, then each layout's.
#define MMC_CSD_HEAD                                                                                          \
    {"csd_structure", 127, 126, Form::Dec}, {"taac", 119, 112, Form::Hex, 2}, {"nsac", 111, 104, Form::Dec},    \
        {"tran_speed", 103, 96, Form::Hex, 2}, {"ccc", 95, 84, Form::Hex, 3}, {"read_bl_len", 83, 80, Form::Dec}, \
        {"read_bl_partial", 79, 79, Form::Bool}, {"write_blk_misalign", 78, 78, Form::Bool},                     \
        {"read_blk_misalign", 77, 77, Form::Bool}, {"dsr_imp", 76, 76, Form::Bool}
// Used by the three SD layouts. kCsdMmc spells its fields out because it has extra ones in
// between, such as spec_vers and default_ecc, and fields are output in table order.
#define MMC_CSD_TAIL                                                                                          \
    {"wp_grp_enable", 31, 31, Form::Bool}, {"r2w_factor", 28, 26, Form::Dec}, {"write_bl_len", 25, 22, Form::Dec}, \
        {"write_bl_partial", 21, 21, Form::Bool}, {"file_format_grp", 15, 15, Form::Bool},                      \
        {"copy", 14, 14, Form::Bool}, {"perm_write_protect", 13, 13, Form::Bool},                                \
        {"tmp_write_protect", 12, 12, Form::Bool}, {"file_format", 11, 10, Form::Dec}

// Here the size is a 12-bit c_size scaled by c_size_mult and read_bl_len; decodeCsd() combines the
// three into bytes.
constexpr BitField kCsdSd1[] = {MMC_CSD_HEAD,
                                {"c_size", 73, 62, Form::Dec},
                                {"c_size_mult", 49, 47, Form::Dec},
                                {"erase_blk_en", 46, 46, Form::Bool},
                                {"sector_size", 45, 39, Form::Dec},
                                {"wp_grp_size", 38, 32, Form::Dec},
                                MMC_CSD_TAIL};
// c_size has 22 bits and there is no multiplier: it counts units of 512 KiB. A change to its
// position must also be made in decodeCsd(), which reads the same bits by number.
constexpr BitField kCsdSd2[] = {MMC_CSD_HEAD,
                                {"c_size", 69, 48, Form::Dec},
                                {"erase_blk_en", 46, 46, Form::Bool},
                                {"sector_size", 45, 39, Form::Dec},
                                {"wp_grp_size", 38, 32, Form::Dec},
                                MMC_CSD_TAIL};
// Differs from the layout above in c_size alone, which grows upwards to 28 bits and keeps its
// lowest bit at 48.
constexpr BitField kCsdSd3[] = {MMC_CSD_HEAD,
                                {"c_size", 75, 48, Form::Dec},
                                {"erase_blk_en", 46, 46, Form::Bool},
                                {"sector_size", 45, 39, Form::Dec},
                                {"wp_grp_size", 38, 32, Form::Dec},
                                MMC_CSD_TAIL};
// Bits 46..32 hold three five-bit fields here, where the SD layouts have erase_blk_en and two
// seven-bit fields, so the SD tables would misread an MMC's erase and write-protect groups.
constexpr BitField kCsdMmc[] = {{"csd_structure", 127, 126, Form::Dec},
                                {"spec_vers", 125, 122, Form::Dec},
                                {"taac", 119, 112, Form::Hex, 2},
                                {"nsac", 111, 104, Form::Dec},
                                {"tran_speed", 103, 96, Form::Hex, 2},
                                {"ccc", 95, 84, Form::Hex, 3},
                                {"read_bl_len", 83, 80, Form::Dec},
                                {"read_bl_partial", 79, 79, Form::Bool},
                                {"write_blk_misalign", 78, 78, Form::Bool},
                                {"read_blk_misalign", 77, 77, Form::Bool},
                                {"dsr_imp", 76, 76, Form::Bool},
                                {"c_size", 73, 62, Form::Dec},
                                {"c_size_mult", 49, 47, Form::Dec},
                                {"erase_grp_size", 46, 42, Form::Dec},
                                {"erase_grp_mult", 41, 37, Form::Dec},
                                {"wp_grp_size", 36, 32, Form::Dec},
                                {"wp_grp_enable", 31, 31, Form::Bool},
                                {"default_ecc", 30, 29, Form::Dec},
                                {"r2w_factor", 28, 26, Form::Dec},
                                {"write_bl_len", 25, 22, Form::Dec},
                                {"write_bl_partial", 21, 21, Form::Bool},
                                {"content_prot_app", 16, 16, Form::Bool},
                                {"file_format_grp", 15, 15, Form::Bool},
                                {"copy", 14, 14, Form::Bool},
                                {"perm_write_protect", 13, 13, Form::Bool},
                                {"tmp_write_protect", 12, 12, Form::Bool},
                                {"file_format", 11, 10, Form::Dec},
                                {"ecc", 9, 8, Form::Dec}};
#undef MMC_CSD_HEAD
#undef MMC_CSD_TAIL

// SCR: 64 bits.
constexpr BitField kScr[] = {
    {"scr_structure", 63, 60, Form::Dec},      {"sd_spec", 59, 56, Form::Dec},
    {"data_stat_after_erase", 55, 55, Form::Bool}, {"sd_security", 54, 52, Form::Dec},
    {"sd_bus_widths", 51, 48, Form::BusWidths}, {"sd_spec3", 47, 47, Form::Bool},
    {"ex_security", 46, 43, Form::Dec},        {"sd_spec4", 42, 42, Form::Bool},
    {"sd_specx", 41, 38, Form::Dec},           {"cmd_support", 35, 32, Form::CmdSupport},
};

// SD status: 512 bits.
constexpr BitField kSdStatus[] = {
    {"dat_bus_width", 511, 510, Form::BusWidth},
    {"secured_mode", 509, 509, Form::Bool},
    {"sd_card_type", 495, 480, Form::Hex, 4},
    {"size_of_protected_area", 479, 448, Form::Dec},
    {"speed_class", 447, 440, Form::SpeedClass},
    {"performance_move", 439, 432, Form::Dec},
    {"au_size", 431, 428, Form::AuSize},
    {"erase_size", 423, 408, Form::Dec},
    {"erase_timeout", 407, 402, Form::Dec},
    {"erase_offset", 401, 400, Form::Dec},
    {"uhs_speed_grade", 399, 396, Form::Dec},
    {"uhs_au_size", 395, 392, Form::AuSize},
    {"video_speed_class", 391, 384, Form::Dec},
    {"vsc_au_size", 377, 368, Form::Dec},
    {"sus_addr", 367, 346, Form::Dec},
    {"app_perf_class", 339, 336, Form::Dec},
    {"performance_enhance", 335, 328, Form::Hex, 2},
    {"discard_support", 313, 313, Form::Bool},
    {"fule_support", 312, 312, Form::Bool},
};

// CMD6's switch status: 512 bits. The busy status is there from data
// structure version 1 on.
constexpr BitField kSwitchStatusHead[] = {
    {"max_current", 511, 496, Form::Dec},
    {"data_structure_version", 375, 368, Form::Dec},
};
// Takes the top bit of each field: the support mask is 16 bits wide and the selected function 4.
// Group 1 with 415 and 379 thus becomes bits 415..400 and 379..376.
#define MMC_SWITCH_GROUP(n, support, function)                                                                 \
    {"group" #n "_support", support, support - 15, Form::Hex, 4}, {"group" #n "_function", function, function - 3, Form::Dec}
constexpr BitField kSwitchGroups[] = {
    MMC_SWITCH_GROUP(1, 415, 379), MMC_SWITCH_GROUP(2, 431, 383), MMC_SWITCH_GROUP(3, 447, 387),
    MMC_SWITCH_GROUP(4, 463, 391), MMC_SWITCH_GROUP(5, 479, 395), MMC_SWITCH_GROUP(6, 495, 399),
};
#undef MMC_SWITCH_GROUP
// Sixteen bits per group, going up from bit 272: group n starts at 272 + 16 * (n - 1), so group 6
// starts at 352. Kept apart from kSwitchGroups because decodeSwitchStatus() adds these fields
// conditionally.
constexpr BitField kSwitchBusy[] = {
    {"group1_busy", 287, 272, Form::Hex, 4}, {"group2_busy", 303, 288, Form::Hex, 4},
    {"group3_busy", 319, 304, Form::Hex, 4}, {"group4_busy", 335, 320, Form::Hex, 4},
    {"group5_busy", 351, 336, Form::Hex, 4}, {"group6_busy", 367, 352, Form::Hex, 4},
};

// ACMD22, CMD30, MMC CMD31.
constexpr BitField kNumWrBlocks[] = {{"num_wr_blocks", 31, 0, Form::Dec}};
constexpr BitField kWriteProtect[] = {{"wp_bits", 31, 0, Form::Hex, 8}};
// Sixty-four bits is the widest field registerBits() can return, as it collects the value in a
// uint64_t.
constexpr BitField kWriteProtectType[] = {{"wp_types", 63, 0, Form::Hex, 16}};

// EXT_CSD: each field by its first byte and its length (several bytes
// are least significant first), as the eMMC standard lists them, from the
// properties segment down. `show`: decoded as a field; the others are
// named (for SWITCH) but not shown.
enum class Show : uint8_t { No, Dec, Hex, DeviceType };
// One row serves two purposes: decodeExtCsd() reads the value by it, and makeExtCsdNames() derives
// the upper-case name and the byte-to-field map from it.
struct ExtCsdField {
    // The lowest byte offset, which holds the least significant byte of a longer field.
    uint16_t index;
    // A shown field may have at most 8 bytes, since decodeExtCsd() gathers it in a uint64_t. The
    // longer ones, of 12, 15 and 32 bytes, are therefore Show::No.
    uint8_t bytes;
    std::string_view name; // lower case; the standard spells it in upper case
    Show show;
};
// The order of the rows is the order of the decoded fields. Rows must not overlap: in the byte map
// the later row would take over the shared bytes, and nothing checks for that at compile time.
constexpr ExtCsdField kExtCsd[] = {
    {505, 1, "ext_security_err", Show::Hex},
    {504, 1, "s_cmd_set", Show::Hex},
    {503, 1, "hpi_features", Show::Hex},
    {502, 1, "bkops_support", Show::Dec},
    {501, 1, "max_packed_reads", Show::Dec},
    {500, 1, "max_packed_writes", Show::Dec},
    {499, 1, "data_tag_support", Show::Dec},
    {498, 1, "tag_unit_size", Show::No},
    {497, 1, "tag_res_size", Show::No},
    {496, 1, "context_capabilities", Show::No},
    {495, 1, "large_unit_size_m1", Show::No},
    {494, 1, "ext_support", Show::No},
    {493, 1, "supported_modes", Show::Hex},
    {492, 1, "ffu_features", Show::Hex},
    {491, 1, "operation_code_timeout", Show::No},
    {487, 4, "ffu_arg", Show::No},
    {486, 1, "barrier_support", Show::No},
    {308, 1, "cmdq_support", Show::Dec},
    {307, 1, "cmdq_depth", Show::Dec},
    {302, 4, "number_of_fw_sectors_correctly_programmed", Show::No},
    {270, 32, "vendor_proprietary_health_report", Show::No},
    {269, 1, "device_life_time_est_typ_b", Show::Dec},
    {268, 1, "device_life_time_est_typ_a", Show::Dec},
    {267, 1, "pre_eol_info", Show::Dec},
    {266, 1, "optimal_read_size", Show::Dec},
    {265, 1, "optimal_write_size", Show::Dec},
    {264, 1, "optimal_trim_unit_size", Show::Dec},
    {262, 2, "device_version", Show::Hex},
    {254, 8, "firmware_version", Show::Hex},
    {253, 1, "pwr_cl_ddr_200_360", Show::No},
    {249, 4, "cache_size", Show::Dec},
    {248, 1, "generic_cmd6_time", Show::Dec},
    {247, 1, "power_off_long_time", Show::Dec},
    {246, 1, "bkops_status", Show::Dec},
    {242, 4, "correctly_prg_sectors_num", Show::No},
    {241, 1, "ini_timeout_ap", Show::No},
    {240, 1, "cache_flush_policy", Show::No},
    {239, 1, "pwr_cl_ddr_52_360", Show::No},
    {238, 1, "pwr_cl_ddr_52_195", Show::No},
    {237, 1, "pwr_cl_200_195", Show::No},
    {236, 1, "pwr_cl_200_130", Show::No},
    {235, 1, "min_perf_ddr_w_8_52", Show::No},
    {234, 1, "min_perf_ddr_r_8_52", Show::No},
    {232, 1, "trim_mult", Show::Dec},
    {231, 1, "sec_feature_support", Show::Hex},
    {230, 1, "sec_erase_mult", Show::Dec},
    {229, 1, "sec_trim_mult", Show::Dec},
    {228, 1, "boot_info", Show::Hex},
    {226, 1, "boot_size_mult", Show::Dec},
    {225, 1, "acc_size", Show::Dec},
    {224, 1, "hc_erase_grp_size", Show::Dec},
    {223, 1, "erase_timeout_mult", Show::Dec},
    {222, 1, "rel_wr_sec_c", Show::Dec},
    {221, 1, "hc_wp_grp_size", Show::Dec},
    {220, 1, "s_c_vcc", Show::No},
    {219, 1, "s_c_vccq", Show::No},
    {218, 1, "production_state_awareness_timeout", Show::No},
    {217, 1, "s_a_timeout", Show::Dec},
    {216, 1, "sleep_notification_time", Show::No},
    {212, 4, "sec_count", Show::Dec},
    {211, 1, "secure_wp_info", Show::No},
    {210, 1, "min_perf_w_8_52", Show::No},
    {209, 1, "min_perf_r_8_52", Show::No},
    {208, 1, "min_perf_w_8_26_4_52", Show::No},
    {207, 1, "min_perf_r_8_26_4_52", Show::No},
    {206, 1, "min_perf_w_4_26", Show::No},
    {205, 1, "min_perf_r_4_26", Show::No},
    {203, 1, "pwr_cl_26_360", Show::No},
    {202, 1, "pwr_cl_52_360", Show::No},
    {201, 1, "pwr_cl_26_195", Show::No},
    {200, 1, "pwr_cl_52_195", Show::No},
    {199, 1, "partition_switch_time", Show::Dec},
    {198, 1, "out_of_interrupt_time", Show::Dec},
    {197, 1, "driver_strength", Show::Hex},
    {196, 1, "device_type", Show::DeviceType},
    {194, 1, "csd_structure", Show::Dec},
    {192, 1, "ext_csd_rev", Show::Dec},
    {191, 1, "cmd_set", Show::Dec},
    {189, 1, "cmd_set_rev", Show::Dec},
    {187, 1, "power_class", Show::Dec},
    {185, 1, "hs_timing", Show::Hex},
    {184, 1, "strobe_support", Show::Dec},
    {183, 1, "bus_width", Show::Dec},
    {181, 1, "erased_mem_cont", Show::Dec},
    {179, 1, "partition_config", Show::Hex},
    {178, 1, "boot_config_prot", Show::Hex},
    {177, 1, "boot_bus_conditions", Show::Hex},
    {175, 1, "erase_group_def", Show::Dec},
    {174, 1, "boot_wp_status", Show::Hex},
    {173, 1, "boot_wp", Show::Hex},
    {171, 1, "user_wp", Show::Hex},
    {169, 1, "fw_config", Show::Dec},
    {168, 1, "rpmb_size_mult", Show::Dec},
    {167, 1, "wr_rel_set", Show::Hex},
    {166, 1, "wr_rel_param", Show::Hex},
    {165, 1, "sanitize_start", Show::No},
    {164, 1, "bkops_start", Show::No},
    {163, 1, "bkops_en", Show::Dec},
    {162, 1, "rst_n_function", Show::Dec},
    {161, 1, "hpi_mgmt", Show::Dec},
    {160, 1, "partitioning_support", Show::Hex},
    {157, 3, "max_enh_size_mult", Show::Dec},
    {156, 1, "partitions_attribute", Show::Hex},
    {155, 1, "partition_setting_completed", Show::Dec},
    {143, 12, "gp_size_mult", Show::No},
    {140, 3, "enh_size_mult", Show::Dec},
    {136, 4, "enh_start_addr", Show::Dec},
    {134, 1, "sec_bad_blk_mgmnt", Show::Dec},
    {133, 1, "production_state_awareness", Show::No},
    {132, 1, "tcase_support", Show::No},
    {131, 1, "periodic_wakeup", Show::No},
    {130, 1, "program_cid_csd_ddr_support", Show::No},
    {63, 1, "native_sector_size", Show::Dec},
    {62, 1, "use_native_sector", Show::Dec},
    {61, 1, "data_sector_size", Show::Dec},
    {60, 1, "ini_timeout_emu", Show::No},
    {59, 1, "class_6_ctrl", Show::No},
    {58, 1, "dyncap_needed", Show::No},
    {56, 2, "exception_events_ctrl", Show::Hex},
    {54, 2, "exception_events_status", Show::Hex},
    {52, 2, "ext_partitions_attribute", Show::No},
    {37, 15, "context_conf", Show::No},
    {36, 1, "packed_command_status", Show::No},
    {35, 1, "packed_failure_index", Show::No},
    {34, 1, "power_off_notification", Show::Dec},
    {33, 1, "cache_ctrl", Show::Dec},
    {32, 1, "flush_cache", Show::No},
    {31, 1, "barrier_ctrl", Show::No},
    {30, 1, "mode_config", Show::No},
    {29, 1, "mode_operation_codes", Show::No},
    {26, 1, "ffu_status", Show::No},
    {22, 4, "pre_loading_data_size", Show::No},
    {18, 4, "max_pre_loading_data_size", Show::No},
    {17, 1, "product_state_awareness_enablement", Show::No},
    {16, 1, "secure_removal_type", Show::No},
    {15, 1, "cmdq_mode_en", Show::Dec},
};

// The fields' names in upper case, and which field each byte belongs to.
constexpr size_t kExtCsdFields = std::size(kExtCsd);
// Room for the longest name in the table, 41 characters. No terminator is needed, since the length
// is stored separately.
constexpr size_t kLongestExtCsdName = 48;
// Built at compile time and indexed by the position of a row in kExtCsd, so that extCsdName() can
// return views into static storage without allocating.
struct ExtCsdNames {
    char upper[kExtCsdFields][kLongestExtCsdName];
    uint8_t length[kExtCsdFields];
    // Row number in kExtCsd for each byte of the register, or -1 where no field covers it. Signed
    // for the sake of that -1.
    int16_t fieldOf[512];
};
// Fills both views of the table in one pass. Being evaluated as a constant, a row that ran outside
// one of the arrays would stop the build rather than corrupt memory.
constexpr ExtCsdNames makeExtCsdNames() {
    ExtCsdNames n{};
    // Has to come before the rows are entered. The zero left by the initialiser would mean row 0,
    // so every unlisted byte would be named EXT_SECURITY_ERR.
    for (auto& f : n.fieldOf) f = -1;
    for (size_t k = 0; k < kExtCsdFields; ++k) {
        const auto& f = kExtCsd[k];
        // Only a to z are changed; digits and underscores pass through, so "hs_timing" becomes
        // "HS_TIMING".
        for (size_t c = 0; c < f.name.size(); ++c)
            n.upper[k][c] = f.name[c] >= 'a' && f.name[c] <= 'z' ? static_cast<char>(f.name[c] - 'a' + 'A') : f.name[c];
        n.length[k] = static_cast<uint8_t>(f.name.size());
        // Enters all bytes of the field, not just the first: 212, 213, 214 and 215 all lead to
        // sec_count, so a SWITCH to any of them can be named.
        for (unsigned b = 0; b < f.bytes; ++b) n.fieldOf[f.index + b] = static_cast<int16_t>(k);
    }
    return n;
}
constexpr ExtCsdNames kExtCsdNames = makeExtCsdNames();
// Checks the limits that the arrays above depend on: name length, and fields ending within the 512
// bytes. The cap of 32 bytes is the length of the longest row.
static_assert([] {
    for (const auto& f : kExtCsd)
        if (f.name.size() > kLongestExtCsdName || f.index + f.bytes > 512 || f.bytes > 32) return false;
    return true;
}());
// The eMMC standard spells this one with a lower-case n.
constexpr std::string_view kRstNFunction = "RST_n_FUNCTION";

// The number is a mask whose bit n is named by table[n]. The table is kept by address, not copied,
// so it must outlive the field; the callers here pass namespace-level arrays.
Field names(std::string_view name, uint64_t mask, const std::array<std::string_view, 32>& table) {
    Field f = numberField(name, Field::Kind::Names, mask);
    f.names = &table;
    return f;
}

// Expects v shifted down so that the field's lowest bit is bit 0, as registerBits() and
// valueBits() deliver it. A form that needs the original bit positions must either start at bit 0
// or shift back, as R5Flags does.
Field makeField(const BitField& b, uint64_t v) {
    switch (b.form) {
    case Form::Dec: return numberField(b.name, Field::Kind::Dec, v);
    case Form::Hex: return numberField(b.name, Field::Kind::Hex, v, b.digits);
    case Form::Bool: return numberField(b.name, Field::Kind::Bool, v & 1u);
    case Form::Chars: {
        std::string s;
        // The first character is in the highest byte. For bits 103..64 the loop starts at 96 and
        // shifts by 32, 24, 16, 8 and 0, giving five characters. Bytes are copied as they are,
        // zero and unprintable ones included.
        for (int at = b.hi - 7; at >= b.lo; at -= 8) s += static_cast<char>((v >> (at - b.lo)) & 0xFFu);
        return textField(b.name, std::move(s), Field::Kind::Chars);
    }
    // One nibble each for major and minor revision: 0x12 gives "1.2".
    case Form::Version: return textField(b.name, fmt::format("{}.{}", (v >> 4) & 0xFu, v & 0xFu));
    // Eight bits of year since 2000 above four bits of month: 0x17A gives "2023-10".
    case Form::SdDate: return textField(b.name, fmt::format("{}-{:02}", 2000 + ((v >> 4) & 0xFFu), v & 0xFu));
    // The nibbles are the other way round from the SD date, month above year: 0xA5 is month 10 and
    // year code 5, giving "2002-10".
    case Form::MmcDate: return textField(b.name, fmt::format("{}-{:02}", 1997 + (v & 0xFu), (v >> 4) & 0xFu));
    case Form::Volts: return textField(b.name, voltageWindow(static_cast<uint32_t>(v)));
    case Form::State: return textField(b.name, std::string(cardStateName(static_cast<unsigned>(v))));
    case Form::MmcState: return textField(b.name, std::string(cardStateName(static_cast<unsigned>(v), CardKind::Mmc)));
    case Form::StatusFlags: return names(b.name, v & ~uint64_t{kStateBits}, kStatusFlagNames);
    case Form::DeviceStatusFlags: return names(b.name, v & ~uint64_t{kStateBits}, kDeviceStatusFlagNames);
    case Form::DataAddress: return numberField(b.name, Field::Kind::Hex, v, 8);
    // r6CardStatus() comes first because both the mask and the name table use card status bit
    // numbers, not those of R6.
    case Form::R6Flags: return names(b.name, r6CardStatus(static_cast<uint32_t>(v)) & ~kStateBits, kStatusFlagNames);
    // Shifts the byte back to bits 15..8, where kR5FlagNames has its names: an extracted 0x80
    // becomes 0x8000, bit 15. The io_state bits are then dropped.
    case Form::R5Flags: return names(b.name, (v << 8) & 0xFF00u & ~kR5IoStateBits, kR5FlagNames);
    case Form::IoState: return textField(b.name, std::string(kIoStateNames[v & 3u]));
    case Form::SwitchMode: return textField(b.name, v ? "switch" : "check");
    case Form::BusWidth:
        // The codes are not widths: 0 means 1 line and 2 means 4. Codes 1 and 3 give a text field
        // instead, so a reader of this field has to accept either kind.
        if (v == 0 || v == 2) return numberField(b.name, Field::Kind::Dec, v == 0 ? 1 : 4);
        return textField(b.name, "reserved");
    case Form::AccessMode: return textField(b.name, v == 0 ? "byte" : v == 2 ? "sector" : "reserved");
    case Form::SwitchAccess: return textField(b.name, std::string(kSwitchAccessNames[v & 3u]));
    // Here v is a byte index taken from a SWITCH argument, not register contents. An index without
    // a field gives an empty name, shown as "reserved".
    case Form::ExtCsdName: {
        const std::string_view n = extCsdName(static_cast<unsigned>(v));
        return textField(b.name, n.empty() ? "reserved" : std::string(n));
    }
    // The bound is tested before indexing, because the table has three entries while the argument
    // can be any value.
    case Form::SdErase: return textField(b.name, v < 3 ? std::string(kSdEraseNames[v]) : "reserved");
    case Form::MmcErase:
        for (const auto& op : kMmcEraseOperations)
            if (op.argument == v) return textField(b.name, std::string(op.name));
        return textField(b.name, "reserved");
    case Form::TaskDirection: return textField(b.name, v ? "read" : "write");
    case Form::BusWidths: {
        // Bit 0: 1 line, bit 2: 4 lines.
        const bool one = v & 1u, four = (v >> 2) & 1u;
        // Both bits may be set, as on a card that takes 1 and 4 lines: 5 gives "1,4". With neither
        // set the result is "none"; the other two bits are ignored.
        return textField(b.name, one && four ? "1,4" : one ? "1" : four ? "4" : "none");
    }
    case Form::CmdSupport: return names(b.name, v, kCmdSupportNames);
    case Form::SpeedClass:
        // Translates the code into the class printed on cards: code 4 is class 10, not 4. Codes
        // from 5 up have no entry.
        if (v < std::size(kSpeedClasses)) return numberField(b.name, Field::Kind::Dec, kSpeedClasses[v]);
        return textField(b.name, "reserved");
    // The result is in bytes, so code 9 gives 4194304. The table has all 16 codes and the mask
    // keeps the index within it.
    case Form::AuSize: return numberField(b.name, Field::Kind::Dec, kAuSizes[v & 15u]);
    case Form::DeviceType: return names(b.name, v, kDeviceTypeNames);
    }
    // Reached for a form without a case above; its raw value is then shown in decimal. As the
    // switch has no default, compilers that warn about unhandled enumerators can point out a new
    // form.
    return numberField(b.name, Field::Kind::Dec, v);
}

// The version of the SD standard an SCR's SD_SPEC, SD_SPEC3, SD_SPEC4 and
// SD_SPECX fields say the card follows; empty where they say none.
std::string_view sdVersion(std::span<const uint8_t> scr) {
    // Bit numbers match kScr. A later version of the standard leaves the earlier fields at their
    // highest setting, so the tests below go from the oldest field to the newest.
    const uint64_t sdSpec = registerBits(scr, 59, 56), sdSpec3 = registerBits(scr, 47, 47),
                   sdSpec4 = registerBits(scr, 42, 42), sdSpecX = registerBits(scr, 41, 38);
    // Indexed by SD_SPECX. Entry 0 is a placeholder that is not returned, since 0 means that
    // SD_SPEC4 decides.
    constexpr std::string_view kSdSpecX[] = {"", "5.xx", "6.xx", "7.xx", "8.xx", "9.xx"};
    if (sdSpec == 0) return "1.0x";
    if (sdSpec == 1) return "1.10";
    if (sdSpec != 2) return {};
    // With SD_SPEC3 clear the remaining two fields are not consulted.
    if (!sdSpec3) return "2.00";
    // A nonzero SD_SPECX outranks SD_SPEC4: SD_SPEC 2, SD_SPEC3 1 and SD_SPECX 2 give "6.xx"
    // whatever SD_SPEC4 says.
    if (sdSpecX >= 1 && sdSpecX < std::size(kSdSpecX)) return kSdSpecX[sdSpecX];
    // Values from 6 up have no version in the table, so none is claimed.
    if (sdSpecX != 0) return {};
    return sdSpec4 ? "4.xx" : "3.0x";
}

// Example: bits 12..9 of 0x900 are 0x900 >> 9 = 4, the state "tran". The mask is built in 64 bits
// because a full 31..0 field needs a shift by 32, which is undefined on a 32-bit integer.
uint64_t valueBits(uint32_t value, unsigned hi, unsigned lo) {
    const uint64_t wide = value;
    return (wide >> lo) & ((uint64_t{1} << (hi - lo + 1)) - 1);
}

} // namespace

// reg[0] holds bits 31..0 and reg[3] bits 127..96. Requires lo <= hi < 128 and at most 64 bits.
uint64_t registerBits(const uint32_t (&reg)[4], unsigned hi, unsigned lo) {
    uint64_t v = 0;
    // Goes bit by bit from the top, so a field may straddle two words: 73..62 takes its upper ten
    // bits from reg[2] and its lower two from reg[1]. The test before the decrement lets the loop
    // end properly when lo is 0.
    for (unsigned bit = hi + 1; bit-- > lo;) v = (v << 1) | ((reg[bit / 32] >> (bit % 32)) & 1u);
    return v;
}

// Adds to whatever is already in out and never clears it, so callers can chain several tables, as
// decodeSwitchStatus() does.
void appendFields(std::span<const BitField> fields, const uint32_t (&reg)[4], std::vector<Field>& out) {
    for (const auto& b : fields) out.push_back(makeField(b, registerBits(reg, b.hi, b.lo)));
}

void appendFields(std::span<const BitField> fields, uint32_t value, std::vector<Field>& out) {
    for (const auto& b : fields) out.push_back(makeField(b, valueBits(value, b.hi, b.lo)));
}

// The same for a register received as bytes, most significant first. The span must not be empty
// and must contain bit hi, because the index is counted back from the last byte without a check.
uint64_t registerBits(std::span<const uint8_t> bytes, unsigned hi, unsigned lo) {
    const size_t last = bytes.size() - 1; // bit 0 is the last byte's lowest
    uint64_t v = 0;
    // Example for the 8 bytes of an SCR: bits 59..56 have bit / 8 = 7, so they come from bytes[0],
    // its low nibble.
    for (unsigned bit = hi + 1; bit-- > lo;) v = (v << 1) | ((bytes[last - bit / 8] >> (bit % 8)) & 1u);
    return v;
}

void appendFields(std::span<const BitField> fields, std::span<const uint8_t> bytes, std::vector<Field>& out) {
    for (const auto& b : fields) out.push_back(makeField(b, registerBits(bytes, b.hi, b.lo)));
}

// The returned span refers to a static table and stays valid. The payload matters for R3 alone,
// where it selects the shorter table while the card is busy.
std::span<const BitField> responseFields(Response r, CardKind card, uint32_t payload) {
    const bool mmc = card == CardKind::Mmc;
    switch (r) {
    case Response::R1:
    case Response::R1b: return mmc ? std::span<const BitField>(kR1Mmc) : std::span<const BitField>(kR1);
    case Response::R3:
        // Tested before the card kind, as a busy SD card and a busy MMC share the same table.
        if (!(payload >> 31)) return kR3Busy;
        return mmc ? std::span<const BitField>(kR3Mmc) : std::span<const BitField>(kR3Sd);
    case Response::R4: return kR4;
    case Response::R5: return kR5;
    case Response::R6: return kR6;
    case Response::R7: return kR7;
    // An empty table makes appendFields() add nothing, so a response without a 32-bit layout here
    // needs no special handling by the caller.
    default: return {};
    }
}

} // namespace detail

using namespace detail;

std::string_view cardStateName(unsigned state, CardKind card) {
    // Only the low four bits count, which keeps the index inside the 16 names. Value 9 gives
    // "btst" for an MMC and "reserved" for SD; 11 is "reserved" for both, its name being empty.
    const std::string_view n = kStateNames[state & 15u];
    return n.empty() || (card == CardKind::Sd && (state & 15u) >= kSdStates) ? "reserved" : n;
}

void decodeCardStatus(uint32_t status, CardKind card, std::vector<Field>& out) {
    // A card status has the same 32 bits as an R1 payload, so the R1 table for this kind of card
    // serves for both.
    appendFields(responseFields(Response::R1, card, status), status, out);
}

void decodeOcr(uint32_t ocr, bool mmc, std::vector<Field>& out) {
    // The OCR is passed twice: once so that its ready bit can select the table, and once as the
    // value to decode.
    appendFields(responseFields(Response::R3, mmc ? CardKind::Mmc : CardKind::Sd, ocr), ocr, out);
}

// Lists the supported ranges separated by commas, or gives "none". For 0x00FF8080, bit 7 and bits
// 15 to 23 are set and the result is "1.70-1.95V,2.7-3.6V".
std::string voltageWindow(uint32_t ocr) {
    std::string s;
    auto add = [&](std::string_view range) {
        if (!s.empty()) s += ',';
        s += range;
    };
    if (ocr & (1u << 7)) add("1.70-1.95V");
    // Bits 8..23: 2.0-2.1 V up to 3.5-3.6 V, 0.1 V each; a run of set bits is one range.
    for (unsigned bit = 8; bit <= 23;) {
        if (!(ocr & (1u << bit))) {
            ++bit;
            continue;
        }
        // Extends the run while the next bit is set, stopping at 23 so that bits above the window,
        // such as the OCR's S18A at 24, cannot join it.
        unsigned end = bit;
        while (end + 1 <= 23 && (ocr & (1u << (end + 1)))) ++end;
        // Works in whole tenths of a volt to avoid rounding. Bit n covers (20 + n - 8) to (21 + n
        // - 8) tenths, so a run from 15 to 23 goes from 27 to 36: "2.7-3.6V".
        add(fmt::format("{}.{}-{}.{}V", (20 + bit - 8) / 10, (20 + bit - 8) % 10, (21 + end - 8) / 10,
                        (21 + end - 8) % 10));
        bit = end + 1;
    }
    return s.empty() ? "none" : s;
}

void decodeCid(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out) {
    appendFields(mmc ? std::span<const BitField>(kCidMmc) : std::span<const BitField>(kCidSd), reg, out);
}

// Adds the fields of the matching layout, then a computed "capacity" in bytes where the CSD gives
// one. The layout must be settled first, since c_size lies at different bits in each SD version.
void decodeCsd(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out) {
    // Selects among the SD layouts only. For an MMC it is shown as a field but does not affect the
    // decoding.
    const auto structure = static_cast<unsigned>(registerBits(reg, 127, 126));
    // Stays empty for an MMC that refers to EXT_CSD and for a reserved SD structure; no capacity
    // field is added then, rather than a false 0.
    std::optional<uint64_t> capacity;
    if (mmc) {
        appendFields(kCsdMmc, reg, out);
        // A C_SIZE of all ones: the card gives its size in EXT_CSD instead.
        const uint64_t cSize = registerBits(reg, 73, 62);
        // 0xFFF is all 12 bits of the field. Computing with it would yield a plausible but wrong
        // size; decodeExtCsd() adds a capacity from sec_count instead.
        if (cSize != 0xFFF)
            capacity = (cSize + 1) << (registerBits(reg, 49, 47) + 2) << registerBits(reg, 83, 80);
    } else if (structure == 0) {
        appendFields(kCsdSd1, reg, out);
        // Blocks are (c_size + 1) * 2^(c_size_mult + 2), each of 2^read_bl_len bytes. With c_size
        // 4095, c_size_mult 7 and read_bl_len 9 that is 4096 << 9 << 9, or 1 GiB.
        capacity = (registerBits(reg, 73, 62) + 1) << (registerBits(reg, 49, 47) + 2) << registerBits(reg, 83, 80);
    } else if (structure == 1) {
        appendFields(kCsdSd2, reg, out);
        // Example: c_size 15159 gives 15160 * 524288 = 7948206080 bytes. registerBits() returns 64
        // bits, so the product, up to 2 TiB with 22 bits, does not overflow.
        capacity = (registerBits(reg, 69, 48) + 1) * 512 * 1024;
    } else if (structure == 2) {
        appendFields(kCsdSd3, reg, out);
        // The same unit with 28 bits of c_size, which reaches 128 TiB.
        capacity = (registerBits(reg, 75, 48) + 1) * 512 * 1024;
    } else {
        out.push_back(numberField("csd_structure", Field::Kind::Dec, structure)); // reserved: nothing else is known
    }
    if (capacity) out.push_back(numberField("capacity", Field::Kind::Dec, *capacity));
}

void decodeScr(std::span<const uint8_t, 8> bytes, std::vector<Field>& out) {
    appendFields(kScr, bytes, out);
    // The raw fields are output in any case; the derived version is left out when their
    // combination has no known meaning.
    if (const auto v = sdVersion(bytes); !v.empty()) out.push_back(textField("version", std::string(v)));
}

// Bit 511 is the top bit of bytes[0], the first one received.
void decodeSdStatus(std::span<const uint8_t, 64> bytes, std::vector<Field>& out) { appendFields(kSdStatus, bytes, out); }

void decodeSwitchStatus(std::span<const uint8_t, 64> bytes, std::vector<Field>& out) {
    appendFields(kSwitchStatusHead, bytes, out);
    appendFields(kSwitchGroups, bytes, out);
    // The version is in bytes[17]. In version 0 the busy bits carry no information, so showing
    // them as zeros would suggest that the functions are ready.
    if (registerBits(bytes, 375, 368) >= 1) appendFields(kSwitchBusy, bytes, out);
}

// Follows the table rather than the bytes, so the output runs from the high offsets down.
void decodeExtCsd(std::span<const uint8_t, 512> bytes, std::vector<Field>& out) {
    for (const auto& f : kExtCsd) {
        // Skipping here also keeps the fields longer than 8 bytes away from the 64-bit accumulator
        // below.
        if (f.show == Show::No) continue;
        uint64_t v = 0;
        // Starts at the highest byte because the lowest offset is least significant. Bytes 00 00
        // E9 00 at 212 to 215 give 0x00E90000, that is 15269888 sectors.
        for (unsigned b = f.bytes; b-- > 0;) v = (v << 8) | bytes[f.index + b];
        switch (f.show) {
        case Show::Dec: out.push_back(numberField(f.name, Field::Kind::Dec, v)); break;
        // Two digits for each byte, so the 8 bytes of firmware_version are given 16.
        case Show::Hex: out.push_back(numberField(f.name, Field::Kind::Hex, v, static_cast<uint8_t>(2 * f.bytes))); break;
        case Show::DeviceType: out.push_back(names(f.name, v, kDeviceTypeNames)); break;
        case Show::No: break;
        }
        // sec_count is in sectors of 512 bytes: 15269888 of them make 7818182656 bytes. The field
        // follows directly after sec_count and has the same name as the one from decodeCsd().
        if (f.index == kExtCsdSecCount) out.push_back(numberField("capacity", Field::Kind::Dec, v * 512));
    }
}

// Returns false, with out untouched, when the content has no decoder here or the size is not the
// expected one; the caller can then treat the data as plain bytes.
bool decodeDataRegister(DataContent content, std::span<const uint8_t> bytes, std::vector<Field>& out) {
    // The size must match exactly. Too few bytes would break the precondition of first<N>(), and
    // extra ones would displace fields, as registerBits() counts from the last byte.
    auto sized = [&](size_t n) { return bytes.size() == n; };
    switch (content) {
    case DataContent::Scr:
        if (!sized(8)) return false;
        // first<8>() turns the run-time length, just checked, into the fixed extent that
        // decodeScr() demands in its signature.
        decodeScr(bytes.first<8>(), out);
        return true;
    case DataContent::SdStatus:
        if (!sized(64)) return false;
        decodeSdStatus(bytes.first<64>(), out);
        return true;
    case DataContent::SwitchStatus:
        if (!sized(64)) return false;
        decodeSwitchStatus(bytes.first<64>(), out);
        return true;
    case DataContent::ExtCsd:
        if (!sized(512)) return false;
        decodeExtCsd(bytes.first<512>(), out);
        return true;
    case DataContent::NumWrBlocks:
        if (!sized(4)) return false;
        appendFields(kNumWrBlocks, bytes, out);
        return true;
    case DataContent::WriteProtect:
        if (!sized(4)) return false;
        appendFields(kWriteProtect, bytes, out);
        return true;
    case DataContent::WriteProtectType:
        if (!sized(8)) return false;
        appendFields(kWriteProtectType, bytes, out);
        return true;
    default: return false;
    }
}

// Accepts any byte of a field, so 213 gives "SEC_COUNT" as 212 does. Returns an empty view for a
// reserved or out-of-range index. The view refers to static data.
std::string_view extCsdName(unsigned index) {
    // The range test has to come first, since it guards the array access in the second half of the
    // condition.
    if (index >= 512 || kExtCsdNames.fieldOf[index] < 0) return {};
    const auto k = static_cast<size_t>(kExtCsdNames.fieldOf[index]);
    // Upper-casing the table's name would lose the lower-case n, so this field bypasses the
    // generated names.
    if (kExtCsd[k].index == kExtCsdRstNFunction) return kRstNFunction;
    return {kExtCsdNames.upper[k], kExtCsdNames.length[k]};
}

// Adds the plain argument fields from the command table, then, for two well-known registers, what
// the written value means.
void decodeSwitchArgument(uint32_t argument, std::vector<Field>& out) {
    appendFields(commandEntry({kMmcSwitch, false}, CardKind::Mmc).argument, argument, out);
    // With set_bits and clear_bits the value is a mask applied to the present contents, so the
    // resulting setting cannot be told from the argument alone.
    if (((argument >> 24) & 3u) != kSwitchWriteByte) return;
    // Example: 0x03B90200 has access 3 (write_byte), index 0xB9 = 185 (hs_timing) and value 2,
    // which adds timing "hs200".
    const unsigned index = (argument >> 16) & 0xFFu, value = (argument >> 8) & 0xFFu;
    if (index == kExtCsdBusWidth) {
        // An empty result means that the value stands for no bus width; a text field then replaces
        // the number and no "ddr" field is added.
        if (const auto bus = extCsdBusWidth(value)) {
            out.push_back(numberField("bus_width", Field::Kind::Dec, bus->width));
            out.push_back(numberField("ddr", Field::Kind::Bool, bus->ddr));
        } else {
            out.push_back(textField("bus_width", "reserved"));
        }
    } else if (index == kExtCsdHsTiming) {
        constexpr std::string_view kTimings[] = {"backwards_compatible", "high_speed", "hs200", "hs400"};
        // The low nibble alone selects the timing; the high nibble holds the driver strength and
        // is ignored here. So 0x13 gives "hs400", like 0x03.
        out.push_back(textField("timing", (value & 15u) < 4 ? std::string(kTimings[value & 15u]) : "reserved"));
    }
}

// Computes the CRC7 over bits 127..8 of a CID or CSD, which the caller can compare with the one
// stored in bits 7..1.
uint32_t registerCrc7(const uint32_t (&reg)[4]) {
    // 120 bits in two calls: the CRC of A followed by B is the CRC of B with
    // the CRC of A added into B's top 7 bits (the CRC is linear, from 0).
    const uint64_t a = (static_cast<uint64_t>(reg[3]) << 32) | reg[2];                   // bits 127..64
    // 56 bits: reg[1] and the upper three bytes of reg[0]. The lowest byte is shifted out because
    // it holds the stored CRC and the end bit, which the CRC does not cover.
    const uint64_t b = (static_cast<uint64_t>(reg[1]) << 24) | (reg[0] >> 8);            // bits 63..8
    const uint64_t crcA = mmcCrc7(a, 64);
    // The shift of 49 is 56 - 7: it lines the 7-bit CRC up with the first 7 bits of b to be
    // processed, where the remainder of a would carry on.
    return mmcCrc7(b ^ (crcA << 49), 56);
}

} // namespace mmc::protocol
