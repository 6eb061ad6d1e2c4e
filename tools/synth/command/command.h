// mmc-synth's run, in stages: the script, the outputs, the synthesis, the
// outputs put in place, the summary; and the one place where a failure
// becomes a line on stderr and an exit code.
#ifndef MMC_SYNTH_COMMAND_COMMAND_H
#define MMC_SYNTH_COMMAND_COMMAND_H

#include <cstdio>

#include "options.h"

namespace mmc::synth::command {

// Runs what the command line asks for; the exit code.
int runCommand(const CommandLine& commandLine, std::FILE* out = stdout, std::FILE* err = stderr);

} // namespace mmc::synth::command

#endif
