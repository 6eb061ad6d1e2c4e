// The change code: a compact list of change instants, the samples at which
// the chosen lines take new levels, which is all a decoder acting on clock
// edges needs of a capture (it sees the levels of an edge's sample and of
// the one before it, and a run of repeated samples changes neither).
//
// Each entry is the distance in samples from the entry before (the gap, at
// least 1) and the new levels (capture::Levels: CLK, CMD, DAT0 in the low
// three bits, the plug-in's lines; DAT1 to DAT7, the upper lines, above).
// An entry keeps the upper lines of the entry before unless it says so:
//
//   gap 1 to 31:   one byte, gap << 3 | CLK CMD DAT0
//   longer gaps:   the byte CLK CMD DAT0 (gap bits 0), then the gap as a
//                  LEB128 varint (7 bits a byte, low bits first), which is
//                  32 or more: its first byte is never below 32
//   upper lines:   the byte CLK CMD DAT0 (gap bits 0), then a byte below 32:
//                  the gap (1 to 31) or 0, then a byte of DAT1 to DAT7 (bit
//                  n - 1 is DATn), then, after a 0, the gap as a varint
//
// A list with ticks (captures that time each sample: VCD, CSV with a time
// column) follows each entry's gap with the change of tick from the entry
// before, zigzag-coded (0, -1, 1, -2 ... as 0, 1, 2, 3 ...) as a LEB128
// varint. The entry before the first of a list is at sample index -1, tick
// 0, its upper lines 0.
//
// So on a capture where nearly every sample changes, a change takes a byte;
// on an oversampled one, two; where DAT1 to DAT7 change too, three. The code
// of n samples without ticks never takes more than n + 1 bytes while the
// upper lines stay, nor 3n + 1 when they move (maxBytes).
#ifndef MMC_CAPTURE_CHANGE_CODE_H
#define MMC_CAPTURE_CHANGE_CODE_H

#include <cstddef>
#include <cstdint>

#include "capture_reader.h"

namespace mmc::capture::changecode {

inline constexpr unsigned kGapShift = 3;
inline constexpr uint8_t kLevelsMask = 7;  // the plug-in's lines of an entry's first byte
inline constexpr unsigned kUpperShift = 3; // the upper lines' place in Levels
inline constexpr uint64_t kLongestShortGap = 31;
inline constexpr size_t kMaxVarintBytes = 10;
// The most bytes one entry takes.
inline constexpr size_t kMaxEntryBytes = 3 + 2 * kMaxVarintBytes;

// The most bytes the code of n samples without ticks takes (with ticks:
// n * kMaxEntryBytes), with or without upper lines that move.
inline constexpr size_t maxBytes(size_t n, bool upperLines) { return (upperLines ? 3 * n : n) + 1; }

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

// One entry of the plug-in's lines alone (the upper lines stay); gap >= 1.
inline uint8_t* put(uint8_t* out, uint64_t gap, uint8_t levels) {
    if (gap - 1 < kLongestShortGap) {
        *out++ = static_cast<uint8_t>(gap << kGapShift | levels);
        return out;
    }
    *out++ = levels;
    return putVarint(out, gap);
}

// One entry after one whose levels were `before`; gap >= 1.
inline uint8_t* put(uint8_t* out, uint64_t gap, Levels levels, Levels before) {
    const auto low = static_cast<uint8_t>(levels & kLevelsMask);
    if (((levels ^ before) & kUpperDatLines) == 0) return put(out, gap, low);
    *out++ = low;
    const bool shortGap = gap - 1 < kLongestShortGap;
    *out++ = shortGap ? static_cast<uint8_t>(gap) : 0;
    *out++ = static_cast<uint8_t>(levels >> kUpperShift);
    return shortGap ? out : putVarint(out, gap);
}

inline uint8_t* putTicked(uint8_t* out, uint64_t gap, Levels levels, Levels before, uint64_t step) {
    return putVarint(put(out, gap, levels, before), step);
}

struct Entry {
    uint64_t gap = 0;
    Levels levels = 0;
    uint64_t step = 0; // tick change, zigzag-coded; 0 without ticks
};

// The entry at `in`, after the entry `e` (whose upper lines it keeps
// unless it changes them; a default Entry before a list's first).
inline const uint8_t* get(const uint8_t* in, bool ticked, Entry& e) {
    const uint8_t b = *in++;
    e.gap = b >> kGapShift;
    Levels upper = e.levels & kUpperDatLines;
    if (e.gap == 0) {
        if (*in < 32) {
            e.gap = *in++;
            upper = static_cast<Levels>(*in++ << kUpperShift);
        }
        if (e.gap == 0) in = getVarint(in, e.gap);
    }
    e.levels = static_cast<Levels>(upper | (b & kLevelsMask));
    e.step = 0;
    if (ticked) in = getVarint(in, e.step);
    return in;
}

} // namespace mmc::capture::changecode

#endif
