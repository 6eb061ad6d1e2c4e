#include "record_view.h"

namespace mmc::decode {

using protocol::Meaning;
using protocol::RecordKind;

void checkView(const ViewOptions& options, const OutputTarget& t) {
    if ((options.fromPs || options.toPs) && !t.time.toPicoseconds)
        throw capture::CaptureError(t.capture + ": --from and --to need the capture's time, and it gives no sample "
                                                "rate (give --sample-rate)");
}

RecordPresenter::RecordPresenter(const ViewOptions& options, const OutputTarget& t, DecodeHost& host,
                                 MergedStream* merged)
    : time_(t.time), host_(host), merged_(merged), filter_(options, time_),
      writer_(t.out, t.format, t.viewDat, t.colour, t.time, options.text), interpreter_(t.viewDat, options.card) {}

RecordPresenter::~RecordPresenter() = default;

void RecordPresenter::add(const MmcRecord& record) {
    if (held_) write(*held_, &record);
    held_ = record;
}

void RecordPresenter::write(const MmcRecord& r, const MmcRecord* next) {
    const uint64_t k = position_++;
    interpreter_.interpret(r, next, meaning_);
    if (meaning_.kind == RecordKind::Command) {
        commandRecord_ = k;
        commandWritten_.reset();
    }
    if (merged_)
        while (const auto t = merged_->nextTime()) {
            if (*t >= r.timestamp) break;
            merged_->writeNext(writer_);
        }
    if (!filter_.accepts(r, meaning_)) return;
    host_.format(r, annotation_);
    std::optional<uint64_t> answers;
    if (meaning_.answers && commandRecord_ == meaning_.answers) answers = commandWritten_;
    writer_.write(r, annotation_, meaning_, answers);
    if (meaning_.kind == RecordKind::Command) commandWritten_ = written_;
    ++written_;
}

void RecordPresenter::flush() { writer_.flush(); }

void RecordPresenter::finish(bool lastIsLookahead) {
    if (held_ && !lastIsLookahead) write(*held_, nullptr);
    held_.reset();
    if (merged_)
        while (merged_->nextTime()) merged_->writeNext(writer_);
    writer_.finish();
}

bool present(const ViewOptions& options, const OutputTarget& t, const store::Records& records, DecodeHost& host,
             const SummaryInputs& inputs, const volatile std::sig_atomic_t* interrupted, uint64_t shown) {
    checkView(options, t);
    if (options.summary) return writeSummary(options, t, records, inputs, interrupted);
    RecordPresenter presenter(options, t, host);
    const uint64_t n = records.size();
    for (uint64_t k = 0; k < n && k <= shown; ++k) {
        if (interrupted && *interrupted) return false;
        presenter.add(records[k]);
    }
    presenter.finish(shown < n);
    return true;
}

} // namespace mmc::decode
