// What the plug-in's decoder is served of a capture, behind one small
// interface: every sample, or only the instants at which a line changes.
//
// Change-only serving (the default) gives the decoder sample 0 and each
// sample at which a chosen line differs from the one before (CLK, CMD or
// DAT0, and DAT1 to DAT7 of a wide bus, of which the decoder is served
// none), each at its own time. The records are the same: the decoder acts
// on CLK edges alone, and at an edge on the levels of that sample and the
// one before it, which a run of repeated samples cannot change. An
// oversampled capture shrinks to a few samples per clock cycle.
//
// A server's getSample is a direct call from the host table (no virtual
// call): an array lookup in the samples in hand, sequential access the fast
// path. It never throws. What goes wrong while it reads (a CaptureError, or
// anything else) is kept with the host, the decoder is answered quiet lines
// and stops at its next poll, and the host rethrows it when the decoder has
// returned.
#ifndef MMC_DECODE_SAMPLE_SERVING_H
#define MMC_DECODE_SAMPLE_SERVING_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture_reader.h"
#include "change_store.h"
#include "plugin_host.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::decode {

// How a long read is watched: it stops when `interrupted` is set (from a
// signal handler), and `progress` hears now and then how far it is: the
// samples read or served so far, the total (0 where it is not known yet),
// and the pass (0 for the first reading: the scan into the change store;
// 1, 2... for the decoder's passes).
struct ReadWatch {
    const mmc::common::InterruptFlag* interrupted = nullptr;
    std::function<void(uint64_t done, uint64_t total, unsigned pass)> progress;
};

// The length of a capture and how many samples change-only serving gives.
struct SampleCounts {
    uint64_t samples = 0;
    uint64_t changes = 0;
};

class SampleServer {
public:
    virtual ~SampleServer() = default;

    // How many samples a pass serves: the sample count the decoder is given.
    // A pass serves them in order from 0.
    virtual uint64_t size() const = 0;
    // Puts this server's getSample into the host's table.
    virtual void attach(pluginhost::PluginHost& host) = 0;
    // Starts a pass: reads the capture again from its first sample.
    virtual void restart() = 0;
    // After a pass the decoder finished: CaptureError if a timestamp did not
    // fit the host's time unit.
    virtual void finish() const = 0;
    // How far into the capture the last pass read, in samples of the
    // capture: its length when the decoder went to its end.
    virtual uint64_t samplesRead() const = 0;
};

// Every sample of a capture of `samples` samples, timestamps in the host's
// unit by `scale`; CaptureError if the last timestamp cannot fit.
std::unique_ptr<SampleServer> serveEverySample(capture::CaptureReader& reader, const capture::TickScale& scale,
                                               uint64_t samples);
// The changes of a capture from the change store that a read of it filled
// (the capture is not read again): as many passes as wanted, each a walk of
// the store. `name` is the capture's, for messages. CaptureError if the
// last timestamp cannot fit.
std::unique_ptr<SampleServer> serveStore(const store::ChangeStore& changes, const capture::TickScale& scale,
                                         std::string name);

} // namespace mmc::decode

#endif
