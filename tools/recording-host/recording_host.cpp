#include "recording_host.h"

#include <cstdio>
#include <cstring>

namespace mmc::testhost {

RecordingHost::RecordingHost(Options options) : options_(options) {
    ProtoHost& t = binding_.table;
    std::memset(&t, 0, sizeof t);
    t.version = options_.version;
    t.allocate = &allocate;
    t.reserved16 = &reserved16;
    t.endRegistration = &endRegistration;
    t.declareItem = &declareItem;
    t.isAborted = &isAborted;
    t.getSample = &getSample;
    t.reserved56 = &reserved56;
    t.printText = &printText;
    t.setTextAttribute = &setTextAttribute;
    t.registerDecoder = &registerDecoder;
    t.registerFormatter = &registerFormatter;
    t.reserved96 = &reserved3;
    t.reserved104 = &reserved104;
    t.reserved112 = &reserved3;
    t.registerAuxHandler = &registerAuxHandler;
    t.reserved128 = &reserved3;
    t.reserved136 = &reserved3;
    t.reserved144 = &reserved144;
    t.pluginVersion = -1; // so that a write of it shows
    binding_.self = this;
}

RecordingHost& RecordingHost::of(ProtoHost* h) { return *reinterpret_cast<Binding*>(h)->self; }

int32_t RecordingHost::bind(ProtoInterfaceFn entry) { return entry(table(), 0); }

int32_t* RecordingHost::optionCell() const {
    for (const auto& d : declarations)
        if (d.label == kViewDatLabel) return d.cell;
    return nullptr;
}

void* RecordingHost::allocate(ProtoHost* h, uint64_t size) {
    RecordingHost& self = of(h);
    self.calls.push_back("allocate");
    if (self.options_.allocateFails) return nullptr;
    // Filled with a pattern, so that a plug-in that relies on zeroed memory shows.
    return self.arena_.emplace_back(static_cast<size_t>(size), 0xA5).data();
}

void RecordingHost::reserved16(ProtoHost* h, void*) { of(h).calls.push_back("reserved16"); }
void RecordingHost::reserved56(ProtoHost* h, void*) { of(h).calls.push_back("reserved56"); }
int32_t RecordingHost::reserved3(ProtoHost* h, void*, void*, uint32_t) {
    of(h).calls.push_back("reserved");
    return 0;
}
int32_t RecordingHost::reserved104(ProtoHost* h, void*, void*, uint32_t, int32_t, int32_t, int32_t) {
    of(h).calls.push_back("reserved104");
    return 0;
}
int32_t RecordingHost::reserved144(ProtoHost* h, void*, uint32_t, void*, void*) {
    of(h).calls.push_back("reserved144");
    return 0;
}

int32_t RecordingHost::endRegistration(ProtoHost* h, uint32_t value) {
    RecordingHost& self = of(h);
    self.calls.push_back("endRegistration");
    self.endRegistrationValue = value;
    return 1;
}

int32_t RecordingHost::declareItem(ProtoHost* h, int32_t* cell, const char* label, uint32_t flags) {
    RecordingHost& self = of(h);
    self.calls.push_back("declareItem");
    self.declarations.push_back({label ? label : "", flags, cell});
    if (cell && self.options_.optionValue) *cell = *self.options_.optionValue;
    return 1;
}

int32_t RecordingHost::registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user,
                                       uint64_t recordSize, int32_t value) {
    RecordingHost& self = of(h);
    self.calls.push_back("registerDecoder");
    self.decoder = Registration{reinterpret_cast<void*>(fn), user, recordSize, value};
    return 1;
}

int32_t RecordingHost::registerFormatter(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t value) {
    RecordingHost& self = of(h);
    self.calls.push_back("registerFormatter");
    self.formatter = Registration{reinterpret_cast<void*>(fn), user, 0, value};
    return 1;
}

int32_t RecordingHost::registerAuxHandler(ProtoHost* h, ProtoAuxFn fn, void* user, uint32_t value) {
    RecordingHost& self = of(h);
    self.calls.push_back("registerAuxHandler");
    self.auxHandler = Registration{reinterpret_cast<void*>(fn), user, 0, value};
    return 1;
}

int32_t RecordingHost::isAborted(ProtoHost* h) {
    RecordingHost& self = of(h);
    self.pollIndices.push_back(self.getSampleCalls == 0 ? 0 : self.lastIndex_ + 1);
    return self.abortWhen ? self.abortWhen(self.pollIndices.back()) : 0;
}

int32_t RecordingHost::getSample(ProtoHost* h, uint64_t index, int64_t* timestamp,
                                 SampleLevels* levels) {
    RecordingHost& self = of(h);
    ++self.getSampleCalls;
    self.lastIndex_ = index;
    if (!self.source_ || index >= self.source_->size()) {
        self.sampleIndexOutOfRange = true;
        *timestamp = 0;
        *levels = {0, 0, 0};
        return 0;
    }
    self.source_->get(index, *timestamp, *levels);
    return 1;
}

void RecordingHost::printText(ProtoHost* h, const char* format, va_list args) {
    RecordingHost& self = of(h);
    if (!self.annotation_) return;
    self.annotation_->formats.emplace_back(format);
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) return;
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    // %c of a zero byte yields a NUL inside the text: keep it, by length.
    self.annotation_->text.append(buf.data(), static_cast<size_t>(n));
}

void RecordingHost::setTextAttribute(ProtoHost* h, uint32_t code) {
    RecordingHost& self = of(h);
    if (!self.annotation_) return;
    self.annotation_->attributes.push_back({code, self.annotation_->text.size()});
}

int64_t RecordingHost::decode(MmcRecord* records, uint64_t capacity, uint64_t sampleCount) {
    if (!decoder) return DECODE_BUFFER_FULL;
    auto fn = reinterpret_cast<ProtoDecodeFn>(decoder->function);
    return fn(table(), records, capacity, nullptr, sampleCount, static_cast<int32_t*>(decoder->user));
}

DecodeResult RecordingHost::decode(uint64_t capacity) {
    DecodeResult out;
    std::vector<MmcRecord> buffer(capacity ? capacity : 1);
    out.result = decode(buffer.data(), capacity, source_ ? source_->size() : 0);
    if (out.result > 0) buffer.resize(static_cast<size_t>(out.result));
    else if (out.result == 0 || capacity == 0) buffer.clear();
    out.records = std::move(buffer);
    return out;
}

Annotation RecordingHost::format(const MmcRecord& record) {
    Annotation a;
    if (!formatter) return a;
    annotation_ = &a;
    auto fn = reinterpret_cast<ProtoFormatFn>(formatter->function);
    fn(table(), &record, static_cast<int32_t*>(formatter->user));
    annotation_ = nullptr;
    return a;
}

} // namespace mmc::testhost
