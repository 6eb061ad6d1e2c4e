// Independent of the plug-in on purpose (only the record layout is shared):
// the other side of the DecodeCapture fuzz target's comparison.
//
// A second decoder for the DecodeCapture fuzz target to compare with: the
// decoding rules written out step by step, as plainly as possible and
// without regard to speed. It shares no code with the plug-in, not even its
// command names or views: a rule the plug-in gets wrong is not shared here.
//
// It is defined for levels 0 and 1 only: what the plug-in makes of other
// levels is checked for safety, not compared.
#ifndef MMC_FUZZ_REFERENCE_DECODER_H
#define MMC_FUZZ_REFERENCE_DECODER_H

#include <cstdint>
#include <vector>

#include "capture_case.h"
#include "mmc_record.h"

namespace mmc::fuzz {

struct ReferenceResult {
    int64_t result = 0;
    uint64_t completed = 0; // records complete when the call ended
    uint64_t fetched = 0;   // samples fetched
    uint64_t polls = 0;     // times isAborted was asked
};

// Decodes `c`'s capture into `slots` (its size is the capacity; it starts as
// the caller filled it), asking isAborted as the case says.
ReferenceResult referenceDecode(const CaptureCase& c, bool dataMode, std::vector<MmcRecord>& slots);

} // namespace mmc::fuzz

#endif
