// A host of our own for tests: it implements every service of the host table,
// records what the plug-in asks of it, and serves a capture from memory (or
// from any SampleSource).
#ifndef MMC_RECORDING_HOST_H
#define MMC_RECORDING_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mmc_plugin.h"

namespace mmc::testhost {

// Where getSample's answers come from.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    virtual uint64_t size() const = 0;
    virtual void get(uint64_t index, int64_t& timestamp, SampleLevels& levels) const = 0;
};

// A capture held in memory: one timestamp and one set of levels per sample.
class Capture : public SampleSource {
public:
    void push(int64_t timestamp, int32_t clk, int32_t cmd, int32_t dat0) {
        timestamps.push_back(timestamp);
        levels.push_back({clk, cmd, dat0});
    }
    uint64_t size() const override { return timestamps.size(); }
    void get(uint64_t index, int64_t& timestamp, SampleLevels& out) const override {
        timestamp = timestamps[index];
        out = levels[index];
    }

    std::vector<int64_t> timestamps;
    std::vector<SampleLevels> levels;
};

struct Declaration {
    std::string label;
    uint32_t flags;
    int32_t* cell;
};

struct Registration {
    void* function = nullptr;
    void* user = nullptr;
    uint64_t recordSize = 0; // decoder only
    int64_t value = 0;
};

// Where an attribute code was set: the text offset of the first character
// it applies to.
struct AttributeMark {
    uint32_t code;
    size_t offset;
    bool operator==(const AttributeMark&) const = default;
};

struct Annotation {
    std::string text;
    std::vector<AttributeMark> attributes;
    std::vector<std::string> formats; // every printText format, in order
};

struct DecodeResult {
    int64_t result = 0;
    std::vector<MmcRecord> records; // the completed ones (all slots written on -1/-2)
};

class RecordingHost {
public:
    struct Options {
        int32_t version = 3;
        // Stored into the cell when the plug-in declares an option.
        std::optional<int32_t> optionValue;
        // allocate answers null.
        bool allocateFails = false;
    };

    RecordingHost() : RecordingHost(Options{}) {}
    explicit RecordingHost(Options options);
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    ProtoHost* table() { return &binding_.table; }

    // Runs the plug-in's set-up against this host; returns its result.
    int32_t bind(ProtoInterfaceFn entry);

    // --- what set-up did
    std::vector<std::string> calls; // service names, in call order
    std::vector<Declaration> declarations;
    std::optional<Registration> decoder, formatter, auxHandler;
    std::optional<uint32_t> endRegistrationValue;
    int32_t* optionCell() const; // the cell bound to "<viewDAT>", or null

    // --- decoding
    void setSource(const SampleSource* source) { source_ = source; }
    // Answer of isAborted at each poll; default: never.
    std::function<int32_t(uint64_t nextIndex)> abortWhen;
    uint64_t getSampleCalls = 0;
    std::vector<uint64_t> pollIndices; // index of the next sample at each poll
    bool sampleIndexOutOfRange = false;

    // Calls the registered decoder over the whole source.
    int64_t decode(MmcRecord* records, uint64_t capacity, uint64_t sampleCount);
    DecodeResult decode(uint64_t capacity);

    // --- annotation
    Annotation format(const MmcRecord& record);

private:
    struct Binding {
        ProtoHost table;
        RecordingHost* self;
    };
    static RecordingHost& of(ProtoHost* h);

    static void* allocate(ProtoHost* h, uint64_t size);
    static void reserved16(ProtoHost* h, void* value);
    static int32_t endRegistration(ProtoHost* h, uint32_t value);
    static int32_t declareItem(ProtoHost* h, int32_t* cell, const char* label, uint32_t flags);
    static int32_t isAborted(ProtoHost* h);
    static int32_t getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels);
    static void reserved56(ProtoHost* h, void* value);
    static void printText(ProtoHost* h, const char* format, va_list args);
    static void setTextAttribute(ProtoHost* h, uint32_t code);
    static int32_t registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize,
                                   int32_t value);
    static int32_t registerFormatter(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t value);
    static int32_t registerAuxHandler(ProtoHost* h, ProtoAuxFn fn, void* user, uint32_t value);
    static int32_t reserved3(ProtoHost* h, void* a, void* b, uint32_t value);
    static int32_t reserved104(ProtoHost* h, void* a, void* b, uint32_t value, int32_t x,
                               int32_t y, int32_t z);
    static int32_t reserved144(ProtoHost* h, void* a, uint32_t value, void* b, void* c);

    Options options_;
    Binding binding_;
    std::deque<std::vector<unsigned char>> arena_; // outlives every call
    const SampleSource* source_ = nullptr;
    Annotation* annotation_ = nullptr; // the record being formatted
    uint64_t lastIndex_ = 0;
};

} // namespace mmc::testhost

#endif
