// Where mmc-decode's records go: output stages, each of which sees every
// record with its annotation, in order, and then the end. A new output is
// an OutputStage and a line in makeOutputs.
#ifndef MMC_DECODE_OUTPUT_H
#define MMC_DECODE_OUTPUT_H

#include <memory>
#include <vector>

#include "decode_host.h"
#include "environment.h"
#include "mmc_record.h"
#include "options.h"
#include "record_output.h"

namespace mmc::decode {

class OutputStage {
public:
    virtual ~OutputStage() = default;
    virtual void record(const MmcRecord& record, const Annotation& annotation) = 0;
    // After the last record; throws if the output failed.
    virtual void finish() = 0;
};

// The stages the options ask for.
std::vector<std::unique_ptr<OutputStage>> makeOutputs(const Options& options, const TimeDisplay& display,
                                                      const Environment& env);

} // namespace mmc::decode

#endif
