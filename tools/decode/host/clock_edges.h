// The clock as the plug-in sees it, walked over a change store: every change
// of the capture in order, each told apart as the decoder tells it (a rising
// or falling CLK edge, and whether a rising edge is one the decoder accepts
// by the rule of mmc_bus.h), with its time in host units and the levels of the
// sample before it. Every tool part that follows the bus edge by edge walks
// it this way: the report's spans and waveform, the clock-filter hint, the
// summary's clock rates, the data-phase decoder.
//
// Use:
//   ClockEdgeWalker walk(changes, ticksToHost);
//   ClockStep s;
//   while (walk.next(s)) if (s.accepted) { ... s.levels, s.before ... }
// or, through many changes at once (the walk's state in locals meanwhile),
// walkClocked() (the accepted edges, and every change while asked) or
// walkRisingEdges() (every rising edge).
//
// A walk of a store that grows goes on with the changes appended after
// next() returned false (or, appended before, after reseat()), and tells
// where it stands (position()).
#ifndef MMC_DECODE_CLOCK_EDGES_H
#define MMC_DECODE_CLOCK_EDGES_H

#include <algorithm>
#include <cstdint>
#include <optional>

#include "capture_reader.h"
#include "change_store.h"
#include "mmc_bus.h"
#include "time_base.h"

namespace mmc::decode {

// One change of the walk.
struct ClockStep {
    store::Change change;       // the sample, its tick and its levels (capture::kClkBit ...)
    decltype(store::Change::levels) before = 0; // levels of the sample before it (its own for sample 0)
    int64_t time = 0;           // host units
    bool first = false;         // sample 0: no edge, whatever its levels
    bool rising = false;        // CLK goes high here
    bool falling = false;       // CLK goes low here
    bool accepted = false;      // a rising edge the decoder takes: a bit is clocked
    // A rising edge's low phase in host units as the decoder measures it
    // (from the last falling edge, or from time 0 before the first), and
    // whether a falling edge came before it at all.
    int64_t lowPhase = 0;
    bool fellBefore = false;
    int64_t lastFallTick = 0;   // tick of that falling edge (0 without one)
    uint64_t index = 0;         // of the change in the walk, from 0
};

class ClockEdgeWalker {
public:
    ClockEdgeWalker(const store::ChangeStore& changes, const capture::TickScale& ticksToHost)
        : store_(&changes), cursor_(changes.cursor()), scale_(ticksToHost) {}

    // The next change; false after the last. StoreError if the store's file
    // cannot be read back.
    bool next(ClockStep& s) {
        s.before = first_ ? 0 : levels_;
        if (!cursor_.next(s.change)) return false;
        State state = this->state();
        state.step(s, [this](int64_t tick) { return scale_.apply(tick); });
        keep(state);
        last_ = s.change;
        return true;
    }

    // Walks the changes as next() does, the fastest way for a walk that acts
    // at the rising edges the decoder accepts and, now and then, at every
    // change: each accepted edge goes to v.edge(time, levels, before), and
    // while v.every() says so each other change to v.change(time, levels,
    // before) (levels: every line; before: the sample before's). Each
    // returns whether to go on. False at the end of the changes, true where a
    // visitor said to stop (the walk stands right after that change).
    template <class Visitor>
    bool walkClocked(Visitor& v) {
        return plain() ? walkClocked<true>(v) : walkClocked<false>(v);
    }

    // Walks every change there is (up to `limit` of them), as next() does, but tells only of the
    // first change and of the rising edges: v.first(step), v.accepted(step)
    // and v.ignored(step) (an edge the decoder does not take), each step
    // complete. Before an accepted edge's step is made, v.quick(levels,
    // before) may take the edge by its levels and those of the sample before
    // it alone: true when it needs nothing more of it. The fast way for a
    // walk that acts only at rising edges: a change between them costs a few
    // operations. A visitor with quietRises() and tookQuiet(n) may have
    // accepted edges with CMD high only counted, eight changes at a time
    // (see below). Returns the changes walked.
    template <class Visitor>
    uint64_t walkRisingEdges(Visitor& v, uint64_t limit = UINT64_MAX) {
        return plain() ? walkRisingEdges<true>(v, limit) : walkRisingEdges<false>(v, limit);
    }

    // Leaves out the changes before the first at host time `until` or
    // after, walked as next() walks them but told to no one: for a walk that
    // knows nothing happens for it before then. It keeps what the walk keeps
    // (the levels, the last falling edge, the count); it may stop early (at
    // the end of the store's block in hand), never late, and leaves out
    // nothing before the first change has been given. Returns the changes
    // left out.
    uint64_t skipBefore(int64_t until) {
        if (first_ || until <= 0) return 0;
        const auto r = cursor_.skipBefore(tickAtOrAfter(until), levels_);
        if (r.changes == 0) return 0;
        levels_ = r.levels;
        if (r.fell) {
            lastFallTick_ = r.lastFall;
            lastFall_ = scale_.apply(r.lastFall);
            fell_ = true;
        }
        walked_ += r.changes;
        last_ = {cursor_.lastSample(), r.lastTick, levels_};
        return r.changes;
    }

    // Walks on as walkClocked() does, as long as it meets only accepted
    // edges that its caller takes by their levels alone: the levels of each
    // (every line) into out[], up to `most` of them, the other changes only
    // kept track of. It stops before the first change at host time `until`
    // or after, before an accepted edge with CMD low where `cmdLowStops`,
    // and (early: the walk goes on from there) at the end of the store's
    // block in hand; in a store with ticks it takes none. Returns the edges
    // given.
    uint32_t takeEdges(uint32_t most, int64_t until, bool cmdLowStops, uint32_t* out) {
        if (first_ || most == 0 || ticked()) return 0;
        using Levels = decltype(store::Change::levels);
        const uint64_t bound = until <= 0 ? 0 : static_cast<uint64_t>(tickAtOrAfter(until));
        const bool plain = this->plain();
        Levels levels = levels_;
        int64_t lastFall = lastFall_, lastFallTick = lastFallTick_;
        bool fell = fell_;
        uint32_t edges = 0;
        uint64_t n = 0;
        // Where every rising edge is one the decoder takes (a tick is more
        // host units than the glitch limit), eight changes at a time; the
        // rest one at a time, eight of them before the next try.
        const bool quiet = plain && acceptsRisingEdge(static_cast<int64_t>(scale_.p()), 0);
        unsigned few = 0;
        const auto one = [&](uint64_t sample, Levels now) {
            if (sample >= bound || (quiet && few-- == 0)) return false;
            if (((now ^ levels) & capture::kClkBit) != 0) {
                const int64_t t = plain ? timeOf<true>(static_cast<int64_t>(sample)) : scale_.apply(static_cast<int64_t>(sample));
                if ((now & capture::kClkBit) == 0) {
                    lastFall = t;
                    lastFallTick = static_cast<int64_t>(sample);
                    fell = true;
                } else if (acceptsRisingEdge(t, lastFall)) {
                    if (edges == most || (cmdLowStops && (now & capture::kCmdBit) == 0)) return false;
                    out[edges++] = now;
                }
            }
            levels = now;
            return true;
        };
        for (;;) {
            if (quiet) {
                const auto r = cursor_.takeRises(static_cast<uint8_t>(levels & 7), bound, cmdLowStops, most - edges,
                                                 out + edges);
                if (r.changes > 0) {
                    n += r.changes;
                    edges += r.rises;
                    levels = static_cast<Levels>((levels & ~Levels{7}) | r.levels);
                    if (r.fell) {
                        lastFallTick = static_cast<int64_t>(r.lastFall);
                        lastFall = timeOf<true>(lastFallTick);
                        fell = true;
                    }
                }
                few = 8;
            }
            const uint64_t taken = cursor_.takeWhile(one);
            n += taken;
            if (!quiet || taken < 8) break;
        }
        if (n == 0) return 0;
        levels_ = levels;
        lastFall_ = lastFall;
        lastFallTick_ = lastFallTick;
        fell_ = fell;
        walked_ += n;
        last_ = {cursor_.lastSample(), static_cast<int64_t>(cursor_.lastSample()), levels};
        return edges;
    }

    // Whether takeEdges() takes any here: not in a store with ticks.
    bool takesEdges() const { return !ticked(); }

    // Right after the change last given.
    store::ChangePosition position() const { return cursor_.position(); }
    // Changes were appended to the store while the walk had not read all it
    // held (an append may move the block being read to the file): the walk
    // goes on from where it stands, reading the store afresh.
    void reseat() { cursor_ = store_->cursor(cursor_.position()); }
    // The change last given, and how many were.
    const store::Change& last() const { return last_; }
    uint64_t walked() const { return walked_; }
    // Whether walkRisingEdges() met a change a sample after the one before.
    bool sampleAfterSample() const { return oneApart_; }

    // Whether a tick scale can make a low phase the decoder ignores at all:
    // not when one tick is more host units than the glitch limit.
    static bool glitchesPossible(const capture::TickScale& ticksToHost) {
        return ticksToHost.p() / ticksToHost.q() <= static_cast<uint64_t>(kGlitchLowPhase);
    }

private:
    // Where every tick is a sample and every time fits, a time is the
    // product alone.
    bool plain() const {
        const uint64_t n = store_->samples();
        return !ticked() && scale_.integral() &&
               (n == 0 || n - 1 <= static_cast<uint64_t>(INT64_MAX) / std::max<uint64_t>(scale_.p(), 1));
    }

    // The least tick whose time is `until` (> 0) or later: a time is
    // floor(tick * p / q), so ceil(until * q / p), exact where p divides
    // until (p and q share no factor).
    int64_t tickAtOrAfter(int64_t until) const {
        const uint64_t u = static_cast<uint64_t>(until);
        const uint64_t floor = capture::mulDivFloor(u, scale_.q(), scale_.p());
        if (floor >= static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
        return static_cast<int64_t>(floor + (u % scale_.p() != 0 ? 1 : 0));
    }

    template <bool Plain>
    int64_t timeOf(int64_t tick) const {
        if constexpr (Plain) return static_cast<int64_t>(static_cast<uint64_t>(tick) * scale_.p());
        return scale_.apply(tick);
    }

    // What the walk keeps from one change to the next, and the one step
    // that tells a change apart (s.change read, the rest of s written), for
    // next() and walkRisingEdges().
    struct State {
        bool first;
        decltype(store::Change::levels) levels;
        int64_t lastFall, lastFallTick;
        bool fell;
        uint64_t walked;

        template <class Time>
        void step(ClockStep& s, const Time& time) {
            s.first = first;
            s.before = first ? s.change.levels : levels;
            s.time = time(s.change.tick);
            const bool edge = !first && ((s.change.levels ^ levels) & capture::kClkBit) != 0;
            const bool high = (s.change.levels & capture::kClkBit) != 0;
            s.rising = edge && high;
            s.falling = edge && !high;
            first = false;
            levels = s.change.levels;
            if (s.falling) {
                lastFall = s.time;
                lastFallTick = s.change.tick;
                fell = true;
            }
            s.accepted = s.rising && acceptsRisingEdge(s.time, lastFall);
            s.lowPhase =
                s.rising ? static_cast<int64_t>(static_cast<uint64_t>(s.time) - static_cast<uint64_t>(lastFall)) : 0;
            s.fellBefore = fell;
            s.lastFallTick = lastFallTick;
            s.index = walked++;
        }
    };
    State state() const { return {first_, levels_, lastFall_, lastFallTick_, fell_, walked_}; }
    void keep(const State& s) {
        first_ = s.first;
        levels_ = s.levels;
        lastFall_ = s.lastFall;
        lastFallTick_ = s.lastFallTick;
        fell_ = s.fell;
        walked_ = s.walked;
    }

    template <bool Plain, class Visitor>
    bool walkClocked(Visitor& v) {
        using Levels = decltype(store::Change::levels);
        // The walk's state in locals meanwhile.
        Levels levels = levels_;
        int64_t lastFall = lastFall_, lastFallTick = lastFallTick_;
        bool fell = fell_, first = first_, gave = false;
        uint64_t index = walked_, lastSample = 0;
        int64_t lastTick = 0;
        // One change: whether to go on.
        const auto change = [&](uint64_t sample, int64_t tick, Levels now) {
            const Levels was = first ? now : levels;
            const bool edge = !first && ((now ^ levels) & capture::kClkBit) != 0;
            first = false;
            levels = now;
            ++index;
            gave = true;
            lastSample = sample;
            lastTick = tick;
            if (edge) {
                const int64_t t = timeOf<Plain>(tick);
                if ((now & capture::kClkBit) == 0) {
                    lastFall = t;
                    lastFallTick = tick;
                    fell = true;
                } else if (acceptsRisingEdge(t, lastFall)) {
                    return v.edge(t, now, was);
                }
                return !v.every() || v.change(t, now, was);
            }
            return !v.every() || v.change(timeOf<Plain>(tick), now, was);
        };
        bool more = true, left = true;
        store::Change c;
        while (more) {
            if (!ticked()) {
                // Changes of one byte of code: the plug-in's lines alone move.
                const Levels upper = cursor_.upper();
                if (cursor_.shortRun([&](uint64_t sample, uint8_t low) {
                        return more = change(sample, static_cast<int64_t>(sample), static_cast<Levels>(upper | low));
                    }))
                    continue;
            }
            if (!cursor_.next(c)) {
                left = false;
                break;
            }
            more = change(c.sample, c.tick, c.levels);
        }
        levels_ = levels;
        lastFall_ = lastFall;
        lastFallTick_ = lastFallTick;
        fell_ = fell;
        first_ = first;
        walked_ = index;
        if (gave) last_ = {lastSample, lastTick, levels};
        return left;
    }

    template <bool Plain, class Visitor>
    uint64_t walkRisingEdges(Visitor& v, uint64_t limit) {
        using Levels = decltype(store::Change::levels);
        const uint64_t from = walked_;
        const uint64_t stopAt = limit > UINT64_MAX - from ? UINT64_MAX : from + limit;
        ClockStep s;
        store::Change c;
        if (first_) {
            if (!next(s)) return 0;
            v.first(s);
        }
        // The walk's state in registers while the fast path runs.
        Levels levels = levels_;
        int64_t lastFallTick = lastFallTick_;
        bool fell = fell_;
        uint64_t index = walked_;
        // A change the fast path leaves to the rest: a rising edge to tell of.
        bool rose = false, accepted = false;
        Levels was = 0;
        int64_t t = 0, fall = 0;
        uint64_t lastSample = last_.sample;
        bool oneApart = oneApart_;
        // One change: false when it is a rising edge to tell of.
        auto change = [&](uint64_t sample, int64_t tick, Levels now) {
            oneApart |= index > 0 && sample - lastSample == 1;
            lastSample = sample;
            ++index;
            was = levels;
            levels = now;
            if (((was ^ now) & capture::kClkBit) == 0) return index < stopAt;
            if ((now & capture::kClkBit) == 0) {
                lastFallTick = tick;
                fell = true;
                return index < stopAt;
            }
            // The low phase as the decoder measures it: from the host time of
            // the last falling edge (time 0 before the first, tick 0's).
            t = timeOf<Plain>(tick);
            fall = fell ? timeOf<Plain>(lastFallTick) : 0;
            accepted = acceptsRisingEdge(t, fall);
            if (accepted && v.quick(now, was)) return index < stopAt;
            rose = true;
            return false;
        };
        // Where every rising edge is one the decoder takes (a tick is more
        // host units than the glitch limit), the visitor may take runs of
        // them with CMD high by their count alone: v.quietRises() says how
        // many it takes so (0 or 1: none), v.tookQuiet(n) that n were. A
        // visitor without them has every edge told.
        constexpr bool counts = requires(Visitor& w) {
            w.quietRises();
            w.tookQuiet(uint64_t{1});
        };
        [[maybe_unused]] const bool quiet = counts && Plain && acceptsRisingEdge(static_cast<int64_t>(scale_.p()), 0);
        while (index < stopAt) {
            rose = false;
            if constexpr (counts) {
                const uint64_t take = quiet ? v.quietRises() : 0;
                if (take > 1) {
                    const auto q = cursor_.skipQuiet(static_cast<uint8_t>(levels & 7), take, stopAt - index);
                    if (q.changes > 0) {
                        index += q.changes;
                        levels = static_cast<Levels>((levels & ~Levels{7}) | q.levels);
                        oneApart |= q.sampleAfterSample;
                        lastSample = cursor_.lastSample();
                        if (q.fell) {
                            lastFallTick = static_cast<int64_t>(q.lastFall);
                            fell = true;
                        }
                        v.tookQuiet(q.rises);
                        if (index >= stopAt) break;
                    }
                }
            }
            if (!cursor_.shortRun(
                    // A change of one byte leaves DAT1 to DAT7 as they were.
                    [&](uint64_t sample, uint8_t now) {
                        return change(sample, static_cast<int64_t>(sample),
                                      static_cast<Levels>((levels & capture::kUpperDatLines) | now));
                    })) {
                if (!cursor_.next(c)) break;
                change(c.sample, c.tick, c.levels);
            }
            if (!rose) continue;
            s.change = {cursor_.lastSample(), 0, levels};
            s.change.tick = ticked() ? c.tick : static_cast<int64_t>(s.change.sample);
            s.before = was;
            s.time = t;
            s.index = index - 1;
            s.rising = true;
            s.accepted = accepted;
            s.lowPhase = static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(fall));
            s.fellBefore = fell;
            s.lastFallTick = lastFallTick;
            // The state as next() keeps it, for what the visitor asks.
            levels_ = levels;
            walked_ = index;
            if (accepted) v.accepted(s);
            else v.ignored(s);
        }
        levels_ = levels;
        lastFallTick_ = lastFallTick;
        lastFall_ = fell ? scale_.apply(lastFallTick) : 0;
        fell_ = fell;
        walked_ = index;
        oneApart_ = oneApart;
        if (index > from) last_ = {cursor_.lastSample(), ticked() ? c.tick : static_cast<int64_t>(cursor_.lastSample()), levels};
        return index - from;
    }

    bool ticked() const { return store_->ticked(); }

    const store::ChangeStore* store_;
    store::ChangeStore::Cursor cursor_;
    capture::TickScale scale_;
    bool first_ = true;
    decltype(store::Change::levels) levels_ = 0;
    int64_t lastFall_ = 0;
    int64_t lastFallTick_ = 0;
    bool fell_ = false;
    uint64_t walked_ = 0;
    store::Change last_;
    bool oneApart_ = false;
};

} // namespace mmc::decode

#endif
