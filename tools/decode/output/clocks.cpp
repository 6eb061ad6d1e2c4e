#include "clocks.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "clock_edges.h"

namespace mmc::decode {

namespace {

// A run of cycles whose periods stay near their mean is one clock rate; a
// stopped clock, a switch of rate or a glitch ends it. Runs too short to
// tell a rate (a glitch's) are left out; runs at the same rate (within 5%)
// count together. In ticks.
struct Run {
    int64_t first = 0, last = 0;
    uint64_t cycles = 0;
};

class Rates {
public:
    void add(Run run) {
        if (run.cycles < kShortestRun) return;
        const double ticks = static_cast<double>(run.last - run.first);
        const double period = ticks / static_cast<double>(run.cycles);
        for (auto& rate : rates_)
            if (std::fabs(rate.ticks / static_cast<double>(rate.cycles) - period) <= 0.05 * period) {
                rate.ticks += ticks;
                rate.cycles += run.cycles;
                rate.first = std::min(rate.first, run.first);
                rate.last = std::max(rate.last, run.last);
                return;
            }
        rates_.push_back({ticks, run.cycles, run.first, run.last});
    }

    std::vector<ClockRate> rates(const capture::TickScale& ticksToPs) const {
        std::vector<ClockRate> out;
        const double psPerTick = static_cast<double>(ticksToPs.p()) / static_cast<double>(ticksToPs.q());
        for (const auto& r : rates_)
            out.push_back({1e12 * static_cast<double>(r.cycles) / (r.ticks * psPerTick), r.cycles,
                           ticksToPs.apply(r.first), ticksToPs.apply(r.last)});
        return out;
    }

private:
    static constexpr uint64_t kShortestRun = 16;
    struct Rate {
        double ticks = 0; // over all its runs
        uint64_t cycles = 0;
        int64_t first = 0, last = 0;
    };
    std::vector<Rate> rates_;
};

// The rising edges of the runs, one after another; a gap (stop()) ends a run.
class RunTracker {
public:
    RunTracker(Rates& rates, bool ticksAreSamples) : rates_(rates), resolution_(ticksAreSamples ? 1.0 : 0.0) {}

    void rising(int64_t tick) {
        if (any_) {
            // |period - mean| <= mean / 4 + 1.5 samples (a period may be a
            // sample off), times the cycles: no division on this path.
            const double period = static_cast<double>(tick - last_);
            const double cycles = static_cast<double>(run_.cycles);
            const double ticks = static_cast<double>(run_.last - run_.first);
            if (run_.cycles && std::fabs(period * cycles - ticks) <= 0.25 * ticks + 1.5 * resolution_ * cycles) {
                run_.last = tick;
                ++run_.cycles;
            } else {
                rates_.add(run_);
                run_ = {last_, tick, 1};
            }
        }
        last_ = tick;
        any_ = true;
    }
    void stop() {
        rates_.add(run_);
        run_ = {};
        any_ = false;
    }

private:
    Rates& rates_;
    double resolution_;
    bool any_ = false; // an edge before, in this run
    int64_t last_ = 0;
    Run run_;
};

// The data lines between rising CLK edges: on a bus sampled fast enough, CMD
// and DAT0 each change at most once a clock cycle (at its falling edge).
// More changes, again and again, mean a clock faster than its samples show.
// Stretches of them are one span while fewer than kGap clean cycles part
// them; a span needs kLeast extra changes (a lone glitch or a busy signal
// ending while the clock is stopped makes one or two). In ticks.
struct Span {
    int64_t first = 0, last = 0;
    uint64_t excess = 0;
};

class FastSpans {
public:
    static constexpr uint64_t kGap = 64;
    // A span over, as the walk found it.
    void add(const Span& span) {
        if (span.excess >= kLeast) spans_.push_back(span);
    }
    std::vector<FastDataSpan> spans(const capture::TickScale& ticksToPs) const {
        std::vector<FastDataSpan> out;
        for (const auto& s : spans_) out.push_back({ticksToPs.apply(s.first), ticksToPs.apply(s.last), s.excess});
        return out;
    }

private:
    static constexpr uint64_t kLeast = 16;
    std::vector<Span> spans_;
};

} // namespace

std::optional<std::vector<ClockRate>> measureClocks(const ClockSource& source, std::optional<int64_t> fromPs,
                                                    std::optional<int64_t> toPs, const std::vector<ClockSpan>* spans) {
    const auto toPsScale = capture::TickScale::between(source.timeBase, capture::kPicosecond);
    if (!toPsScale) return std::nullopt;
    Rates rates;
    RunTracker runs(rates, source.ticksAreSamples);
    // A rising edge at tick t, in a span or not.
    auto edge = [&](int64_t t, bool inside) {
        if (inside) runs.rising(t);
        else runs.stop();
    };
    // With spans, an edge waits until no later span can reach back to it
    // (a span reaches back `before` accepted edges, at most kReach).
    struct Pending {
        int64_t tick;
        bool accepted;
        bool inside;
    };
    constexpr size_t kReach = 8;
    std::deque<Pending> pending;
    size_t acceptedPending = 0, nextSpan = 0;
    uint32_t remaining = 0; // accepted edges still in a frame
    int64_t until = std::numeric_limits<int64_t>::min(); // the end of a run of bytes
    // Every rising edge counts here, accepted or not: a glitch breaks a run.
    ClockEdgeWalker walk(*source.changes, source.ticksToHost);
    ClockStep s;
    while (walk.next(s)) {
        if (!s.rising) continue;
        const int64_t t = s.change.tick;
        const int64_t ps = toPsScale->apply(t);
        if (fromPs && ps < *fromPs) continue;
        if (toPs && ps >= *toPs) break;
        if (!spans) {
            edge(t, true);
            continue;
        }
        bool inside = remaining > 0 || s.time <= until;
        if (s.accepted) {
            if (remaining) --remaining;
            while (nextSpan < spans->size() && (*spans)[nextSpan].anchor < s.time) ++nextSpan;
            for (; nextSpan < spans->size() && (*spans)[nextSpan].anchor == s.time; ++nextSpan) {
                const ClockSpan& span = (*spans)[nextSpan];
                inside = true;
                remaining = std::max<uint32_t>(remaining, span.after);
                until = std::max(until, span.last);
                // The accepted edges before it, and what lies between them.
                size_t back = span.before;
                for (auto it = pending.rbegin(); back > 0 && it != pending.rend(); ++it) {
                    it->inside = true;
                    if (it->accepted) --back;
                }
            }
        }
        pending.push_back({t, s.accepted, inside});
        if (s.accepted) ++acceptedPending;
        while (acceptedPending > kReach) {
            if (pending.front().accepted) --acceptedPending;
            edge(pending.front().tick, pending.front().inside);
            pending.pop_front();
        }
    }
    for (const auto& p : pending) edge(p.tick, p.inside);
    runs.stop();
    return rates.rates(*toPsScale);
}

bool mayBeUndersampled(const store::ChangeStore& changes, const std::function<bool()>& stop) {
    if (changes.ticked()) return true;
    store::ChangeStore::Cursor c = changes.cursor();
    store::Change change;
    uint64_t last = 0, sample = 0;
    uint8_t levels = 0;
    if (!c.next(change)) return false; // sample 0
    for (uint64_t n = 1;; ++n) {
        if (!c.nextShort(sample, levels)) {
            if (!c.next(change)) return false;
            sample = change.sample;
        }
        if (sample - last == 1) return true;
        last = sample;
        if ((n & 0xFFFFFF) == 0 && stop && stop()) return true; // to be surveyed, if at all, by the one who stops
    }
}

struct ClockSurveyor::Walk {
    explicit Walk(const ClockSource& source)
        : ticksToPs(capture::TickScale::between(source.timeBase, capture::kPicosecond)), runs(rates, source.ticksAreSamples),
          walk(*source.changes, source.ticksToHost), changes(source.changes) {}

    std::optional<capture::TickScale> ticksToPs;
    // What changes on every step is kept in locals, which the compiler can
    // hold in registers; what happens seldom goes to the collectors.
    Rates rates;
    RunTracker runs;
    FastSpans fast;
    Span span;                       // the stretch of fast data in hand
    uint64_t cmd = 0, dat = 0;       // changes since the last rising edge
    int64_t firstMove = 0, lastMove = 0;
    uint64_t clean = 0;              // cycles since the last with fast data
    ClockEdgeWalker walk;
    uint64_t steps = 0;
    const store::ChangeStore* changes;
    bool sampleAfterSample = false; // a change a sample after the one before
    uint64_t lastSample = 0;

    void closeCycle() {
        const uint64_t excess = (cmd > 1 ? cmd - 1 : 0) + (dat > 1 ? dat - 1 : 0);
        cmd = dat = 0;
        if (!excess) {
            ++clean;
            return;
        }
        if (span.excess && clean < FastSpans::kGap) {
            span.last = lastMove;
            span.excess += excess;
        } else {
            fast.add(span);
            span = {firstMove, lastMove, excess};
        }
        clean = 0;
    }
};

ClockSurveyor::ClockSurveyor(const ClockSource& source) : walk_(std::make_unique<Walk>(source)) {}

ClockSurveyor::~ClockSurveyor() = default;

bool ClockSurveyor::walk(const std::function<bool()>& stop) {
    Walk& w = *walk_;
    EdgeCounts& e = survey_.edges;
    ClockStep s;
    while (w.walk.next(s)) {
        if ((w.steps++ & 0xFFFFF) == 0 && stop && stop()) {
            survey_.stopped = true;
            return false;
        }
        w.sampleAfterSample |= !s.first && s.change.sample == w.lastSample + 1;
        w.lastSample = s.change.sample;
        const unsigned moved = s.change.levels ^ s.before; // nothing at sample 0
        const uint64_t cmdMoved = (moved & capture::kCmdBit) != 0, datMoved = (moved & capture::kDatBit) != 0;
        const int64_t tick = s.change.tick;
        w.firstMove = (cmdMoved | datMoved) && (w.cmd | w.dat) == 0 ? tick : w.firstMove;
        w.lastMove = (cmdMoved | datMoved) ? tick : w.lastMove;
        w.cmd += cmdMoved;
        w.dat += datMoved;
        if (!s.rising) continue;
        w.closeCycle();
        ++e.rising;
        if (!s.accepted) [[unlikely]] {
            ++e.ignored;
            if (s.fellBefore) { // a low phase from time 0 is none the clock made
                e.longestIgnored = std::max(e.longestIgnored, s.lowPhase);
                if (w.ticksToPs) {
                    const int64_t ps = w.ticksToPs->apply(tick) - w.ticksToPs->apply(s.lastFallTick);
                    e.longestIgnoredPs = std::max(e.longestIgnoredPs.value_or(0), ps);
                }
            }
        }
        // Every rising edge counts for the rates, accepted or not: a glitch breaks a run.
        w.runs.rising(tick);
    }
    return true;
}

bool ClockSurveyor::mayBeUndersampled() const { return walk_->changes->ticked() || walk_->sampleAfterSample; }

ClockSurvey ClockSurveyor::finish() {
    Walk& w = *walk_;
    if (survey_.stopped) return survey_;
    w.closeCycle(); // the stretch after the last rising edge
    w.fast.add(w.span);
    w.runs.stop();
    if (w.ticksToPs) {
        survey_.rates = w.rates.rates(*w.ticksToPs);
        survey_.fastData = w.fast.spans(*w.ticksToPs);
    }
    return survey_;
}

ClockSurvey surveyClock(const ClockSource& source, const std::function<bool()>& stop) {
    ClockSurveyor surveyor(source);
    surveyor.walk(stop);
    return surveyor.finish();
}

} // namespace mmc::decode
