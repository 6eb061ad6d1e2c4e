// A plug-in for the Ctrl-C test of mmc-decode: it loads the built plug-in
// and passes everything through to it, except that when the decoder first
// asks whether to stop (isAborted, after its first 4096 samples) the
// process stops itself with SIGSTOP. The test sees the stop through
// waitpid: from then on it knows the decode is under way, and that it
// cannot end before the test lets the process go on.
#include <csignal>
#include <dlfcn.h>

#include "mmc_plugin.h"

namespace {

ProtoRegisterDecoderFn g_registerDecoder = nullptr;
ProtoDecodeFn g_decode = nullptr;
ProtoIsAbortedFn g_isAborted = nullptr;
bool g_held = false;

int32_t holdingIsAborted(ProtoHost* host) {
    if (!g_held) {
        g_held = true;
        std::raise(SIGSTOP);
    }
    return g_isAborted(host);
}

int64_t holdingDecode(ProtoHost* host, MmcRecord* records, uint64_t capacity, void* ignored, uint64_t sampleCount,
                      int32_t* viewDat) {
    g_isAborted = host->isAborted;
    host->isAborted = &holdingIsAborted;
    const int64_t result = g_decode(host, records, capacity, ignored, sampleCount, viewDat);
    host->isAborted = g_isAborted;
    return result;
}

int32_t registerHoldingDecoder(ProtoHost* host, ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t value) {
    g_decode = fn;
    return g_registerDecoder(host, &holdingDecode, user, recordSize, value);
}

} // namespace

extern "C" MMC_PLUGIN_EXPORT int32_t PROTO_Interface(ProtoHost* host, uint32_t value) {
    void* plugin = ::dlopen(MMC_PLUGIN_BUILT, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) return 0;
    const auto entry = reinterpret_cast<ProtoInterfaceFn>(::dlsym(plugin, "PROTO_Interface"));
    if (!entry) return 0;
    g_registerDecoder = host->registerDecoder;
    host->registerDecoder = &registerHoldingDecoder;
    const int32_t result = entry(host, value);
    host->registerDecoder = g_registerDecoder;
    return result;
}
