#include "data_walk.h"

#include <algorithm>

namespace mmc::dataphase {

DataPhaseWalk::DataPhaseWalk(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                             store::Records frames, const DataPhaseSettings& settings)
    : changes_(changes), ticksToHost_(ticksToHost), walk_(changes, ticksToHost), frames_(std::move(frames)),
      interpreter_(false, settings.rules), decoder_(settings, *this), bus_(settings.rules),
      end_(ticksToHost.apply(changes.lastTick())) {
    if (!frames_.empty()) {
        next_ = frames_[0];
        nextTime_ = next_.timestamp;
    }
}

DataPhaseWalk::DataPhaseWalk(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                             const DataPhaseSettings& settings)
    : changes_(changes), ticksToHost_(ticksToHost), walk_(changes, ticksToHost), growing_(true), ended_(false),
      interpreter_(false, settings.rules), decoder_(settings, *this), bus_(settings.rules), end_(0) {}

void DataPhaseWalk::addFrame(const MmcRecord& r) {
    coming_.push_back(r);
    if (delivered_ + 1 == frameCount()) {
        next_ = r;
        nextTime_ = r.timestamp;
    }
}

void DataPhaseWalk::endOfInput() {
    ended_ = true;
    end_ = ticksToHost_.apply(changes_.lastTick());
}

bool DataPhaseWalk::ready(uint64_t k) const {
    if (done_) return true;
    if (k >= frameCount() || delivered_ <= k) return false;
    if (const auto open = decoder_.firstOpenFrame(); open && *open <= k) return false;
    if (const auto start = decoder_.openBlockStart(); start && *start < nextWanted_) return false;
    return true;
}

bool DataPhaseWalk::advanceTo(uint64_t k) {
    if (k < frameCount()) nextWanted_ = frameAt(k).timestamp;
    // Frames before k, and before the next to be told, are not asked for again.
    for (const uint64_t keep = std::min(k, delivered_); growing_ && comingBase_ < keep && !coming_.empty(); ++comingBase_)
        coming_.pop_front();
    // The edges up to frame k's start bit, then until nothing before it is open.
    walkWhile([&] { return delivered_ <= k; });
    walkWhile([&] { return !ready(k); });
    return ready(k);
}

bool DataPhaseWalk::waitsBefore(uint32_t levels) const {
    // Where no frame given comes after those told, a frame not yet given
    // may begin at a start bit on CMD: a walk made to grow waits there.
    return !decoder_.inFrame() && (levels & capture::kCmdBit) == 0;
}

template <class More>
void DataPhaseWalk::walkWhile(More&& more) {
    constexpr unsigned kPoll = 4096; // steps between looks at the interrupt
    constexpr uint32_t kFewEdges = 8; // fewer data bits than this are stepped as they come
    if (done_ || !more()) return;
    if (pending_) {
        // The change it stopped before, once a frame after it is given (or none will be).
        if (nextTime_ == INT64_MAX && !ended_) return;
        const Pending p = *pending_;
        pending_.reset();
        while (nextTime_ <= p.time) deliver();
        decoder_.step(p.time, p.levels, p.before, true);
        if (!more()) return;
    }
    // The decoder's steps: at each clock edge it takes, and at every change
    // while it measures a busy.
    struct Steps {
        DataPhaseWalk& w;
        More& more;
        unsigned poll = kPoll;
        bool fast = false; // stopped for a fast path: `data` edges of data bits, or none (a skip)
        uint32_t data = 0;
        bool again() {
            if (--poll == 0) [[unlikely]] {
                poll = kPoll;
                if (w.interrupted()) return false;
            }
            return more();
        }
        bool edge(int64_t t, uint32_t levels, uint32_t before) {
            if (w.nextTime_ == INT64_MAX && !w.ended_ && w.waitsBefore(levels)) [[unlikely]] {
                w.pending_ = Pending{t, levels, before};
                return false;
            }
            while (w.nextTime_ <= t) w.deliver();
            w.decoder_.step(t, levels, before, true);
            if (w.fast_) [[likely]] {
                // Edges that are data bits alone: taken by their levels.
                if ((data = w.decoder_.dataEdges()) >= kFewEdges && w.walk_.takesEdges())
                    return (fast = again()), false;
                data = 0;
                // Nothing to do before the next frame: its changes left out.
                if (w.nextTime_ != INT64_MAX && w.nextTime_ > t && w.decoder_.idleUntilNextFrame())
                    return (fast = again()), false;
            }
            return again();
        }
        bool every() const { return w.decoder_.watching(); }
        bool change(int64_t t, uint32_t levels, uint32_t before) {
            w.decoder_.step(t, levels, before, false);
            return again();
        }
    } steps{*this, more};
    bool more_;
    for (;;) {
        steps.fast = false;
        more_ = walk_.walkClocked(steps);
        if (!steps.fast) break;
        // Up to the first change at the next frame's time or after (or less:
        // the walk goes on from where the fast path stopped), and in a walk
        // made to grow, before an edge where a frame not given may begin.
        if (steps.data == 0) {
            walk_.skipBefore(nextTime_);
        } else {
            const bool cmdLowStops = nextTime_ == INT64_MAX && !ended_ && !decoder_.inFrame();
            uint32_t levels[256];
            for (uint32_t left = steps.data; left > 0;) {
                const uint32_t most = std::min<uint32_t>(left, std::size(levels));
                const uint32_t n = walk_.takeEdges(most, nextTime_, cmdLowStops, levels);
                decoder_.dataEdges(levels, n);
                if (n < most) break;
                left -= n;
            }
        }
        if (interrupted()) return;
    }
    if (more_ || !ended_) return; // a walk made to grow: the changes so far walked
    // Frames after the last change (none, from a decode of these changes).
    while (delivered_ < frameCount()) deliver();
    decoder_.finish(end_);
    done_ = true;
}

void DataPhaseWalk::deliver() {
    const MmcRecord r = next_;
    const uint64_t k = delivered_++;
    const bool more = delivered_ < frameCount();
    if (more) {
        next_ = frameAt(delivered_);
        nextTime_ = next_.timestamp;
    } else {
        nextTime_ = INT64_MAX; // none to wait for (yet)
    }
    interpreter_.interpret(r, more ? &next_ : nullptr, meaning_);
    bus_.see(k, r, meaning_, interpreter_);
    if (!firstWide_ && bus_.firstWide()) firstWide_ = bus_.firstWide();
    decoder_.frame(k, r, meaning_, bus_.said());
}

void BusWidthFollower::see(uint64_t k, const MmcRecord& r, const protocol::Meaning& m,
                           const protocol::Interpreter& in) {
    using protocol::RecordKind;
    if (m.kind == RecordKind::Command && m.command == protocol::CommandId{0, false})
        said_ = true; // GO_IDLE_STATE: one line
    if (m.kind == RecordKind::Command && m.data && m.data->ddr && !firstDdr_)
        firstDdr_ = BusEvent{BusEvent::Kind::DualDataRate, r.timestamp, m.data->width, *m.command, k, false, 0};
    const uint8_t w = in.state().width;
    if (!width_) width_ = forced_.value_or(1); // the first record: the width before it
    if (w == *width_) return;
    said_ = true;
    width_ = w;
    if (w > 1 && !firstWide_ && m.command)
        firstWide_ = BusEvent{BusEvent::Kind::Width, r.timestamp, w, *m.command, k, false, 0};
}

void BusFollowing::add(const MmcRecord& r) {
    if (last_) {
        interpreter_.interpret(*last_, &r, meaning_);
        bus_.see(count_++, *last_, meaning_, interpreter_);
    }
    last_ = r;
}

void BusFollowing::finish() {
    if (!last_) return;
    interpreter_.interpret(*last_, nullptr, meaning_);
    bus_.see(count_++, *last_, meaning_, interpreter_);
    last_.reset();
}

bool followBus(const store::Records& frames, const protocol::CardRules& rules, BusWidthFollower& out,
               const mmc::common::InterruptFlag* interrupted) {
    BusFollowing following(rules);
    const uint64_t n = frames.size();
    for (uint64_t k = 0; k < n; ++k) {
        if (interrupted && *interrupted) return false;
        following.add(frames[k]);
    }
    following.finish();
    out = following.bus();
    return true;
}

bool DataPhaseWalk::takeBlock(std::optional<int64_t> before, DataBlock& out) {
    if (blocks_.empty() || (before && blocks_.front().start >= *before)) return false;
    out = std::move(blocks_.front());
    blocks_.pop_front();
    return true;
}

FrameNote DataPhaseWalk::takeNote(uint64_t k) {
    while (!notes_.empty() && notes_.front().first < k) notes_.pop_front();
    for (auto it = notes_.begin(); it != notes_.end(); ++it)
        if (it->first == k) {
            const FrameNote n = it->second;
            notes_.erase(it);
            return n;
        }
    return {};
}

bool DataPhaseWalk::nextBlock(DataBlock& out) {
    notes_.clear(); // nobody takes them
    walkWhile([&] { return blocks_.empty(); });
    return takeBlock(std::nullopt, out);
}

void DataPhaseWalk::block(DataBlock&& b) { blocks_.push_back(std::move(b)); }

void DataPhaseWalk::note(uint64_t record, const FrameNote& n) {
    // Mostly in order; kept sorted.
    auto at = notes_.end();
    while (at != notes_.begin() && std::prev(at)->first > record) --at;
    notes_.insert(at, {record, n});
}

void DataPhaseWalk::bus(const BusEvent& e) {
    switch (e.kind) {
    case BusEvent::Kind::Width:
        if (e.width > 1 && !firstWide_) firstWide_ = e;
        break;
    case BusEvent::Kind::DualDataRate: break; // the CMD line's, as the follower has it
    case BusEvent::Kind::MissingLines:
        if (!firstMissing_) firstMissing_ = e;
        break;
    }
}

} // namespace mmc::dataphase
