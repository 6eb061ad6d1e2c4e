#include "segment_plan.h"

#include <algorithm>
#include <stdexcept>

#include "mmc_bus.h"
#include "mmc_commands.h"

namespace mmc::decode {

namespace {

// A run the decoder only waits through is left out when it spans at least
// this many changes.
constexpr uint64_t kLeastLeftOut = 64;
// In a long idle run, what is behind is left out (and the segment may close)
// every so many edges, without waiting for the run to end.
constexpr uint64_t kLongRun = 4096;
// A frame record keeps the last kFrameRegisterBits CMD bits: a call that
// starts at least this many accepted edges before a frame record completes
// gives it the bits a call from the capture's start gives it.
constexpr uint64_t kRegisterEdges = mmc::kFrameRegisterBits;
constexpr int64_t kBlockBits = int64_t{mmc::kDat0BlockBytes} * 8;

} // namespace

SegmentPlanner::SegmentPlanner(const store::ChangeStore& capture, const capture::TickScale& ticksToHost,
                               SegmentPlanSettings settings)
    : capture_(capture), settings_(std::move(settings)), walk_(capture, ticksToHost) {
    if (settings_.everyCut) markMask_ = 0;
}

void SegmentPlanner::addMark(const ClockStep& s) {
    marks_.push_back(mark(s));
    if (!settings_.everyCut && marks_.size() > kMarks) marks_.pop_front();
}

bool SegmentPlanner::advance(std::vector<PlannedSegment>& out, uint64_t limit) {
    out_ = &out;
    walk_.walkRisingEdges(*this, limit);
    out_ = nullptr;
    if (walk_.walked() > 0) {
        index_ = walk_.walked() - 1;
        lastChange_ = walk_.last();
    }
    return walk_.walked() >= capture_.changes();
}

SegmentPlanner::Mark SegmentPlanner::mark(const ClockStep& s) const {
    return {s.change, walk_.position(), edge_, s.index, true};
}

void SegmentPlanner::first(const ClockStep& s) {
    index_ = 0;
    spanFirst_ = mark(s);
    segmentFirstIndex_ = 0;
}

void SegmentPlanner::ignored(const ClockStep&) {}

void SegmentPlanner::accepted(const ClockStep& s) {
    index_ = s.index;
    if (idle_ && (s.change.levels & capture::kCmdBit) && (runEdges_ & markMask_) == 0) {
        // quick() counted it: an idle edge that takes a mark.
        idleEdge(s);
        return;
    }
    edge(s);
}

// One accepted edge: the decoder's state as the decoder moves it (the
// frame on CMD, and in data mode the DAT0 block), then what the plan makes
// of it.
void SegmentPlanner::edge(const ClockStep& s) {
    ++edge_;
    const int prevCmd = (s.before & capture::kCmdBit) ? 1 : 0;
    const int cmd = (s.change.levels & capture::kCmdBit) ? 1 : 0;
    bool ended = false; // a frame ended at this edge
    if (!inFrame_ && (prevCmd | cmd) == 0) {
        inFrame_ = true;
        bitCount_ = 0;
        frameBits_ = 0;
    }
    if (inFrame_) {
        frameBits_ = frameBits_ << 1 | static_cast<uint64_t>(cmd);
        if (bitCount_ == 1) {
            direction_ = cmd;
            frameEnd_ = cmd == 1 ? mmc::kShortFrameBits
                                 : mmc::hasLongResponse(lastCommand_) ? mmc::kLongFrameBits : mmc::kShortFrameBits;
        }
        if (++bitCount_ >= frameEnd_) {
            if (direction_ == 1) {
                // The command index: frame bits 45 to 40.
                lastCommand_ = static_cast<int>((frameBits_ >> 40) & 0x3F);
                if (settings_.dataMode && mmc::isBlockCommand(lastCommand_)) {
                    blockArmed_ = true;
                    blockBits_ = 0;
                }
            }
            inFrame_ = false;
            ended = true;
        }
    }
    if (settings_.dataMode && blockArmed_) {
        const int prevDat = (s.before & capture::kDatBit) ? 1 : 0;
        const int dat = (s.change.levels & capture::kDatBit) ? 1 : 0;
        if (!blockStarted_) {
            if ((prevDat | dat) == 0) {
                blockStarted_ = true;
                blockBits_ = 0;
            }
        } else if (++blockBits_ % kBlockBits == 0) {
            blockArmed_ = false;
            blockStarted_ = false;
        }
    }

    // The decoder waits after this edge: no frame in progress, no block armed.
    if (!inFrame_ && !(settings_.dataMode && blockArmed_)) {
        if (!idle_) {
            idle_ = true;
            runFirst_ = mark(s);
            runEdges_ = 0;
            marks_.clear();
            // A call may start here: in frame mode where a record has just
            // completed (its register is clear), in data mode anywhere idle.
            if ((settings_.dataMode || ended) && wantClose() && !mmc::hasLongResponse(lastCommand_))
                closeSegment(runFirst_, runFirst_, *out_);
        }
        if ((++runEdges_ & markMask_) == 0) idleEdge(s);
        return;
    }
    if (idle_) {
        // A frame starts: the idle run before it ended at the edge before.
        idle_ = false;
        runEnded_ = true;
        frameStartEdge_ = edge_;
    }
    // Its length is known from its second bit on (in data mode nothing
    // depends on it).
    if (runEnded_ && (settings_.dataMode || bitCount_ >= 2)) {
        leaveOut(*out_);
        runEnded_ = false;
    }
}

// An idle edge that takes a mark.
void SegmentPlanner::idleEdge(const ClockStep& s) {
    if (settings_.everyCut && settings_.dataMode) {
        // In data mode a call may start at any edge of the run.
        if (!mmc::hasLongResponse(lastCommand_) && s.index > spanFirst_.index) {
            const Mark here = mark(s);
            closeSegment(here, here, *out_);
            runFirst_ = here;
        }
        return;
    }
    addMark(s);
    if (runEdges_ % kLongRun == 0) leaveOut(*out_);
}

bool SegmentPlanner::wantClose() const {
    if (closeSoon_) return true;
    const uint64_t served = segmentServed_ + (index_ - spanFirst_.index + 1);
    const uint64_t covered =
        number_ == 0 ? std::min(settings_.coveredChanges, settings_.firstCoveredChanges) : settings_.coveredChanges;
    return (settings_.servedChanges > 0 && served >= settings_.servedChanges) ||
           (settings_.coveredChanges > 0 && index_ - segmentFirstIndex_ >= covered);
}

// The idle run from runFirst_ on: a call may skip from its first edge to a
// later one, and one may start there, where the frame that follows (or any
// frame that can follow, while the run goes on) completes at least
// kRegisterEdges edges later.
void SegmentPlanner::leaveOut(std::vector<PlannedSegment>& out) {
    uint64_t latest = UINT64_MAX; // the last edge a call may resume at; UINT64_MAX: any
    if (!settings_.dataMode) {
        const uint64_t frameEnd =
            idle_ ? edge_ + mmc::kShortFrameBits : frameStartEdge_ + static_cast<uint64_t>(frameEnd_) - 1;
        if (frameEnd < kRegisterEdges) return;
        latest = frameEnd - kRegisterEdges;
    }
    if (settings_.everyCut) {
        // A call may start at each mark from the run's first edge to the last
        // one kRegisterEdges before the frame's end.
        for (const Mark& m : marks_) {
            if (m.index <= runFirst_.index) continue;
            if (m.edge > latest) break;
            if (mmc::hasLongResponse(lastCommand_)) break;
            closeSegment(m, m, out);
            runFirst_ = m;
        }
        return;
    }
    const Mark* resume = nullptr;
    for (auto m = marks_.rbegin(); m != marks_.rend(); ++m) {
        if (m->index <= runFirst_.index) break;
        if (m->edge <= latest) {
            resume = &*m;
            break;
        }
    }
    if (!resume || resume->index < runFirst_.index + kLeastLeftOut) return;
    const Mark next = *resume;
    if (wantClose() && !mmc::hasLongResponse(lastCommand_)) {
        closeSegment(settings_.leaveOutIdle ? runFirst_ : next, next, out);
    } else if (settings_.leaveOutIdle) {
        if (spanFirst_.index == runFirst_.index) spanFirst_ = next; // the run is all the span holds
        else endSpan(runFirst_, next);
    } else {
        return;
    }
    runFirst_ = next;
}

void SegmentPlanner::endSpan(const Mark& end, const Mark& next) {
    if (!segment_) segment_ = std::make_unique<store::ChangeStore>(settings_.stores);
    const uint64_t count = end.index - spanFirst_.index + 1;
    segment_->appendRun(capture_, spanFirst_.change, spanFirst_.after, end.after, count, end.change);
    segmentServed_ += count;
    segmentEdges_ += end.edge - spanFirst_.edge + 1;
    spanFirst_ = next;
}

PlannedSegment SegmentPlanner::take(uint64_t endSample, bool last) {
    PlannedSegment seg;
    seg.number = number_++;
    seg.changes = std::move(segment_);
    seg.lastCommand = segmentLastCommand_;
    seg.capacity = segmentEdges_ / (settings_.dataMode ? 8 : mmc::kShortFrameBits) + 2;
    seg.endSample = endSample;
    seg.last = last;
    segmentServed_ = 0;
    segmentEdges_ = 0;
    return seg;
}

void SegmentPlanner::closeSegment(const Mark& end, const Mark& next, std::vector<PlannedSegment>& out) {
    endSpan(end, next);
    out.push_back(take(end.change.sample + 1, false));
    segmentLastCommand_ = static_cast<int8_t>(lastCommand_);
    segmentFirstIndex_ = next.index;
    closeSoon_ = false;
}

void SegmentPlanner::finish(std::vector<PlannedSegment>& out) {
    if (index_ == UINT64_MAX) return; // nothing walked
    const Mark end{lastChange_, walk_.position(), edge_, index_, true};
    endSpan(end, end);
    out.push_back(take(capture_.samples(), true));
}

std::optional<PlannedSegment> SegmentPlanner::openSegment() const {
    if (index_ == UINT64_MAX) return std::nullopt;
    PlannedSegment seg;
    seg.number = number_;
    seg.changes = std::make_unique<store::ChangeStore>(settings_.stores);
    if (segment_ && segment_->changes() > 0) seg.changes->appendAll(*segment_);
    const uint64_t count = index_ - spanFirst_.index + 1;
    seg.changes->appendRun(capture_, spanFirst_.change, spanFirst_.after, walk_.position(), count, lastChange_);
    seg.lastCommand = segmentLastCommand_;
    seg.capacity = (segmentEdges_ + edge_ - spanFirst_.edge + 1) / (settings_.dataMode ? 8 : mmc::kShortFrameBits) + 2;
    seg.endSample = lastChange_.sample + 1;
    return seg;
}

bool joinSegment(const PlannedSegment& segment, bool dataMode, MmcRecord* records, uint64_t count) {
    if (dataMode) return false;
    for (uint64_t k = 0; k < count; ++k) {
        if (records[k].direction == 1) return false;
        records[k].commandIndex = segment.lastCommand;
    }
    return true;
}

} // namespace mmc::decode
