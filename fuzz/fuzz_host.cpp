/*
 * Runs the plug-in's set-up against a host that checks each registration call as it arrives, then
 * wraps decoding and formatting so that neither may change the option cell. bind() enters the
 * plug-in, which calls back into allocate, declareItem and the register functions; these check
 * first and then mostly forward to PluginHost, whose recorded callbacks bind() inspects
 * afterwards. The allocated and ended flags are never reset, so each host object takes one bind,
 * before any decode or format.
 */
#include "fuzz_host.h"

namespace mmc::fuzz {

void FuzzHost::bind(OptionSetup setup, int32_t value, int32_t version) {
    setup_ = setup;
    value_ = value;
    table()->version = version;
    // A sentinel that shows whether set-up wrote the field: host version 1 must leave -1, version
    // 2 or later must turn it into 2.
    table()->pluginVersion = -1;
    check(setUp(PROTO_Interface) == 1, "PROTO_Interface did not answer 1");
    check(table()->pluginVersion == (version >= 2 ? 2 : -1), "pluginVersion written wrongly");
    check(ended_, "set-up did not end its registration");
    const pluginhost::Callbacks& c = callbacks();
    check(c.decoder && c.formatter && c.auxHandler, "a callback was not registered");
    // With NoCell, cell_ is null, so both user pointers must be null too.
    check(c.decoderUser == cell_ && c.formatterUser == cell_, "a callback was registered without the option cell");
    if (cell_) {
        // The plug-in must reduce a declared value to 0 or 1: 7 stored by declareItem has to read
        // 1 here.
        const int32_t expected = setup == OptionSetup::Declared && value != 0 ? 1 : 0;
        check(*cell_ == expected, "the option cell does not hold 0 or 1 after set-up");
        // Stored after the check above, so the callbacks meet the raw value, such as -5.
        if (setup == OptionSetup::WrittenLater) *cell_ = value;
    }
}

int64_t FuzzHost::decode(MmcRecord* records, uint64_t capacity, uint64_t sampleCount) {
    // A value the decoder must not use: any dereference of it faults.
    void* ignored = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEC0DE0F00ull));
    const int32_t before = cell_ ? *cell_ : 0;
    const int64_t result = runDecoder(records, capacity, sampleCount, ignored);
    check(!cell_ || *cell_ == before, "DecodeCapture wrote the option cell");
    return result;
}

void FuzzHost::format(const MmcRecord* record) {
    const int32_t before = cell_ ? *cell_ : 0;
    runFormatter(*record, nullptr);
    check(!cell_ || *cell_ == before, "FormatRecord wrote the option cell");
}

void* FuzzHost::allocate(uint64_t size) {
    check(!allocated_, "allocate called more than once in set-up");
    check(size == sizeof(int32_t), "the option cell is not 4 bytes");
    // Set before the null answer, so a retry after a failed allocation also fails the check.
    allocated_ = true;
    if (setup_ == OptionSetup::NoCell) return nullptr;
    // Starts nonzero, so a plug-in that counts on zeroed memory fails the cell check in bind().
    cellStorage_ = std::make_unique<int32_t>(static_cast<int32_t>(0xA5A5A5A5u));
    cell_ = cellStorage_.get();
    return cell_;
}

void FuzzHost::reservedCalled(unsigned offset) {
    // fail() does not return, so no case falls through.
    switch (offset) {
    case 16: fail("the service at offset 16 was called");
    case 56: fail("the service at offset 56 was called");
    case 104: fail("the service at offset 104 was called");
    case 144: fail("the service at offset 144 was called");
    default: fail("a reserved service was called");
    }
}

int32_t FuzzHost::endRegistration(uint32_t value) {
    check(!ended_, "endRegistration called twice");
    ended_ = true;
    return PluginHost::endRegistration(value);
}

int32_t FuzzHost::declareItem(int32_t* cell, const char* label, uint32_t flags) {
    check(!ended_, "declareItem after endRegistration");
    if (cell) {
        check(cell == cell_, "an option bound to memory that allocate did not give");
        if (setup_ == OptionSetup::Declared) *cell = value_;
    }
    return PluginHost::declareItem(cell, label, flags);
}

int32_t FuzzHost::registerDecoder(ProtoDecodeFn fn, void* user, uint64_t recordSize, int32_t value) {
    // Must precede the forward, which records the callback this test reads.
    check(fn != nullptr && callbacks().decoder == nullptr, "registerDecoder: null or twice");
    check(recordSize == sizeof(MmcRecord), "registerDecoder: record size is not 40");
    return PluginHost::registerDecoder(fn, user, recordSize, value);
}

int32_t FuzzHost::registerFormatter(ProtoFormatFn fn, void* user, uint32_t value) {
    check(fn != nullptr && callbacks().formatter == nullptr, "registerFormatter: null or twice");
    return PluginHost::registerFormatter(fn, user, value);
}

int32_t FuzzHost::registerAuxHandler(ProtoAuxFn fn, void* user, uint32_t value) {
    check(fn != nullptr && callbacks().auxHandler == nullptr, "registerAuxHandler: null or twice");
    fn(nullptr, nullptr, nullptr); // a host may call it at any time, with anything
    return PluginHost::registerAuxHandler(fn, user, value);
}

} // namespace mmc::fuzz
