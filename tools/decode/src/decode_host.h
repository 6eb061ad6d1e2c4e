// The host side of mmc-decode: a ProtoHost whose services serve one capture
// reader to the plug-in's decoder and collect the annotation text of its
// formatter. Lean on purpose: getSample is an array lookup in the chunk in
// hand, with sequential access the fast path.
#ifndef MMC_DECODE_HOST_H
#define MMC_DECODE_HOST_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "mmc_plugin.h"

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

struct AttributeMark {
    uint32_t code;
    size_t offset; // first byte of the text it applies to
};

struct Annotation {
    std::string text; // as printed, embedded NULs kept
    std::vector<AttributeMark> marks;
    void clear() {
        text.clear();
        marks.clear();
    }
};

struct DecodeSettings {
    uint64_t initialCapacity = uint64_t{1} << 20; // 40 MB of address space, touched only as filled
    uint64_t maxRecords = 100000000;
    // Set from a signal handler: the decode stops at the next poll.
    const volatile std::sig_atomic_t* interrupted = nullptr;
    // Called now and then with the samples served so far, the total and the
    // pass (1, then 2... when the record buffer had to grow).
    std::function<void(uint64_t done, uint64_t total, unsigned pass)> progress;
};

struct DecodeOutcome {
    bool interrupted = false;
    unsigned passes = 0;
    std::unique_ptr<MmcRecord[]> records;
    uint64_t count = 0;
    uint64_t capacity = 0;
    // How far the decoder read (to the end of the chunk it stopped in):
    // short of the capture's length if it stopped early, as a decoder that
    // examines at most 2^31 samples does on a longer capture.
    uint64_t samplesExamined = 0;
};

class DecodeHost {
public:
    // Binds the plug-in through its entry point; PluginError if it does not
    // register what a host needs.
    DecodeHost(ProtoInterfaceFn entry, bool viewDat);
    DecodeHost(const DecodeHost&) = delete;
    DecodeHost& operator=(const DecodeHost&) = delete;

    // Decodes the whole capture; the buffer grows (and the capture is read
    // again) until every record fits. Throws CaptureError for bad input,
    // TooManyRecords past settings.maxRecords, PluginError.
    DecodeOutcome decode(capture::CaptureReader& reader, const capture::TickScale& scale, uint64_t sampleCount,
                         const DecodeSettings& settings);

    // Renders one record through the plug-in's formatter.
    void format(const MmcRecord& record, Annotation& out);

    ProtoHost* table() { return &binding_.table; }

private:
    struct Binding {
        ProtoHost table; // first: the plug-in's pointer is the binding's
        DecodeHost* self;
    };
    static DecodeHost& of(ProtoHost* h) { return *reinterpret_cast<Binding*>(h)->self; }

    static void* allocate(ProtoHost* h, uint64_t size);
    static int32_t endRegistration(ProtoHost* h, uint32_t value);
    static int32_t declareItem(ProtoHost* h, int32_t* cell, const char* label, uint32_t flags);
    static int32_t isAborted(ProtoHost* h);
    static int32_t getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels);
    static void printText(ProtoHost* h, const char* format, va_list args);
    static void setTextAttribute(ProtoHost* h, uint32_t code);
    static int32_t registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t value);
    static int32_t registerFormatter(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t value);
    static int32_t registerAuxHandler(ProtoHost* h, ProtoAuxFn fn, void* user, uint32_t value);

    // The slow path of getSample: finds the chunk that holds `index`.
    int32_t getSampleSlow(uint64_t index, int64_t* timestamp, SampleLevels* levels);
    bool seek(uint64_t index);
    void resetChunk();

    Binding binding_;
    bool viewDat_;
    std::vector<std::unique_ptr<uint8_t[]>> arena_;
    ProtoDecodeFn decoder_ = nullptr;
    void* decoderUser_ = nullptr;
    ProtoFormatFn formatter_ = nullptr;
    void* formatterUser_ = nullptr;
    uint64_t recordSize_ = 0;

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
    bool failed_ = false;
    std::string error_;
    const volatile std::sig_atomic_t* interrupted_ = nullptr;
    uint64_t polls_ = 0;
    uint64_t total_ = 0;
    unsigned pass_ = 0;
    const DecodeSettings* settings_ = nullptr;

    // --- formatting
    Annotation* annotation_ = nullptr;
};

} // namespace mmc::decode

#endif
