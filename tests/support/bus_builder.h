// A small bus-level capture builder for the plug-in's tests: clock cycles
// carrying CMD and DAT0 bits, rendered as the samples a host would serve.
//
// Each lane (CMD, DAT0) is a list of bits, one per clock cycle; the lanes are
// independent, so a command can run on CMD while a block runs on DAT0. A lane
// that is shorter than the other idles high. Every cycle is two samples: CLK
// low (where the bit changes, as on the falling edge) and CLK high (the
// rising edge at which the card and host sample it).
#ifndef MMC_TEST_BUS_BUILDER_H
#define MMC_TEST_BUS_BUILDER_H

#include <array>
#include <cstdint>
#include <vector>

#include "recording_host.h"

namespace mmc::test {

// A 48-bit frame as the bus carries it: start bit, transmission bit, six
// index bits, 32 argument bits, CRC7 (mmcCrc7) and end bit.
uint64_t frame48(bool host, unsigned index, uint32_t argument);

class BusBuilder {
public:
    struct Timing {
        int64_t low = 1000;  // time units CLK stays low each cycle
        int64_t high = 1000; // time units CLK stays high
    };

    BusBuilder() : BusBuilder(Timing{}) {}
    explicit BusBuilder(Timing timing) : timing_(timing) {}

    // CMD lane
    BusBuilder& cmdBits(uint64_t value, int count); // most significant first
    BusBuilder& cmdIdle(int cycles);
    BusBuilder& command(unsigned index, uint32_t argument);
    BusBuilder& response(unsigned index, uint32_t payload); // 48-bit, R1 layout
    // 136-bit response carrying a 128-bit register (reg[0] least significant
    // byte); its bit 0 goes out as the end bit.
    BusBuilder& longResponse(const std::array<uint8_t, 16>& reg);
    // The first `count` bits of a command only: a frame cut off.
    BusBuilder& commandCut(unsigned index, uint32_t argument, int count);

    // DAT0 lane
    BusBuilder& datBits(uint64_t value, int count);
    BusBuilder& datIdle(int cycles);
    // Start bit, the bytes most significant bit first, 16 CRC bits, end bit.
    BusBuilder& block(const std::vector<uint8_t>& bytes);

    // Pads the shorter lane so that both continue from the same cycle.
    BusBuilder& sync();

    size_t cmdCycle() const { return cmd_.size(); } // next cycle of the CMD lane
    size_t datCycle() const { return dat_.size(); }
    size_t cycles() const { return cmd_.size() > dat_.size() ? cmd_.size() : dat_.size(); }

    // Timestamp of the rising edge of cycle k, and indices of its samples.
    int64_t edgeTime(size_t k) const;
    static size_t lowSample(size_t k) { return 1 + 2 * k; }
    static size_t highSample(size_t k) { return 2 + 2 * k; }

    testhost::Capture build() const;

private:
    Timing timing_;
    std::vector<uint8_t> cmd_, dat_;
};

} // namespace mmc::test

#endif
