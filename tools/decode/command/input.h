// Opening a capture for mmc-decode: the reader, its channels chosen, its
// ticks in the host's time unit, and its changes, read once into a store.
#ifndef MMC_DECODE_INPUT_H
#define MMC_DECODE_INPUT_H

#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_reader.h"
#include "change_store.h"
#include "channel_choice.h"
#include "environment.h"
#include "options.h"
#include "time_text.h"
#include "sample_serving.h"

namespace mmc::decode {

// What the output needs of a capture beyond its changes, kept when its
// reader is gone.
struct CaptureFacts {
    std::string name; // the reader's, for messages ("standard input" for -)
    capture::Format format = capture::Format::Sigrok;
    std::optional<uint64_t> sampleRate;
    capture::TimeBase timeBase;
    bool ticksAreSamples = true;
    // The names of the channels chosen for each line (capture::Role: CLK,
    // CMD, DAT0 ... DAT7; "" for none).
    std::array<std::string, capture::kRoles> names;
    // What --clk, --cmd, --dat ... take to choose each again: its name, or
    // its index where the name fits several channels ("" for none).
    std::array<std::string, capture::kRoles> choices;
};

struct Input {
    // Open until the capture is read (as it is decoded), and while
    // --all-samples reads it a second time.
    std::shared_ptr<capture::CaptureReader> reader;
    capture::Selection selection;
    capture::TickScale ticksToHost;
    TimeDisplay display;
    CaptureFacts facts;
    // The capture's changes, read once; every decode is served from here.
    // Shared with the thread that reads them into it.
    std::shared_ptr<store::ChangeStore> changes;
    SampleCounts counts; // of the store, once read
    // What ended the read early (a CaptureError: damage): the store holds
    // every sound sample before it, and the run ends with it once what was
    // decoded of them is out.
    std::exception_ptr damage;
};

// Opens the capture file. CaptureError for anything wrong with it.
std::unique_ptr<capture::CaptureReader> openReader(const Options& options, const Environment& env);

// What --list-channels prints: the channels, with the choice the given
// --clk, --cmd, --dat would make marked; then CaptureError for a choice a
// decode would refuse (a name that fits several channels, no CLK or CMD,
// an SPI-mode capture), and std::runtime_error if the output failed.
void listChannels(const Options& options, capture::CaptureReader& reader, std::FILE* out);

// Chooses the channels and the time scale, and makes the change store.
// With --all-samples, reads the capture through once into the store (as
// readChanges and readDone), which counts its samples and changes; else the
// decode reads it (readChanges). CaptureError for a problem with the input;
// StoreError; Interrupted.
Input prepareInput(const Options& options, std::unique_ptr<capture::CaptureReader> reader, Environment& env);

// The capture's changes as they are read, a list at a time, for the thread
// that reads them into the store (which shares the reader): false at the
// end. A sigrok session that holds another number of samples than it states
// is damage (CaptureError), as any other: what came before it is decoded.
// Interrupted.
std::function<bool(capture::ChangeList&)> readChanges(Input& in, const Environment& env);

// Once the capture is read: the counts, what ended the read early
// (`damage`, kept), and the times (the text lines' column). CaptureError for
// an empty capture, for damage before any sample could be read, and for a
// capture too long for its times.
void readDone(Input& in, const Options& options, std::exception_ptr damage);

// Whether the capture comes down a stream (standard input, a pipe), which
// is read once.
bool isStream(const std::string& path);

// Whether the times up to `lastTick` fit the host unit and picoseconds (a
// capture whose do not is refused, once read: readDone).
bool timesFit(const Input& in, int64_t lastTick);

} // namespace mmc::decode

#endif
