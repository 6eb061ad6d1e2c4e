// A capture decoded as a sequence of plug-in calls over its segments
// (segment_plan.h) while it is read: the changes go into the change store as
// they are read, the planner cuts them into segments, the segments are
// decoded on as many threads as asked (each thread its own host, the
// plug-in's calls being independent), and their records are joined in order
// and handed on as each segment is done: the records one call over the whole
// capture makes. Reading, planning, decoding and handing on overlap, so a
// capture that streams in is decoded as it comes, and one that is read from
// a file is decoded on every core.
//
// Threads: the caller's thread hands the records on (the sink is only ever
// called there); one thread reads and plans; the decoding threads.
#ifndef MMC_DECODE_SEGMENTED_DECODE_H
#define MMC_DECODE_SEGMENTED_DECODE_H

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "capture_reader.h"
#include "decode_host.h"
#include "segment_plan.h"

namespace mmc::decode {

// Where the records go, in capture order, on the caller's thread.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // The next records (valid during the call).
    virtual void add(std::span<const MmcRecord> records) = 0;
    // No record for a while (an input that pauses): what was added should
    // show now.
    virtual void idle() {}
};

// Joins the records into one record store, which it must not overfill.
class RecordCollector final : public RecordSink {
public:
    explicit RecordCollector(store::RecordStore& records) : records_(records) {}
    void add(std::span<const MmcRecord> records) override;
    uint64_t held() const { return held_; }

private:
    store::RecordStore& records_;
    uint64_t held_ = 0;
    uint64_t released_ = 0;
};

struct SegmentedSettings {
    // Ctrl-C, progress (of the samples decoded), --max-records (the sink is
    // given at most maxRecords + 1 records, the last of them only to tell
    // whether the one before was answered).
    DecodeSettings decode;
    SegmentPlanSettings plan; // its dataMode is the decoder's "<viewDAT>"
    unsigned threads = 1;     // decoding threads
    // Starts each decoding thread (empty: std::jthread). Where the system
    // starts none at all (std::system_error), the caller's thread decodes.
    capture::ThreadStarter startThread;
    uint64_t totalSamples = 0; // the capture's, for progress (0: not known)
    size_t recordMemory = size_t{16} << 20; // of each decoding thread's record buffer
    // The input comes as it is captured: where it pauses for `pause`, what
    // came before is decoded and handed on at once (the records of a prefix
    // of the input being a prefix of its records), and a segment closes at
    // the first cut after `pause` whatever its size.
    bool live = false;
    std::chrono::milliseconds pause{100};
    // False: the changes are let go of as they are decoded (memory and disk
    // stay bounded however long the input), once mayLetGo() (if given) says
    // so; true: the store keeps them all, for what walks them again after
    // the decode.
    bool keepChanges = true;
    std::function<bool()> mayLetGo;
    // Called on the reading thread after each list is read into the store
    // and planned, before anything is let go of: a walk of the store as it
    // grows (the clock survey) keeps up with it here.
    std::function<void()> observe;
};

// Reads the next list of changes of the capture (on the reading thread);
// false at the end. A CaptureError is damage: what came before it is
// decoded, and the outcome holds it. Anything else ends the decode.
using ChangeReader = std::function<bool(capture::ChangeList&)>;

struct SegmentedOutcome : DecodeOutcome {
    std::exception_ptr damage; // the CaptureError that ended the input
    bool sampleAfterSample = false; // a change came a sample after the one before
};

// Reads the capture with `read` (null: `changes` holds it all already) into
// `changes` and decodes it, handing the records to `sink`. Throws what decodeInto
// throws (the first in capture order), a StoreError or what `read` threw
// other than a CaptureError, after handing on every record decoded before
// it; and what the sink or the progress throws, at once.
SegmentedOutcome decodeSegmented(ProtoInterfaceFn entry, std::shared_ptr<store::ChangeStore> changes,
                                 const capture::TickScale& ticksToHost, const std::string& name, ChangeReader read,
                                 RecordSink& sink, const SegmentedSettings& settings);

// Decodes every change of `changes` (the whole capture, read) into
// `records`, as DecodeHost::decodeInto does in one call: the outcome says
// how many records, whether there were more than the store holds, or an
// interrupt. Throws what decodeInto throws.
DecodeOutcome decodeSegmented(ProtoInterfaceFn entry, std::shared_ptr<store::ChangeStore> changes,
                              const capture::TickScale& ticksToHost, const std::string& name,
                              store::RecordStore& records, const SegmentedSettings& settings);

} // namespace mmc::decode

#endif
