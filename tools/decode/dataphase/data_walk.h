// The data phase of a decode, walked beside its frame records: the change
// store through the clock-edge walker, the frame records (a record store's
// or an array) interpreted in order and told to the data-phase decoder at
// the clock edges of their start bits. For a writer of records in time
// order: advanceTo(k) walks on until frame record k can be written (its note
// is final, and every block that starts before it is complete); then the
// blocks before it and its note are taken. Memory: the blocks and notes not
// yet taken, which a writer keeps few by taking them as it goes.
//
// Use (a writer of records and blocks interleaved by time):
//   DataPhaseWalk walk(changes, ticksToHost, frames, settings);
//   for (uint64_t k = 0; k < frames.size(); ++k) {
//       walk.advanceTo(k);
//       while (walk.takeBlock(frames[k].timestamp, block)) ... write block
//       const FrameNote note = walk.takeNote(k); ... write frame k with it
//   }
//   walk.advanceTo(frames.size());
//   while (walk.takeBlock(std::nullopt, block)) ... write block
// (or, for the blocks alone: `while (walk.nextBlock(block))`).
//
// Beside a decode that goes on as the capture comes (a walk made to grow),
// the frames are added as they come (addFrame) and the changes appended to
// the store it walks (then changesAppended()), until endOfInput(). Until
// then the walk stops before any clock edge where a frame it has not been
// given may begin (CMD low at an edge the decoder takes, outside the frames
// it has, with none given after them), and at the end of the changes, and
// advanceTo(k) returns false when frame record k cannot be written yet.
#ifndef MMC_DATAPHASE_DATA_WALK_H
#define MMC_DATAPHASE_DATA_WALK_H

#include <csignal>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "change_store.h"
#include "clock_edges.h"
#include "data_phase.h"
#include "mmc_protocol.h"
#include "record_store.h"
#include "time_base.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::dataphase {

// What the CMD line says of the bus, followed record by record beside the
// interpretation: whether it has set the width at all (CMD0, or a change of
// width the interpretation followed: ACMD6, MMC's SWITCH of BUS_WIDTH,
// SDIO's bus interface control), from when it runs on four or eight lines,
// and the first data command in a dual-data-rate mode.
class BusWidthFollower {
public:
    explicit BusWidthFollower(const protocol::CardRules& rules) : forced_(rules.busWidth) {}
    // Record k (r), just interpreted by `in` into `m`.
    void see(uint64_t k, const MmcRecord& r, const protocol::Meaning& m, const protocol::Interpreter& in);
    // Whether the transfers' width is known: forced, or set by the CMD line.
    bool said() const { return said_ || forced_; }
    const std::optional<BusEvent>& firstWide() const { return firstWide_; }
    const std::optional<BusEvent>& firstDualDataRate() const { return firstDdr_; }

private:
    std::optional<uint8_t> forced_;
    bool said_ = false;
    std::optional<uint8_t> width_; // as the interpretation left it
    std::optional<BusEvent> firstWide_, firstDdr_;
};

// The frames alone, followed so (no data phase walked), one by one as they
// come: for what the CMD line says of the bus. Each is interpreted once the
// next has come (or none will): add() each frame record, then finish().
class BusFollowing {
public:
    explicit BusFollowing(const protocol::CardRules& rules) : interpreter_(false, rules), bus_(rules) {}
    void add(const MmcRecord& r);
    void finish();
    const BusWidthFollower& bus() const { return bus_; }

private:
    protocol::Interpreter interpreter_;
    BusWidthFollower bus_;
    protocol::Meaning meaning_;
    std::optional<MmcRecord> last_;
    uint64_t count_ = 0; // interpreted
};

// The frames of a store followed so. False if interrupted.
bool followBus(const store::Records& frames, const protocol::CardRules& rules, BusWidthFollower& out,
               const mmc::common::InterruptFlag* interrupted);

class DataPhaseWalk : private DataPhaseSink {
public:
    // What the stores view must outlive the walk. StoreError (from any
    // call) if a store's file cannot be read back.
    DataPhaseWalk(const store::ChangeStore& changes, const capture::TickScale& ticksToHost, store::Records frames,
                  const DataPhaseSettings& settings);
    // A walk made to grow: no frames yet, the store may grow.
    DataPhaseWalk(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                  const DataPhaseSettings& settings);
    DataPhaseWalk(const DataPhaseWalk&) = delete;
    DataPhaseWalk& operator=(const DataPhaseWalk&) = delete;

    // A walk made to grow: the next frame record; changes were appended to
    // the store (which the walk may not have read to its end); no more of
    // either will come. Where it stands in the store: what lies before may
    // be let go of.
    void addFrame(const MmcRecord& r);
    void changesAppended() { walk_.reseat(); }
    void endOfInput();
    store::ChangePosition position() const { return walk_.position(); }

    // Walks on until frame record k can be written (true); k == the count
    // of frames: to the capture's end. Returns early (false) when
    // interrupted, or in a walk made to grow, when what it has been given
    // does not reach so far.
    bool advanceTo(uint64_t k);
    // Whether the walk takes its fast paths (on by default): the edges
    // that are only data bits of a block taken by their levels alone, the
    // stretches where the decoder has nothing to do until the next frame
    // left out. Off, it steps the decoder through every change, for a test
    // that compares the two.
    void fastPaths(bool on) { fast_ = on; }
    // Stops the walk, now and then, once *flag is set (from a signal handler).
    void stopWhen(const mmc::common::InterruptFlag* flag) { interrupt_ = flag; }
    bool interrupted() const { return interrupt_ && *interrupt_; }
    // The next complete block, if it starts before `before` (host units;
    // nothing: any), in the order they start.
    bool takeBlock(std::optional<int64_t> before, DataBlock& out);
    // Frame record k's note (after advanceTo(k)), taken: an empty one if it has none.
    FrameNote takeNote(uint64_t k);
    // The next block of the whole walk, for a reader of the blocks alone
    // (the notes are dropped); false after the last, or when interrupted.
    bool nextBlock(DataBlock& out);

    // What the walk learned of the bus so far: from when it runs on four or
    // eight lines (as the CMD line set it, or as a block's start bit showed
    // it, whichever came first), the first transfer in a dual-data-rate
    // mode, the first on more lines than the capture has.
    const std::optional<BusEvent>& firstWide() const { return firstWide_; }
    const std::optional<BusEvent>& firstDualDataRate() const { return bus_.firstDualDataRate(); }
    const std::optional<BusEvent>& firstMissingLines() const { return firstMissing_; }

private:
    void block(DataBlock&& block) override;
    void note(uint64_t record, const FrameNote& note) override;
    void bus(const BusEvent& event) override;
    bool ready(uint64_t k) const;
    // Walks until !more() (asked after each change), the end, or an interrupt.
    template <class More>
    void walkWhile(More&& more);
    // Whether a walk made to grow waits before an accepted edge with these
    // levels (a frame not given may begin there).
    bool waitsBefore(uint32_t levels) const;
    void deliver();
    uint64_t frameCount() const { return growing_ ? comingBase_ + coming_.size() : frames_.size(); }
    MmcRecord frameAt(uint64_t k) const {
        return growing_ ? coming_[static_cast<size_t>(k - comingBase_)] : frames_[k];
    }

    const store::ChangeStore& changes_;
    capture::TickScale ticksToHost_;
    decode::ClockEdgeWalker walk_;
    store::Records frames_;
    // A walk made to grow: the frames added and not yet let go of (from
    // comingBase_), whether the input has ended, the change it stopped before.
    bool growing_ = false;
    bool ended_ = true;
    std::deque<MmcRecord> coming_;
    uint64_t comingBase_ = 0;
    struct Pending { // an accepted clock edge
        int64_t time;
        uint32_t levels, before;
    };
    std::optional<Pending> pending_;
    protocol::Interpreter interpreter_;
    DataPhaseDecoder decoder_;
    protocol::Meaning meaning_;
    uint64_t delivered_ = 0;  // frame records told to the decoder
    int64_t nextTime_ = INT64_MAX; // the timestamp of the next one (INT64_MAX: none)
    int64_t nextWanted_ = 0;  // of the frame record advanceTo waits for

    MmcRecord next_{};        // the next one
    BusWidthFollower bus_;
    int64_t end_; // the time of the capture's last sample
    bool done_ = false;
    const mmc::common::InterruptFlag* interrupt_ = nullptr;
    bool fast_ = true;
    std::deque<DataBlock> blocks_;
    std::deque<std::pair<uint64_t, FrameNote>> notes_; // by record
    std::optional<BusEvent> firstWide_, firstMissing_; // the first from either the CMD line or a block
};

} // namespace mmc::dataphase

#endif
