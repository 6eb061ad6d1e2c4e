// What mmc-decode shows of the decoded records: all of them, or those the
// filters select (record_filter.h), each with what it means on the bus (in
// text: that alone, with the plug-in's text, or the plug-in's text alone),
// with the data phase's blocks between the frames by time, or a summary of
// them all (summary.h).
#ifndef MMC_DECODE_RECORD_VIEW_H
#define MMC_DECODE_RECORD_VIEW_H

#include <csignal>
#include <cstdint>

#include "data_walk.h"
#include "decode_host.h"
#include "record_output.h"
#include "record_store.h"
#include "summary.h"

namespace mmc::decode {

struct ViewOptions;

// Writes the records the options select, each with its meaning, or the
// summary: of the first `shown` of the records (the one after them still
// tells whether the last was answered). `data` is the data phase of the
// frame records (walked over the frame records, or in data mode over the
// frames beside them, for the summary); none: no data phase (no DAT0). In
// frame mode its blocks are written between the frames, each before the
// first frame that starts after it. False if interrupted. Throws
// CaptureError if a time filter is asked of a capture that gives no time;
// std::runtime_error if the output cannot be written; StoreError if a
// record store cannot be read back.
bool present(const ViewOptions& options, const OutputTarget& target, const store::Records& records,
             DecodeHost& host, const SummaryInputs& inputs, const volatile std::sig_atomic_t* interrupted,
             uint64_t shown = UINT64_MAX, dataphase::DataPhaseWalk* data = nullptr);

} // namespace mmc::decode

#endif
