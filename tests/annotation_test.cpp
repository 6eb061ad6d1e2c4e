// Annotation text: each record, decoded from bus traffic, rendered exactly.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "bus_builder.h"
#include "plugin.h"

namespace mmc::test {
namespace {

using pluginhost::AttributeMark;

// Takes the words highest first, as they print, and returns the bytes lowest first, so that reg[n]
// is register byte n. With w0 = 0x0A404001, reg[0] is 0x01 and reg[3] is 0x0A.
std::array<uint8_t, 16> registerBytes(uint32_t w3, uint32_t w2, uint32_t w1, uint32_t w0) {
    std::array<uint8_t, 16> reg{};
    const uint32_t words[4] = {w0, w1, w2, w3};
    for (size_t n = 0; n < 16; ++n) reg[n] = static_cast<uint8_t>(words[n / 4] >> (8 * (n % 4)));
    return reg;
}

// CID with manufacturer 0x03, OEM "SD", name "MMC16G", revision 8.2, serial
// 0x0A1B2C3D (its first byte prints as one digit), date byte 0xD7.
const std::array<uint8_t, 16> kCid{0x4B, 0xD7, 0x3D, 0x2C, 0x1B, 0x0A, 0x82, 'G',
                                   '6',  '1',  'C',  'M',  'M',  0x44, 0x53, 0x03};
// The fields run into each other because the formatter prints no separators. Their borders show
// only in the attribute marks.
const std::string kCidText =
    "resp, CID: Manufacturer ID: 0x3OEM/Application ID: 0x44Product name: MMC16G"
    "Product revision: 8.2Serial number: A1B2C3DManufacture date:   7 2013";
// Each mark pairs an attribute code with the text offset at which it was set. "resp, CID: " is 11
// characters long, so the first field starts at 11. "Manufacturer ID: 0x3" adds 20, which puts the
// next one at 31.
const std::vector<AttributeMark> kCidAttributes{{17, 0},  {30, 11}, {30, 31}, {30, 55},
                                                {30, 75}, {30, 96}, {30, 118}};

// One case: the traffic to put on the bus, the record to look at, and the exact text and marks it
// must give.
struct Golden {
    const char* name;
    std::function<void(BusBuilder&)> traffic;
    size_t record; // which decoded record is shown
    std::string text;
    std::vector<AttributeMark> attributes;
};

TEST(Annotation, EveryRecordKindRendersExactly) {
    // The expected frames can be checked by hand. CMD56 starts with 0x78, which is 0x40 plus 56,
    // and ends with 0xFD, which is CRC 0x7E shifted left once plus the end bit. State names come
    // from bits 12 to 9, so 0x00000700 is state 3, "stby".
    const std::vector<Golden> cases{
        {"CMD0 with argument 0", [](BusBuilder& b) { b.command(0, 0); }, 0,
         "CMD0  ARG(0x00000000) CRC7(0x4A) , [47:0]: 0x400000000095  ", {{16, 0}}},
        {"large index and argument", [](BusBuilder& b) { b.command(56, 0xDEADBEEF); }, 0,
         "CMD56 ARG(0xDEADBEEF) CRC7(0x7E) , [47:0]: 0x78DEADBEEFFD  ", {{16, 0}}},
        {"OCR after CMD1", [](BusBuilder& b) { b.command(1, 0x40FF8000).cmdIdle(2).response(0x3F, 0x80FF8000); },
         1, "resp, OCR: 0x80FF8000", {{17, 0}}},
        {"CID after CMD2", [](BusBuilder& b) { b.command(2, 0).cmdIdle(2).longResponse(kCid); }, 1, kCidText,
         kCidAttributes},
        {"CID after CMD10", [](BusBuilder& b) { b.command(10, 0x12340000).cmdIdle(2).longResponse(kCid); }, 1,
         kCidText, kCidAttributes},
        {"CSD after CMD9",
         [](BusBuilder& b) {
             // The four words print in the order they are given here, highest first.
             b.command(9, 0x12340000).cmdIdle(2).longResponse(
                 registerBytes(0x400E0032, 0x5B590000, 0x76B27F80, 0x0A404001));
         },
         1, "resp, CSD: 0x400E0032 5B590000 76B27F80 0A404001  ", {{17, 0}}},
        {"status after CMD17 in tran", [](BusBuilder& b) { b.command(17, 0).cmdIdle(2).response(17, 0x00000900); },
         1, "resp, STA: 0x00000900 (tran)-> ", {{17, 0}, {17, 21}}},
        {"status after CMD41", [](BusBuilder& b) { b.command(41, 0x40FF8000).cmdIdle(2).response(0x3F, 0x80FF8000); },
         1, "resp, STA: 0x80FF8000 (idle)-> ", {{17, 0}, {17, 21}}},
        {"status before any command", [](BusBuilder& b) { b.response(3, 0x00000700); }, 0,
         "resp, STA: 0x00000700 (stby)-> ", {{17, 0}, {17, 21}}},
        {"state 9 is reserved", [](BusBuilder& b) { b.command(13, 0).cmdIdle(2).response(13, 9u << 9); }, 1,
         "resp, STA: 0x00001200 (reserv)-> ", {{17, 0}, {17, 21}}},
        {"state 15 is reserved", [](BusBuilder& b) { b.command(13, 0).cmdIdle(2).response(13, 0xFFFFFFFF); }, 1,
         "resp, STA: 0xFFFFFFFF (reserv)-> ", {{17, 0}, {17, 21}}},
    };
    for (const Golden& g : cases) {
        BusBuilder bus;
        bus.cmdIdle(4);
        g.traffic(bus);
        bus.cmdIdle(4);
        auto host = boundHost();
        // The host is given the address of this capture, so it needs a name and must live until
        // decoding is done.
        const testhost::Capture capture = bus.build();
        host->setSource(&capture);
        // The cases give at most two records. The capacity must stay above that, since filling the
        // last slot returns DECODE_BUFFER_FULL instead of a count.
        const auto decoded = host->decode(8);
        // Stops before the indexing below if the record was not decoded. The signed comparison
        // also catches the negative error results.
        ASSERT_GT(decoded.result, static_cast<int64_t>(g.record)) << g.name;
        const auto shown = host->format(decoded.records[g.record]);
        EXPECT_EQ(shown.text, g.text) << g.name;
        EXPECT_EQ(shown.marks, g.attributes) << g.name;
    }
}

// Decodes one command with the option off, then changes only the option cell between calls to
// format.
TEST(Annotation, OptionChosenAtEachCallShowsTheSameRecordAsByteOrFrame) {
    BusBuilder bus;
    bus.cmdIdle(4).command(17, 0x1000).cmdIdle(4);
    auto host = boundHost();
    const testhost::Capture capture = bus.build();
    host->setSource(&capture);
    auto decoded = host->decode(4);
    ASSERT_EQ(decoded.result, 1);
    MmcRecord record = decoded.records[0];
    // Decoding frames fills neither argument nor byteIndex, so the test sets the fields that the
    // byte view reads.
    record.argument = 0x00001000;
    record.datBits = 0x1A5; // only the low byte shows
    record.byteIndex = 0x1F;

    // The frame view takes its text from the frame bits: 0x51 is 0x40 plus 17, and 0x27 is CRC
    // 0x13 shifted left once plus the end bit.
    EXPECT_EQ(host->format(record).text, "CMD17 ARG(0x00001000) CRC7(0x13) , [47:0]: 0x510000100027  ");
    *host->optionCell() = 1;
    const auto asByte = host->format(record);
    EXPECT_EQ(asByte.text, "CMD17 ARG(0x00001000), DAT0: 0xA5  #:0x1F");
    // A byte has one mark, with the same code as a command.
    EXPECT_EQ(asByte.marks, (std::vector<AttributeMark>{{16, 0}}));
    *host->optionCell() = 0;
    EXPECT_EQ(host->format(record).text.substr(0, 6), "CMD17 ");
}

// The formatter must make no host call at all for such a record, neither text nor attribute.
TEST(Annotation, DirectionOtherThanCommandOrResponseShowsNothing) {
    auto host = boundHost();
    // A zeroed record would count as a response, so the loop sets the direction before each call.
    MmcRecord record{};
    for (int8_t direction : {int8_t{2}, int8_t{-1}, int8_t{127}}) {
        record.direction = direction;
        const auto shown = host->format(record);
        EXPECT_TRUE(shown.text.empty() && shown.marks.empty()) << int(direction);
    }
}

TEST(Annotation, UsesOnlyTheFixedFormats) {
    // The host gets printf formats, and arguments only of the types they name.
    BusBuilder bus;
    bus.cmdIdle(4).command(2, 0).cmdIdle(2).longResponse(kCid).cmdIdle(4);
    auto host = boundHost();
    const testhost::Capture capture = bus.build();
    host->setSource(&capture);
    const auto decoded = host->decode(4);
    // The command is record 0 and the response record 1, the one formatted below.
    ASSERT_EQ(decoded.result, 2);
    // Lists the formats in call order, so adding, merging or reordering a printText call in the
    // CID output breaks this test even if the text stays the same.
    const std::vector<std::string> expected{"resp, ",
                                            "CID: ",
                                            "Manufacturer ID: 0x%X",
                                            "OEM/Application ID: 0x%X",
                                            "Product name: %c%c%c%c%c%c",
                                            "Product revision: %d.%d",
                                            "Serial number: %X%X%X%X",
                                            "Manufacture date: %3d %d"};
    EXPECT_EQ(host->format(decoded.records[1]).formats, expected);
}

} // namespace
} // namespace mmc::test
