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
// or, through many changes at once (the walk's state in locals meanwhile):
//   walk.walk([&](const ClockStep& s) { ...; return wantMore; });
#ifndef MMC_DECODE_CLOCK_EDGES_H
#define MMC_DECODE_CLOCK_EDGES_H

#include <cstdint>
#include <utility>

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
};

class ClockEdgeWalker {
public:
    ClockEdgeWalker(const store::ChangeStore& changes, const capture::TickScale& ticksToHost)
        : cursor_(changes.cursor()), scale_(ticksToHost), plain_(plainTimes(changes, ticksToHost)) {}

    // The next change; false after the last. StoreError if the store's file
    // cannot be read back.
    bool next(ClockStep& s) {
        s.before = state_.first ? 0 : state_.levels;
        if (!cursor_.next(s.change)) return false;
        const Scaled time{scale_};
        if (state_.first) state_.step<true>(s, time);
        else state_.step<false>(s, time);
        return true;
    }

    // The next changes, each given to `visit` (a `bool(const ClockStep&)`)
    // until it returns false (true then) or the changes end (false). The
    // same steps as next() gives, faster: the walk's state stays in locals
    // meanwhile. StoreError as next().
    template <class Visit>
    bool walk(Visit&& visit) {
        if (plain_) return walkWith(visit, Plain{scale_.p()});
        const capture::TickScale scale = scale_;
        const bool left = walkWith(visit, Scaled{scale});
        scale_ = scale; // its overflow
        return left;
    }

    // Whether a tick scale can make a low phase the decoder ignores at all:
    // not when one tick is more host units than the glitch limit.
    static bool glitchesPossible(const capture::TickScale& ticksToHost) {
        return ticksToHost.p() / ticksToHost.q() <= static_cast<uint64_t>(kGlitchLowPhase);
    }

private:
    // A tick in host units: by the scale, or (Plain) where every tick of the
    // store is a sample (not negative) whose product with an integral scale
    // fits, that product, which is what the scale gives then.
    struct Scaled {
        const capture::TickScale& scale;
        int64_t operator()(int64_t tick) const { return scale.apply(tick); }
    };
    struct Plain {
        uint64_t p;
        int64_t operator()(int64_t tick) const { return static_cast<int64_t>(static_cast<uint64_t>(tick) * p); }
    };
    static bool plainTimes(const store::ChangeStore& changes, const capture::TickScale& scale) {
        const auto last = static_cast<uint64_t>(changes.lastTick());
        return !changes.ticked() && scale.integral() && changes.lastTick() >= 0 &&
               (scale.p() == 0 || last <= static_cast<uint64_t>(INT64_MAX) / scale.p());
    }

    template <class Visit, class Time>
    bool walkWith(Visit& visit, const Time& time) {
        // The cursor and the state in locals, given back at the end.
        store::ChangeStore::Cursor cursor = std::move(cursor_);
        State state = state_;
        ClockStep s;
        store::Change c; // the cursor's, apart: s stays in registers
        auto nextChange = [&] {
            if (!cursor.next(c)) return false;
            s.change = c;
            return true;
        };
        bool more = true, left = true;
        if (state.first) {
            left = nextChange();
            if (left) {
                state.template step<true>(s, time);
                more = visit(static_cast<const ClockStep&>(s));
            }
        }
        while (left && more) {
            left = nextChange();
            if (!left) break;
            state.template step<false>(s, time);
            more = visit(static_cast<const ClockStep&>(s));
        }
        cursor_ = std::move(cursor);
        state_ = state;
        return left;
    }

    // What the walk keeps from one change to the next, and the one step
    // that tells a change apart (s.change read, the rest of s written).
    struct State {
        bool first = true;
        decltype(store::Change::levels) levels = 0;
        int64_t lastFall = 0;
        int64_t lastFallTick = 0;
        bool fell = false;

        // First: sample 0, which is no edge whatever its levels.
        template <bool First, class Time>
        void step(ClockStep& s, const Time& time) {
            s.first = First;
            s.before = First ? s.change.levels : levels;
            s.time = time(s.change.tick);
            const bool edge = !First && ((s.change.levels ^ levels) & capture::kClkBit) != 0;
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
        }
    };

    store::ChangeStore::Cursor cursor_;
    capture::TickScale scale_;
    bool plain_;
    State state_;
};

} // namespace mmc::decode

#endif
