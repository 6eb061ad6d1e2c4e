// mmc-decode as a function of its options: parse (options.h), then open,
// decode and print, each a stage of its own, and one place that turns what
// went wrong into one line on stderr and the exit code.
#ifndef MMC_DECODE_COMMAND_H
#define MMC_DECODE_COMMAND_H

#include <memory>
#include <string>

#include "decode_host.h"
#include "segmented_decode.h"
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
    // With --html and --view-dat: the frames, and a host to format them.
    std::unique_ptr<DecodeHost> frameHost;
    std::unique_ptr<store::RecordStore> frames;
    // Of the whole capture, walked beside the decode where a run needs it:
    // for the summary, for the hints on ignored edges and on the sampling.
    std::optional<ClockSurvey> survey;
    std::vector<SamplingProblem> sampling; // where the samples show the clock too poorly
    std::optional<std::string> rolesHint;  // the lines look swapped: the --clk, --cmd to try
};
// Binds the plug-in to `into`'s host and decodes the input once, read into
// its change store as it is decoded in segments on every core (or, with
// --all-samples, in one call served every sample of the capture, read
// again, which is then closed), into a record store of --max-records + 1
// records; as it is read (or beside it), the clock survey of the change
// store where the run needs it (clock rates, data faster than the clock,
// ignored edges) and from it the sampling problems; and, for --summary, what
// the summary needs beside it, and for a --html page of data bytes its
// frames, from the change store again. Interrupted; TooManyRecords where the
// output needs every record (--summary, --html); what DecodeHost::decodeInto
// throws.
void decodeInput(const Options& options, Input& input, ProtoInterfaceFn entry, Environment& env, Decoded& into);

// The records as they are decoded: binds the plug-in to `into`'s host, reads
// the input into its change store as it decodes it in segments on every
// core, and writes the records the options select as they come, letting go
// of what is decoded (the changes are kept only where the records so far
// may ask for the hint on the lines' roles, and the clock survey walks them
// as they are read, or, where it turns out to be needed, the capture read
// again). `live`: a text capture on a stream, whose records are written as
// the input arrives (those before a pause at once), its text lines each time
// in its own unit (the end, which fixes their column, is not known yet).
// Then the hints and the end, as printRecords. Interrupted after what was
// decoded is written.
void streamRecords(const Options& options, Input& input, ProtoInterfaceFn entry, Environment& env, Decoded& into,
                   bool live);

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
