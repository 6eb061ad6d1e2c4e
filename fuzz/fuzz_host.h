// A minimal host for the fuzz targets, on the plug-in host kit: it binds the
// plug-in through PROTO_Interface, checks every set-up call as it happens,
// and leaves the decoding and annotation services to the target, which
// checks each call. Unlike the recording host it keeps no logs, so that an
// input costs only what its checks cost.
#ifndef MMC_FUZZ_HOST_H
#define MMC_FUZZ_HOST_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mmc_plugin.h"
#include "plugin_host.h"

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

class FuzzHost : public pluginhost::PluginHost {
public:
    FuzzHost() { serveSamplesDirectly(&serveSample, this); }

    // Runs the plug-in's set-up with this option set-up and host version,
    // and checks what every host relies on: all three callbacks registered,
    // with the option cell as user pointer, records of 40 bytes.
    void bind(OptionSetup setup, int32_t value, int32_t version);

    // The option cell as the plug-in got it (null when allocate failed).
    int32_t* cell() const { return cell_; }

    int64_t decode(MmcRecord* records, uint64_t capacity, uint64_t sampleCount);
    void format(const MmcRecord* record);

protected:
    // The target overrides the services it expects.
    int32_t isAborted() override { fail("isAborted outside a decode"); }
    int32_t getSample(uint64_t, int64_t*, SampleLevels*) override { fail("getSample outside a decode"); }
    void printText(const char*, va_list) override { fail("printText outside an annotation"); }
    void setTextAttribute(uint32_t) override { fail("setTextAttribute outside an annotation"); }

    void* allocate(uint64_t size) override;
    int32_t endRegistration(uint32_t value) override;
    int32_t declareItem(int32_t* cell, const char* label, uint32_t flags) override;
    int32_t registerDecoder(ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t value) override;
    int32_t registerFormatter(ProtoFormatFn fn, void* user, uint32_t value) override;
    int32_t registerAuxHandler(ProtoAuxFn fn, void* user, uint32_t value) override;
    void reservedCalled(unsigned offset) override;

private:
    // The target's getSample, called straight from the table as it was
    // before the host kit: no catch around it (a target fails by abort(),
    // never by throwing).
    static int32_t serveSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept {
        return sampleState<FuzzHost*>(h)->getSample(index, timestamp, levels);
    }

    OptionSetup setup_ = OptionSetup::Off;
    int32_t value_ = 0;
    bool allocated_ = false;
    std::unique_ptr<int32_t> cellStorage_; // exactly what was asked for
    int32_t* cell_ = nullptr;
    bool ended_ = false;
};

} // namespace mmc::fuzz

#endif
