// Opening a capture for mmc-decode: the reader, its channels chosen, its
// ticks in the host's time unit, and how many samples it holds.
#ifndef MMC_DECODE_INPUT_H
#define MMC_DECODE_INPUT_H

#include <cstdio>
#include <memory>

#include "capture_reader.h"
#include "environment.h"
#include "options.h"
#include "record_output.h"
#include "sample_serving.h"

namespace mmc::decode {

struct Input {
    std::unique_ptr<capture::CaptureReader> reader;
    capture::Selection selection;
    capture::TickScale ticksToHost;
    TimeDisplay display;
    SampleCounts counts;
};

// Opens the capture file. CaptureError for anything wrong with it.
std::unique_ptr<capture::CaptureReader> openReader(const Options& options, const Environment& env);

// What --list-channels prints: the channels, with the choice the given
// --clk, --cmd, --dat would make marked. CaptureError for a bad choice.
void listChannels(const Options& options, capture::CaptureReader& reader, std::FILE* out);

// Chooses the channels and the time scale, and reads the capture through
// once to count its samples and changes (but for a sigrok file served every
// sample). CaptureError for a problem with the input; Interrupted.
Input prepareInput(const Options& options, std::unique_ptr<capture::CaptureReader> reader, Environment& env);

} // namespace mmc::decode

#endif
