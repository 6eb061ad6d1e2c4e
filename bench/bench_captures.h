// The captures the plug-in benchmark decodes, held in memory the way a host
// holds them: one timestamp and one set of levels per sample.
//
// Three kinds of bus, with the clock running all the time: an idle bus,
// back-to-back command/response traffic, and back-to-back DAT0 blocks after
// CMD17/CMD18. Samples are 10 ns apart (100 MHz) and a clock cycle takes
// samplesPerCycle of them: 4 is a 25 MHz card clock, 2 is the fewest that
// show every cycle (a 25 MHz clock sampled at 50 MHz), where every sample is
// a clock edge.
#ifndef MMC_BENCH_CAPTURES_H
#define MMC_BENCH_CAPTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "proto_host.h"

namespace mmc::bench {

struct Samples {
    std::string name;
    std::vector<int64_t> timestamps;
    std::vector<SampleLevels> levels;
    uint64_t size() const { return timestamps.size(); }
};

enum class Traffic { Idle, Commands, Blocks };

const char* trafficName(Traffic traffic);

// Exactly `samples` samples of the given traffic, from the synthesizer;
// samplesPerCycle divides 100000. Throws what the synthesizer throws.
Samples makeCapture(Traffic traffic, uint64_t samples, unsigned samplesPerCycle);

} // namespace mmc::bench

#endif
