// mmc-decode: decodes a capture file (sigrok .sr, VCD, CSV) through the
// plug-in, as a host application does, and prints every record.
//
// Exit codes (environment.h): 0 done; 1 the plug-in or the output failed,
// too many records, or the program itself failed; 2 bad input or usage;
// 130 interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "command.h"
#include "mmc_common/standard_streams.h"
#include "options.h"
#include "progress_bar.h"
#include "mmc_common/interrupt_flag.h"

namespace {

mmc::common::InterruptFlag g_interrupted{0};

extern "C" void onInterrupt(int) { g_interrupted.store(1, std::memory_order_relaxed); }

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND; // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    using namespace mmc::decode;
    // Before anything is opened: a file that took descriptor 1 would get
    // the records.
    if (!mmc::common::holdStandardStreams()) return kExitFailure;
    try {
        installInterruptHandler();
        // A file grown past the limit of `ulimit -f` is a write error (EFBIG)
        // to report, as a full disk is, not a signal that kills.
        std::signal(SIGXFSZ, SIG_IGN);
        const ParsedCommandLine parsed = parseOptions(argc, argv);
        if (!parsed.options) return parsed.exitCode;
        const Options& options = *parsed.options;
        ProgressBar bar(!options.noProgress && ::isatty(STDERR_FILENO));
        const char* noColour = std::getenv("NO_COLOR");
        Environment env;
        env.colourOnAuto = ::isatty(STDOUT_FILENO) && !(noColour && *noColour);
        env.interrupted = &g_interrupted;
        env.progress = &bar;
        return runCommand(options, env);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mmc-decode: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mmc-decode: %s\n", e.what());
    }
    return kExitFailure;
}
