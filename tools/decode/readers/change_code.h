// The change code: a compact list of change instants, the samples at which
// CLK, CMD or DAT0 takes new levels, which is all a decoder acting on clock
// edges needs of a capture (it sees the levels of an edge's sample and of
// the one before it, and a run of repeated samples changes neither).
//
// Each entry is the distance in samples from the entry before (the gap, at
// least 1) and the new levels (kClkBit | kCmdBit | kDatBit):
//
//   gap 1 to 31:   one byte, gap << 3 | levels
//   longer gaps:   the byte `levels` (gap bits 0), then the gap as a LEB128
//                  varint (7 bits a byte, low bits first)
//
// A list with ticks (captures that time each sample: VCD, CSV with a time
// column) follows each entry's gap with the change of tick from the entry
// before, zigzag-coded (0, -1, 1, -2 ... as 0, 1, 2, 3 ...) as a LEB128
// varint. The entry before the first of a list is at sample index -1, tick 0.
//
// So on a capture where nearly every sample changes, a change takes a byte;
// on an oversampled one, two. The code of n samples without ticks never
// takes more than n + 1 bytes (a gap of g > 31 takes at most 11 bytes).
#ifndef MMC_CAPTURE_CHANGE_CODE_H
#define MMC_CAPTURE_CHANGE_CODE_H

#include <cstddef>
#include <cstdint>

namespace mmc::capture::changecode {

inline constexpr unsigned kGapShift = 3;
inline constexpr uint8_t kLevelsMask = 7;
inline constexpr uint64_t kLongestShortGap = 31;
inline constexpr size_t kMaxVarintBytes = 10;
// The most bytes one entry takes.
inline constexpr size_t kMaxEntryBytes = 1 + 2 * kMaxVarintBytes;

inline uint8_t* putVarint(uint8_t* out, uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    return out;
}

inline const uint8_t* getVarint(const uint8_t* in, uint64_t& v) {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t b = *in++;
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80 || shift >= 63) return in;
    }
}

// Tick changes by modular arithmetic: exact for any two int64 ticks.
inline uint64_t tickStep(int64_t from, int64_t to) {
    const uint64_t d = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    return (d << 1) ^ (0 - (d >> 63)); // zigzag
}
inline int64_t tickAfter(int64_t from, uint64_t step) {
    const uint64_t d = (step >> 1) ^ (0 - (step & 1));
    return static_cast<int64_t>(static_cast<uint64_t>(from) + d);
}

// One entry; gap >= 1.
inline uint8_t* put(uint8_t* out, uint64_t gap, uint8_t levels) {
    if (gap - 1 < kLongestShortGap) {
        *out++ = static_cast<uint8_t>(gap << kGapShift | levels);
        return out;
    }
    *out++ = levels;
    return putVarint(out, gap);
}

inline uint8_t* putTicked(uint8_t* out, uint64_t gap, uint8_t levels, uint64_t step) {
    return putVarint(put(out, gap, levels), step);
}

struct Entry {
    uint64_t gap = 0;
    uint8_t levels = 0;
    uint64_t step = 0; // tick change, zigzag-coded; 0 without ticks
};

inline const uint8_t* get(const uint8_t* in, bool ticked, Entry& e) {
    const uint8_t b = *in++;
    e.levels = b & kLevelsMask;
    e.gap = b >> kGapShift;
    if (e.gap == 0) in = getVarint(in, e.gap);
    e.step = 0;
    if (ticked) in = getVarint(in, e.step);
    return in;
}

} // namespace mmc::capture::changecode

#endif
