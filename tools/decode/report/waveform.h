// The waveform of a report page, from the capture's changes kept in a change
// store: every change of CLK, CMD and DAT0 (and of those of DAT1 to DAT7 the
// page draws) wherever CMD or a DAT line moves or a record lies (a few clock
// edges of margin around it), and min/max buckets over the whole capture for
// everything else. On the way it finds how long each record lasts on the
// bus, counting the clock edges the decoder counts.
#ifndef MMC_REPORT_WAVEFORM_H
#define MMC_REPORT_WAVEFORM_H

#include <array>
#include <csignal>
#include <cstdint>
#include <span>
#include <vector>

#include "capture_reader.h"
#include "change_store.h"
#include "mmc_bus.h"
#include "packing.h"
#include "report_format.h"
#include "time_base.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::report {

// A record whose extent on the bus is wanted, in capture order. A frame
// starts at the accepted clock edge of its start bit (its timestamp) and
// lasts `edges` accepted edges; a data byte ends at the edge of its last
// bit (its timestamp) and lasts 8.
struct SpanWanted {
    int64_t timestamp = 0;
    uint32_t edges = kShortFrameBits;
    bool endsAtTimestamp = false; // a data byte
    bool problem = false;         // its stretch of waveform comes first
};

// What a stretch of detail shows (format::kDetailProblem, kDetailCmd,
// kDetailDat0: the order the page keeps them in when it cannot keep them
// all), the bits of a coarse bucket (format::kBucketClkLow ...) and the
// flags of an entry of detail (format::kFlagClk ... kFlagAcceptedEdge, a
// rising CLK edge the decoder accepts by the rule of mmc_bus.h) are those of
// page/data-format.md.

// Pieces of detail of one class, packed and deflated together. A piece is a
// run of consecutive changes: the levels from its first entry on are exact
// up to its end. Packed, a piece is its start (signed, from the end of the
// piece before, or of the chunk's firstTick), its length in ticks, its entry
// count and its byte count as varints, then its bytes: the byte count of the
// ticks column, the ticks column (each entry's ticks since the one before,
// varints; the first is 0), and the flags, two entries a byte, the first in
// the low half.
struct DetailChunk {
    int detailClass = format::kDetailDat0;
    int64_t firstTick = 0; // start of its first piece
    int64_t endTick = 0;   // end of its last piece (exclusive)
    uint64_t pieces = 0;
    uint64_t entries = 0;
    size_t rawBytes = 0;
    Bytes packed; // raw deflate of the pieces
};

struct WaveformLimits {
    // Buckets of the coarse layer over the whole capture, at most.
    uint64_t maxBuckets = uint64_t{1} << 20;
    // Raw bytes of pieces a chunk gathers before it is deflated.
    size_t chunkBytes = size_t{256} << 10;
    // Entries of a piece at most: the page decodes pieces one at a time.
    size_t pieceEntries = 8192;
    // Once the chunks of a class hold this many deflated bytes, the class
    // takes no more (the page could not hold them): memory stays bounded.
    uint64_t classBytes = uint64_t{16} << 20;
    // Accepted clock edges of detail kept before and after what moves.
    unsigned marginEdges = 8;
    // Set from a signal handler: the read stops at the next chunk, with
    // Interrupted.
    const mmc::common::InterruptFlag* interrupted = nullptr;
};

// The read was asked to stop.
struct Interrupted {};

struct Waveform {
    int64_t firstTick = 0; // tick of sample 0
    int64_t endTick = 0;   // one past the tick of the last sample (its tick, for a CSV's time column)
    uint64_t samples = 0;
    uint64_t changes = 0;
    uint64_t acceptedEdges = 0;

    int64_t bucketTicks = 1;
    Bytes buckets; // kClkLow ... kDatHigh of each bucket, from firstTick
    // The DAT1 to DAT7 lines it has (capture::datBit(n) bits; none: no more
    // than the three lines above), and their buckets: upperBytes a bucket,
    // least significant first, bit 2(n - 1) where DATn was low in it and the
    // one above where it was high.
    capture::Levels upper = 0;
    unsigned upperBytes = 0;
    Bytes upperBuckets;

    std::array<std::vector<DetailChunk>, format::kDetailClasses> chunks;
    // Whether a class's chunks hold every piece of it (nothing left out at
    // WaveformLimits::classBytes).
    std::array<bool, format::kDetailClasses> complete{true, true, true};
    std::array<uint64_t, format::kDetailClasses> pieces{};

    // Of each wanted record: host units from its first to its last accepted
    // edge, or -1 where the edges were not found where it says it is.
    std::vector<int64_t> spans;
};

// The bytes a bucket of the DAT1 to DAT7 lines `upper` takes: 0 (none), 1
// (up to DAT4) or 2.
unsigned upperBucketBytes(capture::Levels upper);

// Reads the capture's changes from a change store (whose ticks count
// samples when `ticksAreSamples`) once, walked as the decoder sees its clock;
// of DAT1 to DAT7, the lines `upper` (capture::datBit(n) bits). Interrupted.
Waveform readWaveform(const store::ChangeStore& changes, bool ticksAreSamples, const capture::TickScale& ticksToHost,
                      std::span<const SpanWanted> wanted, const WaveformLimits& limits = {},
                      capture::Levels upper = 0);

} // namespace mmc::report

#endif
