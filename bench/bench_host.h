// The cheapest host the plug-in can have, on the plug-in host kit: getSample
// is an array lookup in captures held in memory, called straight from the
// table; isAborted always answers no; set-up keeps only what decoding needs
// (the decoder callback and the option cell).
#ifndef MMC_BENCH_HOST_H
#define MMC_BENCH_HOST_H

#include <cstdint>
#include <string>

#include "mmc_plugin.h"
#include "plugin_host.h"

namespace mmc::bench {

class BenchHost : public pluginhost::PluginHost {
public:
    // The capture getSample serves, kept beside the table.
    struct Capture {
        const int64_t* timestamps;
        const SampleLevels* levels;
    };
    void serve(const int64_t* timestamps, const SampleLevels* levels);

    // Runs the plug-in's set-up on the host; false with `error` set when the
    // plug-in did not register a decoder and its option.
    bool bindPlugin(ProtoInterfaceFn entry, std::string& error);
};

} // namespace mmc::bench

#endif
