#include "bench_host.h"

#include <cstring>

namespace mmc::bench {
namespace {

BenchHost& of(ProtoHost* h) { return *reinterpret_cast<BenchHost*>(h); }

int32_t getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    BenchHost& host = of(h);
    *timestamp = host.timestamps[index];
    *levels = host.levels[index];
    return 1;
}

int32_t isAborted(ProtoHost*) { return 0; }

void* allocate(ProtoHost* h, uint64_t size) {
    BenchHost& host = of(h);
    const size_t rounded = (static_cast<size_t>(size) + 7) & ~size_t{7};
    if (rounded > sizeof host.arena - host.arenaUsed) return nullptr;
    void* p = host.arena + host.arenaUsed;
    host.arenaUsed += rounded;
    return p;
}

int32_t declareItem(ProtoHost* h, int32_t* cell, const char* label, uint32_t) {
    if (cell != nullptr && std::strcmp(label, kViewDatLabel) == 0) of(h).optionCell = cell;
    return 1;
}

int32_t registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t) {
    if (recordSize != sizeof(MmcRecord)) return 0;
    of(h).decoder = fn;
    of(h).decoderUser = user;
    return 1;
}

int32_t registerFormatter(ProtoHost*, ProtoFormatFn, void*, uint32_t) { return 1; }
int32_t registerAuxHandler(ProtoHost*, ProtoAuxFn, void*, uint32_t) { return 1; }
int32_t endRegistration(ProtoHost*, uint32_t) { return 1; }

} // namespace

void initHost(BenchHost& host) {
    ProtoHost& t = host.table;
    t.version = 3;
    t.allocate = allocate;
    t.endRegistration = endRegistration;
    t.declareItem = declareItem;
    t.isAborted = isAborted;
    t.getSample = getSample;
    t.registerDecoder = registerDecoder;
    t.registerFormatter = registerFormatter;
    t.registerAuxHandler = registerAuxHandler;
}

bool bindPlugin(BenchHost& host, ProtoInterfaceFn entry, std::string& error) {
    if (entry(&host.table, 0) != 1) {
        error = "the plug-in's set-up failed";
        return false;
    }
    if (host.decoder == nullptr || host.optionCell == nullptr ||
        host.decoderUser != host.optionCell) {
        error = "the plug-in registered no decoder bound to its option";
        return false;
    }
    return true;
}

} // namespace mmc::bench
