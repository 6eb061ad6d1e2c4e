#include "segmented_decode.h"

#include <algorithm>
#include <cstring>

namespace mmc::decode {

DecodeOutcome decodeSegmented(ProtoInterfaceFn entry, const store::ChangeStore& changes,
                              const capture::TickScale& ticksToHost, const std::string& name,
                              store::RecordStore& records, const SegmentedSettings& settings) {
    const bool dataMode = settings.plan.dataMode;
    DecodeHost host(dataMode);
    // As far behind as the decoder writes (a frame's slot), as the command sizes its store.
    const store::RecordStoreOptions segmentStores{1, records.memoryBudget() / 2, records.margin(), records.tempDir()};
    host.bind(entry);
    SegmentPlanner planner(changes, ticksToHost, settings.plan);
    std::vector<PlannedSegment> segments;
    planner.advance(segments);
    planner.finish(segments);

    DecodeSettings quiet;
    quiet.interrupted = settings.decode.interrupted;
    DecodeOutcome out;
    out.capacity = records.capacity();
    out.samplesExamined = changes.samples();
    uint64_t held = 0;
    for (const PlannedSegment& seg : segments) {
        store::RecordStoreOptions ro = segmentStores;
        ro.capacity = seg.capacity;
        store::RecordStore segmentRecords(ro);
        const DecodeOutcome o = host.decodeInto(*serveStore(*seg.changes, ticksToHost, name), segmentRecords, quiet);
        if (o.interrupted) {
            out.interrupted = true;
            return out;
        }
        if (o.tooMany) throw PluginError("the decoder filled a buffer it cannot fill");
        if (o.samplesExamined < seg.changes->samples()) {
            out.samplesExamined = std::min(out.samplesExamined, o.samplesExamined);
        }
        // Its records after those before it, read back as the store keeps them.
        bool leading = true; // before the segment's first command
        auto reader = segmentRecords.reader();
        for (auto batch = reader.next(); !batch.empty() && held < records.capacity(); batch = reader.next()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(batch.size(), records.capacity() - held));
            MmcRecord* const to = records.slots() + held;
            std::memcpy(to, batch.data(), n * sizeof(MmcRecord));
            if (leading) leading = joinSegment(seg, dataMode, to, n);
            held += n;
            records.release();
        }
        if (settings.decode.progress) settings.decode.progress(seg.endSample, changes.samples(), 1);
        if (held == records.capacity()) {
            out.tooMany = true;
            break;
        }
    }
    out.count = out.tooMany ? held - 1 : held;
    // The capture's last sample's time too, as when every sample is served.
    capture::TickScale scale = ticksToHost;
    if (changes.samples() > 0) scale.apply(changes.lastTick());
    if (scale.overflowed()) throw capture::CaptureError(name + ": timestamps overflow in this time unit");
    records.finish(held);
    return out;
}

} // namespace mmc::decode
