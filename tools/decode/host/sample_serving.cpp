#include "sample_serving.h"

#include <algorithm>

namespace mmc::decode {

namespace {

using pluginhost::PluginHost;

// The lines the plug-in is served: CLK, CMD and DAT0 (capture_reader.h).
constexpr uint8_t kLines = capture::kPluginLines;

// SampleLevels of each value of those lines.
constexpr SampleLevels kLevels[8] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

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

// Every sample, straight from the chunk of the reader in hand.
class EverySample final : public SampleServer {
public:
    EverySample(capture::CaptureReader& reader, const capture::TickScale& scale, uint64_t samples)
        : reader_(reader), scale_(scale), p_(scale.p()), integral_(scale.integral()), samples_(samples) {
        if (integral_ && samples > 0 && (samples - 1) > static_cast<uint64_t>(INT64_MAX) / std::max<uint64_t>(p_, 1))
            throw capture::CaptureError(reader.name() + ": the capture is too long for timestamps in this unit");
    }

    uint64_t size() const override { return samples_; }
    void attach(PluginHost& host) override { host.serveSamplesDirectly(&serve, this); }
    void restart() override {
        reader_.rewind();
        first_ = 0;
        count_ = 0;
        plainTime_ = false;
        levels_ = nullptr;
        ticks_ = nullptr;
    }
    void finish() const override {
        if (scale_.overflowed())
            throw capture::CaptureError(reader_.name() + ": timestamps overflow in this time unit");
    }
    uint64_t samplesRead() const override { return std::min(first_ + count_, samples_); }

private:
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

    const capture::Levels* levels_ = nullptr;
    const int64_t* ticks_ = nullptr;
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

// The changes of a change store, walked by one cursor: the fast path takes
// the next change when it is the one asked for and one byte of code in a
// store without ticks (nearly every change of a capture that does not time
// its samples), and its time is a multiple of its sample.
//
// The decoder is served CLK, CMD and DAT0 alone, yet every change of the
// store, also one where only DAT1 to DAT7 moved (a 4- or 8-line bus). Such
// a sample repeats the levels it is served of the one before, and leaves
// the records as they are: the decoder acts at CLK edges alone, at a rising
// one on the levels of the edge's sample and of the sample before it, which
// are the same with or without a repeated sample between them, and it
// times a low phase from the falling edge, which a repeat is not.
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

std::unique_ptr<SampleServer> serveEverySample(capture::CaptureReader& reader, const capture::TickScale& scale,
                                               uint64_t samples) {
    return std::make_unique<serving::EverySample>(reader, scale, samples);
}

std::unique_ptr<SampleServer> serveStore(const store::ChangeStore& changes, const capture::TickScale& scale,
                                         std::string name) {
    return std::make_unique<serving::Stored>(changes, scale, std::move(name));
}

} // namespace mmc::decode
