#include "waveform.h"

#include <algorithm>
#include <deque>

#include "clock_edges.h"

namespace mmc::report {

namespace {

using capture::kClkBit;
using capture::kCmdBit;
using capture::kDatBit;

// An entry's flags carry the levels as the readers give them.
static_assert(format::kFlagClk == kClkBit && format::kFlagCmd == kCmdBit && format::kFlagDat0 == kDatBit);

// libdeflate's level for waveform chunks: 9 takes 3.5 times as long on a
// 25 MHz bus for 7 % less, 1 takes 15 % less time for 12 % more.
constexpr int kDeflateLevel = 6;

uint8_t bucketBits(unsigned levels) {
    using namespace format;
    return static_cast<uint8_t>(((levels & kClkBit) ? kBucketClkHigh : kBucketClkLow) |
                                ((levels & kCmdBit) ? kBucketCmdHigh : kBucketCmdLow) |
                                ((levels & kDatBit) ? kBucketDat0High : kBucketDat0Low));
}

// The bucket bits of DAT1 to DAT7 (those of `upper`): DATn's low and high at
// bits 2(n - 1) and 2(n - 1) + 1.
uint16_t upperBucketBits(unsigned levels, unsigned upper) {
    uint16_t bits = 0;
    for (unsigned n = 1; n < capture::kDatLines; ++n) {
        if (!(upper & capture::datBit(n))) continue;
        const unsigned pair = (levels & capture::datBit(n)) ? format::kBucketUpperHigh : format::kBucketUpperLow;
        bits = static_cast<uint16_t>(bits | (pair << (2 * (n - 1))));
    }
    return bits;
}

// An entry's levels of DAT1 to DAT7: bit n - 1 for DATn.
uint8_t upperFlags(unsigned levels) { return static_cast<uint8_t>((levels & capture::kUpperDatLines) >> 3); }
static_assert(capture::datBit(1) == 1u << 3);

// Gathers pieces of one class into chunks and deflates each when it is full.
class ChunkPacker {
public:
    ChunkPacker(int detailClass, const WaveformLimits& limits, Waveform& out)
        : class_(detailClass), limits_(limits), out_(out) {}

    bool full() const { return !out_.complete[class_]; }

    // A piece: where it starts and ends, its entries, and their bytes.
    void add(int64_t startTick, int64_t endTick, uint64_t entries, const Bytes& bytes) {
        ++out_.pieces[class_];
        if (full()) return;
        if (raw_.empty()) {
            chunk_ = DetailChunk{};
            chunk_.detailClass = class_;
            chunk_.firstTick = startTick;
            lastEnd_ = startTick;
        }
        putSigned(raw_, startTick - lastEnd_);
        putVarint(raw_, static_cast<uint64_t>(endTick - startTick));
        putVarint(raw_, entries);
        putVarint(raw_, bytes.size());
        putBytes(raw_, bytes);
        lastEnd_ = endTick;
        chunk_.endTick = endTick;
        ++chunk_.pieces;
        chunk_.entries += entries;
        if (raw_.size() >= limits_.chunkBytes) flush();
    }

    void flush() {
        if (raw_.empty()) return;
        chunk_.rawBytes = raw_.size();
        chunk_.packed = deflateRaw(raw_, kDeflateLevel);
        packedTotal_ += chunk_.packed.size();
        out_.chunks[class_].push_back(std::move(chunk_));
        raw_.clear();
        if (packedTotal_ >= limits_.classBytes) out_.complete[class_] = false;
    }

private:
    int class_;
    const WaveformLimits& limits_;
    Waveform& out_;
    Bytes raw_;
    DetailChunk chunk_;
    int64_t lastEnd_ = 0;
    uint64_t packedTotal_ = 0;
};

struct Change {
    int64_t tick;
    uint8_t flags;
    uint8_t upper; // DAT1 to DAT7 (upperFlags)
    uint64_t ordinal; // accepted edges up to and including this change
};

// The changes of the capture, one at a time: the coarse buckets, the clock
// edges the decoder accepts, the extent of the wanted records, and the
// pieces of detail. "Until" counts below are accepted edges, exclusive.
class Pass {
public:
    Pass(std::span<const SpanWanted> wanted, const WaveformLimits& limits, capture::Levels upper, Waveform& out)
        : wanted_(wanted), limits_(limits), out_(out), upper_(upper & capture::kUpperDatLines),
          lanes_(kClkBit | kCmdBit | kDatBit | upper_),
          packers_{ChunkPacker(format::kDetailProblem, limits, out),
                   ChunkPacker(format::kDetailCmd, limits, out), ChunkPacker(format::kDetailDat0, limits, out)} {
        out_.spans.assign(wanted.size(), -1);
        lookback_.resize(kLookback);
    }

    void begin(int64_t firstTick, int64_t endTick) {
        out_.firstTick = firstTick;
        out_.endTick = endTick;
        const uint64_t span = static_cast<uint64_t>(std::max<int64_t>(endTick - firstTick, 1));
        const uint64_t width = (span + limits_.maxBuckets - 1) / limits_.maxBuckets;
        out_.bucketTicks = static_cast<int64_t>(std::max<uint64_t>(width, 1));
        out_.buckets.assign(static_cast<size_t>((span + width - 1) / width), 0);
        out_.upper = upper_;
        out_.upperBytes = upperBucketBytes(upper_);
        if (upper_) upperBuckets_.assign(out_.buckets.size(), 0);
        bucketEnd_ = out_.buckets.size() > 1 ? firstTick + out_.bucketTicks : INT64_MAX;
        activeUntil_ = margin(); // the start of a capture shows what the lines are
    }

    // One change, as the clock-edge walker gives it.
    void change(const decode::ClockStep& step) {
        const int64_t tick = step.change.tick;
        const unsigned levels = step.change.levels & lanes_;
        // A change of the DAT lines the page does not draw alone is none of its lanes.
        if (prev_ >= 0 && levels == static_cast<unsigned>(prev_)) return;
        ++out_.changes;
        coarse(tick, levels);
        const bool accepted = step.accepted;
        if (accepted) edge(step.time);
        if (prev_ >= 0) {
            const unsigned moved = static_cast<unsigned>(prev_) ^ levels;
            if (moved & (kCmdBit | kDatBit | upper_)) extend(activeUntil_, ordinal_ + 1 + margin());
            if (moved & kCmdBit) extend(cmdUntil_, ordinal_ + 1 + margin());
        }
        int cls = format::kDetailDat0;
        if (ordinal_ < cmdUntil_ || !spans_.empty()) cls = format::kDetailCmd;
        if (ordinal_ < problemUntil_ || openProblems_ > 0) cls = format::kDetailProblem;
        piece(tick, static_cast<uint8_t>((levels & 7) | (accepted ? format::kFlagAcceptedEdge : 0)), upperFlags(levels),
              cls);
        prev_ = static_cast<int>(levels);
    }

    void end() {
        // The level of the last sample holds to the end of the capture.
        if (out_.endTick - 1 >= bucketEnd_) held(out_.endTick - 1);
        if (current_ < out_.buckets.size()) {
            out_.buckets[current_] |= bits_;
            if (upper_) upperBuckets_[current_] |= ubits_;
        }
        if (open_) close(out_.endTick);
        if (upper_) {
            // The buckets of the upper lines as bytes, the least significant first.
            out_.upperBuckets.reserve(upperBuckets_.size() * out_.upperBytes);
            for (uint16_t b : upperBuckets_)
                for (unsigned k = 0; k < out_.upperBytes; ++k) out_.upperBuckets.push_back(static_cast<uint8_t>(b >> (8 * k)));
        }
        for (auto& p : packers_) p.flush();
        out_.acceptedEdges = ordinal_;
    }

private:
    static constexpr size_t kLookback = 1024;

    uint64_t margin() const { return limits_.marginEdges; }
    static void extend(uint64_t& until, uint64_t to) { until = std::max(until, to); }

    // The levels held since the last change, then this one, into the buckets.
    // A level's bits go into its bucket when it starts and into each later
    // bucket it lasts into; within one bucket nothing needs dividing.
    void coarse(int64_t tick, unsigned levels) {
        if (tick >= bucketEnd_) held(tick - 1);
        bits_ |= bucketBits(levels);
        if (upper_) ubits_ = static_cast<uint16_t>(ubits_ | upperBucketBits(levels, upper_));
    }

    size_t bucketOf(int64_t tick) const {
        if (tick <= out_.firstTick) return 0;
        const uint64_t b = static_cast<uint64_t>(tick - out_.firstTick) / static_cast<uint64_t>(out_.bucketTicks);
        return static_cast<size_t>(std::min<uint64_t>(b, out_.buckets.size() - 1));
    }

    // The level before the change holds on to `lastTick`, past the current bucket.
    void held(int64_t lastTick) {
        const size_t b = bucketOf(lastTick);
        const uint8_t bits = prev_ >= 0 ? bucketBits(static_cast<unsigned>(prev_)) : 0;
        out_.buckets[current_] |= bits_;
        for (size_t k = current_ + 1; k <= b; ++k) out_.buckets[k] |= bits;
        if (upper_) {
            const uint16_t ubits = prev_ >= 0 ? upperBucketBits(static_cast<unsigned>(prev_), upper_) : 0;
            upperBuckets_[current_] |= ubits_;
            for (size_t k = current_ + 1; k <= b; ++k) upperBuckets_[k] |= ubits;
            ubits_ = 0;
        }
        current_ = b;
        bits_ = 0;
        bucketEnd_ = b + 1 >= out_.buckets.size() ? INT64_MAX
                                                  : out_.firstTick + static_cast<int64_t>(b + 1) * out_.bucketTicks;
        if (lastTick + 1 >= bucketEnd_) {
            // The change starts the next bucket.
            ++current_;
            bucketEnd_ = current_ + 1 >= out_.buckets.size()
                             ? INT64_MAX
                             : out_.firstTick + static_cast<int64_t>(current_ + 1) * out_.bucketTicks;
        }
    }

    // An accepted edge at host time t: records start or end here.
    void edge(int64_t t) {
        ++ordinal_;
        edgeTimes_[ordinal_ % 8] = t;
        // Records whose timestamp has passed without an edge there keep span -1.
        while (next_ < wanted_.size() && wanted_[next_].timestamp < t) ++next_;
        while (next_ < wanted_.size() && wanted_[next_].timestamp == t) {
            const SpanWanted& w = wanted_[next_];
            if (w.endsAtTimestamp) {
                const uint64_t firstEdge = ordinal_ >= 8 ? ordinal_ - 7 : 1;
                out_.spans[next_] = t - edgeTimes_[firstEdge % 8];
                extend(activeUntil_, ordinal_ + 1 + margin());
                if (w.problem) extend(problemUntil_, ordinal_ + 1 + margin());
                lookbackEdges_ = 8; // its first bits came before its timestamp
            } else {
                const uint64_t last = ordinal_ + std::max<uint32_t>(w.edges, 1) - 1;
                spans_.push_back({next_, last, t, w.problem});
                if (w.problem) ++openProblems_;
                extend(activeUntil_, last + 1 + margin());
                extend(cmdUntil_, last + 1 + margin());
                if (w.problem) extend(problemUntil_, last + 1 + margin());
            }
            ++next_;
        }
        for (auto it = spans_.begin(); it != spans_.end();) {
            if (it->lastEdge > ordinal_) {
                ++it;
                continue;
            }
            out_.spans[it->index] = t - it->start;
            if (it->problem) --openProblems_;
            it = spans_.erase(it);
        }
    }

    bool active() const { return ordinal_ < activeUntil_ || !spans_.empty(); }

    // A piece holds changes of one class; it ends where nothing moves any
    // more, where the class changes, or when it is long enough.
    void piece(int64_t tick, uint8_t flags, uint8_t upper, int cls) {
        const bool on = active();
        if (open_ && (!on || split_ || cls != class_)) close(tick);
        if (!open_ && on) open(tick, cls);
        if (open_) {
            append(tick, flags, upper);
            if (entries_ >= limits_.pieceEntries) split_ = true;
        } else {
            lookback_[lookbackAt_ % kLookback] = {tick, flags, upper, ordinal_};
            ++lookbackAt_;
            lookbackEdges_ = 0;
        }
    }

    void open(int64_t tick, int cls) {
        open_ = true;
        split_ = false;
        class_ = cls;
        dts_.clear();
        flags_.clear();
        uppers_.clear();
        entries_ = 0;
        // The changes just before, back to a margin of edges (more for a byte
        // whose start lies behind its timestamp). Empty where the piece
        // before ends here.
        const uint64_t back = margin() + lookbackEdges_ + 1;
        const uint64_t from = ordinal_ > back ? ordinal_ - back : 0;
        size_t k = lookbackAt_ > kLookback ? lookbackAt_ - kLookback : 0;
        while (k < lookbackAt_ && lookback_[k % kLookback].ordinal < from) ++k;
        start_ = k < lookbackAt_ ? lookback_[k % kLookback].tick : tick;
        last_ = start_;
        for (; k < lookbackAt_; ++k) {
            const Change& c = lookback_[k % kLookback];
            append(c.tick, c.flags, c.upper);
        }
        lookbackAt_ = 0;
        lookbackEdges_ = 0;
    }

    // Times and flags go in columns of their own: a regular clock gives runs
    // of equal steps, which deflate well, and two flags share a byte; the
    // upper lines' levels, where the page has them, a byte each. A piece of
    // a class that can take no more is only counted.
    void append(int64_t tick, uint8_t flags, uint8_t upper) {
        if (packers_[class_].full()) {
            ++entries_;
            return;
        }
        putVarint(dts_, static_cast<uint64_t>(tick - last_));
        if (entries_ % 2 == 0) flags_.push_back(flags);
        else flags_.back() = static_cast<uint8_t>(flags_.back() | (flags << 4));
        if (upper_) uppers_.push_back(upper);
        last_ = tick;
        ++entries_;
    }

    void close(int64_t endTick) {
        Bytes body;
        body.reserve(dts_.size() + flags_.size() + uppers_.size() + 8);
        putVarint(body, dts_.size());
        putBytes(body, dts_);
        putBytes(body, flags_);
        putBytes(body, uppers_);
        packers_[class_].add(start_, endTick, entries_, body);
        open_ = false;
        split_ = false;
    }

    struct OpenSpan {
        size_t index;
        uint64_t lastEdge;
        int64_t start;
        bool problem;
    };

    std::span<const SpanWanted> wanted_;
    const WaveformLimits& limits_;
    Waveform& out_;
    capture::Levels upper_; // the DAT1 to DAT7 lines drawn
    unsigned lanes_;        // the lines drawn
    std::array<ChunkPacker, format::kDetailClasses> packers_;

    int prev_ = -1;
    uint64_t ordinal_ = 0;
    std::array<int64_t, 8> edgeTimes_{};
    size_t next_ = 0;
    std::deque<OpenSpan> spans_;
    uint64_t openProblems_ = 0;
    uint64_t activeUntil_ = 0, cmdUntil_ = 0, problemUntil_ = 0;

    size_t current_ = 0;         // the bucket of the last change
    int64_t bucketEnd_ = 0;      // its end (exclusive)
    uint8_t bits_ = 0;           // its levels so far
    uint16_t ubits_ = 0;         // and those of the upper lines
    std::vector<uint16_t> upperBuckets_;

    bool open_ = false, split_ = false;
    int class_ = format::kDetailDat0;
    int64_t start_ = 0, last_ = 0;
    Bytes dts_, flags_, uppers_;
    uint64_t entries_ = 0;
    std::vector<Change> lookback_;
    size_t lookbackAt_ = 0;
    uint64_t lookbackEdges_ = 0;
};

} // namespace

unsigned upperBucketBytes(capture::Levels upper) {
    if (!(upper & capture::kUpperDatLines)) return 0;
    return (upper & (capture::datBit(5) | capture::datBit(6) | capture::datBit(7))) ? 2 : 1;
}

Waveform readWaveform(const store::ChangeStore& changes, bool ticksAreSamples, const capture::TickScale& ticksToHost,
                      std::span<const SpanWanted> wanted, const WaveformLimits& limits, capture::Levels upper) {
    Waveform out;
    out.samples = changes.samples();
    decode::ClockEdgeWalker walk(changes, ticksToHost);
    decode::ClockStep step;
    if (out.samples == 0 || !walk.next(step)) {
        out.spans.assign(wanted.size(), -1);
        return out;
    }
    const int64_t first = step.change.tick, last = changes.lastTick();
    Pass pass(wanted, limits, upper, out);
    pass.begin(first, std::max(last + (ticksAreSamples ? 1 : 0), first + 1));
    uint64_t k = 0;
    do {
        if ((++k & 0xFFFF) == 0 && limits.interrupted && *limits.interrupted) throw Interrupted{};
        pass.change(step);
    } while (walk.next(step));
    pass.end();
    return out;
}

} // namespace mmc::report
