// The bus generator: walks the script item by item and turns it into clock
// cycles, each cycle into two runs of samples (low phase, high phase).
//
// Two lanes feed the cycles. The CMD lane takes the script items in order:
// frames, idle time, waits. The DAT0 lane holds what was scheduled on DAT0
// (data blocks, CRC status tokens, busy), each segment from a given cycle on.
// A block or a busy time normally holds the CMD lane until DAT0 is free
// again; an `async` block lets CMD go on at once.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>

#include "mmc_synth/data_lines.h"
#include "mmc_synth/synth.h"
#include "script_items.h"

namespace mmc::synth {
namespace {

using namespace detail;

constexpr uint64_t kDefaultSampleRate = 50'000'000;
constexpr double kDefaultClock = 400'000;
constexpr uint64_t kDefaultGap = 8;
constexpr size_t kRunBatch = 4096;

// Edge instants are kept in fixed point, 1/2^24 sample: exact integer steps
// per cycle, room for 2^39 samples, and a period error below 2^-25 sample.
using Fixed = int64_t;
constexpr int kFixedBits = 24;
constexpr Fixed kFixedOne = Fixed{1} << kFixedBits;
constexpr uint64_t kMaxSamples = kMaxCaptureSamples; // a capture, and any one stop or glitch
inline Fixed toFixed(double samples) { return static_cast<Fixed>(std::llround(samples * static_cast<double>(kFixedOne))); }
// A clock cycle is at most half the longest capture, and no instant is kept
// later than the sample after it: an edge beyond that lies past the end of
// any capture, wherever exactly. So every sum of an instant, a low phase and
// a jitter stays below 2^63, however long the script's idle times and clock
// stops add up to.
constexpr double kMaxPeriod = static_cast<double>(kMaxSamples / 2);
constexpr Fixed kBeyond = static_cast<Fixed>((kMaxSamples + 1) << kFixedBits);
inline void later(Fixed& t, Fixed by) { t = std::min(t + by, kBeyond); } // t, by <= kBeyond
inline void later(Fixed& t, double samples) {
    if (samples >= static_cast<double>(kMaxSamples + 1)) t = kBeyond;
    else later(t, toFixed(samples));
}
// The first sample at or after the instant.
inline uint64_t sampleAtOrAfter(Fixed t) { return t <= 0 ? 0 : static_cast<uint64_t>((t + kFixedOne - 1) >> kFixedBits); }

// A frequency for a message: "26 MHz", "12.5 MHz", "400 kHz".
std::string frequencyText(double hz) {
    struct Unit {
        double scale;
        const char* name;
    };
    static const Unit kUnits[] = {{1e9, "GHz"}, {1e6, "MHz"}, {1e3, "kHz"}, {1, "Hz"}};
    for (const auto& u : kUnits) {
        if (hz < u.scale && u.scale > 1) continue;
        char text[48];
        std::snprintf(text, sizeof text, "%.6g %s", hz / u.scale, u.name);
        return text;
    }
    return {};
}

// "1 sample", "2 samples".
std::string samplesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " sample" : " samples"); }

// Why a clock cannot be drawn at this sample rate: it needs two samples a cycle.
std::string tooFastClock(const std::string& clock, uint64_t sampleRate) {
    const double rate = static_cast<double>(sampleRate);
    return clock + " is faster than half the sample rate of " + frequencyText(rate) + " (at most " +
           frequencyText(rate / 2) + ")";
}

// xoshiro256**, seeded through splitmix64: the same numbers on every
// platform, unlike the standard distributions.
class Rng {
public:
    explicit Rng(uint64_t seed = 0) { reseed(seed); }
    void reseed(uint64_t seed) {
        for (auto& s : s_) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            s = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; } // [0, 1)
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// Bit i (0 = most significant) of a frame of `length` bits held in words.
inline int frameBit(const uint32_t (&w)[5], int length, int i) {
    const int b = length - 1 - i;
    return static_cast<int>((w[b / 32] >> (b % 32)) & 1u);
}

// The top `keep` bits of a `length`-bit frame, as a frame of its own.
void topBits(const uint32_t (&in)[5], int length, int keep, uint32_t (&out)[5]) {
    for (auto& w : out) w = 0;
    for (int i = 0; i < keep; ++i) {
        const int b = keep - 1 - i;
        if (frameBit(in, length, i)) out[b / 32] |= uint32_t{1} << (b % 32);
    }
}

struct FrameEmit {
    const Frame* frame = nullptr; // the script item's frame
    const Item* item = nullptr;
    uint32_t words[5] = {0, 0, 0, 0, 0};
    uint8_t bits[136];     // the same, one per cycle, start bit first
    int length = 48;
    int emitLength = 48;   // length, or the cut
    int recordBits = 48;   // length a decoder takes
    int index = 0;         // command index of a command frame
    int pos = 0;           // next bit to send
    bool done = false;
    uint64_t startSample = 0;
};

// The levels of DAT0 to DAT7 in a cycle (bit n: DATn): all high (pulled
// up) when nothing drives them; busy holds DAT0 low.
constexpr uint8_t kDatIdle = 0xFF;
constexpr uint8_t kDatBusy = 0xFE;
// The lines 0 .. lines-1.
constexpr uint8_t lineMask(unsigned lines) { return static_cast<uint8_t>((1u << lines) - 1); }

struct DatSegment {
    uint64_t start = 0; // cycle of its first bit
    uint64_t length = 0;
    uint64_t pos = 0;
    bool constant = true;
    uint8_t level = kDatIdle;  // DAT0 to DAT7, when constant
    std::vector<uint8_t> bits; // DAT0 to DAT7 per cycle, when not constant
    // A data block (or a missing one) reports itself at its first bit, and
    // (as a data block) at its end bit, or after its busy.
    bool isBlock = false;
    bool isBusy = false;  // the busy after a written block
    unsigned width = 1;
    uint64_t endCycle = 0; // of the end bit, or the last cycle of a cut block
    BlockRecord record;
    DataBlockRecord dataRecord;
    std::vector<uint8_t> data;
    // A block's data and bits are made when it comes to the front of the
    // lane, from the script item and the random stream as it stood when the
    // block was scheduled: many blocks in flight (async) cost little each.
    const Block* block = nullptr;
    Rng rng;
};

// The next cycles of one lane: `count` cycles at a constant level, or with
// a level per cycle from `bits` (CMD: 0 or 1; DAT: DAT0 to DAT7).
struct Span {
    uint64_t count = 0;
    const uint8_t* bits = nullptr;
    uint8_t level = 1;
    int at(uint64_t k) const { return bits ? bits[k] : level; }
};

constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

struct CmdOp {
    enum class Kind { Idle, Frame, WaitDat, WaitCycle, Busy } kind;
    uint64_t count = 0; // Idle: cycles; Busy: cycles of busy; WaitCycle: the cycle to wait for
    const Frame* frame = nullptr;
    const Item* item = nullptr;
};

class Generator {
public:
    Generator(const Script& script, SampleSink& sink, RecordSink* records, const Options& options)
        : script_(script), items_(script.data().items), sink_(sink), records_(records), options_(options) {}

    Summary run();

private:
    // --- settings and clock
    [[noreturn]] void fail(const Item* item, const std::string& message) const {
        if (!item) throw ScriptError(script_.name(), 0, message);
        throw ScriptError(script_.data().sources[static_cast<size_t>(item->source)], item->line, message);
    }
    double samples(const Duration& d) const {
        switch (d.unit) {
        case Unit::Cycles: return d.count.toDouble() * period_;
        case Unit::Samples: return d.count.toDouble();
        case Unit::Seconds:
            return static_cast<double>(d.picoseconds) * static_cast<double>(sampleRate_) /
                   static_cast<double>(kPicosecondsPerSecond);
        }
        return 0;
    }
    // Every length is checked against the longest capture before it is
    // counted in samples or cycles: nothing longer fits in one.
    [[noreturn]] void tooLong(const Item* item, const char* what, const Duration& d) const {
        fail(item, std::string(what) + " " + d.text + " is longer than a capture can be (" +
                       std::to_string(kMaxSamples) + " samples, " + secondsText(kMaxSamples) + " at " +
                       frequencyText(static_cast<double>(sampleRate_)) + ")");
    }
    uint64_t cyclesOf(const Duration& d, const Item* item, const char* what) const {
        const double s = samples(d);
        if (!(s <= static_cast<double>(kMaxSamples))) tooLong(item, what, d);
        if (d.unit == Unit::Cycles) return static_cast<uint64_t>(std::llround(d.count.toDouble()));
        return static_cast<uint64_t>(std::ceil(s / period_ - 1e-9));
    }
    uint64_t glitchSamples(const Duration& d, const Item* item) const {
        const double s = std::round(samples(d));
        if (s < 1) fail(item, "glitch width is less than one sample at this sample rate");
        if (!(s <= static_cast<double>(kMaxSamples))) tooLong(item, "glitch width", d);
        return static_cast<uint64_t>(s);
    }
    // A clock stop of this length, in samples; no longer than a capture can be.
    double stopSamples(const Duration& d, const Item* item) const {
        const double s = samples(d);
        if (!(s <= static_cast<double>(kMaxSamples))) tooLong(item, "the clock stop", d);
        return s;
    }
    std::string secondsText(uint64_t sampleCount) const {
        char text[48];
        std::snprintf(text, sizeof text, "%.6g s", static_cast<double>(sampleCount) / static_cast<double>(sampleRate_));
        return text;
    }
    void setClock(double hz, const Item* item);
    void reseed(uint64_t seed) {
        jitterRng_.reseed(seed ^ 0x6A09E667F3BCC908ull);
        dataRng_.reseed(seed ^ 0xBB67AE8584CAA73Bull);
        glitchRng_.reseed(seed ^ 0x3C6EF372FE94F82Bull);
    }
    // Peak jitter and low phase follow the clock, the duty cycle and the jitter setting.
    void clockChanged() {
        // An absolute jitter is held to half a period: edges stay in order.
        const double amp = std::min(jitterSeconds_ ? *jitterSeconds_ * static_cast<double>(sampleRate_) : jitterFraction_ * period_,
                                    period_ / 2);
        jitterAmp_ = amp > 0 ? amp * static_cast<double>(kFixedOne) : 0;
        periodFixed_ = toFixed(period_);
        lowFixed_ = toFixed((1 - highFraction_) * period_);
        // Before the first cycle the capture starts in a high phase of this clock.
        if (cycle_ == 0) nextFall_ = toFixed(highFraction_ * period_);
    }
    Fixed jitter() {
        if (jitterAmp_ == 0) return 0;
        return static_cast<Fixed>((jitterRng_.uniform() * 2 - 1) * jitterAmp_);
    }

    // --- samples
    void put(uint64_t count, uint32_t levels) {
        buf_[nbuf_++] = Run{count, levels};
        emitted_ += count;
        if (nbuf_ == kRunBatch) flush();
    }
    void flush();
    void emitHigh(uint64_t fall) {
        if (glitchHigh_ == 0 && !glitches_.on) {
            const uint64_t len = fall - pos_;
            if (len < summary_.minHighSamples) summary_.minHighSamples = len;
            put(len, high_);
            pos_ = fall;
        } else {
            emitGlitchedHigh(fall);
        }
    }
    void emitGlitchedHigh(uint64_t fall);
    uint64_t emitCycle(int cmd, int dat);
    void finishCapture();

    // --- lanes
    bool fetch(); // turns the next script item into lane work; false at the end
    Span cmdPeek();
    void cmdAdvance(uint64_t n);
    Span datPeek();
    Span datSpan();
    void datAdvance(uint64_t n);
    void startFrame(const Frame& f, const Item* item);
    void scheduleBlock(const Block& b, const Item* item);
    void makeBlock(DatSegment& seg); // its data and bits, at the front of the lane
    void schedule(DatSegment seg, uint64_t after) {
        seg.start = std::max(cycle_, datFree_) + after;
        datFree_ = seg.start + seg.length;
        dat_.push_back(std::move(seg));
    }
    void afterEdge(uint64_t edge);

    const Script& script_;
    const std::vector<Item>& items_;
    SampleSink& sink_;
    RecordSink* records_;
    Options options_;
    TimeBase timeBase_;
    Summary summary_;

    // settings
    uint64_t sampleRate_ = kDefaultSampleRate;
    double clockHz_ = kDefaultClock;
    double period_ = 0;  // samples per clock cycle
    double highFraction_ = 0.5;
    double jitterFraction_ = 0;
    std::optional<double> jitterSeconds_;
    uint64_t gap_ = kDefaultGap;
    bool idleStopped_ = false;
    SetGlitches glitches_;
    const Item* glitchesItem_ = nullptr;
    Rng jitterRng_, dataRng_, glitchRng_;

    // clock: the nominal instant of the next falling edge, and per cycle
    Fixed nextFall_ = 0;
    Fixed periodFixed_ = 0, lowFixed_ = 0;
    double jitterAmp_ = 0;              // peak, in 1/2^24 samples
    double stopHigh_ = 0, stopLow_ = 0; // pending clock stops, in samples
    uint64_t pos_ = 0;                  // first sample of the pending high phase
    uint32_t high_ = kClk | kCmd | kDat0;
    unsigned dataLines_ = 1;  // of the capture
    uint8_t datMask_ = 1;     // its DAT lines
    uint64_t glitchNext_ = 0;  // a `glitch` item: width for the next cycle's high phase
    const Item* glitchNextItem_ = nullptr;
    uint64_t glitchHigh_ = 0;  // width of the glitch asked for in the pending high phase
    const Item* glitchHighItem_ = nullptr;

    // output
    Run buf_[kRunBatch];
    size_t nbuf_ = 0;
    uint64_t emitted_ = 0; // samples put, including those still in buf_
    uint64_t sent_ = 0;    // samples handed to the sink
    uint64_t limit_ = 0;

    // lanes
    size_t next_ = 0; // next script item
    uint64_t pass_ = 0;
    uint64_t cyclesAtPassStart_ = 0;
    std::deque<CmdOp> ops_;
    std::optional<FrameEmit> frame_;
    bool needGap_ = false;
    int lastCommandItem_ = 0;  // index of the last command sent, for response index fields
    uint64_t cycle_ = 0;       // cycles emitted so far
    std::deque<DatSegment> dat_;
    uint64_t datFree_ = 0;
    uint64_t blockCount_ = 0;

    // events of the cycle being emitted
    bool anyEvent_ = false;
    bool evFrameStart_ = false, evFrameRecord_ = false;
    DatSegment* evBlock_ = nullptr;
    DatSegment* evBlockEnd_ = nullptr;
    bool evBusyStart_ = false, evBusyEnd_ = false;
    bool evByte_ = false;
    uint8_t evByteValue_ = 0;
    uint32_t evByteIndex_ = 0;
    uint64_t evByteBlock_ = 0;

    // a written block's data block record, until its busy has ended
    std::optional<DataBlockRecord> writePending_;
    int64_t busyStart_ = 0;
    bool awaitBusyEnd_ = false; // the next cycle is the first after a busy
    void emitDataBlock(DataBlockRecord& r) {
        if (r.width > 1) summary_.bytes += r.data.size();
        if (records_) records_->dataBlock(r);
    }

    // what a decoder has seen so far
    int lastCommand_ = 0;
    uint32_t lastArgument_ = 0;
};

// Hands the batch to the sink, cut at the sample limit.
void Generator::flush() {
    size_t n = nbuf_;
    if (limit_ && emitted_ > limit_) {
        uint64_t room = limit_ - sent_;
        n = 0;
        while (n < nbuf_ && room > 0) {
            buf_[n].count = std::min(buf_[n].count, room);
            room -= buf_[n].count;
            ++n;
        }
        emitted_ = limit_;
    }
    if (n) {
        sink_.write(buf_, n);
        summary_.runs += n;
    }
    sent_ = emitted_;
    nbuf_ = 0;
}

void Generator::setClock(double hz, const Item* item) {
    const double p = static_cast<double>(sampleRate_) / hz;
    if (p < 2)
        fail(item, tooFastClock("clock " + frequencyText(hz), sampleRate_));
    if (p > kMaxPeriod)
        fail(item, "clock " + std::to_string(hz) + " Hz is too slow: one cycle would be more than " +
                       std::to_string(kMaxSamples / 2) + " samples");
    // The next falling edge stays where the old clock put it.
    period_ = p;
    clockHz_ = hz;
    clockChanged();
}

// The pending high phase, from pos_ to the sample before `fall`, with the
// glitch asked for in it, or a random one.
void Generator::emitGlitchedHigh(uint64_t fall) {
    const uint64_t len = fall - pos_;
    if (len < summary_.minHighSamples) summary_.minHighSamples = len;
    uint64_t width = glitchHigh_;
    if (width) {
        if (len < width + 2)
            fail(glitchHighItem_, "a glitch of " + samplesText(width) + " does not fit in a high phase of " +
                                      samplesText(len) + " (it needs at least " + std::to_string(width + 2) + ")");
    } else if (cycle_ > 0 && glitchRng_.uniform() < glitches_.chance) {
        const uint64_t lo = glitchSamples(glitches_.min, glitchesItem_);
        const uint64_t hi = std::max(lo, glitchSamples(glitches_.max, glitchesItem_));
        width = lo + glitchRng_.below(hi - lo + 1);
        if (len < width + 2) width = 0; // does not fit this phase: none here
    }
    if (width) {
        const uint64_t before = (len - width) / 2;
        put(before, high_);
        put(width, high_ & ~uint32_t{kClk});
        put(len - before - width, high_);
        ++summary_.glitches;
    } else {
        put(len, high_);
    }
    glitchHigh_ = 0;
    pos_ = fall;
}

// One clock cycle: falling edge, low phase carrying the bits, rising edge.
// Returns the sample of the rising edge; the high phase stays pending.
uint64_t Generator::emitCycle(int cmd, int dat) {
    if (stopHigh_ > 0) {
        later(nextFall_, stopHigh_);
        stopHigh_ = 0;
    }
    const uint64_t fall = std::max(sampleAtOrAfter(nextFall_ + jitter()), pos_ + 1);
    emitHigh(fall);
    if (stopLow_ > 0) {
        later(nextFall_, stopLow_);
        stopLow_ = 0;
    }
    const uint64_t rise = std::max(sampleAtOrAfter(nextFall_ + lowFixed_ + jitter()), fall + 1);
    later(nextFall_, periodFixed_);
    const uint32_t low = (cmd ? kCmd : 0u) | (static_cast<uint32_t>(dat & datMask_) << 2);
    put(rise - fall, low);
    if (rise - fall < summary_.minLowSamples) summary_.minLowSamples = rise - fall;
    pos_ = rise;
    high_ = low | kClk;
    if (glitchNext_) {
        glitchHigh_ = glitchNext_;
        glitchHighItem_ = glitchNextItem_;
        glitchNext_ = 0;
    }
    ++cycle_;
    ++summary_.cycles;
    return rise;
}

void Generator::finishCapture() {
    if (limit_) {
        if (emitted_ < limit_) put(limit_ - emitted_, high_);
    } else {
        Fixed fall = nextFall_;
        later(fall, stopHigh_);
        const uint64_t end = std::max(sampleAtOrAfter(fall), pos_ + 1);
        if (end > kMaxSamples)
            fail(nullptr, "the capture is longer than " + std::to_string(kMaxSamples) + " samples");
        emitHigh(end);
    }
    flush();
    if (cycle_ == 0) summary_.minLowSamples = summary_.minHighSamples = 0;
}

void Generator::startFrame(const Frame& f, const Item* item) {
    FrameEmit e;
    e.frame = &f;
    e.item = item;
    e.length = f.length;
    if (f.length == 136) {
        for (int i = 0; i < 4; ++i) e.words[i] = f.reg[i];
        e.words[0] |= 1u;       // the end bit
        e.words[4] = 0x3Fu;     // start bit, transmission bit 0, reserved 111111
    } else {
        unsigned index = f.index;
        if (f.indexKind == Frame::Index::LastCommand) index = static_cast<unsigned>(lastCommandItem_);
        if (f.indexKind == Frame::Index::AllOnes) index = 0x3F;
        const uint64_t head = (uint64_t{static_cast<unsigned>(f.direction)} << 46) | (uint64_t{index} << 40) |
                              (uint64_t{f.argument} << 8);
        uint8_t crc = f.crcAllOnes ? 0x7F : crc7Bits(head >> 8, 40);
        if (f.crc) crc = *f.crc;
        const uint64_t bits = head | (uint64_t{crc} << 1) | 1u;
        e.words[0] = static_cast<uint32_t>(bits);
        e.words[1] = static_cast<uint32_t>(bits >> 32);
        e.index = static_cast<int>(index);
        if (f.direction == 1) lastCommandItem_ = static_cast<int>(index);
    }
    for (int i = 0; i < e.length; ++i) e.bits[i] = static_cast<uint8_t>(frameBit(e.words, e.length, i));
    e.emitLength = f.cut >= 0 ? f.cut : f.length;
    // A decoder takes 136 bits for the response to CMD2, CMD9 or CMD10 and
    // 48 for anything else, whatever the card sends.
    const bool longResponse = lastCommand_ == 2 || lastCommand_ == 9 || lastCommand_ == 10;
    e.recordBits = f.direction == 0 && longResponse ? 136 : 48;
    frame_ = e;
}

void Generator::scheduleBlock(const Block& b, const Item* item) {
    DatSegment seg;
    seg.isBlock = true;
    seg.width = b.width;
    seg.record.number = blockCount_++;
    seg.record.size = b.size;
    seg.record.missing = b.missing;
    seg.record.cutBits = b.cut;
    seg.record.line = item->line;
    DataBlockRecord& d = seg.dataRecord;
    d.commandIndex = b.command;
    d.appCommand = b.appCommand;
    d.block = b.transferBlock;
    d.width = b.width;
    d.length = b.size;
    d.cutCycles = b.cut;
    d.line = item->line;
    seg.block = &b;
    seg.rng = dataRng_;
    if (b.data == Block::Data::Random)
        for (uint32_t i = 0; i < b.size; ++i) dataRng_.next(); // the bytes this block takes
    // Start bit, data, CRC16, end bit on each line, or as many cycles as the
    // cut leaves; a written block is answered with the CRC status token on
    // DAT0 two cycles after its end bit, then busy.
    const bool cut = b.cut >= 0;
    const uint64_t whole = dataCycles(b.size, b.width) + 18;
    seg.length = cut ? static_cast<uint64_t>(b.cut) : whole;
    seg.endCycle = seg.length - 1;
    if (b.busy && !cut && !b.missing) {
        seg.length += 7;
        d.token = b.token;
    }
    seg.constant = b.missing;
    seg.level = kDatIdle;
    const uint64_t after = b.after ? *b.after : gap_;
    schedule(std::move(seg), after);
    const uint64_t tokenEnd = datFree_;
    if (b.busy && !cut && !b.missing) {
        const uint64_t busy = cyclesOf(*b.busy, item, "block busy");
        if (busy) {
            DatSegment low;
            low.length = busy;
            low.level = kDatBusy;
            low.isBusy = true;
            schedule(std::move(low), 0);
        }
    }
    if (b.poll) ops_.push_back({CmdOp::Kind::WaitCycle, tokenEnd, nullptr, item});
    else if (!b.async) ops_.push_back({CmdOp::Kind::WaitDat, 0, nullptr, item});
}

void Generator::makeBlock(DatSegment& seg) {
    const Block& b = *seg.block;
    seg.block = nullptr;
    seg.data.resize(b.size);
    for (uint32_t i = 0; i < b.size; ++i) {
        switch (b.data) {
        case Block::Data::Random: seg.data[i] = static_cast<uint8_t>(seg.rng.next() >> 56); break;
        case Block::Data::Fill: seg.data[i] = b.fill; break;
        case Block::Data::Increment: seg.data[i] = static_cast<uint8_t>(i); break;
        case Block::Data::Bytes: seg.data[i] = b.bytes[i % b.bytes.size()]; break;
        }
    }
    const unsigned w = b.width;
    const std::vector<uint16_t> right = lineCrc16(seg.data.data(), seg.data.size(), w);
    std::vector<uint16_t> crcs = right;
    for (unsigned line = 0; line < w; ++line) {
        if (b.crc[line]) crcs[line] = *b.crc[line];
        if (b.badCrc >> line & 1u) crcs[line] = static_cast<uint16_t>(~crcs[line]);
    }
    seg.record.crc16 = crcs[0];
    if (b.missing) return;
    // The data block as it goes on the lines: whole, or what the cut leaves.
    const size_t cycles = dataCycles(b.size, w);
    const bool cut = b.cut >= 0;
    const size_t sent = cut ? static_cast<size_t>(b.cut) : cycles + 18; // cycles
    DataBlockRecord& d = seg.dataRecord;
    d.data.assign(seg.data.begin(), seg.data.begin() + static_cast<ptrdiff_t>(std::min<size_t>(
                                                            b.size, (std::max<size_t>(sent, 1) - 1) * w / 8)));
    if (sent >= cycles + 17) {
        d.crc16 = crcs;
        d.crc16Ok = crcs == right;
    }
    // The lines beyond the block's stay high.
    const auto others = static_cast<uint8_t>(kDatIdle & ~lineMask(w));
    std::vector<uint8_t>& bits = seg.bits;
    bits.reserve(cycles + 25u);
    bits.push_back(others);
    if (w == 1) {
        for (uint8_t v : seg.data)
            for (int i = 7; i >= 0; --i) bits.push_back(static_cast<uint8_t>(others | ((v >> i) & 1u)));
    } else {
        for (size_t c = 0; c < cycles; ++c) bits.push_back(static_cast<uint8_t>(others | dataCycle(seg.data.data(), w, c)));
    }
    for (int i = 15; i >= 0; --i) {
        uint8_t v = others;
        for (unsigned line = 0; line < w; ++line) v = static_cast<uint8_t>(v | ((crcs[line] >> i) & 1u) << line);
        bits.push_back(v);
    }
    bits.push_back(static_cast<uint8_t>(kDatIdle & ~b.badEnd));
    if (cut) bits.resize(static_cast<size_t>(b.cut));
    if (b.busy && !cut) {
        // On DAT0 alone: two cycles high, start bit, the status, end bit.
        for (const unsigned bit : {1u, 1u, 0u, (b.token >> 2) & 1u, (b.token >> 1) & 1u, b.token & 1u, 1u})
            bits.push_back(static_cast<uint8_t>(kDatBusy | bit));
    }
}

bool Generator::fetch() {
    while (ops_.empty()) {
        if (next_ >= items_.size()) {
            // End of a pass: again, if asked to.
            const bool more = limit_ ? true : pass_ + 1 < options_.repeat;
            if (!more) return false;
            if (limit_ && cycle_ == cyclesAtPassStart_)
                fail(nullptr, "the script makes no clock cycles, so it cannot fill a capture");
            ++pass_;
            cyclesAtPassStart_ = cycle_;
            next_ = 0;
            continue;
        }
        const Item& current = items_[next_++];
        const Item* item = &current;
        std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, SetSampleRate>) {
                    // Fixed before the first sample; see run().
                } else if constexpr (std::is_same_v<T, SetClock>) {
                    setClock(a.hz, item);
                } else if constexpr (std::is_same_v<T, SetDuty>) {
                    highFraction_ = a.highFraction;
                    clockChanged();
                } else if constexpr (std::is_same_v<T, SetJitter>) {
                    jitterFraction_ = a.fraction;
                    jitterSeconds_ = a.seconds;
                    clockChanged();
                } else if constexpr (std::is_same_v<T, SetGap>) {
                    gap_ = a.cycles;
                } else if constexpr (std::is_same_v<T, SetIdleClock>) {
                    idleStopped_ = a.stopped;
                } else if constexpr (std::is_same_v<T, SetSeed>) {
                    if (!options_.seed) reseed(a.seed);
                } else if constexpr (std::is_same_v<T, SetGlitches>) {
                    glitches_ = a;
                    glitchesItem_ = item;
                    if (a.on) glitchSamples(a.min, item); // reports a width below one sample now
                } else if constexpr (std::is_same_v<T, Frame>) {
                    if (needGap_ && gap_) ops_.push_back({CmdOp::Kind::Idle, gap_, nullptr, item});
                    needGap_ = false;
                    ops_.push_back({CmdOp::Kind::Frame, 0, &a, item});
                    if (a.busy && a.cut < 0) {
                        ops_.push_back({CmdOp::Kind::Busy, cyclesOf(*a.busy, item, "r1b busy"), nullptr, item});
                        ops_.push_back({CmdOp::Kind::WaitDat, 0, nullptr, item});
                    }
                } else if constexpr (std::is_same_v<T, Block>) {
                    scheduleBlock(a, item);
                } else if constexpr (std::is_same_v<T, Idle>) {
                    needGap_ = false;
                    const uint64_t n = cyclesOf(a.length, item, "idle");
                    if (a.stopped.value_or(idleStopped_))
                        stopLow_ += static_cast<double>(n) * period_;
                    else if (n) ops_.push_back({CmdOp::Kind::Idle, n, nullptr, item});
                } else if constexpr (std::is_same_v<T, Stop>) {
                    (a.high ? stopHigh_ : stopLow_) += stopSamples(a.length, item);
                } else if constexpr (std::is_same_v<T, Glitch>) {
                    glitchNext_ = glitchSamples(a.width, item);
                    glitchNextItem_ = item;
                }
            },
            item->action);
    }
    return true;
}

// What the CMD lane sends next. A frame goes one bit per span, so that its
// events (start, record, glitch) belong to that one cycle.
Span Generator::cmdPeek() {
    for (;;) {
        if (frame_) {
            const FrameEmit& f = *frame_;
            if (f.pos == f.frame->glitchBit) {
                glitchNext_ = glitchSamples(f.frame->glitchWidth, f.item);
                glitchNextItem_ = f.item;
            }
            return {1, nullptr, f.bits[f.pos]};
        }
        if (ops_.empty() && !fetch()) return {};
        if (ops_.empty()) continue;
        CmdOp& op = ops_.front();
        switch (op.kind) {
        case CmdOp::Kind::Idle:
            if (op.count) return {op.count, nullptr, 1};
            break;
        case CmdOp::Kind::Frame:
            startFrame(*op.frame, op.item);
            break;
        case CmdOp::Kind::WaitDat:
            if (cycle_ < datFree_) return {datFree_ - cycle_, nullptr, 1};
            needGap_ = true;
            break;
        case CmdOp::Kind::WaitCycle:
            if (cycle_ < op.count) return {op.count - cycle_, nullptr, 1};
            needGap_ = true;
            break;
        case CmdOp::Kind::Busy: {
            DatSegment low;
            low.length = op.count;
            low.level = kDatBusy;
            if (low.length) schedule(std::move(low), 1);
            break;
        }
        }
        ops_.pop_front();
    }
}

void Generator::cmdAdvance(uint64_t n) {
    if (frame_) {
        FrameEmit& f = *frame_;
        const int i = f.pos++;
        if (i == 0) evFrameStart_ = anyEvent_ = true;
        // The record is due when a decoder completes the frame, or at the last
        // bit sent if it never would.
        if (f.pos == std::min(f.recordBits, f.emitLength)) evFrameRecord_ = anyEvent_ = true;
        if (f.pos == f.emitLength) {
            f.done = anyEvent_ = true;
            needGap_ = true;
        }
        return;
    }
    if (!ops_.empty() && ops_.front().kind == CmdOp::Kind::Idle) ops_.front().count -= n;
}

// What the DAT lines carry next. Spans of a block end at its start bit, at
// the last bit of every data byte on 1 line, and at its end bit, where its
// events are; the cycle after a write's busy is a span of its own.
Span Generator::datPeek() {
    Span next = datSpan();
    if (awaitBusyEnd_) next.count = std::min<uint64_t>(next.count, 1);
    return next;
}

Span Generator::datSpan() {
    while (!dat_.empty() && dat_.front().pos >= dat_.front().length) dat_.pop_front();
    if (dat_.empty()) return {kForever, nullptr, kDatIdle};
    DatSegment& s = dat_.front();
    if (cycle_ < s.start) return {s.start - cycle_, nullptr, kDatIdle};
    if (s.block) makeBlock(s);
    const uint64_t left = s.length - s.pos;
    if (s.isBusy && s.pos == 0) return {1, nullptr, s.level};
    if (s.constant) return {left, nullptr, s.level};
    const uint8_t* bits = s.bits.data() + s.pos;
    if (s.pos == 0) return {1, bits, kDatIdle};
    const uint64_t dataBits = uint64_t{s.record.size} * 8;
    if (s.width == 1 && s.pos <= dataBits) return {std::min(left, (s.pos + 7) / 8 * 8 - s.pos + 1), bits, kDatIdle};
    if (s.pos <= s.endCycle) return {std::min(left, s.endCycle + 1 - s.pos), bits, kDatIdle};
    return {left, bits, kDatIdle};
}

void Generator::datAdvance(uint64_t n) {
    if (awaitBusyEnd_) {
        awaitBusyEnd_ = false;
        evBusyEnd_ = anyEvent_ = true;
    }
    if (dat_.empty()) return;
    DatSegment& s = dat_.front();
    if (cycle_ - n < s.start) return; // still before the segment
    const uint64_t first = s.pos;
    s.pos += n;
    if (s.isBusy) {
        if (first == 0) evBusyStart_ = anyEvent_ = true;
        if (s.pos == s.length) awaitBusyEnd_ = true;
        return;
    }
    if (!s.isBlock) return;
    if (first == 0) {
        evBlock_ = &s;
        anyEvent_ = true;
    }
    const uint64_t last = s.pos - 1;
    if (!s.constant && last == s.endCycle) {
        evBlockEnd_ = &s;
        anyEvent_ = true;
    }
    if (!s.constant && s.width == 1 && last >= 8 && last <= uint64_t{s.record.size} * 8 && last % 8 == 0) {
        evByte_ = anyEvent_ = true;
        evByteIndex_ = static_cast<uint32_t>(last / 8 - 1);
        evByteValue_ = s.data[evByteIndex_];
        evByteBlock_ = s.record.number;
    }
}

void Generator::afterEdge(uint64_t edge) {
    if (!anyEvent_) return;
    anyEvent_ = false;
    const bool inCapture = !limit_ || edge < limit_;
    const int64_t ts = inCapture ? timeBase_.timestamp(edge) : 0;
    if (frame_) {
        FrameEmit& f = *frame_;
        if (evFrameStart_) f.startSample = edge;
        if (evFrameRecord_ && inCapture) {
            FrameRecord r;
            r.sample = f.startSample;
            r.timestamp = timeBase_.timestamp(f.startSample);
            r.endSample = edge;
            r.endTimestamp = ts;
            r.direction = f.frame->direction;
            r.bits = f.recordBits;
            r.emittedBits = f.emitLength;
            r.complete = f.emitLength >= f.recordBits;
            r.line = f.item->line;
            if (r.complete) topBits(f.words, f.length, f.recordBits, r.words);
            else topBits(f.words, f.length, f.emitLength, r.words);
            r.argument = ((r.words[1] & 0xFFu) << 24) | (r.words[0] >> 8);
            r.crc7 = static_cast<uint8_t>((r.words[0] >> 1) & 0x7Fu);
            if (r.direction == 1) {
                r.commandIndex = f.index;
                if (r.complete) {
                    lastCommand_ = f.index;
                    lastArgument_ = r.argument;
                }
            } else {
                r.commandIndex = lastCommand_;
            }
            ++summary_.frames;
            if (records_) records_->frame(r);
        }
        if (f.done) frame_.reset();
    }
    if (evBlock_ && inCapture) {
        BlockRecord& b = evBlock_->record;
        b.sample = edge;
        b.timestamp = ts;
        b.commandIndex = lastCommand_;
        b.argument = lastArgument_;
        ++summary_.blocks;
        if (records_ && evBlock_->width == 1) records_->block(b);
        evBlock_->dataRecord.sample = edge;
        evBlock_->dataRecord.timestamp = ts;
    }
    if (evBusyEnd_ && writePending_ && inCapture) {
        writePending_->busy = ts - busyStart_;
        emitDataBlock(*writePending_);
        writePending_.reset();
    }
    if (evBlockEnd_ && inCapture) {
        DataBlockRecord& d = evBlockEnd_->dataRecord;
        d.endSample = edge;
        d.endTimestamp = ts;
        // A write waits for its busy (a block scheduled with none has 0).
        const bool busyFollows = !dat_.empty() && dat_.size() > 1 && dat_[1].isBusy;
        if (d.token && busyFollows) {
            writePending_ = std::move(d);
        } else {
            if (d.token) d.busy = 0;
            emitDataBlock(d);
        }
    }
    if (evBusyStart_ && inCapture) busyStart_ = ts;
    if (evByte_ && inCapture) {
        ByteRecord r;
        r.sample = edge;
        r.timestamp = ts;
        r.value = evByteValue_;
        r.byteIndex = evByteIndex_;
        r.block = evByteBlock_;
        r.commandIndex = lastCommand_;
        r.argument = lastArgument_;
        ++summary_.bytes;
        if (records_) records_->byte(r);
    }
    evFrameStart_ = evFrameRecord_ = evByte_ = evBusyStart_ = evBusyEnd_ = false;
    evBlock_ = evBlockEnd_ = nullptr;
}

Summary Generator::run() {
    for (const Item& item : items_)
        if (const auto* sr = std::get_if<SetSampleRate>(&item.action)) sampleRate_ = sr->hz;
    if (options_.sampleRate) sampleRate_ = *options_.sampleRate;
    if (sampleRate_ == 0) throw ScriptError(script_.name(), 0, "the sample rate must be above 0");
    timeBase_ = TimeBase(sampleRate_, options_.timeUnitsPerSecond);
    summary_.sampleRate = sampleRate_;
    limit_ = options_.sampleLimit;
    if (limit_ > kMaxSamples)
        throw ScriptError(script_.name(), 0, "at most " + std::to_string(kMaxSamples) + " samples in a capture");
    dataLines_ = script_.dataLines();
    datMask_ = lineMask(dataLines_);
    high_ = kClk | kCmd | datBits(dataLines_);
    if (!limit_ && options_.repeat == 0) {
        sink_.begin(CaptureFormat{sampleRate_, dataLines_});
        sink_.finish();
        return summary_;
    }
    reseed(options_.seed.value_or(1));
    period_ = static_cast<double>(sampleRate_) / clockHz_;
    if (period_ < 2) fail(nullptr, tooFastClock("the default " + frequencyText(clockHz_) + " clock", sampleRate_));
    if (period_ > kMaxPeriod)
        fail(nullptr, "at this sample rate one cycle of the default " + frequencyText(clockHz_) + " clock would be more than " +
                          std::to_string(kMaxSamples / 2) + " samples");
    clockChanged();
    sink_.begin(CaptureFormat{sampleRate_, dataLines_});
    summary_.minLowSamples = summary_.minHighSamples = kForever;
    for (;;) {
        Span c = cmdPeek();
        if (c.count == 0) {
            if (cycle_ >= datFree_) break; // the script is over, and DAT0 is free
            c = {datFree_ - cycle_, nullptr, 1};
        }
        const Span d = datPeek();
        const uint64_t n = std::min(c.count, d.count);
        uint64_t edge = 0, k = 0;
        for (; k < n; ++k) {
            edge = emitCycle(c.at(k), d.at(k));
            if (limit_ && pos_ >= limit_) break;
            // Every cycle: one span can hold many idle cycles.
            if (pos_ > kMaxSamples)
                fail(nullptr, "the capture is longer than " + std::to_string(kMaxSamples) + " samples");
        }
        if (k < n) break; // the capture is full: the rest lies beyond its end
        cmdAdvance(n);
        datAdvance(n);
        afterEdge(edge);
    }
    // A write whose busy outlasts the capture: its busy is not known.
    if (writePending_) {
        emitDataBlock(*writePending_);
        writePending_.reset();
    }
    // A glitch applies to the high phase of the next cycle; at the end of the
    // script there is none, and dropping it would make a capture without it.
    if (glitchNext_ && !(limit_ && pos_ >= limit_))
        fail(glitchNextItem_, "a glitch needs a clock cycle after it, and the script ends here");
    finishCapture();
    summary_.samples = emitted_;
    summary_.passes = pass_ + 1;
    sink_.finish();
    return summary_;
}

class Collector : public RecordSink {
public:
    explicit Collector(Synthesis& s) : s_(s) {}
    void frame(const FrameRecord& r) override { s_.frames.push_back(r); }
    void byte(const ByteRecord& r) override { s_.bytes.push_back(r); }
    void block(const BlockRecord& r) override { s_.blocks.push_back(r); }
    void dataBlock(const DataBlockRecord& r) override { s_.dataBlocks.push_back(r); }

private:
    Synthesis& s_;
};

} // namespace

std::string DataBlockRecord::command() const {
    if (commandIndex < 0) return {};
    return (appCommand ? "ACMD" : "CMD") + std::to_string(commandIndex);
}

Summary synthesize(const Script& script, SampleSink& samples, RecordSink* records, const Options& options) {
    return Generator(script, samples, records, options).run();
}

Synthesis synthesizeInMemory(const Script& script, const Options& options) {
    Synthesis s{SampleRuns(options.timeUnitsPerSecond), {}, {}, {}, {}, {}};
    Collector c(s);
    s.summary = synthesize(script, s.capture, &c, options);
    return s;
}

} // namespace mmc::synth
