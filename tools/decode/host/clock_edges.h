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
#ifndef MMC_DECODE_CLOCK_EDGES_H
#define MMC_DECODE_CLOCK_EDGES_H

#include <cstdint>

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
        : cursor_(changes.cursor()), scale_(ticksToHost) {}

    // The next change; false after the last. StoreError if the store's file
    // cannot be read back.
    bool next(ClockStep& s) {
        s.before = first_ ? 0 : levels_;
        if (!cursor_.next(s.change)) return false;
        s.first = first_;
        s.time = scale_.apply(s.change.tick);
        const bool high = (s.change.levels & capture::kClkBit) != 0;
        const bool was = (levels_ & capture::kClkBit) != 0;
        s.rising = !first_ && high && !was;
        s.falling = !first_ && !high && was;
        if (first_) s.before = s.change.levels;
        first_ = false;
        levels_ = s.change.levels;
        if (s.falling) {
            lastFall_ = s.time;
            lastFallTick_ = s.change.tick;
            fell_ = true;
        }
        s.accepted = s.rising && acceptsRisingEdge(s.time, lastFall_);
        s.lowPhase = s.rising ? static_cast<int64_t>(static_cast<uint64_t>(s.time) - static_cast<uint64_t>(lastFall_)) : 0;
        s.fellBefore = fell_;
        s.lastFallTick = lastFallTick_;
        return true;
    }

    // Whether a tick scale can make a low phase the decoder ignores at all:
    // not when one tick is more host units than the glitch limit.
    static bool glitchesPossible(const capture::TickScale& ticksToHost) {
        return ticksToHost.p() / ticksToHost.q() <= static_cast<uint64_t>(kGlitchLowPhase);
    }

private:
    store::ChangeStore::Cursor cursor_;
    capture::TickScale scale_;
    bool first_ = true;
    decltype(store::Change::levels) levels_ = 0;
    int64_t lastFall_ = 0;
    int64_t lastFallTick_ = 0;
    bool fell_ = false;
};

} // namespace mmc::decode

#endif
