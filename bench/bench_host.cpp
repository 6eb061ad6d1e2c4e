/*
 * Hands the plug-in's decoder samples straight from the caller's arrays, which must stay alive
 * while samples are read, and accepts a plug-in only once its set-up has registered what decoding
 * needs.
 */
#include "bench_host.h"

namespace mmc::bench {
namespace {

int32_t serveSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    const auto& capture = pluginhost::PluginHost::sampleState<BenchHost::Capture>(h);
    *timestamp = capture.timestamps[index];
    *levels = capture.levels[index];
    return 1;
}

} // namespace

void BenchHost::serve(const int64_t* timestamps, const SampleLevels* levels) {
    serveSamplesDirectly(&serveSample, Capture{timestamps, levels});
}

bool BenchHost::bindPlugin(ProtoInterfaceFn entry, std::string& error) {
    if (setUp(entry) != 1) {
        error = "the plug-in's set-up failed";
        return false;
    }
    const pluginhost::Callbacks& c = callbacks();
    // The decoder's user pointer must be the option cell itself, because the bench picks frame or
    // data mode by writing that cell before a decode.
    if (c.decoder == nullptr || c.recordSize != sizeof(MmcRecord) || optionCell() == nullptr ||
        c.decoderUser != optionCell()) {
        error = "the plug-in registered no decoder bound to its option";
        return false;
    }
    return true;
}

} // namespace mmc::bench
