// mmc-synth's command line: every option in one struct, and the parser that
// fills it and checks every value, so that a mistake on the command line is
// found before anything is read or written.
#ifndef MMC_SYNTH_COMMAND_OPTIONS_H
#define MMC_SYNTH_COMMAND_OPTIONS_H

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"

namespace mmc::synth::command {

// Exit codes, as tools/synth/README.md documents them. A signal that ends
// the program (Ctrl-C, SIGTERM, SIGHUP) ends it as that signal does, after
// the temporary files are removed.
inline constexpr int kExitOk = 0;
// The script cannot be read or run, or an output cannot be written.
inline constexpr int kExitFailed = 1;
// A mistake on the command line: one line says which option and why.
inline constexpr int kExitUsage = 2;

enum class Action { Synthesize, ListPresets, PrintPreset };
enum class CaptureFormat { Sr, Vcd };

struct CommandLine {
    Action action = Action::Synthesize;
    std::string scriptPath;  // or
    std::string preset;      // the preset to run, or to print
    std::string output;      // "-": a VCD on standard output
    CaptureFormat format = CaptureFormat::Sr;
    std::string recordsPath; // empty: none
    Options synth;           // --repeat, --samples, --seed, --sample-rate
    SrOptions sr;            // --chunk-size, --level, --channels, --unit-size
    bool quiet = false;

    bool toStdout() const { return output == "-"; }
    // The output's name in messages.
    std::string outputName() const { return toStdout() ? "standard output" : output; }
};

// A mistake on the command line found once the script is read (channels
// too few for its DAT lines): exit code 2.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command line read: the options, or the exit code of a run that ends
// here (help or version shown: 0; a usage error, said on `err`: 2).
struct ParsedCommandLine {
    std::optional<CommandLine> commandLine;
    int exitCode = kExitOk;
};
ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::FILE* err = stderr);

} // namespace mmc::synth::command

#endif
