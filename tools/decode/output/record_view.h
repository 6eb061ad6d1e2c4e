// What mmc-decode shows of the decoded records: all of them, or those the
// filters select (record_filter.h), each with what it means on the bus (in
// text: that alone, with the plug-in's text, or the plug-in's text alone),
// with the data phase's blocks between the frames by time, or a summary of
// them all (summary.h). The records may come as they are decoded
// (RecordPresenter), each written once the one after it is known, which
// tells whether a command was answered.
#ifndef MMC_DECODE_RECORD_VIEW_H
#define MMC_DECODE_RECORD_VIEW_H

#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "data_walk.h"
#include "decode_host.h"
#include "record_filter.h"
#include "record_output.h"
#include "record_store.h"
#include "summary.h"
#include "mmc_common/interrupt_flag.h"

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
    // Writes that item (where `filter` takes it) and moves on to the one
    // after it; whether it was written.
    virtual bool writeNext(RecordWriter& out, const RecordFilter& filter) = 0;
    // What it adds to the record at `position` among the records (its data
    // phase's note), as that record is written.
    virtual dataphase::FrameNote noteOf(uint64_t position) = 0;
};

// The data phase's blocks and notes as a merged stream: the walk is advanced
// to each record before it is written (advance()), so that every block that
// starts before it is known. Blocks are written only where the writer shows
// them (not in the plug-in's text alone).
class DataPhaseStream final : public MergedStream {
public:
    explicit DataPhaseStream(dataphase::DataPhaseWalk& walk) : walk_(walk) {}
    // Walks on until record k can be written; k past the records: to the
    // end. False if interrupted, or (a walk made to grow) if what it has
    // does not reach so far yet.
    bool advance(uint64_t k);
    std::optional<int64_t> nextTime() override;
    bool writeNext(RecordWriter& out, const RecordFilter& filter) override;
    dataphase::FrameNote noteOf(uint64_t position) override {
        return detached_ ? dataphase::FrameNote{} : walk_.takeNote(position);
    }
    // Nothing more of the walk (an interrupted one): no blocks, no notes.
    void detach() { detached_ = true; }

private:
    dataphase::DataPhaseWalk& walk_;
    std::optional<dataphase::DataBlock> next_;
    bool detached_ = false;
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
    // What the merged stream has now before the record in hand is written.
    void writeMerged();
    // What was written shows now (flushed). std::runtime_error if the
    // output cannot be written.
    void flush();
    // The last record is written (unless it only told whether the one
    // before it was answered: `lastIsLookahead`), and the output flushed.
    void finish(bool lastIsLookahead = false);

private:
    void write(const MmcRecord& r, const MmcRecord* next);
    void writeMergedBefore(int64_t time);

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

// Writes records as they are decoded, with the data phase of a capture that
// comes as they do: `walk` (or null: none) is a walk made to grow, whose
// owner appends the changes to its store as they come. Each record goes on
// to the presenter once the walk has every block and note before it (so the
// output is what present() writes of the same records).
class PhasedPresenter {
public:
    PhasedPresenter(const ViewOptions& options, const OutputTarget& target, DecodeHost& host,
                    dataphase::DataPhaseWalk* walk);
    // The next record.
    void add(const MmcRecord& record);
    // Writes what the walk now allows (after changes were appended to it).
    void pump();
    void flush() { presenter_.flush(); }
    // The input has ended (or, `interrupted`, stopped: the records that wait
    // are written without the data phase): the rest is written.
    void finish(bool lastIsLookahead = false, bool interrupted = false);

private:
    dataphase::DataPhaseWalk* walk_;
    std::optional<DataPhaseStream> stream_;
    RecordPresenter presenter_;
    std::deque<MmcRecord> waiting_; // added, not yet given to the presenter
    uint64_t given_ = 0;
};

// Writes the records the options select, each with its meaning, or the
// summary: of the first `shown` of the records (the one after them still
// tells whether the last was answered). `data` is the data phase of the
// frame records (walked over them, or in data mode over the frames beside
// them, for the summary); none: no data phase (no DAT0). In frame mode its
// blocks are written between the frames, each before the first frame that
// starts after it. False if interrupted. Throws CaptureError if a time
// filter is asked of a capture that gives no time; std::runtime_error if the
// output cannot be written; StoreError if a record store cannot be read
// back.
bool present(const ViewOptions& options, const OutputTarget& target, const store::Records& records,
             DecodeHost& host, const SummaryInputs& inputs, const mmc::common::InterruptFlag* interrupted,
             uint64_t shown = UINT64_MAX, dataphase::DataPhaseWalk* data = nullptr);

} // namespace mmc::decode

#endif
