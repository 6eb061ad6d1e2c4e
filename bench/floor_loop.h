// The floor of the plug-in's decode loop: exactly the calls the decoder must
// make, one getSample per sample through the table and one isAborted before
// every sample whose index is a multiple of 4096, with what getSample
// returns folded into the result so that none of it can be left out.
#ifndef MMC_BENCH_FLOOR_LOOP_H
#define MMC_BENCH_FLOOR_LOOP_H

#include <cstdint>

#include "proto_host.h"

namespace mmc::bench {

inline uint64_t floorPass(ProtoHost* h, uint64_t sampleCount) {
    constexpr uint64_t kPollMask = 4096 - 1;
    int64_t t = 0;
    SampleLevels levels{};
    h->getSample(h, 0, &t, &levels);
    uint64_t sum = static_cast<uint64_t>(levels.clk);
    uint64_t i = 1;
    while (i < sampleCount) {
        const uint64_t nextPoll = (i | kPollMask) + 1;
        const uint64_t end = nextPoll < sampleCount ? nextPoll : sampleCount;
        for (; i < end; ++i) {
            h->getSample(h, i, &t, &levels);
            sum += static_cast<uint64_t>(levels.clk ^ levels.cmd ^ levels.dat0);
        }
        if (i < sampleCount && h->isAborted(h) != 0) break;
    }
    return sum + static_cast<uint64_t>(t);
}

} // namespace mmc::bench

#endif
