// The data-phase decoder on bus traffic built clock by clock here: the DAT
// lines' levels each cycle, and the frames (their meaning as the protocol
// layer gives it) at the cycles their start bits are clocked. The CRC16s are
// the synthesizer's, not the ones under test.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "crc16.h"
#include "data_phase.h"
#include "mmc_synth/crc.h"

namespace {

using namespace mmc::dataphase;
using mmc::decode::ClockStep;
using mmc::protocol::CommandId;
using mmc::protocol::DataContent;
using mmc::protocol::DataDirection;
using mmc::protocol::DataTransfer;
using mmc::protocol::Meaning;
using mmc::protocol::RecordKind;
using mmc::protocol::Response;

constexpr int64_t kHalf = 500; // host units a clock phase: every rising edge counts
constexpr uint32_t kClk = 1, kCmd = 2;
constexpr uint32_t kAllHigh = 0xFF; // DAT0..DAT7, bit n for DATn

// The bits of `bytes` that line n of `width` carries, as bytes (the count
// of bits a multiple of 8 here).
std::vector<uint8_t> lineBytes(const std::vector<uint8_t>& bytes, unsigned width, unsigned line) {
    std::vector<uint8_t> out;
    unsigned acc = 0, n = 0;
    for (uint8_t b : bytes)
        for (int bit = 7; bit >= 0; bit -= static_cast<int>(width)) {
            acc = (acc << 1) | ((b >> (bit - static_cast<int>(width) + 1 + line)) & 1u);
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = n = 0;
            }
        }
    return out;
}

uint16_t synthCrc(const std::vector<uint8_t>& bytes) { return mmc::synth::crc16(bytes.data(), bytes.size()); }

// A capture with DAT0..DAT3, or all eight.
DataPhaseSettings fourLines() {
    DataPhaseSettings s;
    s.lines = datLines(4);
    return s;
}
DataPhaseSettings eightLines() {
    DataPhaseSettings s;
    s.lines = datLines(8);
    return s;
}

// Bus traffic clock by clock: the DAT lines each cycle (set as CLK falls,
// sampled as it rises) and the frames starting at cycles.
class Bus {
public:
    // DAT lines low (bit n: DATn) at cycles [from, from + n), or high.
    void low(size_t from, size_t n, uint32_t lines = 1) {
        for (size_t c = from; c < from + n; ++c) at(c) &= ~lines;
    }
    void high(size_t from, size_t n, uint32_t lines = kAllHigh) {
        for (size_t c = from; c < from + n; ++c) at(c) |= lines;
    }
    // A block of `bytes` on `width` lines from `cycle` (its start bit):
    // start bit, data, a CRC16 per line (`spoil`: line n's inverted), end
    // bit (`endBit` 0: low on DAT0). The cycle after its end bit.
    size_t block(size_t cycle, const std::vector<uint8_t>& bytes, unsigned width, int spoil = -1, unsigned endBit = 1) {
        const uint32_t lines = (1u << width) - 1;
        at(cycle) &= ~lines;
        size_t c = cycle + 1;
        for (uint8_t b : bytes)
            for (int shift = 8 - static_cast<int>(width); shift >= 0; shift -= static_cast<int>(width))
                set(c++, lines, (b >> shift) & lines);
        uint16_t crc[8] = {};
        for (unsigned n = 0; n < width; ++n) {
            crc[n] = synthCrc(width == 1 ? bytes : lineBytes(bytes, width, n));
            if (static_cast<int>(n) == spoil) crc[n] = static_cast<uint16_t>(~crc[n]);
        }
        for (int bit = 15; bit >= 0; --bit, ++c) {
            uint32_t v = 0;
            for (unsigned n = 0; n < width; ++n) v |= ((crc[n] >> bit) & 1u) << n;
            set(c, lines, v);
        }
        set(c++, lines, endBit ? lines : lines & ~1u);
        return c;
    }
    // The CRC status token on DAT0 from `cycle`: start bit, three bits, end bit.
    size_t token(size_t cycle, unsigned bits) {
        at(cycle) &= ~1u;
        for (int k = 2; k >= 0; --k) set(cycle + 3 - static_cast<size_t>(k), 1, (bits >> k) & 1u);
        return cycle + 5;
    }
    void frame(size_t cycle, const MmcRecord& r, const Meaning& m) { frames_.emplace(cycle, std::make_pair(r, m)); }

    // The steps of `cycles` clock cycles, with the frames to tell before
    // the rising edge of each: into `decoder`.
    template <class Decoder>
    void run(Decoder& d, size_t cycles, bool finish = true) {
        ClockStep s;
        uint32_t last = kClk | kCmd | (kAllHigh << 2);
        uint64_t record = 0;
        for (size_t c = 0; c < cycles; ++c) {
            const uint32_t dat = c < dat_.size() ? dat_[c] : kAllHigh;
            const uint32_t low = kCmd | (dat << 2);
            step(s, last, low, static_cast<int64_t>(2 * c) * kHalf, false);
            d.step(s);
            last = low;
            for (auto [it, end] = frames_.equal_range(c); it != end; ++it) {
                MmcRecord r = it->second.first;
                r.timestamp = time(c);
                d.frame(record++, r, it->second.second, false);
            }
            step(s, last, low | kClk, time(c), true);
            d.step(s);
            last = low | kClk;
        }
        if (finish) d.finish(time(cycles - 1));
    }
    // The rising edge of a cycle, in host units.
    static int64_t time(size_t cycle) { return static_cast<int64_t>(2 * cycle + 1) * kHalf; }

private:
    uint32_t& at(size_t c) {
        if (c >= dat_.size()) dat_.resize(c + 1, kAllHigh);
        return dat_[c];
    }
    void set(size_t c, uint32_t lines, uint32_t v) { at(c) = (at(c) & ~lines) | (v & lines); }
    static void step(ClockStep& s, uint32_t before, uint32_t now, int64_t t, bool rising) {
        s.before = static_cast<decltype(s.before)>(before);
        s.change.levels = static_cast<decltype(s.change.levels)>(now);
        s.time = t;
        s.first = false;
        s.rising = rising;
        s.falling = !rising;
        s.accepted = rising;
    }
    std::vector<uint32_t> dat_;
    std::multimap<size_t, std::pair<MmcRecord, Meaning>> frames_;
};

MmcRecord frameRecord(int direction, unsigned index) {
    MmcRecord r{};
    r.direction = static_cast<int8_t>(direction);
    r.commandIndex = static_cast<int8_t>(index);
    return r;
}

Meaning command(CommandId id, std::optional<DataTransfer> data = {}, Response expects = Response::R1,
                bool stops = false) {
    Meaning m;
    m.kind = RecordKind::Command;
    m.command = id;
    m.response = expects;
    m.data = data;
    m.stopsTransfer = stops;
    return m;
}

Meaning response(CommandId id, uint64_t answers, Response type = Response::R1) {
    Meaning m;
    m.kind = RecordKind::Response;
    m.command = id;
    m.response = type;
    m.answers = answers;
    return m;
}

DataTransfer transfer(DataDirection d, uint32_t length = 512, std::optional<uint32_t> blocks = 1, uint8_t width = 1) {
    DataTransfer t;
    t.direction = d;
    t.blockLength = length;
    t.blocks = blocks;
    t.width = width;
    return t;
}

constexpr CommandId kRead{17, false}, kReadMany{18, false}, kWrite{24, false}, kWriteMany{25, false};
constexpr CommandId kStop{12, false}, kStatus{13, false}, kSelect{7, false}, kScr{51, true};

struct Heard : DataPhaseSink {
    std::vector<DataBlock> blocks;
    std::map<uint64_t, FrameNote> notes;
    std::vector<BusEvent> events;
    void block(DataBlock&& b) override { blocks.push_back(std::move(b)); }
    void note(uint64_t record, const FrameNote& n) override { notes[record] = n; }
    void bus(const BusEvent& e) override { events.push_back(e); }
};

std::vector<uint8_t> pattern(size_t n, unsigned seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>((k * 37 + seed * 11) ^ (k >> 3));
    return v;
}

// A frame of 48 cycles from `cycle`; the cycle after its end bit.
size_t frameAt(Bus& bus, size_t cycle, int direction, const Meaning& m) {
    bus.frame(cycle, frameRecord(direction, m.command ? m.command->index : 0), m);
    return cycle + 48;
}

TEST(Crc16, IsCcittFromZeroOnEachLine) {
    const std::vector<uint8_t> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(lineCrc16(digits, 1, 0), 0x31C3);
    const std::vector<uint8_t> ones(512, 0xFF);
    EXPECT_EQ(lineCrc16(ones, 1, 0), 0x7FA1); // the SD standard's example block
    for (const unsigned width : {4u, 8u}) {
        const auto data = pattern(64, width);
        for (unsigned n = 0; n < width; ++n) EXPECT_EQ(lineCrc16(data, width, n), synthCrc(lineBytes(data, width, n)));
    }
    // Four lines over 18 bytes: 36 bits a line, not whole bytes.
    const auto odd = pattern(18);
    uint16_t want = 0;
    for (uint8_t b : odd) {
        want = crc16Bit(want, (b >> 6) & 1u); // DAT2 of the high nibble
        want = crc16Bit(want, (b >> 2) & 1u); // of the low one
    }
    EXPECT_EQ(lineCrc16(odd, 4, 2), want);
}

// A read: its block from the edge after the command's end bit (here while
// the response comes), on 1, 4 or 8 lines as the CMD line set them or as
// the start bit shows them; its bytes in order, each line's CRC16 checked,
// the end bits.
TEST(DataPhase, ReadBlocksOnEveryWidthWithEachLineChecked) {
    struct Case {
        const char* name;
        uint8_t said;   // the width the CMD line set (0: not set)
        uint8_t lines;  // the width the block runs on
        int spoil;      // a line whose CRC16 is spoiled
        unsigned endBit;
        uint8_t crcBad;
        uint32_t problems;
    };
    const Case cases[] = {
        {"1 line", 1, 1, -1, 1, 0, 0},
        {"4 lines, as set", 4, 4, -1, 1, 0, 0},
        {"4 lines, by the start bit", 0, 4, -1, 1, 0, 0},
        {"1 line, by the start bit", 0, 1, -1, 1, 0, 0},
        {"4 lines, DAT2's CRC16 spoiled", 4, 4, 2, 1, 1u << 2, kDataCrc16},
        {"1 line, its end bit low", 1, 1, -1, 0, 0, kDataEndBit},
        {"8 lines, as set", 8, 8, -1, 1, 0, 0},
        {"8 lines, by the start bit", 0, 8, -1, 1, 0, 0},
        {"8 lines, DAT7's CRC16 spoiled", 8, 8, 7, 1, 1u << 7, kDataCrc16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        const auto bytes = pattern(512);
        DataTransfer t = transfer(DataDirection::Read);
        t.width = c.said ? c.said : 1;
        const size_t end = frameAt(bus, 10, 1, command(kReadMany, t));
        frameAt(bus, end + 2, 0, response(kRead, 0));
        const size_t after = bus.block(end + 5, bytes, c.lines, c.spoil, c.endBit);
        Heard h;
        DataPhaseDecoder d(eightLines(), h);
        // The decoder is told whether the CMD line set the width.
        struct Told {
            DataPhaseDecoder& d;
            bool said;
            void step(const ClockStep& s) { d.step(s); }
            void frame(uint64_t k, const MmcRecord& r, const Meaning& m, bool) { d.frame(k, r, m, said); }
            void finish(int64_t t) { d.finish(t); }
        } told{d, c.said != 0};
        bus.run(told, after + 20);
        ASSERT_EQ(h.blocks.size(), 1u);
        const DataBlock& b = h.blocks[0];
        EXPECT_EQ(b.bytes, bytes);
        EXPECT_EQ(b.width, c.lines);
        EXPECT_EQ(b.start, Bus::time(end + 5));
        EXPECT_EQ(b.end, Bus::time(after - 1));
        EXPECT_EQ(b.commandRecord, 0u);
        EXPECT_EQ(b.command, kReadMany);
        EXPECT_EQ(b.block, 0u);
        EXPECT_EQ(b.crcLines, c.lines);
        EXPECT_EQ(b.crcBad, c.crcBad);
        EXPECT_EQ(b.problems, c.problems);
        EXPECT_FALSE(b.crcStatus);
        EXPECT_TRUE(h.notes.empty()); // answered, and no busy
        ASSERT_EQ(h.events.size(), 1u);
        EXPECT_EQ(h.events[0].kind, BusEvent::Kind::Width);
        EXPECT_EQ(h.events[0].width, c.lines);
        EXPECT_EQ(h.events[0].detected, c.said == 0);
    }
}

// A write: its block after the response, then the card's CRC status token
// and busy; a refused or missing token is a problem.
TEST(DataPhase, WrittenBlocksGetTheirCrcStatusAndBusy) {
    struct Case {
        const char* name;
        std::optional<unsigned> token;
        size_t busy; // cycles DAT0 is low after the token
        std::optional<CrcStatus> status;
        bool problem;
    };
    const Case cases[] = {
        {"accepted", 0b010, 300, CrcStatus::Accepted, false},
        {"accepted, no busy", 0b010, 0, CrcStatus::Accepted, false},
        {"crc error", 0b101, 20, CrcStatus::CrcError, true},
        {"write error", 0b110, 20, CrcStatus::WriteError, true},
        {"not a status", 0b111, 20, std::nullopt, true},
        {"no token", std::nullopt, 0, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        const auto bytes = pattern(512, 3);
        const size_t cmdEnd = frameAt(bus, 10, 1, command(kWrite, transfer(DataDirection::Write)));
        const size_t respEnd = frameAt(bus, cmdEnd + 2, 0, response(kWrite, 0));
        const size_t after = bus.block(respEnd + 2, bytes, 1);
        size_t tokenEnd = after;
        if (c.token) {
            tokenEnd = bus.token(after + 2, *c.token);
            bus.low(tokenEnd, c.busy);
        }
        Heard h;
        DataPhaseDecoder d(fourLines(), h);
        bus.run(d, tokenEnd + c.busy + 40);
        ASSERT_EQ(h.blocks.size(), 1u);
        const DataBlock& b = h.blocks[0];
        EXPECT_EQ(b.bytes, bytes);
        EXPECT_EQ(b.crcBad, 0);
        EXPECT_EQ(b.crcStatus, c.status);
        EXPECT_EQ((b.problems & kDataCrcStatus) != 0, c.problem);
        if (c.token) {
            // DAT0 low (set as CLK falls) for that many cycles.
            EXPECT_EQ(b.busy, 2 * static_cast<int64_t>(c.busy) * kHalf);
        } else {
            EXPECT_FALSE(b.busy);
        }
    }
}

// The block before a write's response is no block of it; a write with no
// block before the next command, and a read likewise, get no_data; one at
// the capture's end does not (nothing tells yet).
TEST(DataPhase, ADataCommandThatNoBlockAnswersGetsNoData) {
    Bus bus;
    size_t c = frameAt(bus, 10, 1, command(kWrite, transfer(DataDirection::Write))); // record 0
    bus.low(c + 1, 1);                                                              // before the response: not a block
    c = frameAt(bus, c + 4, 0, response(kWrite, 0));                                // 1
    c = frameAt(bus, c + 8, 1, command(kStatus));                                   // 2
    c = frameAt(bus, c + 2, 0, response(kStatus, 2));                               // 3
    c = frameAt(bus, c + 8, 1, command(kRead, transfer(DataDirection::Read)));     // 4
    c = frameAt(bus, c + 2, 0, response(kRead, 4));                                 // 5
    c = frameAt(bus, c + 8, 1, command(kRead, transfer(DataDirection::Read)));     // 6, the last
    Heard h;
    DataPhaseDecoder d(fourLines(), h);
    bus.run(d, c + 100);
    EXPECT_TRUE(h.blocks.empty());
    ASSERT_EQ(h.notes.size(), 2u);
    EXPECT_EQ(h.notes[0].problems, kDataNoData);
    EXPECT_EQ(h.notes[4].problems, kDataNoData);
    EXPECT_FALSE(d.firstOpenFrame());
}

// A multi-block read until CMD12: the block on the lines two edges after its
// end bit is cut there, with the bytes received; a stop between blocks cuts
// none. CMD23's count ends a transfer without one; a CMD13 between blocks
// does not end it.
TEST(DataPhase, MultipleBlocksUntilTheStopOrTheCount) {
    const auto bytes = pattern(512, 5);
    {
        Bus bus;
        size_t c = frameAt(bus, 10, 1, command(kReadMany, transfer(DataDirection::Read, 512, std::nullopt)));
        frameAt(bus, c + 2, 0, response(kReadMany, 0));
        c = bus.block(c + 4, bytes, 4);
        c = bus.block(c + 4, bytes, 4);
        const size_t third = c + 4;
        bus.block(third, bytes, 4);
        // CMD12 from 100 cycles into the third block: cut two edges after its end bit.
        const size_t stop = frameAt(bus, third + 100, 1, command(kStop, {}, Response::R1b, true));
        frameAt(bus, stop + 2, 0, response(kStop, 2, Response::R1b));
        bus.high(stop + 2, 2000); // the card stops sending two clocks after the stop's end bit
        Heard h;
        DataPhaseDecoder d(fourLines(), h);
        bus.run(d, stop + 2000);
        ASSERT_EQ(h.blocks.size(), 3u);
        for (uint32_t k = 0; k < 2; ++k) {
            EXPECT_EQ(h.blocks[k].block, k);
            EXPECT_EQ(h.blocks[k].bytes, bytes);
            EXPECT_EQ(h.blocks[k].problems, 0u);
        }
        const DataBlock& cut = h.blocks[2];
        EXPECT_EQ(cut.problems, kDataCut);
        EXPECT_EQ(cut.end, Bus::time(stop - 1 + 2));
        // Its data edges up to then: two a byte on four lines.
        const size_t edges = stop - 1 + 2 - third;
        EXPECT_EQ(cut.bytes,
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(edges / 2)));
        EXPECT_EQ(cut.crcLines, 0);
        EXPECT_FALSE(cut.crc16Ok());
        ASSERT_EQ(h.notes.count(3), 1u); // the R1b response: its busy (none here)
        EXPECT_EQ(h.notes[3].busy, 0);
    }
    {
        // Two blocks of CMD23's count, a CMD13 between them; what comes after is no block.
        Bus bus;
        size_t c = frameAt(bus, 10, 1, command(kReadMany, transfer(DataDirection::Read, 64, 2)));
        frameAt(bus, c + 2, 0, response(kReadMany, 0));
        const auto small = pattern(64);
        c = bus.block(c + 4, small, 1);
        const size_t status = frameAt(bus, c + 2, 1, command(kStatus));
        frameAt(bus, status + 2, 0, response(kStatus, 2));
        c = bus.block(status + 60, small, 1);
        bus.block(c + 4, small, 1);
        Heard h;
        DataPhaseDecoder d(fourLines(), h);
        bus.run(d, c + 1000);
        ASSERT_EQ(h.blocks.size(), 2u);
        EXPECT_EQ(h.blocks[1].block, 1u);
        EXPECT_EQ(h.blocks[1].bytes, small);
        EXPECT_TRUE(h.notes.empty());
    }
    {
        // A stop between blocks: nothing cut; a multi-block write's busy
        // between its blocks, and the stop after the last one's.
        Bus bus;
        size_t c = frameAt(bus, 10, 1, command(kWriteMany, transfer(DataDirection::Write, 512, std::nullopt)));
        c = frameAt(bus, c + 2, 0, response(kWriteMany, 0));
        for (int k = 0; k < 2; ++k) {
            c = bus.block(c + 2, bytes, 4);
            c = bus.token(c + 2, 0b010);
            bus.low(c, 50);
            c += 50;
        }
        const size_t stop = frameAt(bus, c + 10, 1, command(kStop, {}, Response::R1b, true));
        const size_t stopResp = frameAt(bus, stop + 2, 0, response(kStop, 2, Response::R1b));
        bus.low(stopResp + 1, 70);
        bus.block(stopResp + 100, bytes, 4); // after the transfer: no block of it
        Heard h;
        DataPhaseDecoder d(fourLines(), h);
        bus.run(d, stopResp + 2000);
        ASSERT_EQ(h.blocks.size(), 2u);
        for (const auto& b : h.blocks) {
            EXPECT_EQ(b.problems, 0u);
            EXPECT_EQ(b.crcStatus, CrcStatus::Accepted);
            EXPECT_EQ(b.busy, 2 * 50 * kHalf); // 50 cycles low
        }
        ASSERT_EQ(h.notes.count(3), 1u);
        EXPECT_EQ(h.notes[3].busy, 2 * 70 * kHalf);
    }
}

// An R1b response: how long DAT0 is held low after its end bit, also with
// the clock stopped meanwhile; 0 when DAT0 stays high; unknown when the
// capture ends first. Its note stays open until then, and a block in
// progress holds what starts after it.
TEST(DataPhase, TheBusyAfterAnR1bResponse) {
    Bus bus;
    size_t c = frameAt(bus, 10, 1, command(kSelect, {}, Response::R1b));
    const size_t first = frameAt(bus, c + 2, 0, response(kSelect, 0, Response::R1b)); // record 1
    bus.low(first + 1, 40);
    c = frameAt(bus, first + 60, 1, command(kSelect, {}, Response::R1b));
    const size_t second = frameAt(bus, c + 2, 0, response(kSelect, 2, Response::R1b)); // record 3: not busy
    c = frameAt(bus, second + 30, 1, command(kSelect, {}, Response::R1b));
    const size_t third = frameAt(bus, c + 2, 0, response(kSelect, 4, Response::R1b)); // record 5: to the end
    bus.low(third + 1, 1000);
    Heard h;
    DataPhaseDecoder d(fourLines(), h);
    bus.run(d, third + 50, false);
    EXPECT_EQ(d.firstOpenFrame(), 5u);
    d.finish(Bus::time(third + 49));
    EXPECT_FALSE(d.firstOpenFrame());
    ASSERT_EQ(h.notes.size(), 3u);
    EXPECT_TRUE(h.notes[1].r1b);
    EXPECT_EQ(h.notes[1].busy, 2 * 40 * kHalf);
    EXPECT_EQ(h.notes[3].busy, 0);
    EXPECT_TRUE(h.notes[5].r1b);
    EXPECT_FALSE(h.notes[5].busy);

    // With the clock stopped: the release counts whenever it comes.
    Heard stopped;
    DataPhaseDecoder e(fourLines(), stopped);
    Meaning m = command(kSelect, {}, Response::R1b);
    MmcRecord r = frameRecord(1, 7);
    ClockStep s;
    int64_t t = 0;
    auto edge = [&](uint32_t levels, bool rising) {
        s.before = s.change.levels;
        s.change.levels = static_cast<decltype(s.change.levels)>(levels);
        s.time = t += kHalf;
        s.rising = rising;
        s.falling = !rising && (s.before & kClk);
        s.accepted = rising;
        e.step(s);
    };
    s.change.levels = kClk | kCmd | 4;
    edge(kCmd | 4, false);
    e.frame(0, r, m, false);
    for (int k = 0; k < 48; ++k) {
        edge(kCmd | 4 | kClk, true);
        edge(kCmd | 4, false);
    }
    r.direction = 0;
    e.frame(1, r, response(kSelect, 0, Response::R1b), false);
    for (int k = 0; k < 50; ++k) {
        edge(kCmd | 4 | kClk, true);
        edge(kCmd | 4, false);
    }
    t += 100000; // the clock stops low; the card is busy, then releases DAT0
    edge(kCmd, false);
    const int64_t low = t;
    t += 500000;
    edge(kCmd | 4, false);
    e.finish(t);
    ASSERT_EQ(stopped.notes.count(1), 1u);
    EXPECT_EQ(stopped.notes[1].busy, t - low);
}

// What a caller writing in time order waits for: a data command's note until
// its first block starts, a block until it is complete.
TEST(DataPhase, WhatIsStillOpenWhileABlockComes) {
    Bus bus;
    const size_t c = frameAt(bus, 10, 1, command(kScr, [] {
                                              DataTransfer t = transfer(DataDirection::Read, 8);
                                              t.content = DataContent::Scr;
                                              return t;
                                          }()));
    frameAt(bus, c + 2, 0, response(kScr, 0));
    const std::vector<uint8_t> scr{0x02, 0x35, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    const size_t after = bus.block(c + 100, scr, 1);
    Heard h;
    DataPhaseDecoder d(fourLines(), h);
    // Stepping by hand: before the block starts, at its middle, after it.
    struct Until {
        DataPhaseDecoder& d;
        size_t steps = 0, stopAt;
        std::vector<std::pair<std::optional<uint64_t>, std::optional<int64_t>>> seen;
        void step(const ClockStep& s) {
            d.step(s);
            if (++steps % 2 != 0) return;
            const size_t cycle = steps / 2 - 1; // after its rising edge
            if (cycle == stopAt || cycle == stopAt + 30 || cycle == stopAt + 150)
                seen.emplace_back(d.firstOpenFrame(), d.openBlockStart());
        }
        void frame(uint64_t k, const MmcRecord& r, const Meaning& m, bool w) { d.frame(k, r, m, w); }
        void finish(int64_t t) { d.finish(t); }
    } until{d, 0, c + 90, {}};
    bus.run(until, after + 100);
    ASSERT_EQ(until.seen.size(), 3u);
    EXPECT_EQ(until.seen[0].first, 0u); // CMD51 awaits its block
    EXPECT_FALSE(until.seen[0].second);
    EXPECT_FALSE(until.seen[1].first); // answered
    EXPECT_EQ(until.seen[1].second, Bus::time(c + 100));
    EXPECT_FALSE(until.seen[2].first);
    EXPECT_FALSE(until.seen[2].second);
    ASSERT_EQ(h.blocks.size(), 1u);
    // A register: its fields, from the protocol layer's decoder.
    bool hasSdSpec = false;
    for (const auto& f : h.blocks[0].fields) hasSdSpec = hasSdSpec || f.name == "sd_spec";
    EXPECT_TRUE(hasSdSpec);
}

// A transfer in a dual-data-rate mode is said, not decoded; the capture's
// end cuts a block in progress; a --bus-width forces the lines, those the
// capture lacks read high.
TEST(DataPhase, DualDataRateTheCapturesEndAndAForcedWidth) {
    {
        Bus bus;
        DataTransfer t = transfer(DataDirection::Read);
        t.ddr = true;
        t.width = 4;
        const size_t c = frameAt(bus, 10, 1, command(kRead, t));
        bus.block(c + 4, pattern(512), 4);
        Heard h;
        DataPhaseDecoder d(fourLines(), h);
        bus.run(d, c + 2000);
        EXPECT_TRUE(h.blocks.empty());
        EXPECT_TRUE(h.notes.empty());
        ASSERT_EQ(h.events.size(), 1u);
        EXPECT_EQ(h.events[0].kind, BusEvent::Kind::DualDataRate);
        EXPECT_EQ(h.events[0].time, Bus::time(10));
    }
    {
        Bus bus;
        const size_t c = frameAt(bus, 10, 1, command(kRead, transfer(DataDirection::Read)));
        const auto bytes = pattern(512);
        bus.block(c + 4, bytes, 4);
        Heard h;
        DataPhaseDecoder d(fourLines(), h);
        bus.run(d, c + 4 + 1 + 2 * 100 + 1); // 100 bytes and a nibble
        ASSERT_EQ(h.blocks.size(), 1u);
        EXPECT_EQ(h.blocks[0].problems, kDataCut);
        EXPECT_EQ(h.blocks[0].bytes, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
    }
    {
        // Four lines low at the start bit, one forced: a block of one line
        // (whose bytes are then DAT0's alone).
        Bus bus;
        const size_t c = frameAt(bus, 10, 1, command(kRead, transfer(DataDirection::Read, 8)));
        bus.low(c + 4, 1, 0xF);
        bus.block(c + 4, pattern(8), 1);
        Heard h;
        DataPhaseSettings one = fourLines();
        one.rules.busWidth = 1;
        DataPhaseDecoder d(one, h);
        bus.run(d, c + 200);
        ASSERT_EQ(h.blocks.size(), 1u);
        EXPECT_EQ(h.blocks[0].width, 1);
        EXPECT_EQ(h.blocks[0].bytes, pattern(8));
        EXPECT_FALSE(h.events[0].detected);
    }
    {
        // Four lines forced on a capture of DAT0 alone: the others read
        // high, and that is said.
        Bus bus;
        const size_t c = frameAt(bus, 10, 1, command(kRead, transfer(DataDirection::Read, 8)));
        bus.block(c + 4, pattern(8), 4);
        Heard h;
        DataPhaseSettings dat0;
        dat0.rules.busWidth = 4;
        DataPhaseDecoder d(dat0, h);
        bus.run(d, c + 200);
        ASSERT_EQ(h.blocks.size(), 1u);
        for (size_t k = 0; k < 8; ++k) EXPECT_EQ(h.blocks[0].bytes[k], pattern(8)[k] | 0xEE) << k;
        ASSERT_EQ(h.events.size(), 2u);
        EXPECT_EQ(h.events[1].kind, BusEvent::Kind::MissingLines);
        EXPECT_EQ(h.events[1].missing, datBit(1) | datBit(2) | datBit(3));
    }
}

} // namespace
