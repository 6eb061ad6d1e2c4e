/*
 * Implements a host that logs what a plug-in asks for and answers from state the test controls.
 * The declare and register services keep a copy of their arguments and then forward to PluginHost,
 * whose callbacks decode() and format() run later, so bind() has to come first. A source must be
 * set before a decode that is to see samples. While decoding, getSample and isAborted share the
 * last index read, which ties each poll to a position in the capture.
 */
#include "recording_host.h"

#include <cstdlib>
#include <new>

namespace mmc::testhost {

std::string builtPluginPath() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("MMC_PLUGIN_PATH"); env && *env) return env;
#ifdef MMC_BUILT_PLUGIN
    return MMC_BUILT_PLUGIN;
#else
    return "";
#endif
}

RecordingHost::RecordingHost(Options options) : PluginHost(options.version), options_(options) {}

int32_t* RecordingHost::optionCell() const {
    // The first declaration with this label wins; before set-up has made one, the answer is null.
    for (const auto& d : declarations)
        if (d.label == kViewDatLabel) return d.cell;
    return nullptr;
}

void* RecordingHost::allocate(uint64_t size) {
    calls.push_back("allocate");
    if (options_.allocateThrows) throw std::bad_alloc();
    if (options_.allocateFails) return nullptr;
    // Filled with a pattern, so that a plug-in that relies on zeroed memory shows.
    return arena_.emplace_back(static_cast<size_t>(size), 0xA5).data();
}

void RecordingHost::reservedCalled(unsigned offset) {
    switch (offset) {
    case 16: calls.push_back("reserved16"); break;
    case 56: calls.push_back("reserved56"); break;
    case 104: calls.push_back("reserved104"); break;
    case 144: calls.push_back("reserved144"); break;
    default: calls.push_back("reserved"); break; // 96, 112, 128, 136
    }
}

int32_t RecordingHost::endRegistration(uint32_t value) {
    calls.push_back("endRegistration");
    endRegistrationValue = value;
    return 1;
}

int32_t RecordingHost::declareItem(int32_t* cell, const char* label, uint32_t flags) {
    calls.push_back("declareItem");
    // A null label is kept as an empty string, since a std::string must not be built from null.
    declarations.push_back({label ? label : "", flags, cell});
    if (cell && options_.optionValue) *cell = *options_.optionValue;
    return PluginHost::declareItem(cell, label, flags);
}

int32_t RecordingHost::registerDecoder(ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t value) {
    calls.push_back("registerDecoder");
    decoder = Registration{reinterpret_cast<void*>(fn), user, recordSize, value};
    return PluginHost::registerDecoder(fn, user, recordSize, value);
}

int32_t RecordingHost::registerFormatter(ProtoFormatFn fn, void* user, uint32_t value) {
    calls.push_back("registerFormatter");
    formatter = Registration{reinterpret_cast<void*>(fn), user, 0, value};
    return PluginHost::registerFormatter(fn, user, value);
}

int32_t RecordingHost::registerAuxHandler(ProtoAuxFn fn, void* user, uint32_t value) {
    calls.push_back("registerAuxHandler");
    auxHandler = Registration{reinterpret_cast<void*>(fn), user, 0, value};
    return PluginHost::registerAuxHandler(fn, user, value);
}

int32_t RecordingHost::isAborted() {
    // After sample 7 was read, a poll is logged as 8. lastIndex_ starts at 0, which alone would
    // look like sample 0 already read, so the call count tells the two apart.
    pollIndices.push_back(getSampleCalls == 0 ? 0 : lastIndex_ + 1);
    return abortWhen ? abortWhen(pollIndices.back()) : 0;
}

int32_t RecordingHost::getSample(uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    ++getSampleCalls;
    lastIndex_ = index;
    if (!source_ || index >= source_->size()) {
        sampleIndexOutOfRange = true;
        *timestamp = 0;
        *levels = {0, 0, 0};
        return 0;
    }
    source_->get(index, *timestamp, *levels);
    return 1;
}

void RecordingHost::printText(const char* format, va_list args) {
    if (formats_ && format) formats_->emplace_back(format);
    PluginHost::printText(format, args);
}

int64_t RecordingHost::decode(MmcRecord* records, uint64_t capacity, uint64_t sampleCount) {
    if (!callbacks().decoder) return DECODE_BUFFER_FULL;
    return runDecoder(records, capacity, sampleCount);
}

DecodeResult RecordingHost::decode(uint64_t capacity) {
    DecodeResult out;
    // At least one slot, so there is an element to point at even for capacity 0; the decoder is
    // still told the real capacity.
    std::vector<MmcRecord> buffer(capacity ? capacity : 1);
    out.result = decode(buffer.data(), capacity, source_ ? source_->size() : 0);
    // With capacity 10, a result of 3 keeps three records, 0 keeps none and a negative result
    // keeps all ten slots. For capacity 0 the extra slot is dropped.
    if (out.result > 0) buffer.resize(static_cast<size_t>(out.result));
    else if (out.result == 0 || capacity == 0) buffer.clear();
    out.records = std::move(buffer);
    return out;
}

RecordedAnnotation RecordingHost::format(const MmcRecord& record) {
    RecordedAnnotation a;
    if (!callbacks().formatter) return a;
    formats_ = &a.formats;
    try {
        runFormatter(record, &a);
    } catch (...) {
        // formats_ points into the local annotation, so it is cleared on this way out too;
        // otherwise a later printText would write into a destroyed object.
        formats_ = nullptr;
        throw;
    }
    formats_ = nullptr;
    return a;
}

} // namespace mmc::testhost
