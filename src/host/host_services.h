// Thin wrappers over the host's services. Each passes its arguments on
// unchanged; the plug-in calls the host only through these.
#ifndef MMC_HOST_SERVICES_H
#define MMC_HOST_SERVICES_H

#include <cstdarg>

#include "proto_host.h"

namespace mmc::host {

// Each service is a function pointer in the host's table and takes that table as its own first
// argument, which is why h appears twice in these calls. The result can be null, and registration
// then goes on without the option.
inline void* allocate(ProtoHost* h, uint64_t size) { return h->allocate(h, size); }
inline void reserved16(ProtoHost* h, void* value) { h->reserved16(h, value); }
inline int32_t endRegistration(ProtoHost* h, uint32_t value) { return h->endRegistration(h, value); }
// A null cell declares a channel, a non-null one an option stored in that cell.
inline int32_t declareItem(ProtoHost* h, int32_t* cell, const char* label, uint32_t flags) {
    return h->declareItem(h, cell, label, flags);
}
// A nonzero result asks the decoder to stop.
inline int32_t isAborted(ProtoHost* h) { return h->isAborted(h); }
// The sample comes back through timestamp and levels, so both must point to writable storage.
inline int32_t getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    return h->getSample(h, index, timestamp, levels);
}
inline void reserved56(ProtoHost* h, void* value) { h->reserved56(h, value); }

// printText takes its arguments as a va_list; this is the printf-style face.
inline void printText(ProtoHost* h, const char* format, ...) {
    va_list args;
    // va_start must name the last fixed parameter, so format has to stay directly before the
    // ellipsis.
    va_start(args, format);
    // The list is valid only until va_end, so the host has to finish formatting within this call.
    h->printText(h, format, args);
    va_end(args);
}

inline void setTextAttribute(ProtoHost* h, uint32_t code) { h->setTextAttribute(h, code); }
// The plug-in passes its option cell as user and sizeof(MmcRecord) as recordSize, the stride of
// the record buffer.
inline int32_t registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize,
                               int32_t value) {
    return h->registerDecoder(h, fn, user, recordSize, value);
}
inline int32_t registerFormatter(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t value) {
    return h->registerFormatter(h, fn, user, value);
}
inline int32_t reserved96(ProtoHost* h, void* a, void* b, uint32_t value) {
    return h->reserved96(h, a, b, value);
}
inline int32_t reserved104(ProtoHost* h, void* a, void* b, uint32_t value, int32_t x, int32_t y,
                           int32_t z) {
    return h->reserved104(h, a, b, value, x, y, z);
}
inline int32_t reserved112(ProtoHost* h, void* a, void* b, uint32_t value) {
    return h->reserved112(h, a, b, value);
}
inline int32_t registerAuxHandler(ProtoHost* h, ProtoAuxFn fn, void* user, uint32_t value) {
    return h->registerAuxHandler(h, fn, user, value);
}
// Offsets 128 and 136 exist only from interface version 2 on.
inline int32_t reserved128(ProtoHost* h, void* a, void* b, uint32_t value) {
    // The version is tested before the pointer is read, because an older table has no such entry.
    // The caller then gets 0.
    return h->version < 2 ? 0 : h->reserved128(h, a, b, value);
}
inline int32_t reserved136(ProtoHost* h, void* a, void* b, uint32_t value) {
    return h->version < 2 ? 0 : h->reserved136(h, a, b, value);
}
inline int32_t reserved144(ProtoHost* h, void* a, uint32_t value, void* b, void* c) {
    return h->reserved144(h, a, value, b, c);
}

} // namespace mmc::host

#endif
