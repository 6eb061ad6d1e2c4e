#include "clocks.h"

#include <algorithm>
#include <cmath>

#include "clock_edges.h"

namespace mmc::decode {

namespace {

// Runs of cycles whose periods stay near their mean are one clock rate; a
// stopped clock, a switch of rate or a glitch ends a run. Runs too short to
// tell a rate (a glitch's) are left out; runs at the same rate (within 5%)
// count together. In ticks.
struct Run {
    int64_t first = 0, last = 0;
    uint64_t cycles = 0;
};

class Rates {
public:
    void add(const Run& run) {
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

ClockSurvey surveyClock(const store::ChangeStore& changes, const SurveyScales& scales, const std::function<bool()>& stop) {
    ClockSurvey survey;
    EdgeCounts& e = survey.edges;
    const bool window = scales.ticksToPs && (scales.fromPs || scales.toPs);
    const double resolution = scales.ticksAreSamples ? 1.0 : 0.0; // a period may be a sample off
    // What changes on every step is kept in locals, which the compiler can
    // hold in registers; what happens seldom goes to the collectors.
    Rates rates;
    Run run;
    bool anyRise = false;
    int64_t lastRise = 0;
    FastSpans fast;
    Span span;                       // the stretch of fast data in hand
    uint64_t cmd = 0, dat = 0;       // changes since the last rising edge
    int64_t firstMove = 0, lastMove = 0;
    uint64_t clean = 0;              // cycles since the last with fast data
    ClockEdgeWalker walk(changes, scales.ticksToHost);
    ClockStep s;
    for (uint64_t n = 0; walk.next(s); ++n) {
        if ((n & 0xFFFFF) == 0 && stop && stop()) {
            survey.stopped = true;
            return survey;
        }
        const unsigned moved = s.change.levels ^ s.before; // nothing at sample 0
        const uint64_t cmdMoved = (moved & capture::kCmdBit) != 0, datMoved = (moved & capture::kDatBit) != 0;
        const int64_t tick = s.change.tick;
        firstMove = (cmdMoved | datMoved) && (cmd | dat) == 0 ? tick : firstMove;
        lastMove = (cmdMoved | datMoved) ? tick : lastMove;
        cmd += cmdMoved;
        dat += datMoved;
        if (!s.rising) continue;

        const uint64_t excess = (cmd > 1 ? cmd - 1 : 0) + (dat > 1 ? dat - 1 : 0);
        cmd = dat = 0;
        if (excess) [[unlikely]] {
            if (span.excess && clean < FastSpans::kGap) {
                span.last = lastMove;
                span.excess += excess;
            } else {
                fast.add(span);
                span = {firstMove, lastMove, excess};
            }
            clean = 0;
        } else {
            ++clean;
        }

        ++e.rising;
        if (!s.accepted) [[unlikely]] {
            ++e.ignored;
            if (s.fellBefore) { // a low phase from time 0 is none the clock made
                e.longestIgnored = std::max(e.longestIgnored, s.lowPhase);
                if (scales.ticksToPs) {
                    const int64_t ps = scales.ticksToPs->apply(tick) - scales.ticksToPs->apply(s.lastFallTick);
                    e.longestIgnoredPs = std::max(e.longestIgnoredPs.value_or(0), ps);
                }
            }
        }

        // Every rising edge counts for the rates, accepted or not: a glitch breaks a run.
        if (window) {
            const int64_t ps = scales.ticksToPs->apply(tick);
            if ((scales.fromPs && ps < *scales.fromPs) || (scales.toPs && ps >= *scales.toPs)) continue;
        }
        if (anyRise) {
            // |period - mean| <= mean / 4 + 1.5 samples, times the cycles: no division here.
            const double period = static_cast<double>(tick - lastRise);
            const double cycles = static_cast<double>(run.cycles);
            const double ticks = static_cast<double>(run.last - run.first);
            if (run.cycles && std::fabs(period * cycles - ticks) <= 0.25 * ticks + 1.5 * resolution * cycles) {
                run.last = tick;
                ++run.cycles;
            } else {
                rates.add(run);
                run = {lastRise, tick, 1};
            }
        }
        lastRise = tick;
        anyRise = true;
    }
    // The stretch after the last rising edge.
    const uint64_t excess = (cmd > 1 ? cmd - 1 : 0) + (dat > 1 ? dat - 1 : 0);
    if (excess && span.excess && clean < FastSpans::kGap) {
        span.last = lastMove;
        span.excess += excess;
    } else if (excess) {
        fast.add(span);
        span = {firstMove, lastMove, excess};
    }
    fast.add(span);
    rates.add(run);
    if (scales.ticksToPs) {
        survey.rates = rates.rates(*scales.ticksToPs);
        survey.fastData = fast.spans(*scales.ticksToPs);
    }
    return survey;
}

} // namespace mmc::decode
