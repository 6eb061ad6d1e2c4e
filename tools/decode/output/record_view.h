// What mmc-decode shows of the decoded records: all of them, or those the
// filters select (record_filter.h), each with what it means on the bus (in
// text: that alone, with the plug-in's text, or the plug-in's text alone),
// or a summary of them all (summary.h).
#ifndef MMC_DECODE_RECORD_VIEW_H
#define MMC_DECODE_RECORD_VIEW_H

#include <csignal>
#include <cstdint>

#include "decode_host.h"
#include "record_output.h"
#include "record_store.h"
#include "summary.h"

namespace mmc::decode {

struct ViewOptions;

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
