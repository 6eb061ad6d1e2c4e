// What mmc-decode shows of the decoded records: all of them, or those in a
// time window or of some commands, each with what it means on the bus
// (--explain adds it to text lines), or a summary of them all.
//
// Decoding always runs over the whole capture: the filters choose what is
// written, so that every record keeps the meaning its predecessors give it.
#ifndef MMC_DECODE_RECORD_VIEW_H
#define MMC_DECODE_RECORD_VIEW_H

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_reader.h"
#include "decode_host.h"
#include "mmc_protocol.h"
#include "record_output.h"
#include "record_store.h"

namespace CLI {
class App;
}

namespace mmc::decode {

struct ViewOptions {
    bool explain = false;
    bool summary = false;
    std::optional<int64_t> fromPs; // records at or after
    std::optional<int64_t> toPs;   // records before
    std::vector<protocol::CommandId> only; // empty: every command
};

// --explain, --summary, --from, --to, --only. Bad values are parse errors.
void addViewOptions(CLI::App& app, ViewOptions& options);

// "3.4ms", "250 us", "1.5" (seconds), "0": picoseconds, exactly; nothing if
// it is not a time (or finer than a picosecond, or too large).
std::optional<int64_t> parseTime(std::string_view text);

// "CMD17,ACMD41,send_status": the commands; nothing if an item is neither
// a command nor a name (`bad` gets it).
std::optional<std::vector<protocol::CommandId>> parseCommandList(std::string_view list, std::string& bad);

// Whether a record is shown: in the time window, and a listed command, a
// response to one, or a byte of its block.
class RecordFilter {
public:
    RecordFilter(const ViewOptions& options, const TimeDisplay& time);
    bool accepts(const MmcRecord& r, const protocol::Meaning& m) const;

private:
    const ViewOptions& options_;
    const TimeDisplay& time_;
};

// How a clock ran, by the rising CLK edges of the samples.
struct ClockRate {
    double hz = 0;
    uint64_t cycles = 0;
};

// What a summary takes beyond the records: the clock rates, and the
// records of the other mode (the data bytes beside frames, or the frames
// beside data bytes).
struct SummaryInputs {
    bool measured = false;
    bool interrupted = false;
    std::optional<std::vector<ClockRate>> clocks; // nothing: the capture gives no time
    std::unique_ptr<store::RecordStore> otherStore;
    store::Records other() const { return otherStore ? store::Records(*otherStore) : store::Records(); }
};

// With --summary: decodes the changes again in the other mode (into a
// record store made with `records`; TooManyRecords past
// settings.maxRecords), and measures the clock from them. Otherwise
// nothing. `name` is the capture's, for messages.
SummaryInputs measureForSummary(const ViewOptions& options, const store::ChangeStore& changes, ProtoInterfaceFn entry,
                                bool viewDat, const capture::TickScale& ticksToHost, const capture::TimeBase& timeBase,
                                bool ticksAreSamples, const std::string& name, const DecodeSettings& settings,
                                const store::RecordStoreOptions& records);

// The clock rates of a capture's CLK changes, from the rising edges in
// [fromPs, toPs); ticks of `timeBase` (nothing when it is unknown), which
// count samples when `ticksAreSamples`.
std::optional<std::vector<ClockRate>> measureClocks(const store::ChangeStore& changes, const capture::TimeBase& timeBase,
                                                    bool ticksAreSamples, std::optional<int64_t> fromPs,
                                                    std::optional<int64_t> toPs);

// The rising CLK edges of a capture, and those the decoder ignores: a low
// phase (from the falling edge before, or from time 0) of 256 host units or
// less, as the decoder measures it.
struct ClockEdges {
    uint64_t rising = 0;
    uint64_t ignored = 0;
    int64_t longestIgnored = 0; // the longest low phase among the ignored after a falling edge, in host units
    std::optional<int64_t> longestIgnoredPs; // the same from the ticks, exactly (with ticksToPs)
};
ClockEdges countClockEdges(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                           const std::optional<capture::TickScale>& ticksToPs);

struct OutputTarget {
    std::FILE* out = stdout;
    OutputFormat format = OutputFormat::Text;
    bool viewDat = false;
    bool colour = false;
    TimeDisplay time;
    std::string capture; // the file, for the summary and for messages
};

// Writes the records the options select, each with its meaning, or the
// summary: of the first `shown` of the records (the one after them still
// tells whether the last was answered). False if interrupted. Throws
// CaptureError if a time filter is asked of a capture that gives no time;
// std::runtime_error if the output cannot be written; StoreError if a
// record store cannot be read back.
bool present(const ViewOptions& options, const OutputTarget& target, const store::Records& records, DecodeHost& host,
             const SummaryInputs& inputs, const volatile std::sig_atomic_t* interrupted,
             uint64_t shown = UINT64_MAX);

} // namespace mmc::decode

#endif
