// CMD-line frames: the clock filter, the start bit, frame lengths, results.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "bus_builder.h"
#include "plugin.h"

namespace mmc::test {
namespace {

using testhost::Capture;
using testhost::RecordingHost;

// The top 16 bits of the second word hold levels from before the frame and are masked off. The
// widening to 64 bits has to come before the shift by 32.
uint64_t low48(const MmcRecord& r) {
    return (uint64_t{r.frameBits[1] & 0xFFFFu} << 32) | r.frameBits[0];
}

TEST(FrameDecoder, EmptyCaptureGivesNoRecordsAndNoBufferGivesFull) {
    auto host = boundHost();
    Capture empty;
    host->setSource(&empty);
    // A capture without samples returns before the buffer or the host is touched, hence the zero
    // fetches below.
    EXPECT_EQ(host->decode(8).result, 0);
    EXPECT_EQ(host->getSampleCalls, 0u);

    BusBuilder bus;
    bus.cmdIdle(2).command(0, 0).cmdIdle(2);
    const Capture capture = bus.build();
    host->setSource(&capture);
    MmcRecord untouched;
    // A known fill in every byte makes any write to the slot visible.
    std::memset(&untouched, 0x5C, sizeof untouched);
    MmcRecord slot = untouched;
    // The pointer is valid but the capacity is 0, so the decoder must return before it clears its
    // first slot.
    EXPECT_EQ(host->decode(&slot, 0, capture.size()), DECODE_BUFFER_FULL);
    EXPECT_EQ(std::memcmp(&slot, &untouched, sizeof slot), 0);
}

TEST(FrameDecoder, Cmd0RecordHoldsTheFrameItself) {
    BusBuilder bus;
    bus.cmdIdle(8);
    const size_t start = bus.cmdCycle();
    bus.command(0, 0).cmdIdle(8);
    const auto decoded = decode(bus.build(), 16);
    ASSERT_EQ(decoded.result, 1);
    const MmcRecord& r = decoded.records[0];
    // The timestamp is the edge of the start bit, not that of the last bit.
    EXPECT_EQ(r.timestamp, bus.edgeTime(start));
    EXPECT_EQ(r.direction, 1);
    EXPECT_EQ(r.commandIndex, 0);
    EXPECT_EQ(mmcArgumentView(r), 0u);
    EXPECT_EQ(mmcCrc7View(r), 0x4Au);
    EXPECT_EQ(low48(r), 0x400000000095u);
}

// The low phase must be longer than 256 units: 256 is rejected, 257 accepted. Nothing shifts on a
// rejected edge, so with too short a phase the whole command goes unseen.
TEST(FrameDecoder, ClockLowPhaseOfMoreThan256UnitsIsAnEdge) {
    struct Case {
        int64_t low;
        int64_t records;
    } cases[] = {{1, 0}, {255, 0}, {256, 0}, {257, 1}, {100000, 1}};
    for (const Case& c : cases) {
        BusBuilder bus({.low = c.low, .high = 1000});
        bus.cmdIdle(4).command(17, 0x1234).cmdIdle(4);
        const auto decoded = decode(bus.build(), 4);
        EXPECT_EQ(decoded.result, c.records) << "low phase " << c.low;
        if (c.records == 1) {
            EXPECT_EQ(mmcArgumentView(decoded.records[0]), 0x1234u);
        }
    }
}

TEST(FrameDecoder, StartBitMustBeLowInTheSampleBeforeTheEdgeToo) {
    BusBuilder bus;
    bus.cmdIdle(4);
    const size_t start = bus.cmdCycle();
    bus.command(55, 0).cmdIdle(8);
    Capture capture = bus.build();
    // Raises CMD in the clock-low sample just before the edge, so only one of the two levels that
    // a start bit needs is low.
    capture.levels[BusBuilder::lowSample(start)].cmd = 1; // low only at the edge itself
    const auto decoded = decode(capture, 8);
    // No frame at the start bit: the first 0 of CMD55's index (110111, its
    // frame's bit 4, low in the sample before its edge too) starts one, whose
    // next bit says host, and which ends four bits into the idle after it.
    ASSERT_EQ(decoded.result, 1);
    const MmcRecord& r = decoded.records[0];
    EXPECT_EQ(r.timestamp, bus.edgeTime(start + 4));
    EXPECT_EQ(r.direction, 1);
    // The frame starts four bits late, so the top four bits of CMD55 fall off and four idle ones
    // come in at the bottom. The mask keeps 48 bits.
    EXPECT_EQ(low48(r), ((frame48(true, 55, 0) << 4) | 0xF) & ((uint64_t{1} << 48) - 1));
}

// A command, its response as the card sends it (136 bits after CMD2, CMD9 and
// CMD10, else 48), and a following command that must decode cleanly.
TEST(FrameDecoder, ResponseLengthFollowsThePreviousCommand) {
    // Sixteen different bytes, lowest first, so a swapped word or byte would show. Bytes 15 to 12
    // form the top word 0xFEDCBA98.
    const std::array<uint8_t, 16> reg{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                      0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    for (unsigned command : {2u, 9u, 10u, 1u, 3u, 8u, 41u, 55u}) {
        const bool longResponse = command == 2 || command == 9 || command == 10;
        BusBuilder bus;
        bus.cmdIdle(4).command(command, 0xA5A50000u | command).cmdIdle(2);
        const size_t responseStart = bus.cmdCycle();
        // The response's own index bits say 0x3F: its record must say `command`.
        if (longResponse) bus.longResponse(reg);
        else bus.response(0x3F, 0x00000900u);
        // A wrong response length would upset this command: too long would swallow its start bit,
        // too short could take response bits for a new frame.
        bus.cmdIdle(3).command(13, 0x10000).cmdIdle(4);

        const auto decoded = decode(bus.build(), 8);
        ASSERT_EQ(decoded.result, 3) << "CMD" << command;
        const MmcRecord& resp = decoded.records[1];
        EXPECT_EQ(resp.direction, 0);
        // The record carries the index of the command that was answered, not the response's own
        // index bits.
        EXPECT_EQ(resp.commandIndex, static_cast<int8_t>(command));
        EXPECT_EQ(resp.timestamp, bus.edgeTime(responseStart));
        if (longResponse) {
            EXPECT_EQ(resp.frameBits[3], 0xFEDCBA98u);
            EXPECT_EQ(resp.frameBits[0], 0x67452301u);
        } else {
            EXPECT_EQ(mmcArgumentView(resp), 0x900u);
        }
        EXPECT_EQ(decoded.records[2].commandIndex, 13);
        EXPECT_EQ(mmcArgumentView(decoded.records[2]), 0x10000u);
    }
}

TEST(FrameDecoder, ResponseBeforeAnyCommandIsShortAndCarriesIndexZero) {
    BusBuilder bus;
    // The response's own index bits say 2, but the length follows the previous command. There is
    // none, so index 0 applies and the frame is 48 bits; a 136-bit frame would swallow CMD7.
    bus.cmdIdle(4).response(2, 0xCAFE0000u).cmdIdle(2).command(7, 0x12340000u).cmdIdle(4);
    const auto decoded = decode(bus.build(), 8);
    ASSERT_EQ(decoded.result, 2);
    EXPECT_EQ(decoded.records[0].direction, 0);
    EXPECT_EQ(decoded.records[0].commandIndex, 0);
    EXPECT_EQ(mmcArgumentView(decoded.records[0]), 0xCAFE0000u);
    EXPECT_EQ(decoded.records[1].commandIndex, 7);
}

TEST(FrameDecoder, BufferFullWhenTheLastSlotIsTaken) {
    BusBuilder bus;
    // Command k + 1 lands in slot k, which the check at the end relies on.
    for (unsigned k = 0; k < 5; ++k) bus.cmdIdle(3).command(k + 1, k);
    bus.cmdIdle(4);
    const Capture capture = bus.build();
    struct Case {
        uint64_t capacity;
        int64_t result;
    } cases[] = {{1, -1}, {3, -1}, {5, -1}, {6, 5}, {64, 5}};
    for (const Case& c : cases) {
        const auto decoded = decode(capture, c.capacity);
        ASSERT_EQ(decoded.result, c.result) << "capacity " << c.capacity;
        // The records that completed are there either way.
        const size_t complete = c.result < 0 ? c.capacity : static_cast<size_t>(c.result);
        for (size_t k = 0; k < complete; ++k)
            EXPECT_EQ(decoded.records[k].commandIndex, static_cast<int8_t>(k + 1));
    }
}

TEST(FrameDecoder, FrameCutOffByTheEndOfTheCaptureGivesNoRecord) {
    BusBuilder bus;
    // The last command stops one bit short of 48. A frame becomes a record only at its full
    // length, so just CMD8 counts.
    bus.cmdIdle(4).command(8, 0x1AA).cmdIdle(2).commandCut(17, 0x200, 47);
    const auto decoded = decode(bus.build(), 8);
    ASSERT_EQ(decoded.result, 1);
    EXPECT_EQ(decoded.records[0].commandIndex, 8);
}

// A capture of n samples of an idle bus.
Capture idleCapture(size_t samples) {
    Capture c;
    // The clock changes level on every sample, with a low phase of 1000 units that passes the
    // filter. CMD and DAT0 stay high, so no frame or block begins.
    for (size_t i = 0; i < samples; ++i) c.push(static_cast<int64_t>(i) * 1000, int32_t(i & 1), 1, 1);
    return c;
}

TEST(FrameDecoder, PollsBeforeEveryMultipleOf4096AndStopsWhenAsked) {
    struct Case {
        size_t samples;
        // The sample indices before which the host must be asked.
        std::vector<uint64_t> polls;
    } cases[] = {{1, {}}, {4096, {}}, {4097, {4096}}, {12289, {4096, 8192, 12288}}};
    // A poll at index 4096 needs a sample with that index. With 4096 samples the last index is
    // 4095 and no poll happens; one more sample gives one poll.
    for (const Case& c : cases) {
        const Capture capture = idleCapture(c.samples);
        auto host = boundHost();
        host->setSource(&capture);
        EXPECT_EQ(host->decode(4).result, 0);
        EXPECT_EQ(host->pollIndices, c.polls) << c.samples << " samples";
        // Every sample is fetched exactly once.
        EXPECT_EQ(host->getSampleCalls, c.samples);
        EXPECT_FALSE(host->sampleIndexOutOfRange);

        auto aborting = boundHost();
        aborting->setSource(&capture);
        // Asks to stop at the first poll.
        aborting->abortWhen = [](uint64_t) { return 1; };
        EXPECT_EQ(aborting->decode(4).result, c.polls.empty() ? 0 : DECODE_ABORTED);
        // The poll comes before sample 4096 is fetched, so samples 0 to 4095 make 4096 fetches.
        EXPECT_EQ(aborting->getSampleCalls, c.polls.empty() ? c.samples : 4096u);
    }
}

TEST(FrameDecoder, AbortKeepsTheRecordsSoFarButDoesNotCountThem) {
    BusBuilder bus;
    // The long idle places the first poll after the end of CMD0 and before CMD1.
    bus.cmdIdle(4).command(0, 0).cmdIdle(3000).command(1, 0x40FF8000).cmdIdle(4);
    const Capture capture = bus.build();
    auto host = boundHost();
    host->setSource(&capture);
    host->abortWhen = [](uint64_t next) { return next >= 4096 ? 1 : 0; };
    std::vector<MmcRecord> buffer(8);
    // The result code takes the place of the count, so the caller cannot learn from it how many
    // records are complete. The buffer is therefore inspected directly.
    EXPECT_EQ(host->decode(buffer.data(), buffer.size(), capture.size()), DECODE_ABORTED);
    EXPECT_EQ(buffer[0].direction, 1);
    EXPECT_EQ(low48(buffer[0]), 0x400000000095u);
}

// A host whose capture is computed, not stored: an idle clock of two samples
// a cycle, and one command whose start bit lies past sample 2^31.
struct ComputedCapture {
    // A little more than 2^31 samples, and a multiple of 4096, which matters for the poll count.
    static constexpr uint64_t kSamples = (uint64_t{1} << 31) + 4096 * 40;
    // At two samples a cycle the frame starts at sample 2^31 + 2000, beyond the range of a signed
    // 32-bit index.
    static constexpr uint64_t kFrameCycle = (uint64_t{1} << 30) + 1000;
    static constexpr uint64_t kFrame = 0x500000AABB01u | (0x2Fu << 1); // CMD16 0x0000AABB, any CRC

    // Must stay the first member, because `of` casts the host pointer back to the whole struct.
    ProtoHost table{};
    uint64_t polls = 0;
    uint64_t fetched = 0;

    static ComputedCapture& of(ProtoHost* h) { return *reinterpret_cast<ComputedCapture*>(h); }
    static int32_t getSample(ProtoHost* h, uint64_t index, int64_t* t, SampleLevels* levels) {
        ++of(h).fetched;
        // Both samples of a cycle carry the same CMD bit, so a start bit is low before the edge
        // and at it, as the decoder requires.
        const uint64_t cycle = index / 2;
        int32_t cmd = 1;
        // The frame goes out highest bit first: its first cycle sends bit 47, its last bit 0.
        if (cycle >= kFrameCycle && cycle < kFrameCycle + 48)
            cmd = static_cast<int32_t>((kFrame >> (47 - (cycle - kFrameCycle))) & 1u);
        *t = static_cast<int64_t>(index) * 1000;
        *levels = {static_cast<int32_t>(index & 1), cmd, 1};
        return 1;
    }
    static int32_t isAborted(ProtoHost* h) {
        ++of(h).polls;
        return 0;
    }
};

TEST(FrameDecoder, CaptureOfMoreThan2To31SamplesIsDecodedToItsEnd) {
    // Set-up through a recording host, then decode through a lean computed one.
    auto setup = boundHost();
    ComputedCapture computed;
    // Copies a table that is already set up and replaces only the two services that decoding
    // calls.
    computed.table = *setup->table();
    computed.table.getSample = &ComputedCapture::getSample;
    computed.table.isAborted = &ComputedCapture::isAborted;
    static_assert(offsetof(ComputedCapture, table) == 0);

    auto decodeFn = reinterpret_cast<ProtoDecodeFn>(setup->decoder->function);
    std::vector<MmcRecord> buffer(4);
    // The option cell comes from the set-up host and is 0, so frames are decoded.
    const int64_t result = decodeFn(&computed.table, buffer.data(), buffer.size(), nullptr,
                                    ComputedCapture::kSamples, setup->optionCell());
    ASSERT_EQ(result, 1);
    EXPECT_EQ(buffer[0].commandIndex, 16);
    EXPECT_EQ(mmcArgumentView(buffer[0]), 0xAABBu);
    // The clock is high in the odd sample of each cycle, so the start edge is at sample 2 *
    // kFrameCycle + 1, with 1000 units per sample.
    EXPECT_EQ(buffer[0].timestamp, static_cast<int64_t>(ComputedCapture::kFrameCycle * 2 + 1) * 1000);
    EXPECT_EQ(computed.fetched, ComputedCapture::kSamples);
    // Polls fall on the multiples of 4096 above 0 and below the sample count. The count is itself
    // such a multiple and gets no poll, hence the minus one.
    EXPECT_EQ(computed.polls, (ComputedCapture::kSamples - 1) / 4096);
}

} // namespace
} // namespace mmc::test
