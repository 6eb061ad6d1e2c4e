// The cheapest host the plug-in can have: getSample is an array lookup in
// captures held in memory, isAborted always answers no, and set-up keeps only
// what decoding needs (the decoder callback and the option cell).
#ifndef MMC_BENCH_HOST_H
#define MMC_BENCH_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "mmc_plugin.h"

namespace mmc::bench {

// The table comes first, so that the table pointer the plug-in is given is
// the host itself.
struct BenchHost {
    ProtoHost table{};
    const int64_t* timestamps = nullptr;
    const SampleLevels* levels = nullptr;

    // What set-up registered.
    ProtoDecodeFn decoder = nullptr;
    void* decoderUser = nullptr;
    int32_t* optionCell = nullptr;
    alignas(8) unsigned char arena[64]{};
    size_t arenaUsed = 0;
};

// Fills in the services.
void initHost(BenchHost& host);

// Runs the plug-in's set-up on the host; false with `error` set when the
// plug-in did not register a decoder and its option.
bool bindPlugin(BenchHost& host, ProtoInterfaceFn entry, std::string& error);

} // namespace mmc::bench

#endif
