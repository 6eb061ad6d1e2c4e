#include "decode_host.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace mmc::decode {

namespace {

// SampleLevels of each compact level byte.
constexpr SampleLevels kLevels[8] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

// isAborted comes every 4096 samples; progress is worth a look every so often.
constexpr uint64_t kProgressPolls = 64;
constexpr uint64_t kPollInterval = 4096;
// Samples compacted at a time in change-only serving.
constexpr size_t kWindow = size_t{1} << 14;

// Samples 1 to n - 1 of a run whose levels differ from the sample before.
// A plain loop over the bytes, so that the compiler vectorises it.
uint64_t changesWithin(const uint8_t* levels, size_t n) {
    uint64_t changes = 0;
    for (size_t k = 1; k < n; ++k) changes += ((levels[k] ^ levels[k - 1]) & 7) != 0 ? 1 : 0;
    return changes;
}

int32_t reservedCall(ProtoHost*, void*, void*, uint32_t) { return 0; }
void reservedValue(ProtoHost*, void*) {}
int32_t reserved104(ProtoHost*, void*, void*, uint32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t reserved144(ProtoHost*, void*, uint32_t, void*, void*) { return 0; }

} // namespace

std::optional<SampleCounts> countSamples(capture::CaptureReader& reader, uint64_t stated,
                                         const DecodeSettings& settings) {
    SampleCounts n;
    capture::Chunk c;
    int before = -1;
    reader.rewind();
    for (;;) {
        if (stated != 0 && n.samples >= stated) break;
        if (!reader.next(c)) break;
        size_t count = c.count;
        if (stated != 0 && count > stated - n.samples) count = static_cast<size_t>(stated - n.samples);
        if (count > 0) {
            if (before < 0 || ((c.levels[0] ^ before) & 7) != 0) ++n.changes;
            n.changes += changesWithin(c.levels, count);
            before = c.levels[count - 1];
            n.samples += count;
        }
        if (settings.interrupted && *settings.interrupted) return std::nullopt;
        if (settings.progress) settings.progress(n.samples, stated, 0);
    }
    if (n.samples < stated) reader.fail("the capture holds fewer samples than it states");
    // A damaged capture reports itself after its last sound sample.
    if (stated != 0 && reader.next(c)) reader.fail("the capture holds more samples than it states");
    reader.rewind();
    return n;
}

DecodeHost::DecodeHost(ProtoInterfaceFn entry, bool viewDat) : viewDat_(viewDat) {
    ProtoHost& t = binding_.table;
    std::memset(&t, 0, sizeof t);
    t.version = 3;
    t.allocate = &allocate;
    t.reserved16 = &reservedValue;
    t.endRegistration = &endRegistration;
    t.declareItem = &declareItem;
    t.isAborted = &isAborted;
    t.getSample = &getSample;
    t.reserved56 = &reservedValue;
    t.printText = &printText;
    t.setTextAttribute = &setTextAttribute;
    t.registerDecoder = &registerDecoder;
    t.registerFormatter = &registerFormatter;
    t.reserved96 = &reservedCall;
    t.reserved104 = &reserved104;
    t.reserved112 = &reservedCall;
    t.registerAuxHandler = &registerAuxHandler;
    t.reserved128 = &reservedCall;
    t.reserved136 = &reservedCall;
    t.reserved144 = &reserved144;
    binding_.self = this;

    entry(table(), 0);
    if (!decoder_) throw PluginError("the plug-in registered no decoder");
    if (!formatter_) throw PluginError("the plug-in registered no formatter");
    if (recordSize_ != sizeof(MmcRecord))
        throw PluginError("the plug-in's records are " + std::to_string(recordSize_) + " bytes, not " +
                          std::to_string(sizeof(MmcRecord)));
}

// --- set-up services

void* DecodeHost::allocate(ProtoHost* h, uint64_t size) {
    auto& self = of(h);
    auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(size, 1))); // zeroed
    void* p = block.get();
    self.arena_.push_back(std::move(block));
    return p;
}

int32_t DecodeHost::endRegistration(ProtoHost*, uint32_t) { return 1; }

int32_t DecodeHost::declareItem(ProtoHost* h, int32_t* cell, const char* label, uint32_t) {
    auto& self = of(h);
    if (cell && label && std::strcmp(label, kViewDatLabel) == 0) *cell = self.viewDat_ ? 1 : 0;
    return 1;
}

int32_t DecodeHost::registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t) {
    auto& self = of(h);
    self.decoder_ = fn;
    self.decoderUser_ = user;
    self.recordSize_ = recordSize;
    return 1;
}

int32_t DecodeHost::registerFormatter(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t) {
    auto& self = of(h);
    self.formatter_ = fn;
    self.formatterUser_ = user;
    return 1;
}

int32_t DecodeHost::registerAuxHandler(ProtoHost*, ProtoAuxFn, void*, uint32_t) { return 1; }

// --- decoding services

int32_t DecodeHost::isAborted(ProtoHost* h) {
    auto& self = of(h);
    // The decoder asks before every 4096th sample: the polls say how far it is.
    ++self.polls_;
    if (self.settings_ && self.settings_->progress && self.polls_ % kProgressPolls == 0)
        self.settings_->progress(std::min(self.polls_ * kPollInterval, self.total_), self.total_, self.pass_);
    return (self.interrupted_ && *self.interrupted_) || self.failed_ ? 1 : 0;
}

int32_t DecodeHost::getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    auto& self = of(h);
    const uint64_t off = index - self.first_;
    if (off >= self.count_ || !self.plainTime_) [[unlikely]]
        return self.getSampleSlow(index, timestamp, levels);
    *levels = kLevels[self.levels_[off] & 7];
    *timestamp = static_cast<int64_t>(index * self.p_);
    return 1;
}

// Everything but a sample of the chunk in hand whose time is a multiple of
// its index: kept out of line so that the fast path needs no stack frame.
int32_t DecodeHost::getSampleSlow(uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    uint64_t off = index - first_;
    if (off >= count_) {
        if (!seek(index)) {
            // Past the data (or after a read error): quiet lines, and the
            // decode stops at its next poll.
            *timestamp = 0;
            *levels = {0, 1, 1};
            return 0;
        }
        off = index - first_;
    }
    *levels = kLevels[levels_[off] & 7];
    if (ticks_) *timestamp = scale_.apply(ticks_[off]);
    else if (integral_) *timestamp = static_cast<int64_t>(index * p_);
    else *timestamp = scale_.apply(static_cast<int64_t>(index));
    return 1;
}

int32_t DecodeHost::getChange(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    auto& self = of(h);
    const uint64_t off = index - self.first_;
    if (off >= self.count_ || !self.plainTime_) [[unlikely]]
        return self.getChangeSlow(index, timestamp, levels);
    const uint32_t e = self.changes_[off];
    *levels = kLevels[e & 7];
    *timestamp = static_cast<int64_t>((self.windowFirst_ + (e >> 3)) * self.p_);
    return 1;
}

int32_t DecodeHost::getChangeSlow(uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    if (index - first_ >= count_ && !seekChange(index)) {
        *timestamp = 0;
        *levels = {0, 1, 1};
        return 0;
    }
    const uint32_t e = changes_[index - first_];
    *levels = kLevels[e & 7];
    *timestamp = changeTime(e);
    return 1;
}

int64_t DecodeHost::changeTime(uint32_t e) const {
    const uint64_t k = e >> 3;
    if (windowTicks_) return scale_.apply(windowTicks_[k]);
    if (integral_) return static_cast<int64_t>((windowFirst_ + k) * p_);
    return scale_.apply(static_cast<int64_t>(windowFirst_ + k));
}

bool DecodeHost::fail(const std::string& error) {
    failed_ = true;
    error_ = error;
    count_ = 0;
    return false;
}

bool DecodeHost::seekChange(uint64_t index) {
    if (failed_) return false;
    try {
        if (index < first_) {
            reader_->rewind();
            resetChunk();
        }
        while (!(index >= first_ && index - first_ < count_)) {
            if (!haveChunk_ || scanned_ >= chunk_.count) {
                if (!reader_->next(chunk_))
                    return fail(reader_->name() + ": the capture holds fewer samples than it states");
                haveChunk_ = true;
                scanned_ = 0;
                continue;
            }
            first_ += count_;
            const size_t end = std::min(chunk_.count, scanned_ + kWindow);
            compact(scanned_, end);
            scanned_ = end;
        }
        return true;
    } catch (const capture::CaptureError& e) {
        return fail(e.what());
    }
}

// The changes among samples `from` to `to` - 1 of the chunk in hand. Eight
// samples at a time: one word of level bytes against the same word a sample
// earlier, a byte's top bit set where it differs, so that a stretch without
// a change (nearly all of an oversampled capture) costs a few operations.
void DecodeHost::compact(size_t from, size_t to) {
    const capture::Chunk& c = chunk_;
    const uint8_t* lv = c.levels + from;
    const size_t n = to - from;
    if (entries_.size() < kWindow) entries_.resize(kWindow);
    uint32_t* out = entries_.data();
    size_t m = 0;
    auto entry = [&](size_t k) { return static_cast<uint32_t>(k << 3) | (lv[k] & 7u); };
    if (n > 0) {
        if (before_ < 0 || ((lv[0] ^ before_) & 7) != 0) out[m++] = entry(0);
        size_t k = 1;
        if constexpr (std::endian::native == std::endian::little) {
            constexpr uint64_t kLow3 = 0x0707070707070707ull, kBelowTop = 0x7F7F7F7F7F7F7F7Full,
                               kTop = 0x8080808080808080ull;
            for (; k + 8 <= n; k += 8) {
                uint64_t w, v;
                std::memcpy(&w, lv + k, 8);
                std::memcpy(&v, lv + k - 1, 8);
                // Each byte of the difference is at most 7: adding 0x7F sets
                // its top bit exactly when it is not 0, with no carry out.
                uint64_t changed = (((w ^ v) & kLow3) + kBelowTop) & kTop;
                while (changed != 0) {
                    const size_t at = k + static_cast<size_t>(std::countr_zero(changed) >> 3);
                    out[m++] = entry(at);
                    changed &= changed - 1;
                }
            }
        }
        for (; k < n; ++k)
            if (((lv[k] ^ lv[k - 1]) & 7) != 0) out[m++] = entry(k);
        // The samples passed over have their times checked too, as when every
        // sample is served: the last one is the latest.
        if (c.ticks) scale_.apply(c.ticks[to - 1]);
        else if (!integral_) scale_.apply(static_cast<int64_t>(c.first + to - 1));
        before_ = lv[n - 1];
    }
    count_ = m;
    changes_ = out;
    windowFirst_ = c.first + from;
    windowTicks_ = c.ticks ? c.ticks + from : nullptr;
    plainTime_ = !c.ticks && integral_;
    chunkEnd_ = c.first + to;
}

void DecodeHost::resetChunk() {
    first_ = 0;
    count_ = 0;
    levels_ = nullptr;
    ticks_ = nullptr;
    changes_ = nullptr;
    windowTicks_ = nullptr;
    plainTime_ = false;
    atEnd_ = false;
    chunkEnd_ = 0;
    before_ = -1;
    haveChunk_ = false;
    scanned_ = 0;
}

bool DecodeHost::seek(uint64_t index) {
    if (failed_) return false;
    try {
        if (index < first_) {
            // Going back: read again from the start.
            reader_->rewind();
            resetChunk();
        }
        capture::Chunk c;
        while (!atEnd_ && !(index >= first_ && index - first_ < count_)) {
            if (!reader_->next(c)) {
                atEnd_ = true;
                break;
            }
            first_ = c.first;
            count_ = c.count;
            levels_ = c.levels;
            ticks_ = c.ticks;
            plainTime_ = !ticks_ && integral_;
        }
        if (atEnd_) {
            failed_ = true;
            error_ = reader_->name() + ": the capture holds fewer samples than it states";
            count_ = 0;
            return false;
        }
        return true;
    } catch (const capture::CaptureError& e) {
        failed_ = true;
        error_ = e.what();
        count_ = 0;
        return false;
    }
}

DecodeOutcome DecodeHost::decode(capture::CaptureReader& reader, const capture::TickScale& scale,
                                 const SampleCounts& counts, const DecodeSettings& settings) {
    const uint64_t sampleCount = counts.samples;
    changesOnly_ = !settings.everySample;
    // What the decoder is told the capture holds.
    const uint64_t served = changesOnly_ ? counts.changes : sampleCount;
    binding_.table.getSample = changesOnly_ ? &getChange : &getSample;
    failed_ = false;
    error_.clear();
    reader_ = &reader;
    scale_ = scale;
    integral_ = scale.integral();
    p_ = scale.p();
    interrupted_ = settings.interrupted;
    settings_ = &settings;
    total_ = served;
    if (integral_ && sampleCount > 0 &&
        (sampleCount - 1) > static_cast<uint64_t>(INT64_MAX) / std::max<uint64_t>(p_, 1))
        throw capture::CaptureError(reader.name() + ": the capture is too long for timestamps in this unit");

    DecodeOutcome out;
    const uint64_t limit = settings.maxRecords + 1; // a full buffer reports -1
    uint64_t capacity = std::min(std::max<uint64_t>(settings.initialCapacity, 2), limit);
    for (unsigned pass = 1;; ++pass) {
        out.records.reset();
        out.records.reset(new MmcRecord[capacity]); // untouched pages cost nothing
        out.capacity = capacity;
        out.passes = pass;
        pass_ = pass;
        polls_ = 0;
        reader.rewind();
        resetChunk();
        const int64_t result = decoder_(table(), out.records.get(), capacity, nullptr, served,
                                        static_cast<int32_t*>(decoderUser_));
        if (failed_) throw capture::CaptureError(error_);
        if (result == DECODE_ABORTED) {
            if (interrupted_ && *interrupted_) {
                out.interrupted = true;
                out.count = 0;
                return out;
            }
            throw PluginError("the decoder stopped without being asked to");
        }
        if (result == DECODE_BUFFER_FULL) {
            if (capacity >= limit)
                throw TooManyRecords("more than " + std::to_string(settings.maxRecords) +
                                     " records; raise --max-records");
            // At least twice the room; more if the part decoded so far says
            // the whole capture needs it, so that big captures take few passes.
            uint64_t next = capacity * 2;
            const uint64_t reached = polls_ * kPollInterval;
            if (reached > 0 && reached < served) {
                const double estimate = static_cast<double>(capacity) * static_cast<double>(served) /
                                        static_cast<double>(reached) * 1.1;
                if (estimate > static_cast<double>(next))
                    next = estimate >= static_cast<double>(limit) ? limit : static_cast<uint64_t>(estimate);
            }
            capacity = std::min(next, limit);
            continue;
        }
        if (result < 0 || static_cast<uint64_t>(result) >= capacity)
            throw PluginError("the decoder returned " + std::to_string(result) + " for a buffer of " +
                              std::to_string(capacity) + " records");
        if (scale_.overflowed())
            throw capture::CaptureError(reader.name() + ": timestamps overflow in this time unit");
        out.count = static_cast<uint64_t>(result);
        if (!changesOnly_) out.samplesExamined = std::min(first_ + count_, sampleCount);
        else if (first_ + count_ >= served) out.samplesExamined = sampleCount; // the last change served: all read
        else out.samplesExamined = std::min(chunkEnd_, sampleCount);
        return out;
    }
}

// --- formatting

void DecodeHost::printText(ProtoHost* h, const char* format, va_list args) {
    auto& self = of(h);
    if (!self.annotation_ || !format) return;
    std::string& text = self.annotation_->text;
    char small[256];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n > 0) {
        if (static_cast<size_t>(n) < sizeof small) {
            text.append(small, static_cast<size_t>(n)); // by length: a %c of 0 stays
        } else {
            const size_t at = text.size();
            text.resize(at + static_cast<size_t>(n) + 1);
            std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
            text.resize(at + static_cast<size_t>(n));
        }
    }
    va_end(again);
}

void DecodeHost::setTextAttribute(ProtoHost* h, uint32_t code) {
    auto& self = of(h);
    if (self.annotation_) self.annotation_->marks.push_back({code, self.annotation_->text.size()});
}

void DecodeHost::format(const MmcRecord& record, Annotation& out) {
    out.clear();
    annotation_ = &out;
    formatter_(table(), &record, static_cast<int32_t*>(formatterUser_));
    annotation_ = nullptr;
}

} // namespace mmc::decode
