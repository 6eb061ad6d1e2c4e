/*
 * Builder calls append bits to two separate lanes, one vector entry per clock cycle, and build()
 * renders both into timed samples. Frames are computed as whole integers and then split into bits,
 * so a cut command is a full frame with its tail shifted off. build() leaves the lanes as they
 * are.
 */
#include "bus_builder.h"

namespace mmc::test {

uint64_t frame48(bool host, unsigned index, uint32_t argument) {
    // Bit 39 stays 0 as the start bit; a host frame with index 0 therefore begins with byte 0x40.
    const uint64_t head = (uint64_t{host ? 1u : 0u} << 38) | (uint64_t{index & 0x3Fu} << 32) | argument;
    return (head << 8) | (uint64_t{mmcCrc7(head, 40)} << 1) | 1u;
}

namespace {
void append(std::vector<uint8_t>& lane, uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) lane.push_back(static_cast<uint8_t>((value >> i) & 1u));
}
} // namespace

BusBuilder& BusBuilder::cmdBits(uint64_t value, int count) {
    append(cmd_, value, count);
    return *this;
}
BusBuilder& BusBuilder::cmdIdle(int cycles) {
    cmd_.insert(cmd_.end(), static_cast<size_t>(cycles), 1);
    return *this;
}
BusBuilder& BusBuilder::command(unsigned index, uint32_t argument) {
    return cmdBits(frame48(true, index, argument), 48);
}
BusBuilder& BusBuilder::response(unsigned index, uint32_t payload) {
    return cmdBits(frame48(false, index, payload), 48);
}
BusBuilder& BusBuilder::commandCut(unsigned index, uint32_t argument, int count) {
    // Keeps the leading bits; count must lie within 0 to 48, or the shift is invalid.
    return cmdBits(frame48(true, index, argument) >> (48 - count), count);
}
BusBuilder& BusBuilder::longResponse(const std::array<uint8_t, 16>& reg) {
    cmdBits(0b00111111, 8); // start, transmission 0, six reserved ones
    // Stops before byte 0, whose lowest bit gives way to the end bit: 8 + 120 + 7 + 1 = 136.
    for (size_t byte = 15; byte >= 1; --byte) cmdBits(reg[byte], 8);
    return cmdBits(reg[0] >> 1, 7).cmdBits(1, 1); // register bits 7..1, end bit
}

BusBuilder& BusBuilder::datBits(uint64_t value, int count) {
    append(dat_, value, count);
    return *this;
}
BusBuilder& BusBuilder::datIdle(int cycles) {
    dat_.insert(dat_.end(), static_cast<size_t>(cycles), 1);
    return *this;
}
BusBuilder& BusBuilder::block(const std::vector<uint8_t>& bytes) {
    datBits(0, 1);
    for (uint8_t b : bytes) datBits(b, 8);
    return datBits(0xFFFF, 16).datBits(1, 1);
}

BusBuilder& BusBuilder::sync() {
    const size_t n = cycles();
    cmd_.resize(n, 1);
    dat_.resize(n, 1);
    return *this;
}

int64_t BusBuilder::edgeTime(size_t k) const {
    // The opening high phase comes first: with the default timing, edges fall at 2000, 4000, 6000.
    return timing_.high + static_cast<int64_t>(k) * (timing_.low + timing_.high) + timing_.low;
}

testhost::Capture BusBuilder::build() const {
    testhost::Capture c;
    // This lone sample puts CLK high before cycle 0, and is why lowSample and highSample start at
    // 1 and 2.
    c.push(0, 1, 1, 1);
    const size_t n = cycles();
    for (size_t k = 0; k < n; ++k) {
        const int32_t cmd = k < cmd_.size() ? cmd_[k] : 1;
        const int32_t dat = k < dat_.size() ? dat_[k] : 1;
        const int64_t edge = edgeTime(k);
        c.push(edge - timing_.low, 0, cmd, dat);
        c.push(edge, 1, cmd, dat);
    }
    return c;
}

} // namespace mmc::test
