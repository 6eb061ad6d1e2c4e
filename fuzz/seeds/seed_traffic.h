// Bus traffic for the seed corpora: the captures the fuzzers start from.
#ifndef MMC_FUZZ_SEED_TRAFFIC_H
#define MMC_FUZZ_SEED_TRAFFIC_H

#include <string>
#include <vector>

#include "capture_case.h"

namespace mmc::fuzz {

struct SeedCapture {
    std::string name;
    std::vector<Sample> samples;
    bool dataBlocks = false; // worth decoding with the option on
};

std::vector<SeedCapture> seedCaptures();

} // namespace mmc::fuzz

#endif
