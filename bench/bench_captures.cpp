// The bench captures, made with the bus builder: cycle-level CMD and DAT0
// lanes, sampled on a 100 MHz grid.
#include "bench_captures.h"

#include <array>
#include <string>

#include "bus_builder.h"

namespace mmc::bench {
namespace {

using mmc::test::BusBuilder;

// Command-to-response and command-to-command gaps, in clock cycles: the
// shortest the bus allows (NCR 2, NCC 8).
constexpr int kNcr = 2;
constexpr int kNcc = 8;
constexpr uint32_t kRca = 0x1234u << 16;
// 100 MHz, in picoseconds.
constexpr int64_t kSamplePeriod = 10000;

std::array<uint8_t, 16> registerBytes(uint32_t seed) {
    std::array<uint8_t, 16> reg{};
    for (auto& b : reg) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return reg;
}

void pair(BusBuilder& bus, unsigned index, uint32_t argument, uint32_t status) {
    bus.command(index, argument).cmdIdle(kNcr).response(index, status).cmdIdle(kNcc);
}

// One card initialisation and a run of status polls: every kind of frame the
// decoder tells apart (48-bit commands and responses, 136-bit CID/CSD).
void commandRound(BusBuilder& bus, uint32_t round) {
    bus.command(0, 0).cmdIdle(kNcc);
    pair(bus, 8, 0x1AA, 0x1AA);
    for (int i = 0; i < 2; ++i) {
        pair(bus, 55, 0, 0x120);
        pair(bus, 41, 0x40300000, 0xC0FF8000);
    }
    bus.command(2, 0).cmdIdle(kNcr).longResponse(registerBytes(round)).cmdIdle(kNcc);
    pair(bus, 3, 0, kRca | 0x0500);
    bus.command(9, kRca).cmdIdle(kNcr).longResponse(registerBytes(~round)).cmdIdle(kNcc);
    pair(bus, 7, kRca, 0x700);
    for (int i = 0; i < 8; ++i) pair(bus, 13, kRca, 0x900);
}

struct Random {
    uint32_t state;
    uint8_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<uint8_t>(state);
    }
};

std::vector<uint8_t> blockBytes(Random& random) {
    std::vector<uint8_t> bytes(512);
    for (auto& b : bytes) b = random.next();
    return bytes;
}

// A read command, its R1 and, NAC cycles after the response, `blocks` data
// blocks on DAT0 two cycles apart; CMD12 stops a multiple-block read.
void blockRead(BusBuilder& bus, Random& random, unsigned index, uint32_t address, int blocks) {
    bus.sync();
    bus.command(index, address).cmdIdle(kNcr).response(index, 0x900);
    bus.datIdle(static_cast<int>(bus.cmdCycle() - bus.datCycle()) + 2);
    for (int b = 0; b < blocks; ++b) bus.block(blockBytes(random)).datIdle(2);
    bus.sync();
    if (index == 18) pair(bus, 12, 0, 0xB00);
    bus.cmdIdle(kNcc).sync();
}

void blockRound(BusBuilder& bus, Random& random, uint32_t round) {
    for (uint32_t k = 0; k < 3; ++k) blockRead(bus, random, 17, round * 16 + k, 1);
    blockRead(bus, random, 18, round * 16 + 8, 4);
}

} // namespace

const char* trafficName(Traffic traffic) {
    switch (traffic) {
    case Traffic::Idle: return "idle bus";
    case Traffic::Commands: return "dense CMD traffic";
    case Traffic::Blocks: return "dense DAT0 blocks";
    }
    return "?";
}

Samples makeCapture(Traffic traffic, uint64_t samples, unsigned samplesPerCycle) {
    BusBuilder bus;
    const unsigned half = samplesPerCycle / 2;
    const uint64_t cycles = samples / (2 * half) + 1;
    Random random{0x2545F491u};
    for (uint32_t round = 0; bus.cycles() < cycles; ++round) {
        switch (traffic) {
        case Traffic::Idle: bus.cmdIdle(static_cast<int>(cycles)); break;
        case Traffic::Commands: commandRound(bus, round); break;
        case Traffic::Blocks: blockRound(bus, random, round); break;
        }
    }
    // The builder gives one sample per clock phase; each becomes `half`
    // samples on a grid of kSamplePeriod.
    const testhost::Capture phases = bus.build();
    Samples out;
    out.name = std::string(trafficName(traffic)) + ", " + std::to_string(samplesPerCycle) + " samples/cycle";
    out.timestamps.resize(samples);
    out.levels.resize(samples);
    for (uint64_t n = 0; n < samples; ++n) {
        const uint64_t phase = n < half ? 0 : 1 + (n - half) / half;
        out.timestamps[n] = static_cast<int64_t>(n) * kSamplePeriod;
        out.levels[n] = phases.levels[phase];
    }
    return out;
}

} // namespace mmc::bench
