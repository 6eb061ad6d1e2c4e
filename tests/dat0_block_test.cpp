// DAT0 blocks with "<viewDAT>" on: one record per byte of the block that
// follows a block read or write command.
#include <gtest/gtest.h>

#include <vector>

#include "bus_builder.h"
#include "plugin.h"

namespace mmc::test {
namespace {

// Because 37 is odd, 256 bytes in a row all differ, so a lost or shifted byte shows up at once.
// The seed tells blocks apart: with seed 1 the bytes begin 1, 38, 75.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(k * 37 + seed);
    return bytes;
}

// The first record of a block can also hold DAT0 levels from before it, above the low eight bits,
// so only the low byte is compared.
uint8_t byteOf(const MmcRecord& r) { return static_cast<uint8_t>(r.datBits & 0xFF); }

// A data command, its response, then the block on DAT0 after a short wait.
// Returns the cycle of the block's start bit.
size_t readBlock(BusBuilder& bus, unsigned command, uint32_t argument, const std::vector<uint8_t>& data) {
    bus.cmdIdle(4).command(command, argument).cmdIdle(2).response(command, 0x900).sync();
    bus.datIdle(6);
    // Taken before the block is added, since adding it moves the DAT0 position on.
    const size_t start = bus.datCycle();
    bus.block(data);
    return start;
}

TEST(Dat0Block, SingleBlockReadGivesOneRecordPerByte) {
    for (unsigned command : {17u, 18u, 24u, 25u}) {
        BusBuilder bus;
        const auto data = pattern(512, command);
        const size_t start = readBlock(bus, command, 0x00012000, data);
        bus.sync().cmdIdle(40);

        // The capacity must exceed 512, or the last byte would turn the result into
        // DECODE_BUFFER_FULL.
        const auto decoded = decode(bus.build(), 1024, true);
        ASSERT_EQ(decoded.result, 512) << "CMD" << command;
        for (size_t k = 0; k < 512; ++k) {
            const MmcRecord& r = decoded.records[k];
            ASSERT_EQ(byteOf(r), data[k]) << "byte " << k;
            EXPECT_EQ(r.byteIndex, static_cast<int32_t>(k));
            EXPECT_EQ(r.commandIndex, static_cast<int8_t>(command));
            EXPECT_EQ(r.argument, 0x00012000);
            // The start bit takes cycle start and byte k the eight cycles after start + 8k. Byte 0
            // is therefore complete at start + 8.
            EXPECT_EQ(r.timestamp, bus.edgeTime(start + 8 * k + 8)); // its last bit
        }
    }
}

// The decoder disarms after 512 bytes, and only another block command arms it again. The second
// block comes without one and leaves no records.
TEST(Dat0Block, MultipleBlockReadGivesTheFirstBlockOnly) {
    BusBuilder bus;
    const auto first = pattern(512, 1);
    readBlock(bus, 18, 0x100, first);
    // A different seed would reveal bytes taken from the second block.
    bus.datIdle(8).block(pattern(512, 2)).sync();
    bus.command(12, 0).cmdIdle(2).response(12, 0xB00).cmdIdle(20);
    const auto decoded = decode(bus.build(), 2048, true);
    ASSERT_EQ(decoded.result, 512);
    EXPECT_EQ(byteOf(decoded.records[511]), first[511]);
}

// These commands do not arm the block capture, and with the option on frames make no records
// either, so the count is 0.
TEST(Dat0Block, DataAfterOtherCommandsGivesNothing) {
    for (unsigned command : {6u, 13u, 16u, 51u}) {
        BusBuilder bus;
        readBlock(bus, command, 0, pattern(512, 3));
        bus.sync().cmdIdle(20);
        EXPECT_EQ(decode(bus.build(), 1024, true).result, 0) << "CMD" << command;
    }
}

TEST(Dat0Block, CommandDuringABlockIsDecodedFromItsOwnBits) {
    BusBuilder bus;
    const auto data = pattern(512, 4);
    const size_t start = readBlock(bus, 17, 0x2000, data);
    // CMD13 runs on CMD while bytes are being stored into later slots.
    bus.cmdIdle(static_cast<int>(start + 800 - bus.cmdCycle())).command(13, 0xABCD0000);
    // cmdCycle gives the next free cycle, so the end bit is one before it.
    const size_t end = bus.cmdCycle() - 1; // its end bit
    bus.sync().cmdIdle(40);

    const auto decoded = decode(bus.build(), 1024, true);
    ASSERT_EQ(decoded.result, 512);
    // CMD13 fills cycles 800 to 847 after the start bit, so this is 847 / 8 = 105. Byte 105
    // completes at 848, the first edge after the end bit, and byte 104 at 840, before it.
    const size_t firstAfter = (end - start) / 8; // first byte completing after the end bit
    for (size_t k = 0; k < 512; ++k) {
        const MmcRecord& r = decoded.records[k];
        ASSERT_EQ(byteOf(r), data[k]);
        EXPECT_EQ(r.byteIndex, static_cast<int32_t>(k));
        const bool after = k >= firstAfter;
        // A byte record takes the last command completed when the byte is done, not the one that
        // opened the block. The argument changes at the same moment.
        EXPECT_EQ(r.commandIndex, after ? 13 : 17) << "byte " << k;
        EXPECT_EQ(r.argument, after ? static_cast<int32_t>(0xABCD0000) : 0x2000) << "byte " << k;
    }
}

// When a block command ends, the bit count goes back to zero while the block stays started. Byte
// borders move to the new count, 512 further bytes follow, and the byte index runs on without a
// reset.
TEST(Dat0Block, DataCommandDuringABlockRestartsTheBitCount) {
    BusBuilder bus;
    const size_t start = readBlock(bus, 17, 0x2000, pattern(512, 5));
    bus.cmdIdle(static_cast<int>(start + 803 - bus.cmdCycle())).command(18, 0x4000);
    const size_t end = bus.cmdCycle() - 1;
    // The new count needs 4096 edges from the end bit on, more than the rest of the block
    // supplies, so the clock has to keep running.
    bus.sync().cmdIdle(4200);

    const auto decoded = decode(bus.build(), 2048, true);
    // The end bit falls at start + 850 and already counts as the first bit of the new run. The 849
    // data bits before it make 106 whole bytes, and the odd bit completes none.
    const size_t before = (end - 1 - start) / 8; // bytes complete before the end-bit edge
    ASSERT_EQ(decoded.result, static_cast<int64_t>(before + 512));
    for (size_t k = 0; k < before + 512; ++k)
        ASSERT_EQ(decoded.records[k].byteIndex, static_cast<int32_t>(k));
    EXPECT_EQ(decoded.records[before].commandIndex, 18);
    // Bit 1 of this byte is on the end-bit edge, so bit 8 is seven cycles later.
    EXPECT_EQ(decoded.records[before].timestamp, bus.edgeTime(end + 7));
}

// Arming has no time limit. The decoder waits through the idle clocks and through CMD13 until a
// start bit comes.
TEST(Dat0Block, BlockThatNeverComesLeavesTheCaptureArmed) {
    BusBuilder bus;
    bus.cmdIdle(4).command(17, 0x1000).cmdIdle(2).response(17, 0x900);
    bus.cmdIdle(3000).command(13, 0x55550000).cmdIdle(2).response(13, 0x900).sync();
    bus.datIdle(5000);
    const auto data = pattern(512, 6);
    bus.block(data).sync().cmdIdle(20);
    const auto decoded = decode(bus.build(), 1024, true);
    ASSERT_EQ(decoded.result, 512);
    EXPECT_EQ(byteOf(decoded.records[0]), data[0]);
    // CMD13 has replaced the index and argument by the time the first byte completes, although
    // CMD17 armed the capture.
    EXPECT_EQ(decoded.records[0].commandIndex, 13);
    EXPECT_EQ(decoded.records[0].argument, 0x55550000);
}

// On each edge the decoder handles the CMD bit before the DAT0 bit. The command can therefore arm
// the capture on the very edge that carries the start bit; in the other order this block would be
// missed.
TEST(Dat0Block, StartBitOnTheCommandsEndBitEdge) {
    BusBuilder bus;
    bus.cmdIdle(4).command(24, 0x800);
    const size_t end = bus.cmdCycle() - 1;
    // DAT0 starts at cycle 0, so this many idle cycles put the start bit on cycle `end`.
    bus.datIdle(static_cast<int>(end));
    const auto data = pattern(512, 7);
    bus.block(data).sync().cmdIdle(20); // the start bit is DAT0 low at cycle `end`
    const auto decoded = decode(bus.build(), 1024, true);
    ASSERT_EQ(decoded.result, 512);
    EXPECT_EQ(byteOf(decoded.records[0]), data[0]);
    EXPECT_EQ(decoded.records[0].timestamp, bus.edgeTime(end + 8));
}

// The decoder reports a full buffer as soon as no free slot is left, even if no more data follows.
// With 512 slots the block fits but the result is -1; 513 slots give 512.
TEST(Dat0Block, BufferFullWhenAByteTakesTheLastSlot) {
    BusBuilder bus;
    const auto data = pattern(512, 8);
    readBlock(bus, 17, 0, data);
    bus.sync().cmdIdle(20);
    const testhost::Capture capture = bus.build();
    struct Case {
        uint64_t capacity;
        int64_t result;
    } cases[] = {{1, -1}, {100, -1}, {512, -1}, {513, 512}};
    for (const Case& c : cases) {
        const auto decoded = decode(capture, c.capacity, true);
        ASSERT_EQ(decoded.result, c.result) << "capacity " << c.capacity;
        const size_t complete = c.result < 0 ? c.capacity : 512;
        // The last byte must be right too, although the decoder returned before its usual store
        // and wrote it only on the way out.
        for (size_t k = 0; k < complete; ++k) ASSERT_EQ(byteOf(decoded.records[k]), data[k]);
    }
}

TEST(Dat0Block, DataByteRecordsShowCommandArgumentByteAndPosition) {
    BusBuilder bus;
    const auto data = pattern(512, 9);
    readBlock(bus, 17, 0x00001000, data);
    bus.sync().cmdIdle(20);
    testhost::RecordingHost::Options options;
    // Sets the option for both decode and format, which read the same cell.
    options.optionValue = 1;
    auto host = boundHost(options);
    const testhost::Capture capture = bus.build();
    host->setSource(&capture);
    const auto decoded = host->decode(1024);
    ASSERT_EQ(decoded.result, 512);
    char expected[64];
    std::snprintf(expected, sizeof expected, "CMD17 ARG(0x00001000), DAT0: 0x%02X  #:0x1F", data[31]);
    EXPECT_EQ(host->format(decoded.records[31]).text, expected);
    // "CMD17 ARG(0x00001000), " is 23 characters long. With seed 9 the first byte is 9, which also
    // checks the padding to two digits.
    EXPECT_EQ(host->format(decoded.records[0]).text.substr(23), "DAT0: 0x09  #:0x0");
}

} // namespace
} // namespace mmc::test
