/*
 * Fills the C table of services a plug-in is handed and runs the plug-in's set-up, decoder and
 * formatter through it. A call from the plug-in lands in a static entry, which finds the host
 * through the table pointer and forwards to a virtual service inside a catch. A caught exception
 * waits in the host until the plug-in's function has returned, and is then rethrown to the host's
 * caller. Set-up has to come first, because the register services store the callbacks that the two
 * run methods need.
 */
#include "plugin_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace mmc::pluginhost {

namespace {

// Runs one service: what it throws is kept, and the plug-in gets `failed`.
template <class Result, class Service>
Result guarded(ProtoHost* h, Result failed, Service&& service) noexcept {
    try {
        return service(PluginHost::of(h));
    } catch (...) {
        // Has to be called inside the catch block, since it takes the exception currently being
        // handled.
        PluginHost::keepFault(h);
        return failed;
    }
}

template <class Service>
void guarded(ProtoHost* h, Service&& service) noexcept {
    try {
        service(PluginHost::of(h));
    } catch (...) {
        PluginHost::keepFault(h);
    }
}

// What getSample answers where there is no sample to give.
int32_t quietLines(int64_t* timestamp, SampleLevels* levels) noexcept {
    *timestamp = 0;
    *levels = {0, 1, 1};
    return 0;
}

} // namespace

PluginHost::PluginHost(int32_t version) {
    ProtoHost& t = binding_.table;
    // Clears the table alone, before the entries go in, so a slot that is not assigned below stays
    // null.
    std::memset(&t, 0, sizeof t);
    t.version = version;
    t.allocate = &allocateEntry;
    t.reserved16 = &reserved16Entry;
    t.endRegistration = &endRegistrationEntry;
    t.declareItem = &declareItemEntry;
    t.isAborted = &isAbortedEntry;
    t.getSample = &getSampleEntry;
    t.reserved56 = &reserved56Entry;
    t.printText = &printTextEntry;
    t.setTextAttribute = &setTextAttributeEntry;
    t.registerDecoder = &registerDecoderEntry;
    t.registerFormatter = &registerFormatterEntry;
    // The plug-in's call does not say which slot it came through, so the offset is compiled into
    // one instance for each slot of this signature.
    t.reserved96 = &reserved3Entry<96>;
    t.reserved104 = &reserved104Entry;
    t.reserved112 = &reserved3Entry<112>;
    t.registerAuxHandler = &registerAuxHandlerEntry;
    t.reserved128 = &reserved3Entry<128>;
    t.reserved136 = &reserved3Entry<136>;
    t.reserved144 = &reserved144Entry;
    t.pluginVersion = -1;
    binding_.self = this;
}

void PluginHost::rethrowFault() {
    // The exchange empties the slot before the throw, so the host can be run again after its
    // caller has handled the exception.
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
}

int32_t PluginHost::setUp(ProtoInterfaceFn entry) {
    // A second set-up starts with no callbacks and no option cell, but blocks handed out earlier
    // stay allocated.
    callbacks_ = {};
    optionCell_ = nullptr;
    fault_ = nullptr;
    const int32_t result = entry(table(), 0);
    rethrowFault();
    return result;
}

int64_t PluginHost::runDecoder(MmcRecord* records, uint64_t capacity, uint64_t sampleCount, void* ignored) {
    if (!callbacks_.decoder) throw std::logic_error("the plug-in registered no decoder");
    // A fault left from before would make isAborted answer 1 at the first poll and getSample give
    // only quiet lines.
    fault_ = nullptr;
    // The callback takes `ignored` before the sample count, the reverse of this method's own
    // parameters.
    const int64_t result = callbacks_.decoder(table(), records, capacity, ignored, sampleCount,
                                              static_cast<int32_t*>(callbacks_.decoderUser));
    rethrowFault();
    return result;
}

void PluginHost::runFormatter(const MmcRecord& record, Annotation* out) {
    if (!callbacks_.formatter) throw std::logic_error("the plug-in registered no formatter");
    if (out) out->clear();
    fault_ = nullptr;
    annotation_ = out;
    callbacks_.formatter(table(), &record, static_cast<int32_t*>(callbacks_.formatterUser));
    // Reset before the rethrow, which may leave the method; otherwise later prints would go to an
    // annotation the caller may have destroyed.
    annotation_ = nullptr;
    rethrowFault();
}

// --- the default services

void* PluginHost::allocate(uint64_t size) {
    // A request for 0 bytes gets a block of one byte.
    auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(size, 1))); // zeroed
    void* p = block.get();
    // Growth of the arena moves the owning pointers, not the blocks, so addresses already handed
    // out stay valid. If the push throws, the block is freed here and the plug-in gets null.
    arena_.push_back(std::move(block));
    return p;
}

int32_t PluginHost::endRegistration(uint32_t) { return 1; }

int32_t PluginHost::declareItem(int32_t* cell, const char* label, uint32_t) {
    // The label must match exactly, and a later match replaces the cell. The address is kept, not
    // the value.
    if (cell && label && std::strcmp(label, kViewDatLabel) == 0) optionCell_ = cell;
    return 1;
}

int32_t PluginHost::isAborted() { return 0; }

int32_t PluginHost::getSample(uint64_t, int64_t* timestamp, SampleLevels* levels) {
    return quietLines(timestamp, levels);
}

void PluginHost::printText(const char* format, va_list args) {
    if (!annotation_ || !format) return;
    std::string& text = annotation_->text;
    char small[256];
    va_list again;
    // The first vsnprintf uses up `args`, so a second pass over a long text needs its own copy,
    // taken beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n > 0) {
        // `n` leaves out the terminator: 255 bytes still fit in `small`, 256 do not. A negative
        // `n`, a formatting error, adds nothing.
        if (static_cast<size_t>(n) < sizeof small) {
            text.append(small, static_cast<size_t>(n)); // by length: a %c of 0 stays
        } else {
            const size_t at = text.size();
            // The extra byte is for vsnprintf's terminator and is cut off again below. With 10
            // bytes present and n = 300, the text grows to 311, is written from offset 10 and ends
            // at 310.
            text.resize(at + static_cast<size_t>(n) + 1);
            std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
            text.resize(at + static_cast<size_t>(n));
        }
    }
    va_end(again);
}

void PluginHost::setTextAttribute(uint32_t code) {
    // The current length is the offset of the next byte printed: after "ab" a mark gets 2. Codes
    // set with no text between them share an offset and keep their order.
    if (annotation_) annotation_->marks.push_back({code, annotation_->text.size()});
}

int32_t PluginHost::registerDecoder(ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t) {
    // A later registration replaces the earlier one.
    callbacks_.decoder = fn;
    callbacks_.decoderUser = user;
    callbacks_.recordSize = recordSize;
    return 1;
}

int32_t PluginHost::registerFormatter(ProtoFormatFn fn, void* user, uint32_t) {
    callbacks_.formatter = fn;
    callbacks_.formatterUser = user;
    return 1;
}

int32_t PluginHost::registerAuxHandler(ProtoAuxFn fn, void* user, uint32_t) {
    callbacks_.auxHandler = fn;
    callbacks_.auxUser = user;
    return 1;
}

void PluginHost::reservedCalled(unsigned) {}

// --- the table's entries

void* PluginHost::allocateEntry(ProtoHost* h, uint64_t size) noexcept {
    // The result type is spelled out because nullptr alone would deduce nullptr_t.
    return guarded<void*>(h, nullptr, [&](PluginHost& self) { return self.allocate(size); });
}

void PluginHost::reserved16Entry(ProtoHost* h, void*) noexcept {
    guarded(h, [](PluginHost& self) { self.reservedCalled(16); });
}

int32_t PluginHost::endRegistrationEntry(ProtoHost* h, uint32_t value) noexcept {
    return guarded<int32_t>(h, 0, [&](PluginHost& self) { return self.endRegistration(value); });
}

int32_t PluginHost::declareItemEntry(ProtoHost* h, int32_t* cell, const char* label, uint32_t flags) noexcept {
    return guarded<int32_t>(h, 0, [&](PluginHost& self) { return self.declareItem(cell, label, flags); });
}

int32_t PluginHost::isAbortedEntry(ProtoHost* h) noexcept {
    // Tested before the service runs, so an override that answers 0 cannot keep a faulted pass
    // going.
    if (faulted(h)) return 1;
    return guarded<int32_t>(h, 1, [](PluginHost& self) { return self.isAborted(); });
}

int32_t PluginHost::getSampleEntry(ProtoHost* h, uint64_t index, int64_t* timestamp,
                                   SampleLevels* levels) noexcept {
    if (faulted(h)) return quietLines(timestamp, levels);
    // Not done with guarded(), because failure here must also set the outputs, including what the
    // override wrote before it threw.
    try {
        return of(h).getSample(index, timestamp, levels);
    } catch (...) {
        keepFault(h);
        return quietLines(timestamp, levels);
    }
}

void PluginHost::reserved56Entry(ProtoHost* h, void*) noexcept {
    guarded(h, [](PluginHost& self) { self.reservedCalled(56); });
}

void PluginHost::printTextEntry(ProtoHost* h, const char* format, va_list args) noexcept {
    guarded(h, [&](PluginHost& self) { self.printText(format, args); });
}

void PluginHost::setTextAttributeEntry(ProtoHost* h, uint32_t code) noexcept {
    guarded(h, [&](PluginHost& self) { self.setTextAttribute(code); });
}

int32_t PluginHost::registerDecoderEntry(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize,
                                         int32_t value) noexcept {
    return guarded<int32_t>(h, 0, [&](PluginHost& self) { return self.registerDecoder(fn, user, recordSize, value); });
}

int32_t PluginHost::registerFormatterEntry(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t value) noexcept {
    return guarded<int32_t>(h, 0, [&](PluginHost& self) { return self.registerFormatter(fn, user, value); });
}

template <unsigned Offset>
int32_t PluginHost::reserved3Entry(ProtoHost* h, void*, void*, uint32_t) noexcept {
    // The plug-in's arguments are dropped, and the answer is 0 whether or not the service threw.
    guarded(h, [](PluginHost& self) { self.reservedCalled(Offset); });
    return 0;
}

int32_t PluginHost::reserved104Entry(ProtoHost* h, void*, void*, uint32_t, int32_t, int32_t, int32_t) noexcept {
    guarded(h, [](PluginHost& self) { self.reservedCalled(104); });
    return 0;
}

int32_t PluginHost::registerAuxHandlerEntry(ProtoHost* h, ProtoAuxFn fn, void* user, uint32_t value) noexcept {
    return guarded<int32_t>(h, 0, [&](PluginHost& self) { return self.registerAuxHandler(fn, user, value); });
}

// Its parameters come in another order than those of reserved3Entry, so this slot needs an entry
// of its own.
int32_t PluginHost::reserved144Entry(ProtoHost* h, void*, uint32_t, void*, void*) noexcept {
    guarded(h, [](PluginHost& self) { self.reservedCalled(144); });
    return 0;
}

} // namespace mmc::pluginhost
