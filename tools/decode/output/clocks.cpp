#include "clocks.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "clock_edges.h"

namespace mmc::decode {

std::optional<std::vector<ClockRate>> measureClocks(const ClockSource& source, std::optional<int64_t> fromPs,
                                                    std::optional<int64_t> toPs, const std::vector<ClockSpan>* spans) {
    const auto toPsScale = capture::TickScale::between(source.timeBase, capture::kPicosecond);
    if (!toPsScale) return std::nullopt;
    // A run of cycles whose periods stay near their mean is one clock
    // rate; a stopped clock, a switch of rate or a glitch ends it. Runs too
    // short to tell a rate (a glitch's) are left out; runs at the same rate
    // (within 5%) count together.
    constexpr uint64_t kShortestRun = 16;
    const double resolution = source.ticksAreSamples ? 1.0 : 0.0; // a period may be a sample off
    struct Run {
        int64_t first = 0, last = 0;
        uint64_t cycles = 0;
    };
    struct Rate {
        double ticks = 0; // over all its runs
        uint64_t cycles = 0;
    };
    std::vector<Rate> rates;
    Run run;
    auto close = [&] {
        if (run.cycles < kShortestRun) return;
        const double period = static_cast<double>(run.last - run.first) / static_cast<double>(run.cycles);
        for (auto& rate : rates)
            if (std::fabs(rate.ticks / static_cast<double>(rate.cycles) - period) <= 0.05 * period) {
                rate.ticks += static_cast<double>(run.last - run.first);
                rate.cycles += run.cycles;
                return;
            }
        rates.push_back({static_cast<double>(run.last - run.first), run.cycles});
    };
    int64_t last = 0;
    bool haveLast = false;
    // A rising edge at tick t, in a span or not.
    auto edge = [&](int64_t t, bool inside) {
        if (!inside) {
            close();
            run = {};
            haveLast = false;
            return;
        }
        if (haveLast) {
            const int64_t period = t - last;
            const double mean = run.cycles ? static_cast<double>(run.last - run.first) / static_cast<double>(run.cycles) : 0;
            if (run.cycles && std::fabs(static_cast<double>(period) - mean) <= 0.25 * mean + 1.5 * resolution) {
                run.last = t;
                ++run.cycles;
            } else {
                close();
                run = {last, t, 1};
            }
        }
        last = t;
        haveLast = true;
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
    close();
    std::vector<ClockRate> out;
    const double psPerTick = static_cast<double>(toPsScale->p()) / static_cast<double>(toPsScale->q());
    for (const auto& r : rates) out.push_back({1e12 * static_cast<double>(r.cycles) / (r.ticks * psPerTick), r.cycles});
    return out;
}

EdgeCounts countClockEdges(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                           const std::optional<capture::TickScale>& ticksToPs) {
    EdgeCounts e;
    ClockEdgeWalker walk(changes, ticksToHost);
    ClockStep s;
    while (walk.next(s)) {
        if (!s.rising) continue;
        ++e.rising;
        if (s.accepted) continue;
        ++e.ignored;
        if (!s.fellBefore) continue; // a low phase from time 0 is none the clock made
        e.longestIgnored = std::max(e.longestIgnored, s.lowPhase);
        if (ticksToPs) {
            const int64_t ps = ticksToPs->apply(s.change.tick) - ticksToPs->apply(s.lastFallTick);
            e.longestIgnoredPs = std::max(e.longestIgnoredPs.value_or(0), ps);
        }
    }
    return e;
}

} // namespace mmc::decode
