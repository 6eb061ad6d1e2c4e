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
#include "plugin_library.h"

namespace mmc::decode {

// Runs the command; returns its exit code (environment.h).
int runCommand(const Options& options, Environment& env);

// The stages, in the order runCommand runs them (openReader, listChannels
// and prepareInput are in input.h).

// The plug-in to load: --plugin, else one beside this program, else the one
// built with it.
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
};
// Binds the plug-in to `into`'s host and decodes the whole input into it;
// the reader is closed after. Interrupted; what DecodeHost::decode throws.
void decodeInput(const Options& options, Input& input, ProtoInterfaceFn entry, Environment& env, Decoded& into);

// Formats every record through the plug-in and hands it to the output
// stages. Interrupted; what a stage throws.
void printRecords(const Options& options, Decoded& decoded, const TimeDisplay& display, Environment& env);

} // namespace mmc::decode

#endif
