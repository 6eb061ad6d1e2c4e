// What every host of ours shares: the table of services the plug-in is
// handed, bound to a host object, with every service a safe default; the
// calls into the plug-in; and the rule that nothing thrown in a service
// ever unwinds through the plug-in.
//
// The plug-in is C to its host (extern "C", built without exceptions), so an
// exception must never travel through its frames. Every service therefore
// catches everything and keeps the first exception; it answers the plug-in
// as a host that cannot go on would (allocate: null; isAborted: stop, and
// from then on at every poll; getSample: quiet lines and 0; the others: 0 or
// nothing), and the host rethrows the exception once the plug-in has
// returned (setUp, runDecoder, runFormatter).
//
// A host derives from PluginHost and overrides the services it needs. The
// service called for every sample may instead be a plain function installed
// in the table (serveSamplesDirectly), so that a fast host pays no virtual
// call for it: its type is noexcept, and it keeps what it catches with
// keepFault().
#ifndef MMC_PLUGIN_HOST_H
#define MMC_PLUGIN_HOST_H

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "annotation.h"
#include "mmc_plugin.h"

namespace mmc::pluginhost {

// A getSample called straight from the table: no virtual call, no catch
// around it. It finds what it serves with PluginHost::sampleState(table).
using DirectGetSampleFn = int32_t (*)(ProtoHost* table, uint64_t index, int64_t* timestamp,
                                      SampleLevels* levels) noexcept;

// What the plug-in's set-up registered.
struct Callbacks {
    ProtoDecodeFn decoder = nullptr;
    void* decoderUser = nullptr;
    uint64_t recordSize = 0;
    ProtoFormatFn formatter = nullptr;
    void* formatterUser = nullptr;
    ProtoAuxFn auxHandler = nullptr;
    void* auxUser = nullptr;
};

class PluginHost {
public:
    // `version` is the interface version the table announces.
    explicit PluginHost(int32_t version = 3);
    virtual ~PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // The table the plug-in is handed (pluginVersion starts at -1, so that a
    // write of it shows), and the host a table belongs to.
    ProtoHost* table() noexcept { return &binding_.table; }
    static PluginHost& of(ProtoHost* table) noexcept { return *reinterpret_cast<Binding*>(table)->self; }

    // Runs the plug-in's set-up (PROTO_Interface) on this host and returns
    // its result. What set-up registered is in callbacks(), the option cell
    // in optionCell().
    int32_t setUp(ProtoInterfaceFn entry);
    const Callbacks& callbacks() const noexcept { return callbacks_; }
    // The cell the plug-in declared for "<viewDAT>", or null.
    int32_t* optionCell() const noexcept { return optionCell_; }

    // Calls the registered decoder (std::logic_error if there is none).
    int64_t runDecoder(MmcRecord* records, uint64_t capacity, uint64_t sampleCount, void* ignored = nullptr);
    // Calls the registered formatter (std::logic_error if there is none);
    // the text it prints goes to `out`, cleared first (nowhere if null).
    void runFormatter(const MmcRecord& record, Annotation* out);

    // Installs a direct getSample, with what sampleState() gives it: a few
    // words kept right beside the table (a pointer to where the samples are,
    // say), so that the call reaches them with a single load.
    template <class State>
    void serveSamplesDirectly(DirectGetSampleFn service, const State& state) noexcept {
        static_assert(std::is_trivially_copyable_v<State> && sizeof(State) <= sizeof(Binding::state) &&
                      alignof(State) <= alignof(void*));
        binding_.table.getSample = service;
        new (binding_.state) State(state);
    }
    // The virtual getSample again.
    void serveSamplesByOverride() noexcept { binding_.table.getSample = &getSampleEntry; }
    template <class State>
    static const State& sampleState(ProtoHost* table) noexcept {
        return *std::launder(reinterpret_cast<const State*>(reinterpret_cast<Binding*>(table)->state));
    }

    // For a direct getSample, in its catch block: keeps the exception being
    // handled, as every other service does. faulted() tells whether one is kept.
    static void keepFault(ProtoHost* table) noexcept { of(table).keep(); }
    static bool faulted(ProtoHost* table) noexcept { return static_cast<bool>(of(table).fault_); }

protected:
    // The services, with the plug-in's arguments but the table. The
    // defaults: allocate gives zeroed memory that lives as long as the host;
    // declareItem notes the option cell; the register services fill in
    // callbacks(); isAborted answers 0; getSample answers quiet lines (CLK
    // low, CMD and DAT0 high) and 0; printText and setTextAttribute add to the
    // annotation of the record being formatted; the rest answer 1.
    virtual void* allocate(uint64_t size);
    virtual int32_t endRegistration(uint32_t value);
    virtual int32_t declareItem(int32_t* cell, const char* label, uint32_t flags);
    virtual int32_t isAborted();
    virtual int32_t getSample(uint64_t index, int64_t* timestamp, SampleLevels* levels);
    virtual void printText(const char* format, va_list args);
    virtual void setTextAttribute(uint32_t code);
    virtual int32_t registerDecoder(ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t value);
    virtual int32_t registerFormatter(ProtoFormatFn fn, void* user, uint32_t value);
    virtual int32_t registerAuxHandler(ProtoAuxFn fn, void* user, uint32_t value);
    // The reserved services, by their offset in the table (16, 56, 96, 104,
    // 112, 128, 136, 144). The default does nothing; each answers 0.
    virtual void reservedCalled(unsigned offset);

    // The annotation being collected while runFormatter runs, else null.
    Annotation* annotationInProgress() const noexcept { return annotation_; }

private:
    struct Binding {
        ProtoHost table; // first: the plug-in's pointer is the binding's
        PluginHost* self;
        alignas(void*) unsigned char state[2 * sizeof(void*)]; // of a direct getSample
    };

    void keep() noexcept {
        if (!fault_) fault_ = std::current_exception();
    }
    void rethrowFault();

    // The table's entries: each calls its virtual service inside the catch.
    static void* allocateEntry(ProtoHost* h, uint64_t size) noexcept;
    static void reserved16Entry(ProtoHost* h, void* value) noexcept;
    static int32_t endRegistrationEntry(ProtoHost* h, uint32_t value) noexcept;
    static int32_t declareItemEntry(ProtoHost* h, int32_t* cell, const char* label, uint32_t flags) noexcept;
    static int32_t isAbortedEntry(ProtoHost* h) noexcept;
    static int32_t getSampleEntry(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) noexcept;
    static void reserved56Entry(ProtoHost* h, void* value) noexcept;
    static void printTextEntry(ProtoHost* h, const char* format, va_list args) noexcept;
    static void setTextAttributeEntry(ProtoHost* h, uint32_t code) noexcept;
    static int32_t registerDecoderEntry(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize,
                                        int32_t value) noexcept;
    static int32_t registerFormatterEntry(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t value) noexcept;
    template <unsigned Offset>
    static int32_t reserved3Entry(ProtoHost* h, void* a, void* b, uint32_t value) noexcept;
    static int32_t reserved104Entry(ProtoHost* h, void* a, void* b, uint32_t value, int32_t x, int32_t y,
                                    int32_t z) noexcept;
    static int32_t registerAuxHandlerEntry(ProtoHost* h, ProtoAuxFn fn, void* user, uint32_t value) noexcept;
    static int32_t reserved144Entry(ProtoHost* h, void* a, uint32_t value, void* b, void* c) noexcept;

    Binding binding_;
    std::exception_ptr fault_;
    Callbacks callbacks_;
    int32_t* optionCell_ = nullptr;
    std::vector<std::unique_ptr<uint8_t[]>> arena_;
    Annotation* annotation_ = nullptr;
};

} // namespace mmc::pluginhost

#endif
