// mmc-synth: turns a transaction script (or a preset) into a capture file.
#include <csignal>

#include "command.h"
#include "mmc_common/standard_streams.h"
#include "options.h"

int main(int argc, char** argv) {
    using namespace mmc::synth::command;
    // Before anything is opened: an output that took descriptor 2 would get
    // the summary.
    if (!mmc::common::holdStandardStreams()) return 1;
    // A file grown past `ulimit -f` is a write error to report (EFBIG), as a
    // full disk is, not a signal that ends the program with a part written.
    std::signal(SIGXFSZ, SIG_IGN);
    const ParsedCommandLine parsed = parseCommandLine(argc, argv);
    if (!parsed.commandLine) return parsed.exitCode;
    return runCommand(*parsed.commandLine);
}
