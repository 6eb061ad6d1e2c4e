#include "sample_serving.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace mmc::decode {

namespace {

using pluginhost::PluginHost;

// The bits of a compact level byte that are lines (capture_reader.h).
constexpr uint8_t kLines = capture::kClkBit | capture::kCmdBit | capture::kDatBit;

// SampleLevels of each compact level byte.
constexpr SampleLevels kLevels[8] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

// Samples compacted at a time in change-only serving.
constexpr size_t kWindow = size_t{1} << 14;

// Whether a sample's lines differ from those of the sample before: the one
// test of a change (compact() makes it eight samples at a time).
constexpr bool changed(uint8_t levels, uint8_t before) { return ((levels ^ before) & kLines) != 0; }

// Samples 1 to n - 1 of a run whose levels differ from the sample before.
// A plain loop over the bytes, so that the compiler vectorises it.
uint64_t changesWithin(const uint8_t* levels, size_t n) {
    uint64_t changes = 0;
    for (size_t k = 1; k < n; ++k) changes += changed(levels[k], levels[k - 1]) ? 1 : 0;
    return changes;
}

// What getSample answers past the data or after a read error: quiet lines;
// the decode stops at its next poll.
int32_t quietLines(int64_t* timestamp, SampleLevels* levels) noexcept {
    *timestamp = 0;
    *levels = {0, 1, 1};
    return 0;
}

} // namespace

// The servers, outside the anonymous namespace: their slow paths have
// linkage of their own, so that they stay out of line and the fast paths
// need no stack frame.
namespace serving {

// What both servers share: the reader and how its ticks become host time.
class ServerBase : public SampleServer {
public:
    ServerBase(capture::CaptureReader& reader, const capture::TickScale& scale, uint64_t samples)
        : reader_(reader), scale_(scale), p_(scale.p()), integral_(scale.integral()), samples_(samples) {
        if (integral_ && samples > 0 && (samples - 1) > static_cast<uint64_t>(INT64_MAX) / std::max<uint64_t>(p_, 1))
            throw capture::CaptureError(reader.name() + ": the capture is too long for timestamps in this unit");
    }

    void restart() override {
        reader_.rewind();
        first_ = 0;
        count_ = 0;
        plainTime_ = false;
    }
    void finish() const override {
        if (scale_.overflowed())
            throw capture::CaptureError(reader_.name() + ": timestamps overflow in this time unit");
    }

protected:
    bool inHand(uint64_t index) const { return index - first_ < count_; }

    // For a slow path: reads on by `seek` to what holds the sample asked
    // for. False when that throws (or threw before): the host keeps the
    // exception, and the decoder is to be answered quiet lines.
    template <class Seek>
    bool readOn(ProtoHost* h, Seek&& seek) noexcept {
        if (PluginHost::faulted(h)) return false;
        try {
            seek();
            return true;
        } catch (...) {
            PluginHost::keepFault(h);
            count_ = 0;
            return false;
        }
    }

    // Past the end of the capture the decoder was told of.
    [[noreturn]] void fewerSamples() const {
        throw capture::CaptureError(reader_.name() + ": the capture holds fewer samples than it states");
    }

    capture::CaptureReader& reader_;
    capture::TickScale scale_;
    const uint64_t p_;       // scale_.p() when integral, for sample-index times
    const bool integral_;
    const uint64_t samples_; // of the capture
    // The samples in hand, by the index they are served at.
    uint64_t first_ = 0;
    uint64_t count_ = 0;
    bool plainTime_ = false; // their time is index * p_
};

// Every sample, straight from the chunk in hand.
class EverySample final : public ServerBase {
public:
    using ServerBase::ServerBase;

    uint64_t size() const override { return samples_; }
    void attach(PluginHost& host) override { host.serveSamplesDirectly(&serve, this); }
    void restart() override {
        ServerBase::restart();
        levels_ = nullptr;
        ticks_ = nullptr;
    }
    uint64_t samplesRead() const override { return std::min(first_ + count_, samples_); }

private:
    static int32_t serve(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
        auto& self = *PluginHost::sampleState<EverySample*>(h);
        const uint64_t off = index - self.first_;
        if (off >= self.count_ || !self.plainTime_) [[unlikely]]
            return self.serveSlow(h, index, timestamp, levels);
        *levels = kLevels[self.levels_[off] & kLines];
        *timestamp = static_cast<int64_t>(index * self.p_);
        return 1;
    }

    // Everything but a sample of the chunk in hand whose time is a multiple
    // of its index.
    int32_t serveSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;

    void seek(uint64_t index) {
        if (index < first_) restart(); // going back: read again from the start
        capture::Chunk c;
        while (!inHand(index)) {
            if (!reader_.next(c)) fewerSamples();
            first_ = c.first;
            count_ = c.count;
            levels_ = c.levels;
            ticks_ = c.ticks;
            plainTime_ = !ticks_ && integral_;
        }
    }

    const uint8_t* levels_ = nullptr;
    const int64_t* ticks_ = nullptr;
};

// The changes of a window of the chunk in hand at a time (first_ and count_
// count changes), each an entry of its offset in the window (above 3 bits)
// and its levels; beside them where the window starts and ends in the
// capture and the levels before it. A window is small enough for its
// entries to stay in cache.
class Changes final : public ServerBase {
public:
    Changes(capture::CaptureReader& reader, const capture::TickScale& scale, const SampleCounts& counts)
        : ServerBase(reader, scale, counts.samples), changes_(counts.changes) {}

    uint64_t size() const override { return changes_; }
    void attach(PluginHost& host) override { host.serveSamplesDirectly(&serve, this); }
    void restart() override {
        ServerBase::restart();
        entries_ = nullptr;
        windowTicks_ = nullptr;
        chunkEnd_ = 0;
        before_ = -1;
        haveChunk_ = false;
        scanned_ = 0;
    }
    uint64_t samplesRead() const override {
        if (first_ + count_ >= changes_) return samples_; // the last change served: all read
        return std::min(chunkEnd_, samples_);
    }

private:
    static int32_t serve(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
        auto& self = *PluginHost::sampleState<Changes*>(h);
        const uint64_t off = index - self.first_;
        if (off >= self.count_ || !self.plainTime_) [[unlikely]]
            return self.serveSlow(h, index, timestamp, levels);
        const uint32_t e = self.entries_[off];
        *levels = kLevels[e & kLines];
        *timestamp = static_cast<int64_t>((self.windowFirst_ + (e >> 3)) * self.p_);
        return 1;
    }

    // Everything but a change of the window in hand whose time is a multiple
    // of its index.
    int32_t serveSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;

    int64_t changeTime(uint32_t e) const {
        const uint64_t k = e >> 3;
        if (windowTicks_) return scale_.apply(windowTicks_[k]);
        if (integral_) return static_cast<int64_t>((windowFirst_ + k) * p_);
        return scale_.apply(static_cast<int64_t>(windowFirst_ + k));
    }

    void seek(uint64_t index) {
        if (index < first_) restart();
        while (!inHand(index)) {
            if (!haveChunk_ || scanned_ >= chunk_.count) {
                if (!reader_.next(chunk_)) fewerSamples();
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

    // The changes among samples `from` to `to` - 1 of the chunk in hand.
    void compact(size_t from, size_t to);

    const uint64_t changes_; // what a pass serves
    const uint32_t* entries_ = nullptr;
    uint64_t windowFirst_ = 0;
    const int64_t* windowTicks_ = nullptr;
    uint64_t chunkEnd_ = 0;
    int before_ = -1; // none: sample 0 is served
    capture::Chunk chunk_;
    bool haveChunk_ = false;
    size_t scanned_ = 0; // samples of chunk_ already in windows
    std::vector<uint32_t> window_;
};

int32_t EverySample::serveSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    if (!inHand(index) && !readOn(h, [&] { seek(index); })) return quietLines(timestamp, levels);
    const uint64_t off = index - first_;
    *levels = kLevels[levels_[off] & kLines];
    if (ticks_) *timestamp = scale_.apply(ticks_[off]);
    else if (integral_) *timestamp = static_cast<int64_t>(index * p_);
    else *timestamp = scale_.apply(static_cast<int64_t>(index));
    return 1;
}

int32_t Changes::serveSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    if (!inHand(index) && !readOn(h, [&] { seek(index); })) return quietLines(timestamp, levels);
    const uint32_t e = entries_[index - first_];
    *levels = kLevels[e & kLines];
    *timestamp = changeTime(e);
    return 1;
}

// The changes among samples `from` to `to` - 1 of the chunk in hand.
// Eight samples at a time: one word of level bytes against the same word
// a sample earlier, a byte's top bit set where it differs, so that a
// stretch without a change (nearly all of an oversampled capture) costs
// a few operations.
void Changes::compact(size_t from, size_t to) {
    const capture::Chunk& c = chunk_;
    const uint8_t* lv = c.levels + from;
    const size_t n = to - from;
    if (window_.size() < kWindow) window_.resize(kWindow);
    uint32_t* out = window_.data();
    size_t m = 0;
    auto entry = [&](size_t k) { return static_cast<uint32_t>(k << 3) | (lv[k] & kLines); };
    if (n > 0) {
        if (before_ < 0 || changed(lv[0], static_cast<uint8_t>(before_))) out[m++] = entry(0);
        size_t k = 1;
        if constexpr (std::endian::native == std::endian::little) {
            constexpr uint64_t kLow3 = 0x0101010101010101ull * kLines, kBelowTop = 0x7F7F7F7F7F7F7F7Full,
                               kTop = 0x8080808080808080ull;
            for (; k + 8 <= n; k += 8) {
                uint64_t w, v;
                std::memcpy(&w, lv + k, 8);
                std::memcpy(&v, lv + k - 1, 8);
                // Each byte of the difference is at most 7: adding 0x7F
                // sets its top bit exactly when it is not 0, with no
                // carry out.
                uint64_t differs = (((w ^ v) & kLow3) + kBelowTop) & kTop;
                while (differs != 0) {
                    const size_t at = k + static_cast<size_t>(std::countr_zero(differs) >> 3);
                    out[m++] = entry(at);
                    differs &= differs - 1;
                }
            }
        }
        for (; k < n; ++k)
            if (changed(lv[k], lv[k - 1])) out[m++] = entry(k);
        // The samples passed over have their times checked too, as when
        // every sample is served: the last one is the latest.
        if (c.ticks) scale_.apply(c.ticks[to - 1]);
        else if (!integral_) scale_.apply(static_cast<int64_t>(c.first + to - 1));
        before_ = lv[n - 1];
    }
    count_ = m;
    entries_ = out;
    windowFirst_ = c.first + from;
    windowTicks_ = c.ticks ? c.ticks + from : nullptr;
    plainTime_ = !c.ticks && integral_;
    chunkEnd_ = c.first + to;
}

// The changes of a change store, walked by one cursor: the fast path takes
// the next change when it is the one asked for and one byte of code in a
// store without ticks (nearly every change of a capture that does not time
// its samples), and its time is a multiple of its sample.
class Stored final : public SampleServer {
public:
    Stored(const store::ChangeStore& changes, const capture::TickScale& scale, std::string name)
        : changes_(changes), cursor_(changes.cursor()), scale_(scale), p_(scale.p()),
          plainTime_(scale.integral() && !changes.ticked()), name_(std::move(name)) {
        const uint64_t n = changes.samples();
        if (plainTime_ && n > 0 && (n - 1) > static_cast<uint64_t>(INT64_MAX) / std::max<uint64_t>(p_, 1))
            throw capture::CaptureError(name_ + ": the capture is too long for timestamps in this unit");
    }

    uint64_t size() const override { return changes_.changes(); }
    void attach(PluginHost& host) override { host.serveSamplesDirectly(&serve, this); }
    void restart() override {
        cursor_.rewind();
        next_ = 0;
    }
    void finish() const override {
        // The last sample's time too, as when every sample is served.
        if (next_ >= size() && changes_.samples() > 0) scale_.apply(changes_.lastTick());
        if (scale_.overflowed()) throw capture::CaptureError(name_ + ": timestamps overflow in this time unit");
    }
    uint64_t samplesRead() const override {
        if (next_ >= size()) return changes_.samples(); // the last change served: all read
        return next_ == 0 ? 0 : cursor_.lastSample() + 1;
    }

private:
    static int32_t serve(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
        auto& self = *PluginHost::sampleState<Stored*>(h);
        uint64_t sample;
        uint8_t lv;
        if (index != self.next_ || !self.plainTime_ || !self.cursor_.nextShort(sample, lv)) [[unlikely]]
            return self.serveSlow(h, index, timestamp, levels);
        self.next_ = index + 1;
        *levels = kLevels[lv];
        *timestamp = static_cast<int64_t>(sample * self.p_);
        return 1;
    }

    // Any other change: one of more bytes, with a tick, or not the next.
    int32_t serveSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;

    const store::ChangeStore& changes_;
    store::ChangeStore::Cursor cursor_;
    capture::TickScale scale_;
    const uint64_t p_;
    const bool plainTime_; // a change's time is its sample * p_
    std::string name_;
    uint64_t next_ = 0; // the change the cursor gives next
};

int32_t Stored::serveSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
    if (PluginHost::faulted(h) || index >= size()) return quietLines(timestamp, levels);
    store::Change c;
    try {
        if (index < next_) restart();
        for (; next_ <= index; ++next_)
            if (!cursor_.next(c)) return quietLines(timestamp, levels);
    } catch (...) {
        PluginHost::keepFault(h);
        return quietLines(timestamp, levels);
    }
    *levels = kLevels[c.levels & kLines];
    *timestamp = plainTime_ ? static_cast<int64_t>(c.sample * p_) : scale_.apply(c.tick);
    return 1;
}

} // namespace serving

std::optional<SampleCounts> countSamples(capture::CaptureReader& reader, uint64_t stated, const ReadWatch& watch) {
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
            if (before < 0 || changed(c.levels[0], static_cast<uint8_t>(before))) ++n.changes;
            n.changes += changesWithin(c.levels, count);
            before = c.levels[count - 1];
            n.samples += count;
        }
        if (watch.interrupted && *watch.interrupted) return std::nullopt;
        if (watch.progress) watch.progress(n.samples, stated, 0);
    }
    if (n.samples < stated) reader.fail("the capture holds fewer samples than it states");
    // A damaged capture reports itself after its last sound sample.
    if (stated != 0 && reader.next(c)) reader.fail("the capture holds more samples than it states");
    reader.rewind();
    return n;
}

std::unique_ptr<SampleServer> serveEverySample(capture::CaptureReader& reader, const capture::TickScale& scale,
                                               uint64_t samples) {
    return std::make_unique<serving::EverySample>(reader, scale, samples);
}

std::unique_ptr<SampleServer> serveChanges(capture::CaptureReader& reader, const capture::TickScale& scale,
                                           const SampleCounts& counts) {
    return std::make_unique<serving::Changes>(reader, scale, counts);
}

std::unique_ptr<SampleServer> serveStore(const store::ChangeStore& changes, const capture::TickScale& scale,
                                         std::string name) {
    return std::make_unique<serving::Stored>(changes, scale, std::move(name));
}

} // namespace mmc::decode
