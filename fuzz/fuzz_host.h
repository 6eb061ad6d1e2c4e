// A minimal host for the fuzz targets: it binds the plug-in through
// PROTO_Interface and hands every decoding and annotation service to hooks
// of the target, which check each call as it happens. Unlike the recording
// host it keeps no logs, so that an input costs only what its checks cost.
#ifndef MMC_FUZZ_HOST_H
#define MMC_FUZZ_HOST_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mmc_plugin.h"

namespace mmc::fuzz {

// Reports a broken rule and stops the process: libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "\n==fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// How a target sets up the option cell.
enum class OptionSetup : uint8_t {
    Off,          // allocate succeeds; nothing stored into the cell
    Declared,     // declareItem stores `value` into the cell
    WrittenLater, // after set-up the host writes `value` into the cell
    NoCell,       // allocate answers null
};

class FuzzHost {
public:
    FuzzHost();
    FuzzHost(const FuzzHost&) = delete;
    FuzzHost& operator=(const FuzzHost&) = delete;
    virtual ~FuzzHost() = default;

    ProtoHost* table() { return &binding_.table; }

    // Runs the plug-in's set-up with this option set-up and host version,
    // and checks what every host relies on: all three callbacks registered,
    // with the option cell as user pointer, records of 40 bytes.
    void bind(OptionSetup setup, int32_t value, int32_t version);

    // The option cell as the plug-in got it (null when allocate failed).
    int32_t* cell() const { return cell_; }

    int64_t decode(MmcRecord* records, uint64_t capacity, uint64_t sampleCount);
    void format(const MmcRecord* record);

protected:
    // Hooks of the target.
    virtual int32_t onIsAborted() { fail("isAborted outside a decode"); }
    virtual void onGetSample(uint64_t, int64_t*, SampleLevels*) { fail("getSample outside a decode"); }
    virtual void onPrintText(const char*, va_list) { fail("printText outside an annotation"); }
    virtual void onSetTextAttribute(uint32_t) { fail("setTextAttribute outside an annotation"); }

private:
    struct Binding {
        ProtoHost table;
        FuzzHost* self;
    };
    static FuzzHost& of(ProtoHost* h) { return *reinterpret_cast<Binding*>(h)->self; }

    static void* allocate(ProtoHost* h, uint64_t size);
    static void reserved16(ProtoHost*, void*);
    static int32_t endRegistration(ProtoHost* h, uint32_t value);
    static int32_t declareItem(ProtoHost* h, int32_t* cell, const char* label, uint32_t flags);
    static int32_t isAborted(ProtoHost* h);
    static int32_t getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels);
    static void reserved56(ProtoHost*, void*);
    static void printText(ProtoHost* h, const char* format, va_list args);
    static void setTextAttribute(ProtoHost* h, uint32_t code);
    static int32_t registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize,
                                   int32_t value);
    static int32_t registerFormatter(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t value);
    static int32_t registerAuxHandler(ProtoHost* h, ProtoAuxFn fn, void* user, uint32_t value);
    static int32_t reserved3(ProtoHost*, void*, void*, uint32_t);
    static int32_t reserved104(ProtoHost*, void*, void*, uint32_t, int32_t, int32_t, int32_t);
    static int32_t reserved144(ProtoHost*, void*, uint32_t, void*, void*);

    Binding binding_;
    OptionSetup setup_ = OptionSetup::Off;
    int32_t value_ = 0;
    bool allocated_ = false;
    std::unique_ptr<int32_t> cellStorage_; // exactly what was asked for
    int32_t* cell_ = nullptr;
    ProtoDecodeFn decoder_ = nullptr;
    ProtoFormatFn formatter_ = nullptr;
    void* decoderUser_ = nullptr;
    void* formatterUser_ = nullptr;
    bool auxRegistered_ = false;
    bool ended_ = false;
};

} // namespace mmc::fuzz

#endif
