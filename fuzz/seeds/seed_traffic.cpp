/*
 * Builds synthetic card traffic as timed samples. Frames and data blocks are appended bit by bit
 * to two independent lanes, where a bit's position is its clock cycle. sync() brings both lanes to
 * the same length, so that whatever is appended next starts after all that came before on either
 * line. render() then turns the cycles into clock edges with the given phase lengths, and
 * seedCaptures() names the finished captures, some timed right at the reference decoder's limit
 * for a low phase.
 */
#include "seed_traffic.h"

#include <array>
#include <cstdint>

namespace mmc::fuzz {

namespace {

// Works from the highest of `count` bits down, with polynomial x^7 + x^3 + 1 and a start value of
// 0. The feedback bit has to be taken before the shift drops bit 6. A single 1 bit gives 0x09.
uint8_t crc7(uint64_t bits, int count) {
    uint8_t crc = 0;
    for (int i = count - 1; i >= 0; --i) {
        const unsigned in = static_cast<unsigned>((bits >> i) & 1u) ^ ((crc >> 6) & 1u);
        crc = static_cast<uint8_t>((crc << 1) & 0x7F);
        if (in) crc ^= 0x09;
    }
    return crc;
}

// The checksum covers the 40 bits from the start bit, which is the 0 in bit 39, to the end of the
// argument. Command 0 with argument 0 has checksum 0x4A and becomes 0x400000000095.
uint64_t frame48(bool host, unsigned index, uint32_t argument) {
    const uint64_t head = (uint64_t{host ? 1u : 0u} << 38) | (uint64_t{index & 0x3Fu} << 32) | argument;
    return (head << 8) | (uint64_t{crc7(head, 40)} << 1) | 1u;
}

// CMD and DAT0 as bit lanes, one bit per clock cycle; a shorter lane idles high.
class Lanes {
public:
    Lanes& cmd(uint64_t value, int count) { return put(cmd_, value, count); }
    Lanes& cmdIdle(int cycles) { return fill(cmd_, cycles); }
    Lanes& command(unsigned index, uint32_t argument) { return cmd(frame48(true, index, argument), 48); }
    Lanes& response(unsigned index, uint32_t payload) { return cmd(frame48(false, index, payload), 48).cmdIdle(2); }
    // Sends `reg` from byte 15 down, so arrays are written with the first byte on the wire last.
    // The low bit of byte 0 gives way to the end bit: 8 + 120 + 7 + 1 makes 136 bits.
    Lanes& longResponse(const std::array<uint8_t, 16>& reg) {
        cmd(0b00111111, 8);
        for (size_t b = 15; b >= 1; --b) cmd(reg[b], 8);
        return cmd(reg[0] >> 1, 7).cmd(1, 1).cmdIdle(2);
    }
    Lanes& datIdle(int cycles) { return fill(dat_, cycles); }
    // A start bit, the bytes, 16 ones in the checksum's place and an end bit: 4114 cycles for 512
    // bytes.
    Lanes& block(const std::vector<uint8_t>& bytes) {
        put(dat_, 0, 1);
        for (uint8_t b : bytes) put(dat_, b, 8);
        return put(dat_, 0xFFFF, 16).put(dat_, 1, 1);
    }
    Lanes& sync() {
        const size_t n = cmd_.size() > dat_.size() ? cmd_.size() : dat_.size();
        cmd_.resize(n, 1);
        dat_.resize(n, 1);
        return *this;
    }

    // Two samples per cycle, CLK low then high, `low` and `high` time units
    // apart. Every `glitchEvery` cycles (0: never) a low pulse of
    // `glitchWidth` units interrupts the high phase.
    std::vector<Sample> render(int64_t low, int64_t high, int glitchEvery = 0, int64_t glitchWidth = 0) {
        sync();
        std::vector<Sample> out;
        int64_t t = 1000;
        // Starts with the clock high so that the first cycle has a falling edge. At 300 and 300 it
        // falls at 1300 and rises at 1600.
        out.push_back({t, 1, 1, 1});
        for (size_t k = 0; k < cmd_.size(); ++k) {
            t += high;
            // Levels change with the falling edge and hold over the rising one, so a start bit is
            // 0 on both sides of the edge, as the reference decoder requires.
            out.push_back({t, 0, cmd_[k], dat_[k]});
            t += low;
            out.push_back({t, 1, cmd_[k], dat_[k]});
            // Glitches leave `t` alone, so high / 4 + glitchWidth must stay below `high` to keep
            // timestamps in order.
            if (glitchEvery > 0 && k % static_cast<size_t>(glitchEvery) == 0) {
                out.push_back({t + high / 4, 0, cmd_[k], dat_[k]});
                out.push_back({t + high / 4 + glitchWidth, 1, cmd_[k], dat_[k]});
            }
        }
        return out;
    }

private:
    Lanes& put(std::vector<int32_t>& lane, uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) lane.push_back(static_cast<int32_t>((value >> i) & 1u));
        return *this;
    }
    Lanes& fill(std::vector<int32_t>& lane, int cycles) {
        lane.insert(lane.end(), static_cast<size_t>(cycles), 1);
        return *this;
    }
    std::vector<int32_t> cmd_, dat_;
};

std::vector<uint8_t> patternBlock(uint32_t seed) {
    std::vector<uint8_t> bytes(512);
    uint32_t x = seed;
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps, so a seed gives the same block on each run. The top byte is
        // used because the low bits of such a generator repeat quickly.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

Lanes initSequence() {
    const std::array<uint8_t, 16> cid{0x01, 0x23, 0x94, 0x12, 0x34, 0x56, 0x78, 0x11,
                                      0x32, 0x33, 0x44, 0x53, 0x53, 0x41, 0x50, 0x03};
    const std::array<uint8_t, 16> csd{0x01, 0x00, 0x0A, 0x80, 0x7F, 0x5B, 0x59, 0x00,
                                      0x00, 0x3B, 0x59, 0x5B, 0x32, 0x00, 0x0E, 0x40};
    Lanes l;
    l.cmdIdle(80).command(0, 0).cmdIdle(8);
    l.command(8, 0x1AA).cmdIdle(2).response(8, 0x1AA);
    l.command(55, 0).cmdIdle(2).response(55, 0x120);
    // The response carries index 63, not 41, so a decoder has to remember the command to label it.
    l.command(41, 0x40300000).cmdIdle(2).response(63, 0xC0FF8000);
    l.command(2, 0).cmdIdle(2).longResponse(cid);
    l.command(3, 0).cmdIdle(2).response(3, 0xAAAA0500);
    l.command(9, 0xAAAA0000).cmdIdle(2).longResponse(csd);
    l.command(7, 0xAAAA0000).cmdIdle(2).response(7, 0x700);
    l.command(13, 0xAAAA0000).cmdIdle(2).response(13, 0x900);
    return l;
}

} // namespace

std::vector<SeedCapture> seedCaptures() {
    std::vector<SeedCapture> out;
    out.push_back({"init", initSequence().render(300, 300), false});
    // Pulses of 256 are the longest the reference decoder still ignores.
    out.push_back({"init-glitches", initSequence().render(300, 1200, 3, 256), false});

    Lanes read;
    // sync() pads DAT0 over the 116 cycles of command and response, so the block's start bit falls
    // in cycle 120.
    read.cmdIdle(16).command(17, 0x200).cmdIdle(2).response(17, 0x900).sync();
    read.datIdle(4).block(patternBlock(17)).sync().cmdIdle(8);
    out.push_back({"read", read.render(300, 300), true});

    Lanes multi;
    multi.cmdIdle(16).command(18, 0x400).cmdIdle(2).response(18, 0x900).sync();
    multi.datIdle(2).block(patternBlock(18)).datIdle(4).block(patternBlock(19)).sync();
    multi.command(12, 0).cmdIdle(2).response(12, 0xB00).cmdIdle(8);
    // A low phase of 257 is the shortest the reference decoder accepts.
    out.push_back({"multi-read", multi.render(257, 300), true});

    Lanes write;
    write.cmdIdle(16).command(24, 0x600).cmdIdle(2).response(24, 0x900).sync();
    write.datIdle(2).block(patternBlock(24)).sync().command(13, 0).cmdIdle(2).response(13, 0xE00);
    out.push_back({"write", write.render(400, 200), true});

    Lanes idle;
    // The idle cycles alone make 10001 samples, so the reference decoder polls for an abort twice
    // before the first frame.
    idle.cmdIdle(5000).command(0, 0).cmdIdle(4);
    out.push_back({"long-idle", idle.render(300, 300), false});
    return out;
}

} // namespace mmc::fuzz
