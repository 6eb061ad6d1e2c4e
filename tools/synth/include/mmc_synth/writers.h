// Capture files: sigrok session files (.sr) and value change dumps (.vcd).
// Both stream: memory stays bounded whatever the length of the capture.
#ifndef MMC_SYNTH_WRITERS_H
#define MMC_SYNTH_WRITERS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mmc_common/temp_file.h"
#include "mmc_synth/samples.h"

namespace mmc::synth {

// A capture file that cannot be written: what() names the file.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file that replaces `path`, for a writer's begin(); WriteError if it
// cannot be made.
std::unique_ptr<common::ReplacingFile> replacingFile(const std::string& path);
// Puts it in place; WriteError if that fails.
void commitFile(common::ReplacingFile& file);

struct SrOptions {
    size_t chunkBytes = 4u << 20; // bytes per logic-1-N member, rounded down to whole samples
    int compressionLevel = 1;     // libdeflate level, 0 (store) to 12
    // Probes the analyser records (0: CLK, CMD and the capture's DAT lines;
    // else 3 to 64, at least those), in samples of unitSize bytes (0: the
    // fewest that hold them, else 1 to 8).
    unsigned channels = 0;
    unsigned unitSize = 0;
};

// The probes of a capture of `dataLines` DAT lines with these options.
unsigned srChannels(const SrOptions& options, unsigned dataLines);
// The bytes a sample takes with these options (unitSize, or the fewest that
// hold the channels); std::invalid_argument, with a message for the user,
// where the options make no capture (too few or many channels for the
// lines, channels that do not fit the unit size).
unsigned srSampleBytes(const SrOptions& options, unsigned dataLines);

// A sigrok session file: a zip holding `version` ("2"), `metadata` (the
// sample rate, unitsize, probe1 CLK, probe2 CMD, probe3 DAT0, then DAT1 to
// DAT3 or DAT7 where the capture has them) and the samples in members
// logic-1-1, logic-1-2, ..., each compressed on its own as soon as it is
// full. With more channels, as a wide analyser records the bus: a 1-line
// capture's probes 4 to 6 are DAT1 to DAT3, held high by their pull-ups, and
// the others, named by their bit numbers as analysers name unused inputs,
// stay low. A worker thread compresses and writes one chunk while the
// next is being filled; memory stays at a few chunks.
#if MMC_SYNTH_HAVE_SR
class SrWriter : public SampleSink {
public:
    // To a new file that replaces `path` at finish() (a temporary file beside
    // it until then: a writer destroyed before finish() leaves the old file
    // as it was, and a signal that ends the program removes the temporary).
    explicit SrWriter(std::string path, SrOptions options = {});
    // To a stream already open, named `name` in errors: flushed by finish(),
    // never closed.
    SrWriter(std::FILE* stream, std::string name, SrOptions options = {});
    ~SrWriter() override;
    SrWriter(const SrWriter&) = delete;
    SrWriter& operator=(const SrWriter&) = delete;

    void begin(const CaptureFormat& format) override;
    void write(const Run* runs, size_t count) override;
    void finish() override;

    uint64_t bytesWritten() const { return offset_; }

private:
    struct Entry {
        std::string name;
        uint32_t crc, compressed, size;
        uint16_t method;
        uint64_t offset;
    };
    void addMember(const std::string& name, const uint8_t* data, size_t size);
    void flushChunk();
    void out(const void* data, size_t size);
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    SrOptions options_;
    std::FILE* file_ = nullptr;
    bool replacing_ = false; // path_ is ours to write through out_
    std::unique_ptr<common::ReplacingFile> out_;
    struct Compressor;
    std::unique_ptr<Compressor> compressor_;
    struct Worker;
    std::unique_ptr<Worker> worker_;
    std::vector<uint8_t> chunk_, packed_;
    unsigned unit_ = 1;
    unsigned channels_ = 3;
    uint64_t constantBits_ = 0; // the levels of the probes beyond the bus
    size_t fill_ = 0;           // bytes of chunk_ filled
    uint64_t chunks_ = 0;
    uint64_t offset_ = 0; // written by the worker while it runs
    std::vector<Entry> entries_;
    bool finished_ = false;
};
#endif

// A value change dump: one wire per line (CLK, CMD, DAT0, and DAT1 to DAT3
// or DAT7 where the capture has them, each a wire of its own), a change only
// where a level changes, times in picoseconds (femtoseconds where the sample
// period is not a whole number of picoseconds).
class VcdWriter : public SampleSink {
public:
    // As SrWriter's: a new file that replaces `path` at finish().
    explicit VcdWriter(std::string path);
    // To a stream already open (standard output), named `name` in errors; it
    // is flushed by finish(), not closed.
    VcdWriter(std::FILE* stream, std::string name);
    ~VcdWriter() override;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    void begin(const CaptureFormat& format) override;
    void write(const Run* runs, size_t count) override;
    void finish() override;

private:
    void out(const char* data, size_t size);
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    std::FILE* file_ = nullptr;
    bool replacing_ = true; // path_ is ours to write through out_
    std::unique_ptr<common::ReplacingFile> out_;
    TimeBase time_;
    unsigned wires_ = 3; // CLK, CMD and the DAT lines
    uint64_t index_ = 0;
    int last_ = -1;
    std::vector<char> buf_;
    bool finished_ = false;
};

// Formats a sample rate as sigrok writes it in metadata: "50 MHz", "12500 kHz".
std::string sigrokRateText(uint64_t hz);

} // namespace mmc::synth

#endif
