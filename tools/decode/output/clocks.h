// How the clock ran, from the capture's changes walked as the decoder sees
// its clock (clock_edges.h): the clock rates of the summary, and the rising
// edges the decoder ignores as glitches, for the hint mmc-decode gives.
#ifndef MMC_DECODE_CLOCKS_H
#define MMC_DECODE_CLOCKS_H

#include <cstdint>
#include <optional>
#include <vector>

#include "change_store.h"
#include "time_base.h"

namespace mmc::decode {

// A clock rate, by the rising CLK edges of the samples.
struct ClockRate {
    double hz = 0;
    uint64_t cycles = 0;
};

// The clock rates of a capture's CLK changes, from the rising edges in
// [fromPs, toPs); ticks of `timeBase` (nothing when it is unknown), which
// count samples when `ticksAreSamples`.
std::optional<std::vector<ClockRate>> measureClocks(const store::ChangeStore& changes, const capture::TimeBase& timeBase,
                                                    bool ticksAreSamples, std::optional<int64_t> fromPs,
                                                    std::optional<int64_t> toPs);

// The rising CLK edges of a capture, and those the decoder ignores: a low
// phase (from the falling edge before, or from time 0) of the glitch limit
// or less, as the decoder measures it.
struct EdgeCounts {
    uint64_t rising = 0;
    uint64_t ignored = 0;
    int64_t longestIgnored = 0; // the longest low phase among the ignored after a falling edge, in host units
    std::optional<int64_t> longestIgnoredPs; // the same from the ticks, exactly (with ticksToPs)
};
EdgeCounts countClockEdges(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                           const std::optional<capture::TickScale>& ticksToPs);

} // namespace mmc::decode

#endif
