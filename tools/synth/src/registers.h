// Card registers and the card status, built from named fields as SD and
// MMC cards lay them out. Errors are thrown as std::invalid_argument
// with a message for the user; the parser adds the line.
#ifndef MMC_SYNTH_REGISTERS_H
#define MMC_SYNTH_REGISTERS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mmc::synth::detail {

using FieldList = std::vector<std::pair<std::string, std::string>>; // name, value text

// A 128-bit register, w[0] least significant (bits 31..0).
struct Register128 {
    uint32_t w[4] = {0, 0, 0, 0};
    uint64_t field(int msb, int lsb) const;
    void setField(int msb, int lsb, uint64_t value);
};

enum class RegisterLayout { CidSd, CidMmc, CsdSd1, CsdSd2, CsdMmc };

// Looks up a layout by register ("cid", "csd") and variant ("sd", "mmc",
// "sd1", "sd2"; empty for the default: SD CID, SD version 2 CSD).
RegisterLayout registerLayout(const std::string& reg, const std::string& variant);

// The register with every field at its default, then the given fields set.
// Bits 7..1 (CRC7) and bit 0 are left 0: the caller seals the register.
Register128 buildRegister(RegisterLayout layout, const FieldList& fields);

// Puts the CRC7 of bits 127..8 into bits 7..1 and sets bit 0.
void sealRegister(Register128& reg);

// The registers a card sends as a data block, MSB first (EXT_CSD byte 0
// first): the SD SCR (ACMD51, 8 bytes), SD status (ACMD13, 64 bytes), the
// switch status of SD CMD6 (64 bytes) and the eMMC EXT_CSD (CMD8, 512).
enum class DataRegister { Scr, SdStatus, SwitchStatus, ExtCsd };

// "scr", "sd_status", "switch_status", "ext_csd"; false for another name.
bool dataRegisterNamed(const std::string& name, DataRegister& out);
size_t dataRegisterBytes(DataRegister reg);
// The register with every field at its default (a real card's), then the
// given fields set. Throws for an unknown field or a value that does not fit.
std::vector<uint8_t> buildDataRegister(DataRegister reg, const FieldList& fields);
std::string dataRegisterFieldNames(DataRegister reg);

// The tuning block of SD CMD19 and eMMC CMD21: the 64-byte pattern on 1 or
// 4 lines, the 128-byte one on 8.
std::vector<uint8_t> tuningBlock(unsigned lines);

// A whole unsigned number: decimal, 0x hex or 0b binary.
bool tryUnsigned(const std::string& s, uint64_t& out);

// Card status (R1): state name or number, and flag names (lower case, as
// the card standards name the bits). Throws for unknown names.
unsigned cardStateNumber(const std::string& name);
uint32_t cardStatusFlag(const std::string& name);

// The 16 status bits of an R6 response for a card status: bits 23, 22, 19
// and 12..0. Throws if the status has other bits set.
uint32_t r6StatusBits(uint32_t cardStatus);

// Messages quote what the script says: its control characters (a NUL in a
// binary file given as a script, an escape sequence) as \xNN, so that a
// message stays one whole line on a terminal and no C string cuts it short.
std::string printableText(const std::string& text);

// Names, for messages and documentation.
std::string cardStateNames();
std::string cardStatusFlagNames();
std::string registerFieldNames(RegisterLayout layout);

} // namespace mmc::synth::detail

#endif
