// The host side of mmc-decode: a PluginHost that binds the plug-in with the
// "<viewDAT>" option as asked, drives its decoder over a SampleServer in one
// pass into a record store (with progress and Ctrl-C at the decoder's polls)
// and renders records through its formatter.
#ifndef MMC_DECODE_HOST_H
#define MMC_DECODE_HOST_H

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "mmc_plugin.h"
#include "plugin_host.h"
#include "record_store.h"
#include "sample_serving.h"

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

// The decode stops at the next poll when interrupted; progress hears the
// samples served so far, their total and the pass (1).
struct DecodeSettings : ReadWatch {
    uint64_t maxRecords = 100000000;
};

struct DecodeOutcome {
    bool interrupted = false;
    uint64_t count = 0;
    uint64_t capacity = 0;
    // How far into the capture the decoder read, in samples of the capture
    // however they were served (to the end of the chunk or window it stopped
    // in). The plug-in examines every sample of any count, with a 64-bit
    // index, so this is the capture's length; it is less only for a plug-in
    // that stops early, which mmc-decode then reports.
    uint64_t samplesExamined = 0;
    // The store filled; `count` is its capacity less one, the
    // decoder's exact prefix, and the store holds the whole record after
    // them too (which tells whether the last of them was answered).
    bool tooMany = false;
};

class DecodeHost : public pluginhost::PluginHost {
public:
    explicit DecodeHost(bool viewDat) : viewDat_(viewDat) {}

    // Runs the plug-in's set-up through its entry point; PluginError if it
    // does not register what a host needs.
    void bind(ProtoInterfaceFn entry);

    // Decodes everything `samples` serves in one pass into `records`,
    // moving its finished pages out of memory as the decoder goes; the
    // outcome holds no records (the store does). A store that fills is no
    // error here: the outcome says tooMany and counts all but its last slot,
    // the decoder's exact prefix (so that with a store of maxRecords + 1
    // slots it counts maxRecords when there are more). Throws PluginError,
    // StoreError, and what the services met: CaptureError for bad input,
    // anything else as it was.
    DecodeOutcome decodeInto(SampleServer& samples, store::RecordStore& records, const DecodeSettings& settings);

    // Renders one record through the plug-in's formatter.
    void format(const MmcRecord& record, Annotation& out) { runFormatter(record, &out); }

protected:
    int32_t declareItem(int32_t* cell, const char* label, uint32_t flags) override;
    int32_t isAborted() override;

private:
    bool viewDat_;
    // The decode in progress.
    const DecodeSettings* settings_ = nullptr;
    uint64_t polls_ = 0;
    uint64_t total_ = 0;
    unsigned pass_ = 0;
    store::RecordStore* records_ = nullptr; // decodeInto's, released at polls
};

} // namespace mmc::decode

#endif
