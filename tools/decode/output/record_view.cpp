#include "record_view.h"

#include "mmc_common/printable.h"

namespace mmc::decode {

using protocol::Meaning;
using protocol::RecordKind;

void checkView(const ViewOptions& options, const OutputTarget& t) {
    if ((options.fromPs || options.toPs) && !t.time.toPicoseconds)
        throw capture::CaptureError(common::printable(t.capture) +
                                    ": --from and --to need the capture's time, and it gives no sample rate (give "
                                    "--sample-rate)");
}

RecordPresenter::RecordPresenter(const ViewOptions& options, const OutputTarget& t, DecodeHost& host,
                                 MergedStream* merged)
    : time_(t.time), host_(host), merged_(merged), filter_(options, time_),
      writer_(t.out, t.format, t.viewDat, t.colour, t.time, options.text), interpreter_(t.viewDat, options.card) {}

RecordPresenter::~RecordPresenter() = default;

void RecordPresenter::add(const MmcRecord& record) {
    if (held_) write(*held_, &record);
    held_ = record;
    // What the merged stream has before the record now held goes out now:
    // nothing can come between them (records as they come show it sooner).
    writeMergedBefore(record.timestamp);
}

void RecordPresenter::writeMerged() {
    if (held_) writeMergedBefore(held_->timestamp);
}

void RecordPresenter::writeMergedBefore(int64_t time) {
    if (merged_)
        while (const auto t = merged_->nextTime()) {
            if (*t >= time) break;
            if (merged_->writeNext(writer_, filter_)) ++written_;
        }
}

void RecordPresenter::write(const MmcRecord& r, const MmcRecord* next) {
    const uint64_t k = position_++;
    interpreter_.interpret(r, next, meaning_);
    if (meaning_.kind == RecordKind::Command) {
        commandRecord_ = k;
        commandWritten_.reset();
    }
    writeMergedBefore(r.timestamp);
    const dataphase::FrameNote note = merged_ ? merged_->noteOf(k) : dataphase::FrameNote{};
    if (!filter_.accepts(r, meaning_)) return;
    host_.format(r, annotation_);
    std::optional<uint64_t> answers;
    if (meaning_.answers && commandRecord_ == meaning_.answers) answers = commandWritten_;
    writer_.write(r, annotation_, meaning_, answers, note);
    if (meaning_.kind == RecordKind::Command) commandWritten_ = written_;
    ++written_;
}

void RecordPresenter::flush() { writer_.flush(); }

void RecordPresenter::finish(bool lastIsLookahead) {
    if (held_ && !lastIsLookahead) write(*held_, nullptr);
    held_.reset();
    // After the last record, what comes after it; none after a prefix of
    // the records (its last one is the output's last line).
    if (merged_ && !lastIsLookahead)
        while (merged_->nextTime())
            if (merged_->writeNext(writer_, filter_)) ++written_;
    writer_.finish();
}

bool DataPhaseStream::advance(uint64_t k) { return walk_.advanceTo(k) && !walk_.interrupted(); }

std::optional<int64_t> DataPhaseStream::nextTime() {
    if (detached_) return std::nullopt;
    if (!next_) {
        dataphase::DataBlock b;
        if (!walk_.takeBlock(std::nullopt, b)) return std::nullopt;
        next_ = std::move(b);
    }
    return next_->start;
}

bool DataPhaseStream::writeNext(RecordWriter& out, const RecordFilter& filter) {
    if (!next_) return false;
    const bool written = out.writesBlocks() && filter.accepts(*next_);
    if (written) out.writeBlock(*next_);
    next_.reset();
    return written;
}

PhasedPresenter::PhasedPresenter(const ViewOptions& options, const OutputTarget& t, DecodeHost& host,
                                 dataphase::DataPhaseWalk* walk)
    : walk_(walk && !t.viewDat ? walk : nullptr), stream_(walk_ ? std::optional<DataPhaseStream>(std::in_place, *walk_) : std::nullopt),
      presenter_(options, t, host, stream_ ? &*stream_ : nullptr) {}

void PhasedPresenter::add(const MmcRecord& record) {
    if (!walk_) {
        presenter_.add(record);
        return;
    }
    walk_->addFrame(record);
    waiting_.push_back(record);
    pump();
}

void PhasedPresenter::pump() {
    // Record k goes on (writing record k - 1) once the walk has all before k - 1.
    while (!waiting_.empty()) {
        if (given_ > 0 && !stream_->advance(given_ - 1)) return;
        presenter_.add(waiting_.front());
        waiting_.pop_front();
        ++given_;
    }
    // All given: the walk goes on as far as it can towards the record held,
    // and what comes before that record goes out now.
    if (given_ > 0) {
        stream_->advance(given_ - 1);
        presenter_.writeMerged();
    }
}

void PhasedPresenter::finish(bool lastIsLookahead, bool interrupted) {
    if (walk_) {
        walk_->endOfInput();
        if (!interrupted) pump();
        if (!waiting_.empty() || interrupted) {
            stream_->detach();
            for (; !waiting_.empty(); waiting_.pop_front()) presenter_.add(waiting_.front());
        } else if (!lastIsLookahead && !stream_->advance(given_)) {
            stream_->detach(); // interrupted at the end
        }
    }
    presenter_.finish(lastIsLookahead);
}

bool present(const ViewOptions& options, const OutputTarget& t, const store::Records& records, DecodeHost& host,
             const SummaryInputs& inputs, const mmc::common::InterruptFlag* interrupted, uint64_t shown,
             dataphase::DataPhaseWalk* data) {
    checkView(options, t);
    if (options.summary) return writeSummary(options, t, records, inputs, interrupted, data);
    // The blocks go between the frames in frame mode (the plug-in's text
    // alone shows none, but they are still walked for the notes).
    std::optional<DataPhaseStream> stream;
    if (data && !t.viewDat) stream.emplace(*data);
    RecordPresenter presenter(options, t, host, stream ? &*stream : nullptr);
    const uint64_t n = records.size();
    for (uint64_t k = 0; k < n && k <= shown; ++k) {
        if (interrupted && *interrupted) return false;
        // Record k - 1 is written now: first what the data phase has before it.
        if (stream && k > 0 && !stream->advance(k - 1)) return false;
        presenter.add(records[k]);
    }
    const bool lookahead = shown < n;
    if (stream && !lookahead && !stream->advance(n)) return false;
    presenter.finish(lookahead);
    return true;
}

} // namespace mmc::decode
