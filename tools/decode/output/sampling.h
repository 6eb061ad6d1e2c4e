// Whether the samples show the clock well enough to read its bits: for each
// clock rate measured, the samples a cycle (under 4, a bit's sample may miss
// its level, and near 2 the clock may be aliased: faster than it shows); and
// where the data lines change faster than the clock can clock them (the
// clock is faster than the samples show). Each problem names its span, and
// the sample rate that would be enough; the frames decoded there are likely
// wrong because of it.
#ifndef MMC_DECODE_SAMPLING_H
#define MMC_DECODE_SAMPLING_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clocks.h"

namespace mmc::decode {

// Samples a clock cycle below which its bits are not read reliably.
inline constexpr double kEnoughSamplesPerCycle = 4;

// "2.0", "2.7", "250": samples a cycle as the summary and the hints show them.
std::string samplesPerCycleText(double samplesPerCycle);

struct SamplingProblem {
    int64_t fromPs = 0, toPs = 0;
    std::optional<double> clockHz;         // the clock measured there; none: not seen
    std::optional<double> samplesPerCycle; // at that rate, with the sample rate known
    bool aliased = false;                  // near half the sample rate, or the data outrun it
    uint64_t excess = 0;                   // data changes beyond one a line a cycle
    std::optional<uint64_t> enoughHz;      // a sample rate that shows the measured clock
};

// The problems of a survey (its rates over the whole capture), at
// `sampleRate` (unknown for a VCD or CSV that times its samples: then only
// the data that outrun the clock tell).
std::vector<SamplingProblem> samplingProblems(const ClockSurvey& survey, std::optional<uint64_t> sampleRate);

// One problem as a sentence: "from 2.540 us to 68.300 us the 24.68 MHz clock
// has 2.0 samples a cycle at 50 MHz ...; sample at 100 MHz or more".
std::string samplingText(const SamplingProblem& p, std::optional<uint64_t> sampleRate);

// "25 MHz", "2.5 MHz", "400 kHz": a rate as the hints give it.
std::string rateText(double hz);

} // namespace mmc::decode

#endif
