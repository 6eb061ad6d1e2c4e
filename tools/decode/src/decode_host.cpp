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

// What getSample answers past the data or after a read error: quiet lines;
// the decode stops at its next poll.
int32_t quietLines(int64_t* timestamp, SampleLevels* levels) {
    *timestamp = 0;
    *levels = {0, 1, 1};
    return 0;
}

// Past the end of the capture the decoder was told of.
[[noreturn]] void fewerSamples(const capture::CaptureReader& reader) {
    throw capture::CaptureError(reader.name() + ": the capture holds fewer samples than it states");
}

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
    reader.rewind();
    return n;
}

void DecodeHost::bind(ProtoInterfaceFn entry) {
    setUp(entry);
    if (!callbacks().decoder) throw PluginError("the plug-in registered no decoder");
    if (!callbacks().formatter) throw PluginError("the plug-in registered no formatter");
    if (callbacks().recordSize != sizeof(MmcRecord))
        throw PluginError("the plug-in's records are " + std::to_string(callbacks().recordSize) + " bytes, not " +
                          std::to_string(sizeof(MmcRecord)));
}

int32_t DecodeHost::declareItem(int32_t* cell, const char* label, uint32_t flags) {
    if (cell && label && std::strcmp(label, kViewDatLabel) == 0) *cell = viewDat_ ? 1 : 0;
    return PluginHost::declareItem(cell, label, flags);
}

// --- decoding services

int32_t DecodeHost::isAborted() {
    // The decoder asks before every 4096th sample: the polls say how far it is.
    ++polls_;
    if (settings_ && settings_->progress && polls_ % kProgressPolls == 0)
        settings_->progress(std::min(polls_ * kPollInterval, total_), total_, pass_);
    return interrupted_ && *interrupted_ ? 1 : 0;
}

int32_t DecodeHost::getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    auto& self = *sampleState<DecodeHost*>(h);
    const uint64_t off = index - self.first_;
    if (off >= self.count_ || !self.plainTime_) [[unlikely]]
        return self.getSampleSlow(h, index, timestamp, levels);
    *levels = kLevels[self.levels_[off] & 7];
    *timestamp = static_cast<int64_t>(index * self.p_);
    return 1;
}

// Everything but a sample of the chunk in hand whose time is a multiple of
// its index: kept out of line so that the fast path needs no stack frame.
int32_t DecodeHost::getSampleSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    uint64_t off = index - first_;
    if (off >= count_) {
        if (faulted(h)) return quietLines(timestamp, levels);
        try {
            seek(index);
        } catch (...) {
            keepFault(h);
            count_ = 0;
            return quietLines(timestamp, levels);
        }
        off = index - first_;
    }
    *levels = kLevels[levels_[off] & 7];
    if (ticks_) *timestamp = scale_.apply(ticks_[off]);
    else if (integral_) *timestamp = static_cast<int64_t>(index * p_);
    else *timestamp = scale_.apply(static_cast<int64_t>(index));
    return 1;
}

int32_t DecodeHost::getChange(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    auto& self = *sampleState<DecodeHost*>(h);
    const uint64_t off = index - self.first_;
    if (off >= self.count_ || !self.plainTime_) [[unlikely]]
        return self.getChangeSlow(h, index, timestamp, levels);
    const uint32_t e = self.changes_[off];
    *levels = kLevels[e & 7];
    *timestamp = static_cast<int64_t>((self.windowFirst_ + (e >> 3)) * self.p_);
    return 1;
}

int32_t DecodeHost::getChangeSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    if (index - first_ >= count_) {
        if (faulted(h)) return quietLines(timestamp, levels);
        try {
            seekChange(index);
        } catch (...) {
            keepFault(h);
            count_ = 0;
            return quietLines(timestamp, levels);
        }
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

void DecodeHost::seekChange(uint64_t index) {
    if (index < first_) {
        reader_->rewind();
        resetChunk();
    }
    while (!(index >= first_ && index - first_ < count_)) {
        if (!haveChunk_ || scanned_ >= chunk_.count) {
            if (!reader_->next(chunk_)) fewerSamples(*reader_);
            haveChunk_ = true;
            scanned_ = 0;
            continue;
        }
        first_ += count_;
        const size_t end = std::min(chunk_.count, scanned_ + kWindow);
        compact(scanned_, end);
        scanned_ = end;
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

void DecodeHost::seek(uint64_t index) {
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
    if (atEnd_) fewerSamples(*reader_);
}

DecodeOutcome DecodeHost::decode(capture::CaptureReader& reader, const capture::TickScale& scale,
                                 const SampleCounts& counts, const DecodeSettings& settings) {
    const uint64_t sampleCount = counts.samples;
    changesOnly_ = !settings.everySample;
    // What the decoder is told the capture holds.
    const uint64_t served = changesOnly_ ? counts.changes : sampleCount;
    serveSamplesDirectly(changesOnly_ ? &getChange : &getSample, this);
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
        const int64_t result = runDecoder(out.records.get(), capacity, served);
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

} // namespace mmc::decode
