/*
 * Builds card registers, as 128-bit values or as byte blocks, from named fields written as text.
 * Tables hold the position, format and default text of the fields; a builder first writes the
 * defaults, then the caller's values over them, both through the same parsing and range checks.
 * buildRegister() leaves the CRC7 and end bit to sealRegister(), which must run after the last
 * field change. Names are matched without regard to case, and bad names or values end in fail(),
 * which throws std::invalid_argument. Further helpers translate card state and status flag names
 * into numbers.
 */
#include "registers.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "mmc_synth/crc.h"

namespace mmc::synth::detail {
namespace {

// Messages quote the user's own text, so control characters are escaped before they can reach a
// terminal or log. Being noreturn, it lets functions such as registerLayout() end without a return
// statement.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(printableText(message)); }

// How the text of a field becomes bits; fieldValue() has one case for each. Text and the two dates
// also accept raw 0x values, and Revision accepts a plain number in place of n.m.
enum class Kind {
    // Decimal, 0x hexadecimal or 0b binary, as tryUnsigned() reads it.
    Number,
    Text,     // ASCII characters, first character in the highest byte
    Revision, // "n.m": two BCD digits
    SdDate,   // "yyyy-mm": year - 2000 in the high 8 bits, month in the low 4
    MmcDate,  // "yyyy-mm": month in the high 4 bits, year code in the low 4
};

struct Field {
    // Must be lower case: lookups lower the user's spelling and compare it with this one
    // unchanged.
    const char* name;
    // Both ends are included, so the width is msb - lsb + 1. Values travel as uint64_t, which
    // limits a field to 64 bits.
    int msb, lsb;
    Kind kind;
    const char* value; // default, as a user would write it
};

// Field tables. Reserved bits stay 0; bits 7..0 hold the CRC7 and the
// always-one bit and are not fields.
const Field kCidSd[] = {
    {"mid", 127, 120, Kind::Number, "0x03"},       {"oid", 119, 104, Kind::Text, "SD"},
    {"pnm", 103, 64, Kind::Text, "SU08G"},         {"prv", 63, 56, Kind::Revision, "8.0"},
    {"psn", 55, 24, Kind::Number, "0x12345678"},   {"mdt", 19, 8, Kind::SdDate, "2013-10"},
};

// The product name here has 48 bits, six characters, against five in the SD layout, so the fields
// below it sit at other positions.
const Field kCidMmc[] = {
    {"mid", 127, 120, Kind::Number, "0x15"},       {"cbx", 113, 112, Kind::Number, "1"},
    {"oid", 111, 104, Kind::Number, "0x00"},       {"pnm", 103, 56, Kind::Text, "MMC08G"},
    {"prv", 55, 48, Kind::Revision, "1.0"},        {"psn", 47, 16, Kind::Number, "0x12345678"},
    {"mdt", 15, 8, Kind::MmcDate, "2010-05"},
};

// A 1 GB standard-capacity card.
const Field kCsdSd1[] = {
    {"csd_structure", 127, 126, Kind::Number, "0"}, {"taac", 119, 112, Kind::Number, "0x26"},
    {"nsac", 111, 104, Kind::Number, "0x00"},       {"tran_speed", 103, 96, Kind::Number, "0x32"},
    {"ccc", 95, 84, Kind::Number, "0x5F5"},         {"read_bl_len", 83, 80, Kind::Number, "9"},
    {"read_bl_partial", 79, 79, Kind::Number, "1"}, {"write_blk_misalign", 78, 78, Kind::Number, "0"},
    {"read_blk_misalign", 77, 77, Kind::Number, "0"}, {"dsr_imp", 76, 76, Kind::Number, "0"},
    {"c_size", 73, 62, Kind::Number, "0xF1F"},      {"vdd_r_curr_min", 61, 59, Kind::Number, "7"},
    {"vdd_r_curr_max", 58, 56, Kind::Number, "6"},  {"vdd_w_curr_min", 55, 53, Kind::Number, "7"},
    {"vdd_w_curr_max", 52, 50, Kind::Number, "6"},  {"c_size_mult", 49, 47, Kind::Number, "7"},
    {"erase_blk_en", 46, 46, Kind::Number, "1"},    {"sector_size", 45, 39, Kind::Number, "0x7F"},
    {"wp_grp_size", 38, 32, Kind::Number, "0"},     {"wp_grp_enable", 31, 31, Kind::Number, "0"},
    {"r2w_factor", 28, 26, Kind::Number, "2"},      {"write_bl_len", 25, 22, Kind::Number, "9"},
    {"write_bl_partial", 21, 21, Kind::Number, "0"}, {"file_format_grp", 15, 15, Kind::Number, "0"},
    {"copy", 14, 14, Kind::Number, "1"},            {"perm_write_protect", 13, 13, Kind::Number, "0"},
    {"tmp_write_protect", 12, 12, Kind::Number, "0"}, {"file_format", 11, 10, Kind::Number, "0"},
};

// An 8 GB high-capacity card.
const Field kCsdSd2[] = {
    {"csd_structure", 127, 126, Kind::Number, "1"}, {"taac", 119, 112, Kind::Number, "0x0E"},
    {"nsac", 111, 104, Kind::Number, "0x00"},       {"tran_speed", 103, 96, Kind::Number, "0x32"},
    {"ccc", 95, 84, Kind::Number, "0x5B5"},         {"read_bl_len", 83, 80, Kind::Number, "9"},
    {"read_bl_partial", 79, 79, Kind::Number, "0"}, {"write_blk_misalign", 78, 78, Kind::Number, "0"},
    {"read_blk_misalign", 77, 77, Kind::Number, "0"}, {"dsr_imp", 76, 76, Kind::Number, "0"},
    {"c_size", 69, 48, Kind::Number, "0x3B37"},     {"erase_blk_en", 46, 46, Kind::Number, "1"},
    {"sector_size", 45, 39, Kind::Number, "0x7F"},  {"wp_grp_size", 38, 32, Kind::Number, "0"},
    {"wp_grp_enable", 31, 31, Kind::Number, "0"},   {"r2w_factor", 28, 26, Kind::Number, "2"},
    {"write_bl_len", 25, 22, Kind::Number, "9"},    {"write_bl_partial", 21, 21, Kind::Number, "0"},
    {"file_format_grp", 15, 15, Kind::Number, "0"}, {"copy", 14, 14, Kind::Number, "1"},
    {"perm_write_protect", 13, 13, Kind::Number, "0"}, {"tmp_write_protect", 12, 12, Kind::Number, "0"},
    {"file_format", 11, 10, Kind::Number, "0"},
};

// A c_size of 0xFFF is the highest the 12 bits can hold; MMC devices above 2 GB report it and give
// their real size in the sec_count field of EXT_CSD.
const Field kCsdMmc[] = {
    {"csd_structure", 127, 126, Kind::Number, "2"}, {"spec_vers", 125, 122, Kind::Number, "4"},
    {"taac", 119, 112, Kind::Number, "0x27"},       {"nsac", 111, 104, Kind::Number, "0x01"},
    {"tran_speed", 103, 96, Kind::Number, "0x32"},  {"ccc", 95, 84, Kind::Number, "0x0F5"},
    {"read_bl_len", 83, 80, Kind::Number, "9"},     {"read_bl_partial", 79, 79, Kind::Number, "0"},
    {"write_blk_misalign", 78, 78, Kind::Number, "0"}, {"read_blk_misalign", 77, 77, Kind::Number, "0"},
    {"dsr_imp", 76, 76, Kind::Number, "0"},         {"c_size", 73, 62, Kind::Number, "0xFFF"},
    {"vdd_r_curr_min", 61, 59, Kind::Number, "7"},  {"vdd_r_curr_max", 58, 56, Kind::Number, "7"},
    {"vdd_w_curr_min", 55, 53, Kind::Number, "7"},  {"vdd_w_curr_max", 52, 50, Kind::Number, "7"},
    {"c_size_mult", 49, 47, Kind::Number, "7"},     {"erase_grp_size", 46, 42, Kind::Number, "0x1F"},
    {"erase_grp_mult", 41, 37, Kind::Number, "0x1F"}, {"wp_grp_size", 36, 32, Kind::Number, "0x0F"},
    {"wp_grp_enable", 31, 31, Kind::Number, "1"},   {"default_ecc", 30, 29, Kind::Number, "0"},
    {"r2w_factor", 28, 26, Kind::Number, "2"},      {"write_bl_len", 25, 22, Kind::Number, "9"},
    {"write_bl_partial", 21, 21, Kind::Number, "0"}, {"content_prot_app", 16, 16, Kind::Number, "0"},
    {"file_format_grp", 15, 15, Kind::Number, "0"}, {"copy", 14, 14, Kind::Number, "0"},
    {"perm_write_protect", 13, 13, Kind::Number, "0"}, {"tmp_write_protect", 12, 12, Kind::Number, "0"},
    {"file_format", 11, 10, Kind::Number, "0"},     {"ecc", 9, 8, Kind::Number, "0"},
};

// Registers sent on DAT, their bits numbered from the last one sent (0).
// Reserved bits stay 0.

// An SDHC card's: SD 3.0 and 4.0, 1 and 4 lines, CMD23.
const Field kScr[] = {
    {"scr_structure", 63, 60, Kind::Number, "0"},        {"sd_spec", 59, 56, Kind::Number, "2"},
    {"data_stat_after_erase", 55, 55, Kind::Number, "0"}, {"sd_security", 54, 52, Kind::Number, "3"},
    {"sd_bus_widths", 51, 48, Kind::Number, "0x5"},      {"sd_spec3", 47, 47, Kind::Number, "1"},
    {"ex_security", 46, 43, Kind::Number, "0"},          {"sd_spec4", 42, 42, Kind::Number, "0"},
    {"sd_specx", 41, 38, Kind::Number, "0"},             {"cmd_support", 35, 32, Kind::Number, "0x2"},
};

// After ACMD6 to 4 lines: class 10, UHS grade 1, 4 MB allocation units.
const Field kSdStatus[] = {
    {"dat_bus_width", 511, 510, Kind::Number, "2"},        {"secured_mode", 509, 509, Kind::Number, "0"},
    {"sd_card_type", 495, 480, Kind::Number, "0"},         {"size_of_protected_area", 479, 448, Kind::Number, "0x100000"},
    {"speed_class", 447, 440, Kind::Number, "4"},          {"performance_move", 439, 432, Kind::Number, "0"},
    {"au_size", 431, 428, Kind::Number, "9"},              {"erase_size", 423, 408, Kind::Number, "0x400"},
    {"erase_timeout", 407, 402, Kind::Number, "0x0A"},     {"erase_offset", 401, 400, Kind::Number, "2"},
    {"uhs_speed_grade", 399, 396, Kind::Number, "1"},      {"uhs_au_size", 395, 392, Kind::Number, "9"},
    {"video_speed_class", 391, 384, Kind::Number, "0"},    {"vsc_au_size", 377, 368, Kind::Number, "0"},
    {"sus_addr", 367, 346, Kind::Number, "0"},             {"app_perf_class", 339, 336, Kind::Number, "0"},
    {"performance_enhance", 335, 328, Kind::Number, "0"},  {"discard_support", 313, 313, Kind::Number, "0"},
    {"fule_support", 312, 312, Kind::Number, "0"},
};

// The answer to a switch to high speed: group 1 supports default and high
// speed and selects high speed; the other groups only their default.
const Field kSwitchStatus[] = {
    {"max_current", 511, 496, Kind::Number, "100"},
    {"group6_support", 495, 480, Kind::Number, "0x8001"}, {"group5_support", 479, 464, Kind::Number, "0x8001"},
    {"group4_support", 463, 448, Kind::Number, "0x8001"}, {"group3_support", 447, 432, Kind::Number, "0x8001"},
    {"group2_support", 431, 416, Kind::Number, "0x8001"}, {"group1_support", 415, 400, Kind::Number, "0x8003"},
    {"group6_selected", 399, 396, Kind::Number, "0"},     {"group5_selected", 395, 392, Kind::Number, "0"},
    {"group4_selected", 391, 388, Kind::Number, "0"},     {"group3_selected", 387, 384, Kind::Number, "0"},
    {"group2_selected", 383, 380, Kind::Number, "0"},     {"group1_selected", 379, 376, Kind::Number, "1"},
    {"data_structure_version", 375, 368, Kind::Number, "1"},
    {"group6_busy", 367, 352, Kind::Number, "0"},         {"group5_busy", 351, 336, Kind::Number, "0"},
    {"group4_busy", 335, 320, Kind::Number, "0"},         {"group3_busy", 319, 304, Kind::Number, "0"},
    {"group2_busy", 303, 288, Kind::Number, "0"},         {"group1_busy", 287, 272, Kind::Number, "0"},
};

// EXT_CSD fields: the byte they start at and how many, least significant
// byte first. An 8 GB eMMC 5.1 device.
struct ByteField {
    const char* name;
    // The last byte, index + bytes - 1, must stay below the 512 bytes of the block, since the
    // builder writes there without a check.
    int index, bytes;
    const char* value;
};
// The default sec_count of 0xE90000 is 15269888 sectors of 512 bytes, about 7.8 GB.
const ByteField kExtCsd[] = {
    {"cache_ctrl", 33, 1, "0"},                  {"partition_support", 160, 1, "0x07"},
    {"rst_n_function", 162, 1, "0"},             {"rpmb_size_mult", 168, 1, "0x04"},
    {"erase_group_def", 175, 1, "0"},            {"boot_bus_conditions", 177, 1, "0"},
    {"partition_config", 179, 1, "0"},           {"erased_mem_cont", 181, 1, "0"},
    {"bus_width", 183, 1, "0"},                  {"strobe_support", 184, 1, "1"},
    {"hs_timing", 185, 1, "0"},                  {"power_class", 187, 1, "0"},
    {"ext_csd_rev", 192, 1, "8"},                {"csd_structure", 194, 1, "2"},
    {"device_type", 196, 1, "0x57"},             {"driver_strength", 197, 1, "0x1F"},
    {"sec_count", 212, 4, "0xE90000"},           {"hc_wp_grp_size", 221, 1, "0x10"},
    {"hc_erase_grp_size", 224, 1, "0x01"},       {"boot_size_mult", 226, 1, "0x20"},
    {"sec_feature_support", 231, 1, "0x55"},     {"power_off_long_time", 247, 1, "0x3C"},
    {"generic_cmd6_time", 248, 1, "0x0A"},       {"cache_size", 249, 4, "0"},
    {"pre_eol_info", 267, 1, "1"},               {"device_life_time_est_typ_a", 268, 1, "1"},
    {"device_life_time_est_typ_b", 269, 1, "1"}, {"bkops_support", 502, 1, "1"},
    {"hpi_features", 503, 1, "1"},               {"s_cmd_set", 504, 1, "1"},
};

// The tuning patterns of the standards: 64 bytes for 4 lines, 128 for 8.
const uint8_t kTuning4[64] = {
    0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
    0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
    0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
    0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
};
const uint8_t kTuning8[128] = {
    0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xcc, 0xcc, 0xcc, 0x33, 0xcc, 0xcc,
    0xcc, 0x33, 0x33, 0xcc, 0xcc, 0xcc, 0xff, 0xff, 0xff, 0xee, 0xff, 0xff, 0xff, 0xee, 0xee, 0xff,
    0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xdd, 0xdd, 0xff, 0xff, 0xff, 0xbb, 0xff, 0xff, 0xff, 0xbb,
    0xbb, 0xff, 0xff, 0xff, 0x77, 0xff, 0xff, 0xff, 0x77, 0x77, 0xff, 0x77, 0xbb, 0xdd, 0xee, 0xff,
    0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xcc, 0xcc, 0xcc, 0x33, 0xcc,
    0xcc, 0xcc, 0x33, 0x33, 0xcc, 0xcc, 0xcc, 0xff, 0xff, 0xff, 0xee, 0xff, 0xff, 0xff, 0xee, 0xee,
    0xff, 0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xdd, 0xdd, 0xff, 0xff, 0xff, 0xbb, 0xff, 0xff, 0xff,
    0xbb, 0xbb, 0xff, 0xff, 0xff, 0x77, 0xff, 0xff, 0xff, 0x77, 0x77, 0xff, 0x77, 0xbb, 0xdd, 0xee,
};

// A half-open range over one of the constant arrays above, which live as long as the program, so
// copies of a Table are cheap and own nothing. The title appears in error messages.
struct Table {
    const Field* begin;
    const Field* end;
    const char* title;
};

template <size_t N>
Table table(const Field (&f)[N], const char* title) {
    // N comes from the array itself, so adding a row to a field table needs no count changed
    // elsewhere.
    return {f, f + N, title};
}

Table tableOf(RegisterLayout layout) {
    switch (layout) {
    case RegisterLayout::CidSd: return table(kCidSd, "SD CID");
    case RegisterLayout::CidMmc: return table(kCidMmc, "MMC CID");
    case RegisterLayout::CsdSd1: return table(kCsdSd1, "SD CSD version 1.0");
    case RegisterLayout::CsdSd2: return table(kCsdSd2, "SD CSD version 2.0");
    case RegisterLayout::CsdMmc: return table(kCsdMmc, "MMC CSD");
    }
    // Reached only by a value that is none of the enumerators handled above.
    return table(kCidSd, "SD CID");
}


// Looks at the prefix alone and wants something after it; the digits are checked later by
// tryUnsigned(). A bare "0x" is therefore not hexadecimal, and a text field takes it as two
// characters.
bool isHex(const std::string& text) { return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// The characters of a text field as the script writes them: printable
// ASCII as it is, any other byte a card may carry as \xHH, a backslash as
// \\ (so that "SD\x00\x00" or "8GME4R" is what the card holds).
std::string characters(const std::string& text, const std::string& where) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // This tests the script's spelling, not the card's byte: a zero byte is refused when given
        // directly but accepted when written as \x00.
        if (c < 0x20 || c > 0x7E)
            fail(where + ": '" + text + "' is not printable ASCII (write other bytes as \\xHH)");
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        uint64_t byte = 0;
        // The doubled backslash is tried first and uses up both characters, so the second one
        // cannot start another escape.
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && tryUnsigned("0x" + text.substr(i + 2, 2), byte)) {
            out += static_cast<char>(byte);
            // Together with the loop's own step this passes the four characters of \xHH. The text
            // SD\x00\x00 has ten characters and yields four bytes.
            i += 3;
        } else {
            fail(where + ": '" + text + "' has a \\ that is neither \\xHH nor \\\\");
        }
    }
    return out;
}

// Parses the text by the field's kind and returns the value right-aligned, ready for setField() or
// setBits(). Defaults and user values both come through here, so a default that does not fit its
// field throws as well.
uint64_t fieldValue(const Field& f, const std::string& text, const char* title) {
    const int width = f.msb - f.lsb + 1;
    // Shifting a 64-bit value by 64 is undefined, so a full-width field gets its limit directly. A
    // 12-bit field gets 4095.
    const uint64_t limit = width >= 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
    const std::string where = std::string(title) + " field " + f.name;
    uint64_t v = 0;
    switch (f.kind) {
    case Kind::Number:
        if (!tryUnsigned(text, v)) fail(where + ": '" + text + "' is not a number");
        break;
    case Kind::Text: {
        // Raw hexadecimal sets the whole field as a number, without padding: 0x41 in a 16-bit
        // field gives 0x0041, while the text A gives 0x4120.
        if (isHex(text)) {
            if (!tryUnsigned(text, v)) fail(where + ": '" + text + "' is not hexadecimal");
            break;
        }
        const std::string chars = characters(text, where);
        const size_t count = static_cast<size_t>(width / 8);
        // The length is counted after escapes are resolved, so \x00 takes up one character and not
        // four.
        if (chars.size() > count)
            fail(where + ": '" + text + "' is longer than " + std::to_string(count) + " characters");
        // The first character ends up in the highest byte and short text is filled with spaces on
        // the right: "SD" in a 40-bit field becomes 0x5344202020.
        for (size_t i = 0; i < count; ++i) v = (v << 8) | static_cast<unsigned char>(i < chars.size() ? chars[i] : ' ');
        break;
    }
    case Kind::Revision: {
        const auto dot = text.find('.');
        uint64_t n = 0, m = 0;
        // Without a dot the text is the whole field, so 0x80 means the same as 8.0.
        if (dot == std::string::npos) {
            if (!tryUnsigned(text, v)) fail(where + ": '" + text + "' is not a revision n.m");
            break;
        }
        if (!tryUnsigned(text.substr(0, dot), n) || !tryUnsigned(text.substr(dot + 1), m) || n > 15 ||
            m > 15)
            fail(where + ": '" + text + "' is not a revision n.m with digits 0 to 15");
        // One half-byte for each part: 8.0 gives 0x80. The checks above keep m from spilling into
        // n.
        v = (n << 4) | m;
        break;
    }
    case Kind::SdDate:
    case Kind::MmcDate: {
        const auto dash = text.find('-');
        uint64_t year = 0, month = 0;
        // The tests run left to right, so the dash is known to exist before its position is used
        // to split the text.
        if (dash == std::string::npos || !tryUnsigned(text.substr(0, dash), year) ||
            !tryUnsigned(text.substr(dash + 1), month) || month < 1 || month > 12) {
            // A raw value has no date to check; only the width test at the end applies to it.
            if (isHex(text) && tryUnsigned(text, v)) break; // raw hex
            fail(where + ": '" + text + "' is not a date yyyy-mm");
        }
        if (f.kind == Kind::SdDate) {
            if (year < 2000 || year > 2255) fail(where + ": year " + std::to_string(year) + " is not 2000..2255");
            // 2013-10 gives 13 << 4 | 10, which is 0xDA. Year 2255 gives 255, the most the upper
            // eight bits can hold.
            v = ((year - 2000) << 4) | month;
        } else {
            // The year code counts from 1997; cards with a newer register set
            // count from 2013, so 2013..2028 are written with that offset.
            uint64_t code;
            // Four bits hold 16 years, so the two ranges share their codes: 1997 and 2013 both
            // become 0. The register does not record which was meant.
            if (year >= 1997 && year <= 2012) code = year - 1997;
            else if (year >= 2013 && year <= 2028) code = year - 2013;
            else fail(where + ": year " + std::to_string(year) + " is not 1997..2028");
            // 2010-05 has year code 13 and gives 0x5D; the month is in the upper half here, the
            // reverse of the SD order.
            v = (month << 4) | code;
        }
        break;
    }
    }
    // Catches what the cases above let through, mainly numbers and raw hexadecimal: 2 in a one-bit
    // field is refused, where setField() would silently drop the high bit.
    if (v > limit)
        fail(where + ": '" + text + "' does not fit in " + std::to_string(width) + " bits");
    return v;
}

struct Named {
    const char* name;
    // The state number in kStates, but a bit position in kFlags, where cardStatusFlag() turns it
    // into a mask.
    unsigned value;
};

const Named kStates[] = {{"idle", 0}, {"ready", 1}, {"ident", 2}, {"stby", 3}, {"tran", 4}, {"data", 5},
                         {"rcv", 6},  {"prg", 7},   {"dis", 8},   {"btst", 9}, {"slp", 10}};

// Bits 12..9 have no flag name because the card status holds the current state there, as a number
// from kStates.
const Named kFlags[] = {
    {"out_of_range", 31},   {"address_error", 30},    {"block_len_error", 29},    {"erase_seq_error", 28},
    {"erase_param", 27},    {"wp_violation", 26},     {"card_is_locked", 25},     {"lock_unlock_failed", 24},
    {"com_crc_error", 23},  {"illegal_command", 22},  {"card_ecc_failed", 21},    {"cc_error", 20},
    {"error", 19},          {"underrun", 18},         {"overrun", 17},            {"csd_overwrite", 16},
    {"wp_erase_skip", 15},  {"card_ecc_disabled", 14}, {"erase_reset", 13},       {"ready_for_data", 8},
    {"switch_error", 7},    {"fx_event", 6},          {"app_cmd", 5},             {"ake_seq_error", 3},
};

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, so a char above 0x7F must pass
    // through unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Reads a whole string as an unsigned number: 0x1F is 31, 0b101 is 5, and 010 is ten because a
// leading zero does not mean octal. Signs, spaces and values beyond 64 bits give false.
bool tryUnsigned(const std::string& s, uint64_t& out) {
    int base = 10;
    size_t at = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, at = 2;
    else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, at = 2;
    // Stops empty text. A bare "0x" is too short for the prefix test and fails below, where the x
    // is left over after the zero.
    if (at >= s.size()) return false;
    const auto r = std::from_chars(s.data() + at, s.data() + s.size(), out, base);
    // The end pointer test refuses trailing characters. For 12x the number 12 has already been
    // stored in out by then, so out is meaningful only when the result is true.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Collects the bits from msb down, so the result is right-aligned. Word w[0] holds bits 31..0 and
// w[3] bits 127..96; a field may cross words because each bit finds its own.
uint64_t Register128::field(int msb, int lsb) const {
    uint64_t v = 0;
    for (int b = msb; b >= lsb; --b) v = (v << 1) | ((w[b / 32] >> (b % 32)) & 1u);
    return v;
}

// Writes zeros as well as ones, so a new value fully replaces an earlier one. Bits of the value
// above the field's width are ignored, which is why fieldValue() checks the range first.
void Register128::setField(int msb, int lsb, uint64_t value) {
    for (int b = lsb; b <= msb; ++b) {
        const uint32_t bit = uint32_t{1} << (b % 32);
        if ((value >> (b - lsb)) & 1u) w[b / 32] |= bit;
        else w[b / 32] &= ~bit;
    }
}

// An empty variant chooses the SD layout for a CID and version 2.0 for a CSD. Note that "sd" on
// its own means version 1.0 for a CSD.
RegisterLayout registerLayout(const std::string& reg, const std::string& variant) {
    const std::string r = lower(reg), v = lower(variant);
    if (r == "cid") {
        if (v.empty() || v == "sd") return RegisterLayout::CidSd;
        if (v == "mmc") return RegisterLayout::CidMmc;
        fail("unknown CID layout '" + variant + "' (sd or mmc)");
    }
    if (r == "csd") {
        if (v.empty() || v == "sd2" || v == "sdhc") return RegisterLayout::CsdSd2;
        if (v == "sd1" || v == "sd") return RegisterLayout::CsdSd1;
        if (v == "mmc") return RegisterLayout::CsdMmc;
        fail("unknown CSD layout '" + variant + "' (sd1, sd2 or mmc)");
    }
    fail("unknown register '" + reg + "' (cid or csd)");
}

// Returns the register unsealed: no table has a field in bits 7..0, so the caller still has to run
// sealRegister().
Register128 buildRegister(RegisterLayout layout, const FieldList& fields) {
    const Table t = tableOf(layout);
    Register128 reg;
    for (const Field* f = t.begin; f != t.end; ++f) reg.setField(f->msb, f->lsb, fieldValue(*f, f->value, t.title));
    // Overrides are applied in list order after all defaults, so when a name is given twice the
    // later value stays.
    for (const auto& [name, value] : fields) {
        const std::string n = lower(name);
        const Field* found = nullptr;
        for (const Field* f = t.begin; f != t.end; ++f)
            if (n == f->name) found = f;
        if (!found)
            fail(std::string("the ") + t.title + " has no field '" + name + "' (fields: " +
                 registerFieldNames(layout) + ")");
        reg.setField(found->msb, found->lsb, fieldValue(*found, value, t.title));
    }
    return reg;
}

// Reports an unknown name by returning false and leaves out untouched, so the caller decides
// whether that is an error.
bool dataRegisterNamed(const std::string& name, DataRegister& out) {
    static const std::pair<const char*, DataRegister> kNames[] = {
        {"scr", DataRegister::Scr},
        {"sd_status", DataRegister::SdStatus},
        {"switch_status", DataRegister::SwitchStatus},
        {"ext_csd", DataRegister::ExtCsd},
    };
    for (const auto& [n, reg] : kNames)
        if (lower(name) == n) {
            out = reg;
            return true;
        }
    return false;
}

// These sizes must agree with the tables: the SCR fields reach bit 63, which needs 8 bytes, and
// the two status tables reach bit 511, which needs 64.
size_t dataRegisterBytes(DataRegister reg) {
    switch (reg) {
    case DataRegister::Scr: return 8;
    case DataRegister::SdStatus:
    case DataRegister::SwitchStatus: return 64;
    case DataRegister::ExtCsd: return 512;
    }
    return 0;
}

namespace {

Table bitTableOf(DataRegister reg) {
    switch (reg) {
    case DataRegister::Scr: return table(kScr, "SCR");
    case DataRegister::SdStatus: return table(kSdStatus, "SD status");
    // ExtCsd would land here too, but it is described by bytes and not by bits; callers must
    // handle it before asking for a bit table.
    default: return table(kSwitchStatus, "switch status");
    }
}

// Bit `bit` of a register of bytes sent first to last, bit 0 the last one sent.
void setBits(std::vector<uint8_t>& bytes, int msb, int lsb, uint64_t value) {
    for (int b = lsb; b <= msb; ++b) {
        // Counts back from the end, since bit 0 is in the last byte. In the 8-byte SCR, bits
        // 55..48 are in bytes[1]: the defaults sd_security 3 and sd_bus_widths 5 make it 0x35.
        uint8_t& byte = bytes[bytes.size() - 1 - static_cast<size_t>(b / 8)];
        const auto mask = static_cast<uint8_t>(1u << (b % 8));
        byte = static_cast<uint8_t>(((value >> (b - lsb)) & 1u) ? byte | mask : byte & ~mask);
    }
}

uint64_t byteFieldValue(const ByteField& f, const std::string& text) {
    uint64_t v = 0;
    const std::string where = std::string("EXT_CSD field ") + f.name;
    if (!tryUnsigned(text, v)) fail(where + ": '" + text + "' is not a number");
    // Anything left above the field's bytes is too large: 256 >> 8 is 1, so 256 fails in a
    // one-byte field. The test for fewer than 8 bytes avoids an undefined shift by 64.
    if (f.bytes < 8 && v >> (8 * f.bytes))
        fail(where + ": '" + text + "' does not fit in " + std::to_string(f.bytes * 8) + " bits");
    return v;
}

} // namespace

// Builds the block in the order it is sent, first byte first. Bytes and bits outside the tables
// stay 0, and no CRC is added here.
std::vector<uint8_t> buildDataRegister(DataRegister reg, const FieldList& fields) {
    std::vector<uint8_t> bytes(dataRegisterBytes(reg), 0);
    // Always throws, through fail(), so the code after a call may rely on found not being null.
    const auto unknown = [&](const std::string& name, const char* title) {
        fail(std::string("the ") + title + " has no field '" + name + "' (fields: " + dataRegisterFieldNames(reg) +
             ")");
    };
    if (reg == DataRegister::ExtCsd) {
        const auto put = [&](const ByteField& f, uint64_t v) {
            // Least significant byte first, opposite to the other data registers: sec_count
            // 0xE90000 puts 00 00 E9 00 in bytes 212 to 215.
            for (int k = 0; k < f.bytes; ++k) bytes[static_cast<size_t>(f.index + k)] = static_cast<uint8_t>(v >> (8 * k));
        };
        for (const ByteField& f : kExtCsd) put(f, byteFieldValue(f, f.value));
        for (const auto& [name, value] : fields) {
            const ByteField* found = nullptr;
            for (const ByteField& f : kExtCsd)
                if (lower(name) == f.name) found = &f;
            if (!found) unknown(name, "EXT_CSD");
            put(*found, byteFieldValue(*found, value));
        }
        // Returning here keeps EXT_CSD away from bitTableOf(), which has no table for it.
        return bytes;
    }
    const Table t = bitTableOf(reg);
    for (const Field* f = t.begin; f != t.end; ++f) setBits(bytes, f->msb, f->lsb, fieldValue(*f, f->value, t.title));
    for (const auto& [name, value] : fields) {
        const Field* found = nullptr;
        for (const Field* f = t.begin; f != t.end; ++f)
            if (lower(name) == f->name) found = f;
        if (!found) unknown(name, t.title);
        // As in buildRegister(), a repeated name overwrites the earlier value.
        setBits(bytes, found->msb, found->lsb, fieldValue(*found, value, t.title));
    }
    return bytes;
}

// Lists the names in table order, separated by commas, for the message about an unknown field.
std::string dataRegisterFieldNames(DataRegister reg) {
    std::string s;
    if (reg == DataRegister::ExtCsd) {
        for (const ByteField& f : kExtCsd) s += (s.empty() ? "" : ", ") + std::string(f.name);
        return s;
    }
    const Table t = bitTableOf(reg);
    for (const Field* f = t.begin; f != t.end; ++f) s += (s.empty() ? "" : ", ") + std::string(f->name);
    return s;
}

std::vector<uint8_t> tuningBlock(unsigned lines) {
    // Any count other than 8 gets the 64-byte pattern, 1 included; the count is not checked.
    if (lines == 8) return {std::begin(kTuning8), std::end(kTuning8)};
    return {std::begin(kTuning4), std::end(kTuning4)};
}

// Fills in the last byte from the rest. Changing a field afterwards leaves a stale CRC7 until this
// runs again; running it twice is harmless, because bits 7..0 are not part of the sum.
void sealRegister(Register128& reg) {
    uint8_t bytes[15];
    // Bytes run from the top of the register: i = 0 takes bits 127..120 and i = 14 takes bits
    // 15..8, 120 bits in all.
    for (int i = 0; i < 15; ++i) bytes[i] = static_cast<uint8_t>(reg.field(127 - 8 * i, 120 - 8 * i));
    reg.setField(7, 1, crc7(bytes, 15));
    reg.setField(0, 0, 1);
}

unsigned cardStateNumber(const std::string& name) {
    const std::string n = lower(name);
    for (const auto& s : kStates)
        if (n == s.name) return s.value;
    uint64_t v = 0;
    // Numbers are accepted up to 15, the most a four-bit state can hold, so states 11 to 15 can be
    // given although they have no name.
    if (tryUnsigned(n, v) && v <= 15) return static_cast<unsigned>(v);
    fail("unknown card state '" + name + "' (" + cardStateNames() + ", or 0..15)");
}

// Returns a mask, not a position: ready_for_data is bit 8 and gives 0x100. Masks of several flags
// can be combined with OR.
uint32_t cardStatusFlag(const std::string& name) {
    const std::string n = lower(name);
    for (const auto& f : kFlags)
        if (n == f.name) return uint32_t{1} << f.value;
    fail("unknown card status flag '" + name + "' (" + cardStatusFlagNames() + ")");
}

// Packs a 32-bit card status into the 16 bits of an R6 response: bits 23, 22 and 19 move to 15, 14
// and 13, and bits 12..0 stay in place. For example 0x400900 becomes 0x4900.
uint32_t r6StatusBits(uint32_t status) {
    constexpr uint32_t kCarried = (1u << 23) | (1u << 22) | (1u << 19) | 0x1FFFu;
    // Refuses a status with any other bit set, since that bit would otherwise vanish from the
    // response unnoticed.
    if (status & ~kCarried) fail("an R6 response carries only the status bits 23, 22, 19 and 12..0");
    return ((status >> 23) & 1u) << 15 | ((status >> 22) & 1u) << 14 | ((status >> 19) & 1u) << 13 |
           (status & 0x1FFFu);
}

std::string cardStateNames() {
    std::string s;
    for (const auto& st : kStates) s += (s.empty() ? "" : ", ") + std::string(st.name);
    return s;
}

std::string cardStatusFlagNames() {
    std::string s;
    for (const auto& f : kFlags) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

// Takes the names from the same table the lookup uses, so the list in an error message cannot
// differ from what buildRegister() accepts.
std::string registerFieldNames(RegisterLayout layout) {
    const Table t = tableOf(layout);
    std::string s;
    for (const Field* f = t.begin; f != t.end; ++f) s += (s.empty() ? "" : ", ") + std::string(f->name);
    return s;
}

// Replaces control characters with \xHH, so a tab becomes \x09. A backslash is not doubled, so the
// result is for reading and cannot be turned back reliably.
std::string printableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up are kept as they are, which leaves UTF-8 text intact. The cast above
        // matters: as a signed char they would be negative and count as control characters.
        if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace mmc::synth::detail
