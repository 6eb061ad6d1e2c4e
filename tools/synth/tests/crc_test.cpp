#include <vector>

#include <gtest/gtest.h>

#include "mmc_synth/crc.h"
#include "mmc_synth/data_lines.h"

namespace mmc::synth {
namespace {

// Published values: the CRC7 fields of the commands every SD host sends, and
// the CRC16 of an erased block.
TEST(Crc, CommandCrc7MatchesPublishedVectors) {
    EXPECT_EQ(commandCrc7(0, 0), 0x4A);      // CMD0: 40 00 00 00 00 95
    EXPECT_EQ(commandCrc7(17, 0), 0x2A);     // CMD17 argument 0: 51 00 00 00 00 55
    EXPECT_EQ(commandCrc7(8, 0x1AA), 0x43);  // CMD8 argument 0x1AA: 48 00 00 01 AA 87
}

TEST(Crc, Crc16OfAnErasedBlock) {
    const std::vector<uint8_t> ff(512, 0xFF);
    EXPECT_EQ(crc16(ff.data(), ff.size()), 0x7FA1);
}

// Each line's CRC16 of a wide block covers the bits that line carries: an
// erased block puts 4096 / N ones on each of N lines, whose CRC16 is that of
// 4096 / N / 8 bytes of 0xFF; the 1-line CRC16 is the published one.
TEST(Crc, LineCrc16OfAnErasedBlock) {
    const std::vector<uint8_t> ff(512, 0xFF);
    EXPECT_EQ(lineCrc16(ff.data(), ff.size(), 1), (std::vector<uint16_t>{0x7FA1}));
    for (const unsigned lines : {4u, 8u}) {
        const uint16_t each = crc16(ff.data(), 512 / lines);
        EXPECT_EQ(lineCrc16(ff.data(), ff.size(), lines), std::vector<uint16_t>(lines, each)) << lines << " lines";
    }
    // One line's bits alone: 0x01 bytes on 8 lines put every 1 on DAT0.
    const std::vector<uint8_t> ones(64, 0x01);
    const auto crcs = lineCrc16(ones.data(), ones.size(), 8);
    EXPECT_EQ(crcs[0], crc16(ff.data(), 8));
    for (unsigned l = 1; l < 8; ++l) EXPECT_EQ(crcs[l], 0) << "DAT" << l;
}

TEST(Crc, BitwiseAndBytewiseCrc7Agree) {
    // The response to CMD8 as a card sends it: 08 00 00 01 AA 13, the last
    // byte being CRC7 0x09 and the end bit.
    const uint8_t r7[5] = {0x08, 0x00, 0x00, 0x01, 0xAA};
    EXPECT_EQ(crc7(r7, 5), 0x09);
    EXPECT_EQ(crc7Bits(0x08000001AAull, 40), 0x09);
    EXPECT_EQ(crc7Bits(0x4000000000ull, 40), 0x4A);
}

TEST(Crc, Crc16OfShortInputs) {
    // CRC-16/XMODEM check value: the nine digits 1 to 9.
    const uint8_t digits[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(digits, 9), 0x31C3);
    EXPECT_EQ(crc16(nullptr, 0), 0x0000);
}

} // namespace
} // namespace mmc::synth
