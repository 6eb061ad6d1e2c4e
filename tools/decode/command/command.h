// mmc-decode as a function of its options: parse (options.h), then open,
// decode and print, each a stage of its own, and one place that turns what
// went wrong into one line on stderr and the exit code.
#ifndef MMC_DECODE_COMMAND_H
#define MMC_DECODE_COMMAND_H

#include <memory>
#include <string>

#include "decode_host.h"
#include "environment.h"
#include "input.h"
#include "options.h"
#include "clocks.h"
#include "plugin_library.h"
#include "sampling.h"
#include "summary.h"

namespace mmc::decode {

// Runs the command; returns its exit code (environment.h).
int runCommand(const Options& options, Environment& env);

// The stages, in the order runCommand runs them (openReader, listChannels
// and prepareInput are in input.h).

// The plug-in to load: --plugin, else one beside this program (where the
// build tree links the one it made), else the installed one, found from the
// program's directory: the installed tree can be moved as a whole.
std::string pluginPathFor(const Options& options);
// Loads it; PluginLoadError if it cannot be loaded.
class PluginLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
std::unique_ptr<pluginhost::PluginLibrary> loadPlugin(const std::string& path);

struct Decoded {
    explicit Decoded(bool viewDat) : host(viewDat) {}
    DecodeHost host; // bound to the plug-in, for formatting
    DecodeOutcome outcome;
    std::unique_ptr<store::RecordStore> records; // the outcome's
    SummaryInputs summary; // with --summary: the other mode's records, the clock rates
    // Of the whole capture, walked beside the decode where a run needs it:
    // for the summary, for the hints on ignored edges and on the sampling.
    std::optional<ClockSurvey> survey;
    std::vector<SamplingProblem> sampling; // where the samples show the clock too poorly
    std::optional<std::string> rolesHint;  // the lines look swapped: the --clk, --cmd to try
};
// Binds the plug-in to `into`'s host and decodes the input once, served
// from its change store (or, with --all-samples, every sample from the
// capture, which is then closed), into a record store of --max-records + 1
// records; beside it, on a thread of its own, the clock survey of the change
// store where the run needs it (clock rates, data faster than the clock,
// ignored edges) and from it the sampling problems; and, for --summary, what the summary needs beside it, from the
// change store again. Interrupted; TooManyRecords where the output needs
// every record (--summary, --html); what DecodeHost::decodeInto throws.
void decodeInput(const Options& options, Input& input, ProtoInterfaceFn entry, Environment& env, Decoded& into);

// Formats the records the options select through the plug-in and writes
// them, with what they mean, or their summary; then says on stderr where
// the samples show the clock too poorly, and when the decoder ignored clock
// edges that the time unit makes glitches. Last, what
// ended the decode early: more records than --max-records (TooManyRecords;
// the first that many were written), or damage to the capture (what the
// decoder made of the samples before it was written). Interrupted; what the
// output throws.
void printRecords(const Options& options, const Input& input, Decoded& decoded, Environment& env);

// --html: the page of the decode, in place of the records (the waveform from
// the change store); then the damage, as above. Interrupted;
// report::ReportError when the page cannot be written.
void writeReport(const Options& options, const Input& input, Decoded& decoded, Environment& env);

} // namespace mmc::decode

#endif
