// How the clock ran, from the capture's changes walked as the decoder sees
// its clock (clock_edges.h): the clock rates of the summary; and in one walk
// of the whole capture (the clock survey) its rates again, where the data
// lines change faster than the clock shows (both for the sampling hints,
// sampling.h), and the rising edges the decoder ignores as glitches, for
// the hint mmc-decode gives.
#ifndef MMC_DECODE_CLOCKS_H
#define MMC_DECODE_CLOCKS_H

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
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

// A stretch of the bus whose clock edges count: a frame or a run of data
// bytes, by the decoder's timestamps (host units). The edge at `anchor` (a
// frame's start bit, a run's first byte's last bit) counts, with `before`
// accepted edges before it (a byte's first seven bits) and `after` after it
// (a frame's other bits), and every edge up to `last` (a run's last byte).
struct ClockSpan {
    int64_t anchor = 0;
    int64_t last = std::numeric_limits<int64_t>::min();
    uint16_t before = 0;
    uint16_t after = 0;
};

// What the clock rates are measured from: the changes of a capture (ticks
// of `timeBase`, nothing measured when it is unknown, samples when
// `ticksAreSamples`), walked as the decoder walks them (`ticksToHost`).
struct ClockSource {
    const store::ChangeStore* changes = nullptr;
    capture::TimeBase timeBase;
    bool ticksAreSamples = true;
    capture::TickScale ticksToHost;
};

// The clock rates of a capture's CLK changes, from the rising edges in
// [fromPs, toPs), and (with `spans`, in the order of their anchors) only
// those of the spans: a run of cycles ends where a span does.
std::optional<std::vector<ClockRate>> measureClocks(const ClockSource& source, std::optional<int64_t> fromPs,
                                                    std::optional<int64_t> toPs,
                                                    const std::vector<ClockSpan>* spans = nullptr);

// The rising CLK edges of a capture, and those the decoder ignores: a low
// phase (from the falling edge before, or from time 0) of the glitch limit
// or less, as the decoder measures it.
struct EdgeCounts {
    uint64_t rising = 0;
    uint64_t ignored = 0;
    int64_t longestIgnored = 0; // the longest low phase among the ignored after a falling edge, in host units
    std::optional<int64_t> longestIgnoredPs; // the same from the ticks, exactly (with ticksToPs)
};

// A stretch in which CMD or DAT0 changes more than once between two rising
// CLK edges, which a bus whose lines change once a clock cycle does not do:
// the clock runs faster than the samples show it (aliased, or not seen).
struct FastDataSpan {
    int64_t fromPs = 0, toPs = 0; // its first and last such change
    uint64_t excess = 0;          // changes beyond one a line between two rising edges
};

struct ClockSurvey {
    std::optional<std::vector<ClockRate>> rates; // nothing: the capture gives no time
    std::vector<FastDataSpan> fastData;          // none without time
    EdgeCounts edges;
    bool stopped = false; // the walk stopped early: the rest is not surveyed
};

// Whether a survey could find the samples too few for the clock: not when
// no change of a capture without ticks comes a sample after the one before.
// Then every clock phase lasts two samples or more, every cycle four; and
// data that outrun an aliased clock change at any sample, a sample after
// some other change. A walk of the store far cheaper than a survey. Always
// true for a store with ticks.
bool mayBeUndersampled(const store::ChangeStore& changes, const std::function<bool()>& stop = {});

// The clock survey: one walk of the whole capture for its clock rates, the
// stretches of data faster than the clock and the edge counts. Stops early
// (now and then it asks) when `stop` says so. StoreError if the store
// cannot be read back.
ClockSurvey surveyClock(const ClockSource& source, const std::function<bool()>& stop = {});

// The same walk as the capture is read: walk() after each append walks what
// came (StoreError as above; false when `stop` said so, the survey then
// stopped), finish() once it is all read gives the survey.
class ClockSurveyor {
public:
    explicit ClockSurveyor(const ClockSource& source);
    ~ClockSurveyor();
    bool walk(const std::function<bool()>& stop = {});
    ClockSurvey finish();
    // What mayBeUndersampled() says of the changes walked.
    bool mayBeUndersampled() const;

private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
    ClockSurvey survey_;
};

} // namespace mmc::decode

#endif
