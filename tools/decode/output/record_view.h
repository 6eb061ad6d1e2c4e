// What mmc-decode shows of the decoded records: all of them, or those the
// filters select (record_filter.h), each with what it means on the bus (in
// text: that alone, with the plug-in's text, or the plug-in's text alone),
// or a summary of them all (summary.h).
// The records may come as they are decoded (RecordPresenter), each written
// once the one after it is known, which tells whether a command was
// answered.
#ifndef MMC_DECODE_RECORD_VIEW_H
#define MMC_DECODE_RECORD_VIEW_H

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>

#include "decode_host.h"
#include "record_filter.h"
#include "record_output.h"
#include "record_store.h"
#include "summary.h"

namespace mmc::decode {

// A second stream of output in time order, written among the records by
// their time: before a record, every item of the stream that starts before
// it (the data-phase decoder's blocks beside the frames). Whoever feeds it
// makes sure that, when a record is written, the stream has every item that
// starts before that record.
class MergedStream {
public:
    virtual ~MergedStream() = default;
    // The host time of its next item, if it has one now.
    virtual std::optional<int64_t> nextTime() = 0;
    // Writes that item and moves on to the one after it.
    virtual void writeNext(RecordWriter& out) = 0;
};

// CaptureError if a time filter is asked of a capture that gives no time.
void checkView(const ViewOptions& options, const OutputTarget& target);

// Writes the records the options select, as they come.
class RecordPresenter {
public:
    // `host` formats the records; `merged` (or null) is written among them.
    RecordPresenter(const ViewOptions& options, const OutputTarget& target, DecodeHost& host,
                    MergedStream* merged = nullptr);
    ~RecordPresenter();
    RecordPresenter(const RecordPresenter&) = delete;
    RecordPresenter& operator=(const RecordPresenter&) = delete;

    // The next record; the one before it is written now.
    void add(const MmcRecord& record);
    // What was written shows now (flushed). std::runtime_error if the
    // output cannot be written.
    void flush();
    // The last record is written (unless it only told whether the one
    // before it was answered: `lastIsLookahead`), and the output flushed.
    void finish(bool lastIsLookahead = false);

private:
    void write(const MmcRecord& r, const MmcRecord* next);

    const TimeDisplay time_;
    DecodeHost& host_;
    MergedStream* merged_;
    RecordFilter filter_;
    RecordWriter writer_;
    protocol::Interpreter interpreter_;
    protocol::Meaning meaning_;
    Annotation annotation_;
    uint64_t position_ = 0; // of the record in hand among the records
    uint64_t written_ = 0;
    // The last command: its position among the records, and in the output if written.
    std::optional<uint64_t> commandRecord_, commandWritten_;
    std::optional<MmcRecord> held_;
};

// Writes the records the options select, each with its meaning, or the
// summary: of the first `shown` of the records (the one after them still
// tells whether the last was answered). False if interrupted. Throws
// CaptureError if a time filter is asked of a capture that gives no time;
// std::runtime_error if the output cannot be written; StoreError if a
// record store cannot be read back.
bool present(const ViewOptions& options, const OutputTarget& target, const store::Records& records,
             DecodeHost& host, const SummaryInputs& inputs, const volatile std::sig_atomic_t* interrupted,
             uint64_t shown = UINT64_MAX);

} // namespace mmc::decode

#endif
