// Fuzz target: segmented decoding against one call. Any capture (the
// DecodeCapture input layout of capture_case.h: levels, timestamps that step
// back and wrap around) goes into a change store as mmc-decode keeps it, and
// is decoded by the plug-in twice: in one call over every change, and as
// mmc-decode decodes it, a sequence of calls over the segments the planner
// cuts (tools/decode/host/segment_plan.h), their records joined. The records
// must be the same, in every field that a reader of them relies on, in both
// modes, for each way of cutting:
//   - a segment closing at every cut the rule allows, nothing left out: the
//     shortest segments there are, every cut at once;
//   - a segment closing at the first cut after a few changes (the number
//     from the input), what the decoder only waits through left out;
//   - one segment as long as the capture, what the decoder waits through
//     left out of it.
// Byte 0 (the option set-up of DecodeCapture's input) chooses the mode:
// data mode unless 0. Levels other than 0 and 1 read as 1. Byte 4 chooses
// the times: the input's own (mod 3 = 0), else the samples at one rate, as
// a sigrok session's, 100 host units apart (a low phase of two samples is a
// glitch) or 1000 (every rising edge is one the decoder takes: the walk of
// the planner counts idle edges in bulk).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture_case.h"
#include "change_code.h"
#include "change_scan.h"
#include "change_store.h"
#include "decode_host.h"
#include "mmc_plugin.h"
#include "record_store.h"
#include "sample_serving.h"
#include "segmented_decode.h"

namespace {

using namespace mmc;

[[noreturn]] void fail(const char* what, uint64_t at) {
    std::fprintf(stderr, "==fuzz check failed: %s (record %llu)\n", what, static_cast<unsigned long long>(at));
    std::abort();
}

capture::Levels levelsOf(const SampleLevels& l) {
    return static_cast<capture::Levels>((l.clk ? capture::kClkBit : 0) | (l.cmd ? capture::kCmdBit : 0) |
                                        (l.dat0 ? capture::kDatBit : 0));
}

// The capture's samples as a reader lists them, in runs of up to `run`:
// with their times as ticks, or (`ticked` false) the tick of sample i i.
void fill(store::ChangeStore& s, const fuzz::CaptureCase& c, size_t run, bool ticked) {
    const size_t n = c.samples.size();
    std::vector<capture::Levels> levels(n);
    std::vector<int64_t> ticks(n);
    for (size_t k = 0; k < n; ++k) {
        levels[k] = levelsOf(c.samples[k].levels);
        ticks[k] = ticked ? c.samples[k].timestamp : static_cast<int64_t>(k);
    }
    std::vector<uint8_t> code;
    for (size_t at = 0; at < n; at += run) {
        const size_t m = std::min(run, n - at);
        code.resize(ticked ? m * capture::changecode::kMaxEntryBytes : capture::changecode::maxBytes(m, true));
        const capture::ScanResult r =
            capture::scanLevels(levels.data() + at, ticked ? ticks.data() + at : nullptr, m, code.data());
        capture::ChangeList list;
        list.first = at;
        list.samples = m;
        list.entries = r.entries;
        list.code = {code.data(), r.bytes};
        list.ticked = ticked;
        list.lastTick = ticks[at + m - 1];
        list.lastEntry = at + r.last;
        list.lastEntryTick = ticks[at + r.last];
        list.lastLevels = r.lastLevels;
        s.append(list);
    }
}

// The fields a reader of a record relies on: those the plug-in defines for
// its kind (the formatter, the JSON, CSV and text outputs and the page use
// no others).
bool same(const MmcRecord& a, const MmcRecord& b, bool dataMode) {
    if (a.timestamp != b.timestamp || a.commandIndex != b.commandIndex) return false;
    if (dataMode)
        return a.argument == b.argument && a.byteIndex == b.byteIndex && (a.datBits & 0xFF) == (b.datBits & 0xFF);
    return a.direction == b.direction && a.frameBits[0] == b.frameBits[0] && a.frameBits[1] == b.frameBits[1] &&
           a.frameBits[2] == b.frameBits[2] && a.frameBits[3] == b.frameBits[3];
}

std::vector<MmcRecord> recordsOf(const store::RecordStore& s, uint64_t count) {
    std::vector<MmcRecord> out(static_cast<size_t>(count));
    s.copy(0, count, out.data());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::CaptureCase c;
    fuzz::parseCaptureCase(data, size, c);
    if (c.samples.empty()) return 0;
    const bool dataMode = size > 0 && (data[0] & 3) != 0;
    const uint64_t fewChanges = 1 + (size > 2 ? data[2] : 0) % 64;

    auto store = std::make_shared<store::ChangeStore>(store::ChangeStoreOptions{size_t{1} << 20, 4096, {}});
    store::ChangeStore& changes = *store;
    const unsigned times = size > 4 ? data[4] % 3 : 0;
    fill(changes, c, 1 + (size > 3 ? data[3] : 0) % 5000, times == 0);
    const uint64_t unitsPerTick = times == 0 ? 1 : times == 1 ? 100 : 1000;
    const auto scale = *capture::TickScale::between({unitsPerTick, 1}, {1, 1});
    store::RecordStoreOptions ro;
    ro.capacity = changes.changes() / 16 + 2; // a record takes 8 accepted edges at least, 16 changes

    decode::DecodeHost host(dataMode);
    host.bind(&PROTO_Interface);
    store::RecordStore one(ro);
    const decode::DecodeOutcome whole = host.decodeInto(*decode::serveStore(changes, scale, "fuzz"), one, {});
    if (whole.tooMany || whole.interrupted) fail("one call filled its buffer", 0);
    const std::vector<MmcRecord> want = recordsOf(one, whole.count);

    struct Way {
        uint64_t served;
        bool leaveOut, everyCut;
    };
    const Way ways[] = {{1, false, true}, {fewChanges, true, false}, {0, true, false}};
    for (const Way& w : ways) {
        decode::SegmentedSettings settings;
        settings.plan.dataMode = dataMode;
        settings.plan.servedChanges = w.served;
        settings.plan.coveredChanges = 0;
        settings.plan.leaveOutIdle = w.leaveOut;
        settings.plan.everyCut = w.everyCut;
        settings.plan.stores = {size_t{1} << 20, 4096, {}};
        store::RecordStore joined(ro);
        const decode::DecodeOutcome got =
            decode::decodeSegmented(&PROTO_Interface, store, scale, "fuzz", joined, settings);
        if (got.tooMany || got.interrupted) fail("a segmented decode filled its buffer", 0);
        if (got.count != whole.count) fail("segmented decoding gives another number of records", got.count);
        if (got.samplesExamined != whole.samplesExamined) fail("segmented decoding examined other samples", 0);
        const std::vector<MmcRecord> records = recordsOf(joined, got.count);
        for (size_t k = 0; k < records.size(); ++k)
            if (!same(records[k], want[k], dataMode)) fail("segmented decoding gives another record", k);
    }
    return 0;
}
