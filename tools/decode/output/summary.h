// The summary of a decode (--summary): per command the count, responses,
// CRC failures and problems, its data blocks and bytes, their CRC16 errors
// and the busy after them; the time span, the clock rates, the data each way
// and its throughput. As text, as one JSON object, or as a CSV table.
#ifndef MMC_DECODE_SUMMARY_H
#define MMC_DECODE_SUMMARY_H

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include "clocks.h"
#include "data_walk.h"
#include "record_output.h"
#include "record_store.h"
#include "sampling.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::decode {

struct ViewOptions;

// What a summary takes beyond the records: the changes to measure the clock
// from, where the sampling is too slow for the clock, and in data mode the
// frame records beside the data bytes.
struct SummaryInputs {
    bool measured = false;
    bool interrupted = false;
    ClockSource clocks; // the clock rates are of the records shown: of all, or (--only) of their spans
    // The rates of the whole capture, as the clock survey found them: taken
    // as they are where no time window or --only asks for others.
    std::optional<std::optional<std::vector<ClockRate>>> wholeCapture;
    std::optional<uint64_t> sampleRate; // for the samples a cycle of each rate
    std::vector<SamplingProblem> sampling;
    std::unique_ptr<store::RecordStore> otherStore;
    store::Records other() const { return otherStore ? store::Records(*otherStore) : store::Records(); }
};

// Writes the summary of the frame records the options' filters select
// (`records` in frame mode, the other mode's in `inputs` in data mode) and
// of the blocks of `data`, the data phase walked over those frames (none:
// no blocks), with the clock rates over them (with --only, over the
// selected frames and blocks alone). Commands are counted by the command
// set they were read by (an MMC's CMD8 is not an SD card's). False if
// interrupted. Throws std::runtime_error if the output cannot be written;
// StoreError if a record store cannot be read back.
bool writeSummary(const ViewOptions& options, const OutputTarget& target, const store::Records& records,
                  const SummaryInputs& inputs, const mmc::common::InterruptFlag* interrupted,
                  dataphase::DataPhaseWalk* data);

} // namespace mmc::decode

#endif
