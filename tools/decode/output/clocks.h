// How the clock ran, from the capture's changes walked as the decoder sees
// its clock (clock_edges.h): the clock rates of the summary. (The rising
// edges the decoder ignores as glitches, for the hint mmc-decode gives, are
// counted by the walk itself: EdgeCounts in clock_edges.h.)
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

} // namespace mmc::decode

#endif
