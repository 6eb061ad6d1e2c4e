// The built plug-in, loaded once per test program through its export, and a
// host bound to it.
#ifndef MMC_TEST_PLUGIN_H
#define MMC_TEST_PLUGIN_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "plugin_library.h"
#include "recording_host.h"

namespace mmc::test {

inline ProtoInterfaceFn pluginEntry() {
    static pluginhost::PluginLibrary library(testhost::builtPluginPath());
    if (!library.entry()) {
        std::fprintf(stderr, "%s\n", library.error().c_str());
        std::abort();
    }
    return library.entry();
}

// A recording host on which the plug-in's set-up has run.
inline std::unique_ptr<testhost::RecordingHost> boundHost(testhost::RecordingHost::Options options = {}) {
    auto host = std::make_unique<testhost::RecordingHost>(options);
    host->bind(pluginEntry());
    return host;
}

// Decodes a capture with the option off (frames) or on (DAT0 bytes).
inline testhost::DecodeResult decode(const testhost::Capture& capture, uint64_t capacity,
                                     bool viewDat = false) {
    testhost::RecordingHost::Options options;
    options.optionValue = viewDat ? 1 : 0;
    auto host = boundHost(options);
    host->setSource(&capture);
    return host->decode(capacity);
}

} // namespace mmc::test

#endif
