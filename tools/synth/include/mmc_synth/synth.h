// Independent of the plug-in on purpose: the synthesizer shares no code or
// bus facts with it, so that a round trip through both tests each of them.
//
// The capture synthesizer: runs a transaction script and produces the
// samples of CLK, CMD and DAT0 (and DAT1 to DAT3 or DAT7 where the script
// widens the bus) as an SD or MMC bus carries them, and the records a
// decoder should find in them.
//
// Bus model. Every clock cycle begins with a falling edge of CLK, at which
// CMD and DAT0 take the cycle's bit; the bit is sampled at the rising edge
// that ends the low phase. Each phase lasts at least one sample, so the
// sample just before a rising edge already shows the bit. Edges fall on the
// first sample at or after their (jittered) instant.
#ifndef MMC_SYNTH_SYNTH_H
#define MMC_SYNTH_SYNTH_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mmc_synth/crc.h"
#include "mmc_synth/samples.h"
#include "mmc_synth/script.h"

namespace mmc::synth {

// One CMD frame that went on the bus, as a decoder should report it.
// `sample`/`timestamp` are those of the rising CLK edge at which its start
// bit is sampled; `endSample`/`endTimestamp` those of its last bit.
struct FrameRecord {
    uint64_t sample = 0;
    int64_t timestamp = 0;
    uint64_t endSample = 0;
    int64_t endTimestamp = 0;
    int direction = 0;    // transmission bit: 1 host command, 0 card response
    int bits = 0;         // length a decoder takes: 136 for a response after CMD2, CMD9 or CMD10, else 48
    int emittedBits = 0;  // bits the bus carried (a cut frame or an unexpected length differs)
    bool complete = true; // false for a frame cut short
    int commandIndex = 0; // command: its index; response: that of the last complete command (0 if none)
    uint32_t argument = 0; // bits 39..8 of a 48-bit frame: argument, OCR or card status
    uint8_t crc7 = 0;      // bits 7..1 of a 48-bit frame as sent
    // The frame, last bit in bit 0 of words[0]; a 136-bit frame uses 4 words
    // and the low 8 bits of words[4].
    uint32_t words[5] = {0, 0, 0, 0, 0};
    int line = 0; // script line of the item

    // The frame's last 128 bits as a 128-bit shift register holds them
    // (word 0 least significant); of a 48-bit frame only words 0 and the low
    // 16 bits of word 1 are the frame.
    uint32_t reg(int i) const { return words[i]; }
    // The command index field (bits 45..40) of a 48-bit frame.
    unsigned indexField() const { return (words[1] >> 8) & 0x3Fu; }
};

// One byte of a data block on DAT0 in 1-bit mode (as the plug-in reads
// DAT0), with its block context. `sample`/`timestamp`
// are those of the rising edge at which its last (least significant) bit is
// sampled. `commandIndex`/`argument` belong to the last complete command
// frame at that edge (a command ending on the same edge counts).
struct ByteRecord {
    uint64_t sample = 0;
    int64_t timestamp = 0;
    uint8_t value = 0;
    uint32_t byteIndex = 0; // position in its block
    uint64_t block = 0;     // number of its block, counting from 0
    int commandIndex = 0;
    uint32_t argument = 0;
};

// One data block on DAT0 in 1-bit mode (or its absence, when the script
// asked for a missing one). Blocks on 4 or 8 lines have DataBlockRecords only.
struct BlockRecord {
    uint64_t number = 0;   // counting every block from 0, as ByteRecord::block
    uint64_t sample = 0;   // edge of the start bit (of where it would have been, if missing)
    int64_t timestamp = 0;
    uint32_t size = 0;     // data bytes the block carries
    uint16_t crc16 = 0;    // as sent
    bool missing = false;
    int cutBits = -1;      // bits sent of a block cut short, start bit included; -1 whole
    int commandIndex = 0;  // last complete command at the start bit, and its argument
    uint32_t argument = 0;
    int line = 0;
};

// One data block on 1, 4 or 8 DAT lines, whole, as a decoder of the data
// lines should report it (a block the script calls missing has none).
// `sample`/`timestamp` are those of the rising edge of its start bit,
// `endSample`/`endTimestamp` of its end bit (of the last cycle sent, if cut).
struct DataBlockRecord {
    uint64_t sample = 0;
    int64_t timestamp = 0;
    uint64_t endSample = 0;
    int64_t endTimestamp = 0;
    int commandIndex = -1;     // the command it answers, as the script sends them (-1: none before it)
    bool appCommand = false;   // ... an application command (after CMD55)
    uint64_t block = 0;        // its place in that command's transfer, from 0
    unsigned width = 1;        // DAT lines
    uint32_t length = 0;       // bytes of the block
    std::vector<uint8_t> data; // as sent; of a cut block the bytes sent whole
    std::vector<uint16_t> crc16; // as sent, one per line, DAT0 first; empty if cut before them
    std::optional<bool> crc16Ok; // every line's CRC16 right (unknown if cut before them)
    std::optional<uint8_t> token; // a written block: the CRC status bits (0b010 accepted)
    // A written block: how long DAT0 stayed low after the token, in the
    // records' time unit, from the first edge it is low at to the first it
    // is high at again (0: no busy; unset: the capture ends first).
    std::optional<int64_t> busy;
    int cutCycles = -1;        // cycles sent of a block cut short, start bit included; -1 whole
    int line = 0;              // script line

    // "CMD18", "ACMD51"; empty when no command came before it.
    std::string command() const;
};

// Receives the records as the synthesizer produces them, in the order of
// their edges (a block before its bytes; a data block when it has ended,
// after the busy of a write).
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void frame(const FrameRecord&) {}
    virtual void byte(const ByteRecord&) {}
    virtual void block(const BlockRecord&) {}
    virtual void dataBlock(const DataBlockRecord&) {}
};

// The longest capture, in samples (and so the longest of any length in a
// script): 2^38, 45 minutes at 100 MHz.
inline constexpr uint64_t kMaxCaptureSamples = uint64_t{1} << 38;

struct Options {
    // Unit of the records' timestamps (and of SampleRuns' timestamps in
    // synthesizeInMemory): picoseconds by default.
    uint64_t timeUnitsPerSecond = kPicosecondsPerSecond;
    // The script runs this many times, one after the other.
    uint64_t repeat = 1;
    // If nonzero: the script runs as often as needed and the capture ends
    // after exactly this many samples (repeat is then ignored). Records whose
    // last edge falls beyond the end are not reported.
    uint64_t sampleLimit = 0;
    // Replace the script's seed (every `seed` line is then ignored) and its
    // sample rate.
    std::optional<uint64_t> seed;
    std::optional<uint64_t> sampleRate;
};

struct Summary {
    uint64_t sampleRate = 0;
    uint64_t samples = 0;
    uint64_t cycles = 0; // rising edges of CLK, glitches not counted
    uint64_t frames = 0;
    uint64_t bytes = 0;  // data bytes, on any number of lines
    uint64_t blocks = 0; // data blocks (a missing one too)
    uint64_t glitches = 0;
    uint64_t runs = 0;      // runs of equal levels handed to the sink
    uint64_t passes = 0;    // times the script ran (partly, for the last one with a sample limit)
    uint64_t minLowSamples = 0;  // shortest low phase of a clock cycle, in samples
    uint64_t minHighSamples = 0; // shortest high phase (glitches not counted)
};

// Runs the script into the sinks. A script that asks for an impossible bus
// (a clock faster than half the sample rate, a glitch wider than its high
// phase) throws ScriptError naming the line; whatever a sink throws (a write
// error) passes through.
Summary synthesize(const Script& script, SampleSink& samples, RecordSink* records = nullptr,
                   const Options& options = {});

// Everything in memory, for tests.
struct Synthesis {
    SampleRuns capture;
    std::vector<FrameRecord> frames;
    std::vector<ByteRecord> bytes;
    std::vector<BlockRecord> blocks;
    std::vector<DataBlockRecord> dataBlocks;
    Summary summary;
};
Synthesis synthesizeInMemory(const Script& script, const Options& options = {});

} // namespace mmc::synth

#endif
