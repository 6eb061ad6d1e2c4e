// Decoding a capture as a sequence of plug-in calls: the plan. The planner
// walks the capture's changes once (the clock-edge walker), following the
// decoder's state edge by edge as the decoder itself keeps it, and cuts the
// changes into segments where the decoder is provably idle: a fresh call
// starting there makes the records a single call over the whole capture
// makes. It also leaves out of each segment the stretches in which the
// decoder only waits: a call served around them cannot tell. The rule, and
// why it holds, is in tools/decode/README.md ("Segments"); the fuzz target
// segmented_decode_fuzzer and the flow test check it.
//
// Use: advance() after each append to the capture's change store; each
// segment that closed comes out, its changes copied into a store of its own,
// ready to be served to a call (serveStore) on any thread. finish() when the
// input has ended gives the last. The records of the segments, joined in
// order with joinSegment(), are the records of one call.
#ifndef MMC_DECODE_SEGMENT_PLAN_H
#define MMC_DECODE_SEGMENT_PLAN_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "change_store.h"
#include "clock_edges.h"
#include "mmc_bus.h"
#include "mmc_record.h"
#include "time_base.h"

namespace mmc::decode {

struct SegmentPlanSettings {
    bool dataMode = false; // "<viewDAT>" on: the decoder reports DAT0 block bytes
    // A segment closes at the first cut after it is served this many changes,
    // or covers this many of the capture (0: only at the end of the input).
    uint64_t servedChanges = uint64_t{1} << 20;
    uint64_t coveredChanges = uint64_t{1} << 24;
    // The first segment covers at most so many (where coveredChanges is not
    // 0): its records come soon, and with them what a run that holds the
    // capture until a record says the decode is sound waits for.
    uint64_t firstCoveredChanges = uint64_t{1} << 20;
    // Leave out what the decoder only waits through.
    bool leaveOutIdle = true;
    // For tests: a segment closes at every cut the rule allows (with
    // servedChanges 1 and leaveOutIdle false, each segment is as short as it
    // can be).
    bool everyCut = false;
    // The segments' own stores.
    store::ChangeStoreOptions stores;
};

// One plug-in call's worth of a capture.
struct PlannedSegment {
    uint64_t number = 0; // 0, 1, 2 ... in capture order
    // What the decoder is served, in order: runs of the capture's changes.
    std::unique_ptr<store::ChangeStore> changes;
    // The index of the capture's last host command before the segment (0:
    // none): a call starting here knows of none, so in frame mode the
    // responses it reports before its first command are given this index
    // (joinSegment).
    int8_t lastCommand = 0;
    // Slots enough for every record the segment can hold, and one more.
    uint64_t capacity = 1;
    // The capture's samples up to the segment's end (its last change, or
    // the whole capture for the last segment).
    uint64_t endSample = 0;
    bool last = false;
};

class SegmentPlanner {
public:
    // `capture` is the store the input is read into; it must outlive the
    // planner, and segments are copied from it while it is walked.
    SegmentPlanner(const store::ChangeStore& capture, const capture::TickScale& ticksToHost, SegmentPlanSettings settings);

    // Walks the changes appended since the last call (at most `limit` of
    // them); the segments that closed go to the end of `out`. True when it
    // walked all there are.
    bool advance(std::vector<PlannedSegment>& out, uint64_t limit = UINT64_MAX);
    // The input has ended (or been cut short by damage): the rest as the last
    // segment, after the ones that closed.
    void finish(std::vector<PlannedSegment>& out);
    // Closes the segment in hand at the next cut, whatever its size (a live
    // input wants its records out).
    void closeSoon() { closeSoon_ = true; }
    // The open segment up to the last change walked, as finish() would give
    // it but leaving the plan as it is: what a call over the input read so
    // far reports of it (a prefix of the input gives a prefix of the
    // records). Null when nothing is open.
    std::optional<PlannedSegment> openSegment() const;

    // Where the segments to come start at the earliest: what lies before it
    // in the capture's store may be let go of.
    store::ChangePosition needed() const { return spanFirst_.after; }
    uint64_t changesWalked() const { return index_ + 1; }
    // Whether a change came a sample after the one before (of a capture
    // without ticks: its samples may be too few for its clock).
    bool sampleAfterSample() const { return walk_.sampleAfterSample(); }

    // The walk's visitor (ClockEdgeWalker::walkRisingEdges).
    void first(const ClockStep& s);
    // An accepted edge taken by its levels and those before it alone, where
    // the decoder only shifts its registers or counts: in an idle run with
    // CMD high (counted here, the rest now and then), inside a frame but for
    // its first two bits and its last, and in data mode, with CMD high,
    // inside a block but for its last bit, or waiting for the start bit
    // where DAT0 is not low twice.
    bool quick(decltype(store::Change::levels) levels, decltype(store::Change::levels) before) {
        const bool cmd = (levels & capture::kCmdBit) != 0;
        if (idle_) {
            if (!cmd) return false;
            ++edge_;
            ++runEdges_;
            return (runEdges_ & markMask_) != 0;
        }
        if (runEnded_) return false;
        const bool armed = settings_.dataMode && blockArmed_;
        if (inFrame_) {
            if (armed || bitCount_ < 2 || bitCount_ + 1 >= frameEnd_) return false;
            frameBits_ = frameBits_ << 1 | static_cast<uint64_t>(cmd);
            ++bitCount_;
            ++edge_;
            return true;
        }
        if (!armed || !cmd) return false;
        if (blockStarted_) {
            if ((blockBits_ + 1) % (int64_t{mmc::kDat0BlockBytes} * 8) == 0) return false;
            ++blockBits_;
        } else if (((levels | before) & capture::kDatBit) == 0) {
            return false;
        }
        ++edge_;
        return true;
    }
    // Accepted edges with CMD high that may come next and be only counted
    // (the walk's fast path), and those that came so.
    uint64_t quietRises() const { return idle_ ? markMask_ + 1 - (runEdges_ & markMask_) : 0; }
    void tookQuiet(uint64_t rises) {
        edge_ += rises;
        runEdges_ += rises;
    }
    void accepted(const ClockStep& s);
    void ignored(const ClockStep& s);

private:
    // An accepted edge (or the capture's first change) where a run of served
    // changes may start or end.
    struct Mark {
        store::Change change;
        store::ChangePosition after; // right after the change
        uint64_t edge = 0;           // accepted edges up to and including it
        uint64_t index = 0;          // the change's index in the capture
        bool valid = false;
    };

    void edge(const ClockStep& s);
    Mark mark(const ClockStep& s) const;
    void addMark(const ClockStep& s);
    void idleEdge(const ClockStep& s);
    bool wantClose() const;
    // The run of served changes in hand ends at `end`; the next starts at `next`.
    void endSpan(const Mark& end, const Mark& next);
    // The segment in hand ends with `end`; the next starts at `next`.
    void closeSegment(const Mark& end, const Mark& next, std::vector<PlannedSegment>& out);
    // The segment in hand as it is, its runs all copied.
    PlannedSegment take(uint64_t endSample, bool last);
    // At the first busy edge after an idle run: leave out its middle.
    void leaveOut(std::vector<PlannedSegment>& out);

    const store::ChangeStore& capture_;
    SegmentPlanSettings settings_;
    ClockEdgeWalker walk_;
    std::vector<PlannedSegment>* out_ = nullptr;

    // The decoder's state, followed edge by edge as it keeps it.
    bool inFrame_ = false;
    int64_t bitCount_ = 0;
    int64_t frameEnd_ = 48;
    int direction_ = 0;
    uint64_t frameBits_ = 0;
    int lastCommand_ = 0;
    bool blockArmed_ = false;
    bool blockStarted_ = false;
    int64_t blockBits_ = 0;

    // The walk.
    uint64_t index_ = UINT64_MAX; // of the change in hand
    uint64_t edge_ = 0;           // accepted edges so far
    store::Change lastChange_;

    // The segment in hand: its runs so far, copied, and the run in hand
    // from spanFirst_.
    uint64_t number_ = 0;
    std::unique_ptr<store::ChangeStore> segment_;
    Mark spanFirst_;
    int8_t segmentLastCommand_ = 0;
    uint64_t segmentServed_ = 0;   // changes in its copied runs
    uint64_t segmentEdges_ = 0;    // accepted edges in them
    uint64_t segmentFirstIndex_ = 0;
    bool closeSoon_ = false;

    // The idle run in hand (accepted edges after which the decoder waits):
    // its first edge, and a mark every markMask_ + 1 edges (a power of 2),
    // the last kMarks kept (every edge and every mark with everyCut).
    static constexpr size_t kMarks = 16;
    uint64_t markMask_ = 63;
    bool idle_ = false;
    Mark runFirst_;
    uint64_t runEdges_ = 0;
    std::deque<Mark> marks_;
    // A run ended at a frame's start: decided at its second bit, when its
    // length is known.
    bool runEnded_ = false;
    uint64_t frameStartEdge_ = 0;
};

// Makes the records of a call over a segment those that one call over the
// whole capture makes there: in frame mode, the responses before the
// segment's first command are given its lastCommand. `records` are the
// call's in order, in place, and may come in pieces: true while the
// segment's first command has not come (call again with the next piece).
bool joinSegment(const PlannedSegment& segment, bool dataMode, MmcRecord* records, uint64_t count);

} // namespace mmc::decode

#endif
