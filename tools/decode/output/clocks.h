// How the clock ran, from the capture's changes walked as the decoder sees
// its clock (clock_edges.h), in one walk: the clock rates of the summary,
// where the data lines change faster than the clock shows (both for the
// sampling hints, sampling.h), and the rising edges the decoder ignores as
// glitches, for the hint mmc-decode gives.
#ifndef MMC_DECODE_CLOCKS_H
#define MMC_DECODE_CLOCKS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "change_store.h"
#include "time_base.h"

namespace mmc::decode {

// A clock rate, by the rising CLK edges of the samples.
struct ClockRate {
    double hz = 0;
    uint64_t cycles = 0;
    // The first and the last rising edge of the runs at this rate.
    int64_t fromPs = 0, toPs = 0;
};

// A stretch in which CMD or DAT0 changes more than once between two rising
// CLK edges, which a bus whose lines change once a clock cycle does not do:
// the clock runs faster than the samples show it (aliased, or not seen).
struct FastDataSpan {
    int64_t fromPs = 0, toPs = 0; // its first and last such change
    uint64_t excess = 0;          // changes beyond one a line between two rising edges
};

// The rising CLK edges of a capture, and those the decoder ignores: a low
// phase (from the falling edge before, or from time 0) of the glitch limit
// or less, as the decoder measures it.
struct EdgeCounts {
    uint64_t rising = 0;
    uint64_t ignored = 0;
    int64_t longestIgnored = 0; // the longest low phase among the ignored after a falling edge, in host units
    std::optional<int64_t> longestIgnoredPs; // the same from the ticks, exactly (with ticksToPs)
};

struct ClockSurvey {
    std::optional<std::vector<ClockRate>> rates; // nothing: the capture gives no time
    std::vector<FastDataSpan> fastData;          // none without time
    EdgeCounts edges;
    bool stopped = false; // the walk stopped early: the rest is not surveyed
};

// What a survey walks with: the capture's ticks in host units, as the
// decoder is served them, and in picoseconds (nothing when the capture
// gives no time: then only the edges are counted); whether the ticks count
// samples (a period may then be a sample off); the time window of the rates.
struct SurveyScales {
    capture::TickScale ticksToHost;
    std::optional<capture::TickScale> ticksToPs;
    bool ticksAreSamples = true;
    std::optional<int64_t> fromPs, toPs;
};

// Whether a survey could find the samples too few for the clock: not when
// no change of a capture without ticks comes a sample after the one before.
// Then every clock phase lasts two samples or more, every cycle four; and
// data that outrun an aliased clock change at any sample, a sample after
// some other change. A walk of the store far cheaper than a survey. Always
// true for a store with ticks.
bool mayBeUndersampled(const store::ChangeStore& changes, const std::function<bool()>& stop = {});

// One walk of a capture's changes: the clock rates from the rising edges in
// the window, the stretches of data faster than the clock and the edge
// counts (both over the whole capture). Stops early (now and then it asks)
// when `stop` says so. StoreError if the store cannot be read back.
ClockSurvey surveyClock(const store::ChangeStore& changes, const SurveyScales& scales,
                        const std::function<bool()>& stop = {});

} // namespace mmc::decode

#endif
