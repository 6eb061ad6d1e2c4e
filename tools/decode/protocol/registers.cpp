// Card status, OCR, the short responses' payloads, CID and CSD: each a
// table of its fields as the SD and MMC standards lay them out.
#include <fmt/format.h>

#include "protocol_tables.h"
#include "record_output.h" // crc7

namespace mmc::protocol {

namespace detail {
namespace {

constexpr std::array<std::string_view, 32> kStatusFlagNames = namesByBit(kCardStatusBits);
constexpr std::array<std::string_view, 32> kR5FlagNames = namesByBit(kR5FlagBits);
constexpr uint32_t kStateBits = 0x1E00u; // bits 12..9 of the card status

constexpr std::string_view kStateNames[16] = {"idle", "ready", "ident", "stby", "tran", "data", "rcv", "prg",
                                              "dis",  "btst",  "slp",   "",     "",     "",     "",    ""};
constexpr std::string_view kIoStateNames[4] = {"dis", "cmd", "trn", "rfu"};

// Short responses: the 32 bits between the index and the CRC7 fields.
constexpr BitField kR1[] = {{"state", 12, 9, Form::State}, {"flags", 31, 0, Form::StatusFlags}};
constexpr BitField kR3Sd[] = {{"ready", 31, 31, Form::Bool}, {"ccs", 30, 30, Form::Bool},
                              {"uhs2", 29, 29, Form::Bool},  {"co2t", 27, 27, Form::Bool},
                              {"s18a", 24, 24, Form::Bool},  {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kR3Mmc[] = {{"ready", 31, 31, Form::Bool},
                               {"access_mode", 30, 29, Form::AccessMode},
                               {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kR4[] = {{"ready", 31, 31, Form::Bool},         {"io_functions", 30, 28, Form::Dec},
                            {"memory_present", 27, 27, Form::Bool}, {"s18a", 24, 24, Form::Bool},
                            {"vdd_window", 23, 0, Form::Volts}};
constexpr BitField kR5[] = {{"io_state", 13, 12, Form::IoState},
                            {"flags", 15, 8, Form::R5Flags},
                            {"data", 7, 0, Form::Hex, 2}};
constexpr BitField kR6[] = {{"rca", 31, 16, Form::Hex, 4}, {"state", 12, 9, Form::State}, {"flags", 15, 0, Form::R6Flags}};
constexpr BitField kR7[] = {{"pcie_1v2", 13, 13, Form::Bool},
                            {"pcie", 12, 12, Form::Bool},
                            {"voltage_accepted", 11, 8, Form::Dec},
                            {"check_pattern", 7, 0, Form::Hex, 2}};

constexpr BitField kCidSd[] = {
    {"mid", 127, 120, Form::Hex, 2}, {"oid", 119, 104, Form::Chars},  {"pnm", 103, 64, Form::Chars},
    {"prv", 63, 56, Form::Version},  {"psn", 55, 24, Form::Hex, 8},   {"mdt", 19, 8, Form::SdDate},
};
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
#define MMC_CSD_TAIL                                                                                          \
    {"wp_grp_enable", 31, 31, Form::Bool}, {"r2w_factor", 28, 26, Form::Dec}, {"write_bl_len", 25, 22, Form::Dec}, \
        {"write_bl_partial", 21, 21, Form::Bool}, {"file_format_grp", 15, 15, Form::Bool},                      \
        {"copy", 14, 14, Form::Bool}, {"perm_write_protect", 13, 13, Form::Bool},                                \
        {"tmp_write_protect", 12, 12, Form::Bool}, {"file_format", 11, 10, Form::Dec}

constexpr BitField kCsdSd1[] = {MMC_CSD_HEAD,
                                {"c_size", 73, 62, Form::Dec},
                                {"c_size_mult", 49, 47, Form::Dec},
                                {"erase_blk_en", 46, 46, Form::Bool},
                                {"sector_size", 45, 39, Form::Dec},
                                {"wp_grp_size", 38, 32, Form::Dec},
                                MMC_CSD_TAIL};
constexpr BitField kCsdSd2[] = {MMC_CSD_HEAD,
                                {"c_size", 69, 48, Form::Dec},
                                {"erase_blk_en", 46, 46, Form::Bool},
                                {"sector_size", 45, 39, Form::Dec},
                                {"wp_grp_size", 38, 32, Form::Dec},
                                MMC_CSD_TAIL};
constexpr BitField kCsdSd3[] = {MMC_CSD_HEAD,
                                {"c_size", 75, 48, Form::Dec},
                                {"erase_blk_en", 46, 46, Form::Bool},
                                {"sector_size", 45, 39, Form::Dec},
                                {"wp_grp_size", 38, 32, Form::Dec},
                                MMC_CSD_TAIL};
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

Field number(std::string_view name, Field::Kind kind, uint64_t v, uint8_t digits = 0) {
    Field f;
    f.name = name;
    f.kind = kind;
    f.number = v;
    f.digits = digits;
    return f;
}

Field text(std::string_view name, std::string t, Field::Kind kind = Field::Kind::Text) {
    Field f;
    f.name = name;
    f.kind = kind;
    f.text = std::move(t);
    return f;
}

Field names(std::string_view name, uint64_t mask, const std::array<std::string_view, 32>& table) {
    Field f = number(name, Field::Kind::Names, mask);
    f.names = &table;
    return f;
}

Field makeField(const BitField& b, uint64_t v) {
    switch (b.form) {
    case Form::Dec: return number(b.name, Field::Kind::Dec, v);
    case Form::Hex: return number(b.name, Field::Kind::Hex, v, b.digits);
    case Form::Bool: return number(b.name, Field::Kind::Bool, v & 1u);
    case Form::Chars: {
        std::string s;
        for (int at = b.hi - 7; at >= b.lo; at -= 8) s += static_cast<char>((v >> (at - b.lo)) & 0xFFu);
        return text(b.name, std::move(s), Field::Kind::Chars);
    }
    case Form::Version: return text(b.name, fmt::format("{}.{}", (v >> 4) & 0xFu, v & 0xFu));
    case Form::SdDate: return text(b.name, fmt::format("{}-{:02}", 2000 + ((v >> 4) & 0xFFu), v & 0xFu));
    case Form::MmcDate: return text(b.name, fmt::format("{}-{:02}", 1997 + (v & 0xFu), (v >> 4) & 0xFu));
    case Form::Volts: return text(b.name, voltageWindow(static_cast<uint32_t>(v)));
    case Form::State: return text(b.name, std::string(cardStateName(static_cast<unsigned>(v))));
    case Form::StatusFlags: return names(b.name, v & ~uint64_t{kStateBits}, kStatusFlagNames);
    case Form::R6Flags: return names(b.name, r6CardStatus(static_cast<uint32_t>(v)) & ~kStateBits, kStatusFlagNames);
    case Form::R5Flags: return names(b.name, (v << 8) & 0xFF00u & ~kR5IoStateBits, kR5FlagNames);
    case Form::IoState: return text(b.name, std::string(kIoStateNames[v & 3u]));
    case Form::SwitchMode: return text(b.name, v ? "switch" : "check");
    case Form::BusWidth:
        if (v == 0 || v == 2) return number(b.name, Field::Kind::Dec, v == 0 ? 1 : 4);
        return text(b.name, "reserved");
    case Form::AccessMode: return text(b.name, v == 0 ? "byte" : v == 2 ? "sector" : "reserved");
    }
    return number(b.name, Field::Kind::Dec, v);
}

uint64_t valueBits(uint32_t value, unsigned hi, unsigned lo) {
    const uint64_t wide = value;
    return (wide >> lo) & ((uint64_t{1} << (hi - lo + 1)) - 1);
}

} // namespace

uint64_t registerBits(const uint32_t (&reg)[4], unsigned hi, unsigned lo) {
    uint64_t v = 0;
    for (unsigned bit = hi + 1; bit-- > lo;) v = (v << 1) | ((reg[bit / 32] >> (bit % 32)) & 1u);
    return v;
}

void appendFields(std::span<const BitField> fields, const uint32_t (&reg)[4], std::vector<Field>& out) {
    for (const auto& b : fields) out.push_back(makeField(b, registerBits(reg, b.hi, b.lo)));
}

void appendFields(std::span<const BitField> fields, uint32_t value, std::vector<Field>& out) {
    for (const auto& b : fields) out.push_back(makeField(b, valueBits(value, b.hi, b.lo)));
}

std::span<const BitField> responseFields(Response r, bool mmc) {
    switch (r) {
    case Response::R1:
    case Response::R1b: return kR1;
    case Response::R3: return mmc ? std::span<const BitField>(kR3Mmc) : std::span<const BitField>(kR3Sd);
    case Response::R4: return kR4;
    case Response::R5: return kR5;
    case Response::R6: return kR6;
    case Response::R7: return kR7;
    default: return {};
    }
}

} // namespace detail

using namespace detail;

std::string_view cardStateName(unsigned state) {
    const std::string_view n = kStateNames[state & 15u];
    return n.empty() ? "reserved" : n;
}

void decodeCardStatus(uint32_t status, std::vector<Field>& out) { appendFields(kR1, status, out); }

void decodeOcr(uint32_t ocr, bool mmc, std::vector<Field>& out) {
    appendFields(responseFields(Response::R3, mmc), ocr, out);
}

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
        unsigned end = bit;
        while (end + 1 <= 23 && (ocr & (1u << (end + 1)))) ++end;
        add(fmt::format("{}.{}-{}.{}V", (20 + bit - 8) / 10, (20 + bit - 8) % 10, (21 + end - 8) / 10,
                        (21 + end - 8) % 10));
        bit = end + 1;
    }
    return s.empty() ? "none" : s;
}

void decodeCid(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out) {
    appendFields(mmc ? std::span<const BitField>(kCidMmc) : std::span<const BitField>(kCidSd), reg, out);
}

void decodeCsd(const uint32_t (&reg)[4], bool mmc, std::vector<Field>& out) {
    const auto structure = static_cast<unsigned>(registerBits(reg, 127, 126));
    std::optional<uint64_t> capacity;
    if (mmc) {
        appendFields(kCsdMmc, reg, out);
        // A C_SIZE of all ones: the card gives its size in EXT_CSD instead.
        const uint64_t cSize = registerBits(reg, 73, 62);
        if (cSize != 0xFFF)
            capacity = (cSize + 1) << (registerBits(reg, 49, 47) + 2) << registerBits(reg, 83, 80);
    } else if (structure == 0) {
        appendFields(kCsdSd1, reg, out);
        capacity = (registerBits(reg, 73, 62) + 1) << (registerBits(reg, 49, 47) + 2) << registerBits(reg, 83, 80);
    } else if (structure == 1) {
        appendFields(kCsdSd2, reg, out);
        capacity = (registerBits(reg, 69, 48) + 1) * 512 * 1024;
    } else if (structure == 2) {
        appendFields(kCsdSd3, reg, out);
        capacity = (registerBits(reg, 75, 48) + 1) * 512 * 1024;
    } else {
        out.push_back(number("csd_structure", Field::Kind::Dec, structure)); // reserved: nothing else is known
    }
    if (capacity) out.push_back(number("capacity", Field::Kind::Dec, *capacity));
}

uint32_t registerCrc7(const uint32_t (&reg)[4]) {
    // 120 bits in two calls: the CRC of A followed by B is the CRC of B with
    // the CRC of A added into B's top 7 bits (the CRC is linear, from 0).
    const uint64_t a = (static_cast<uint64_t>(reg[3]) << 32) | reg[2];                   // bits 127..64
    const uint64_t b = (static_cast<uint64_t>(reg[1]) << 24) | (reg[0] >> 8);            // bits 63..8
    const uint64_t crcA = decode::crc7(a, 64);
    return decode::crc7(b ^ (crcA << 49), 56);
}

} // namespace mmc::protocol
