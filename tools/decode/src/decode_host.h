// The host side of mmc-decode: a ProtoHost whose services serve one capture
// reader to the plug-in's decoder and collect the annotation text of its
// formatter. Lean on purpose: getSample is an array lookup in the chunk in
// hand, with sequential access the fast path.
//
// By default the decoder is served only the samples at which CLK, CMD or
// DAT0 changes (and sample 0), each at its own time: the decoder acts on CLK
// edges alone, and at an edge on the levels of that sample and the one before
// it, which a run of repeated samples cannot change. An oversampled capture
// shrinks to a few samples per clock cycle.
#ifndef MMC_DECODE_HOST_H
#define MMC_DECODE_HOST_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "mmc_plugin.h"
#include "plugin_host.h"

namespace mmc::decode {

// The plug-in misbehaved or cannot be used.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// More records than the user allowed.
class TooManyRecords : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using pluginhost::Annotation;
using pluginhost::AttributeMark;

struct DecodeSettings {
    // Serve every sample of the capture rather than only those that change.
    bool everySample = false;
    uint64_t initialCapacity = uint64_t{1} << 20; // 40 MB of address space, touched only as filled
    uint64_t maxRecords = 100000000;
    // Set from a signal handler: the decode stops at the next poll.
    const volatile std::sig_atomic_t* interrupted = nullptr;
    // Called now and then with the samples served so far, the total and the
    // pass (1, then 2... when the record buffer had to grow); pass 0 is the
    // first reading, by countSamples (total 0 where the length is unknown).
    std::function<void(uint64_t done, uint64_t total, unsigned pass)> progress;
};

struct DecodeOutcome {
    bool interrupted = false;
    unsigned passes = 0;
    std::unique_ptr<MmcRecord[]> records;
    uint64_t count = 0;
    uint64_t capacity = 0;
    // How far into the capture the decoder read, in samples of the capture
    // however they were served (to the end of the chunk or window it stopped in):
    // short of the capture's length if it stopped early, as a decoder that
    // examines at most 2^31 samples does on a longer capture.
    uint64_t samplesExamined = 0;
};

// The length of a capture and how many samples change-only serving gives:
// sample 0 and each sample whose CLK, CMD or DAT0 differs from the one before.
struct SampleCounts {
    uint64_t samples = 0;
    uint64_t changes = 0;
};

// Reads the capture through once (then rewinds it) and counts both, up to
// `stated` samples when that is not 0 (a sigrok file's directory gives the
// length; a shorter capture is a CaptureError). Nothing if interrupted.
std::optional<SampleCounts> countSamples(capture::CaptureReader& reader, uint64_t stated,
                                         const DecodeSettings& settings);

class DecodeHost : public pluginhost::PluginHost {
public:
    explicit DecodeHost(bool viewDat) : viewDat_(viewDat) {}

    // Runs the plug-in's set-up through its entry point; PluginError if it
    // does not register what a host needs.
    void bind(ProtoInterfaceFn entry);

    // Decodes the whole capture; the buffer grows (and the capture is read
    // again) until every record fits. `counts` are the capture's, by
    // countSamples (with settings.everySample, only `samples` is needed).
    // Throws CaptureError for bad input, TooManyRecords past
    // settings.maxRecords, PluginError, and whatever else a service met.
    DecodeOutcome decode(capture::CaptureReader& reader, const capture::TickScale& scale, const SampleCounts& counts,
                         const DecodeSettings& settings);

    // Renders one record through the plug-in's formatter.
    void format(const MmcRecord& record, Annotation& out) { runFormatter(record, &out); }

protected:
    int32_t declareItem(int32_t* cell, const char* label, uint32_t flags) override;
    int32_t isAborted() override;

private:
    static int32_t getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;
    // The getSample of change-only serving: `index` counts changes.
    static int32_t getChange(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;

    // The slow path of getSample: finds the chunk that holds `index`.
    int32_t getSampleSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;
    void seek(uint64_t index);
    int32_t getChangeSlow(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;
    int64_t changeTime(uint32_t entry) const;
    void seekChange(uint64_t index);
    void compact(size_t from, size_t to);
    void resetChunk();

    bool viewDat_;

    // --- decoding
    capture::CaptureReader* reader_ = nullptr;
    capture::TickScale scale_;
    uint64_t p_ = 1; // scale_.p() when integral, for sample-index times
    bool integral_ = true;
    uint64_t first_ = 0;
    uint64_t count_ = 0;
    const uint8_t* levels_ = nullptr;
    const int64_t* ticks_ = nullptr;
    bool plainTime_ = false; // no ticks, integral scale: time = index * p_
    bool atEnd_ = false;
    // Change-only serving: the changes of a window of the chunk in hand
    // (first_ and count_ count changes then), each an entry of its offset in
    // the window (above 3 bits) and its levels; where the window starts and
    // ends in the capture and the level before it. A window is small enough
    // for its entries to stay in cache.
    bool changesOnly_ = false;
    capture::Chunk chunk_;
    bool haveChunk_ = false;
    size_t scanned_ = 0; // samples of chunk_ already in windows
    std::vector<uint32_t> entries_;
    const uint32_t* changes_ = nullptr;
    uint64_t windowFirst_ = 0;
    const int64_t* windowTicks_ = nullptr;
    uint64_t chunkEnd_ = 0;
    int before_ = -1; // none: sample 0 is served
    const volatile std::sig_atomic_t* interrupted_ = nullptr;
    uint64_t polls_ = 0;
    uint64_t total_ = 0;
    unsigned pass_ = 0;
    const DecodeSettings* settings_ = nullptr;
};

} // namespace mmc::decode

#endif
