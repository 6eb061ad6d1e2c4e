// A capture decoded as a sequence of plug-in calls over its segments
// (segment_plan.h), on as many threads as asked, the records joined in
// order into one record store: the records one call over the whole capture
// makes.
#ifndef MMC_DECODE_SEGMENTED_DECODE_H
#define MMC_DECODE_SEGMENTED_DECODE_H

#include <cstdint>
#include <string>

#include "decode_host.h"
#include "segment_plan.h"

namespace mmc::decode {

struct SegmentedSettings {
    DecodeSettings decode;     // Ctrl-C, progress, --max-records
    SegmentPlanSettings plan;  // its dataMode is the host's "<viewDAT>"
    unsigned threads = 1;      // calls at once
};

// Decodes every change of `changes` (the whole capture, read) into
// `records`, as DecodeHost::decodeInto does in one call: the outcome says
// how many records, whether there were more than the store holds, or an
// interrupt. `entry` is bound once a thread. Throws what decodeInto throws.
DecodeOutcome decodeSegmented(ProtoInterfaceFn entry, const store::ChangeStore& changes,
                              const capture::TickScale& ticksToHost, const std::string& name,
                              store::RecordStore& records, const SegmentedSettings& settings);

} // namespace mmc::decode

#endif
