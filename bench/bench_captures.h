// The captures the plug-in benchmark decodes, held in memory the way a host
// holds them: one timestamp and one set of levels per sample.
//
// Three kinds of bus, each as dense as a real one gets at two samples per
// clock cycle (a 25 MHz clock sampled at 50 MHz): an idle bus with the clock
// running, back-to-back command/response traffic, and back-to-back DAT0
// blocks after CMD17/CMD18.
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

// Exactly `samples` samples of the given traffic.
Samples makeCapture(Traffic traffic, uint64_t samples);

} // namespace mmc::bench

#endif
