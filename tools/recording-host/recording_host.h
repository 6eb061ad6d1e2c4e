// A host of our own for tests: it records what the plug-in asks of it in
// every service of the host table, and serves a capture from memory (or from
// any SampleSource).
#ifndef MMC_RECORDING_HOST_H
#define MMC_RECORDING_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mmc_plugin.h"
#include "plugin_host.h"
#include "plugin_library.h"

namespace mmc::testhost {

// The plug-in this build made, as the tests load it: MMC_PLUGIN_PATH in the
// environment, else the path compiled in.
std::string builtPluginPath();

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

// An annotation with every printText format, in order.
struct RecordedAnnotation : pluginhost::Annotation {
    std::vector<std::string> formats;
};

struct DecodeResult {
    int64_t result = 0;
    std::vector<MmcRecord> records; // the completed ones (all slots written on -1/-2)
};

class RecordingHost : public pluginhost::PluginHost {
public:
    struct Options {
        int32_t version = 3;
        // Stored into the cell when the plug-in declares an option.
        std::optional<int32_t> optionValue;
        // allocate answers null.
        bool allocateFails = false;
        // allocate throws std::bad_alloc.
        bool allocateThrows = false;
    };

    RecordingHost() : RecordingHost(Options{}) {}
    explicit RecordingHost(Options options);

    // Runs the plug-in's set-up against this host; returns its result.
    int32_t bind(ProtoInterfaceFn entry) { return setUp(entry); }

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
    RecordedAnnotation format(const MmcRecord& record);

protected:
    void* allocate(uint64_t size) override;
    int32_t endRegistration(uint32_t value) override;
    int32_t declareItem(int32_t* cell, const char* label, uint32_t flags) override;
    int32_t isAborted() override;
    int32_t getSample(uint64_t index, int64_t* timestamp, SampleLevels* levels) override;
    void printText(const char* format, va_list args) override;
    int32_t registerDecoder(ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t value) override;
    int32_t registerFormatter(ProtoFormatFn fn, void* user, uint32_t value) override;
    int32_t registerAuxHandler(ProtoAuxFn fn, void* user, uint32_t value) override;
    void reservedCalled(unsigned offset) override;

private:
    Options options_;
    std::deque<std::vector<unsigned char>> arena_; // outlives every call
    const SampleSource* source_ = nullptr;
    std::vector<std::string>* formats_ = nullptr; // of the record being formatted
    uint64_t lastIndex_ = 0;
};

} // namespace mmc::testhost

#endif
