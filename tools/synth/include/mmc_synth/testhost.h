// Serves a synthesized capture to the recording test host, so that tests can
// decode it through the plug-in. Link mmc_synth_testhost.
#ifndef MMC_SYNTH_TESTHOST_H
#define MMC_SYNTH_TESTHOST_H

#include "mmc_synth/samples.h"
#include "recording_host.h"

namespace mmc::synth {

// A SampleSource over SampleRuns, without expanding it: getSample of sample
// i answers its levels and its timestamp in the runs' time unit.
class RunsSource : public mmc::testhost::SampleSource {
public:
    explicit RunsSource(const SampleRuns& runs) : runs_(runs) {}
    uint64_t size() const override { return runs_.size(); }
    void get(uint64_t index, int64_t& timestamp, SampleLevels& levels) const override {
        const uint8_t v = runs_.levels(index);
        timestamp = runs_.timestamp(index);
        levels.clk = v & kClk ? 1 : 0;
        levels.cmd = v & kCmd ? 1 : 0;
        levels.dat0 = v & kDat0 ? 1 : 0;
    }

private:
    const SampleRuns& runs_;
};

// The capture expanded into the test host's own form, one entry per sample.
inline mmc::testhost::Capture toCapture(const SampleRuns& runs) {
    mmc::testhost::Capture c;
    c.timestamps.reserve(static_cast<size_t>(runs.size()));
    c.levels.reserve(static_cast<size_t>(runs.size()));
    for (uint64_t i = 0; i < runs.size(); ++i) {
        const uint8_t v = runs.levels(i);
        c.push(runs.timestamp(i), v & kClk ? 1 : 0, v & kCmd ? 1 : 0, v & kDat0 ? 1 : 0);
    }
    return c;
}

} // namespace mmc::synth

#endif
