#include "data_walk.h"

#include <algorithm>

namespace mmc::dataphase {

DataPhaseWalk::DataPhaseWalk(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                             store::Records frames, const DataPhaseSettings& settings)
    : walk_(changes, ticksToHost), frames_(std::move(frames)),
      interpreter_(false, settings.rules), decoder_(settings, *this),
      settings_(settings), width_(settings.rules.busWidth.value_or(1)),
      end_(ticksToHost.apply(changes.lastTick())) {
    if (!frames_.empty()) {
        next_ = frames_[0];
        nextTime_ = next_.timestamp;
    }
}

bool DataPhaseWalk::ready(uint64_t k) const {
    if (done_) return true;
    if (k >= frames_.size() || delivered_ <= k) return false;
    if (const auto open = decoder_.firstOpenFrame(); open && *open <= k) return false;
    if (const auto start = decoder_.openBlockStart(); start && *start < nextWanted_) return false;
    return true;
}

void DataPhaseWalk::advanceTo(uint64_t k) {
    if (k < frames_.size()) nextWanted_ = frames_[k].timestamp;
    // The edges up to frame k's start bit, then until nothing before it is open.
    walkWhile([&] { return delivered_ <= k; });
    walkWhile([&] { return !ready(k); });
}

template <class More>
void DataPhaseWalk::walkWhile(More&& more) {
    constexpr unsigned kPoll = 4096; // changes between looks at the interrupt
    if (done_ || !more()) return;
    const uint64_t frames = frames_.size();
    unsigned poll = kPoll;
    const bool more_ = walk_.walk([&](const decode::ClockStep& s) {
        if (s.accepted)
            while (nextTime_ <= s.time) deliver();
        decoder_.step(s);
        if (--poll == 0) [[unlikely]] {
            poll = kPoll;
            if (interrupted()) return false;
        }
        return more();
    });
    if (more_) return;
    // Frames after the last change (none, from a decode of these changes).
    while (delivered_ < frames) deliver();
    decoder_.finish(end_);
    done_ = true;
}

void DataPhaseWalk::deliver() {
    const MmcRecord r = next_;
    const uint64_t k = delivered_++;
    const bool more = delivered_ < frames_.size();
    if (more) {
        next_ = frames_[delivered_];
        nextTime_ = next_.timestamp;
    } else {
        nextTime_ = INT64_MAX; // none to wait for
    }
    interpreter_.interpret(r, more ? &next_ : nullptr, meaning_);
    if (meaning_.kind == protocol::RecordKind::Command && meaning_.command == protocol::CommandId{0, false})
        widthSaid_ = true; // GO_IDLE_STATE: one line
    if (const uint8_t w = interpreter_.state().width; w != width_) {
        widthSaid_ = true;
        width_ = w;
        if (w > 1 && !firstWide_ && meaning_.command)
            firstWide_ = BusEvent{BusEvent::Kind::Width, r.timestamp, w, *meaning_.command, k, false, 0};
    }
    decoder_.frame(k, r, meaning_, widthSaid_ || settings_.rules.busWidth.has_value());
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
    case BusEvent::Kind::DualDataRate:
        if (!firstDdr_) firstDdr_ = e;
        break;
    case BusEvent::Kind::MissingLines:
        if (!firstMissing_) firstMissing_ = e;
        break;
    }
}

} // namespace mmc::dataphase
