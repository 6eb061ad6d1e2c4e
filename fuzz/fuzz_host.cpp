#include "fuzz_host.h"

#include <cstring>

namespace mmc::fuzz {

FuzzHost::FuzzHost() {
    ProtoHost& t = binding_.table;
    std::memset(&t, 0, sizeof t);
    t.allocate = &allocate;
    t.reserved16 = &reserved16;
    t.endRegistration = &endRegistration;
    t.declareItem = &declareItem;
    t.isAborted = &isAborted;
    t.getSample = &getSample;
    t.reserved56 = &reserved56;
    t.printText = &printText;
    t.setTextAttribute = &setTextAttribute;
    t.registerDecoder = &registerDecoder;
    t.registerFormatter = &registerFormatter;
    t.reserved96 = &reserved3;
    t.reserved104 = &reserved104;
    t.reserved112 = &reserved3;
    t.registerAuxHandler = &registerAuxHandler;
    t.reserved128 = &reserved3;
    t.reserved136 = &reserved3;
    t.reserved144 = &reserved144;
    binding_.self = this;
}

void FuzzHost::bind(OptionSetup setup, int32_t value, int32_t version) {
    setup_ = setup;
    value_ = value;
    binding_.table.version = version;
    binding_.table.pluginVersion = -1;
    check(PROTO_Interface(table(), 0) == 1, "PROTO_Interface did not answer 1");
    check(binding_.table.pluginVersion == (version >= 2 ? 2 : -1), "pluginVersion written wrongly");
    check(ended_, "set-up did not end its registration");
    check(decoder_ && formatter_ && auxRegistered_, "a callback was not registered");
    check(decoderUser_ == cell_ && formatterUser_ == cell_,
          "a callback was registered without the option cell");
    if (cell_) {
        const int32_t expected = setup == OptionSetup::Declared && value != 0 ? 1 : 0;
        check(*cell_ == expected, "the option cell does not hold 0 or 1 after set-up");
        if (setup == OptionSetup::WrittenLater) *cell_ = value;
    }
}

int64_t FuzzHost::decode(MmcRecord* records, uint64_t capacity, uint64_t sampleCount) {
    // A value the decoder must not use: any dereference of it faults.
    void* ignored = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEC0DE0F00ull));
    const int32_t before = cell_ ? *cell_ : 0;
    const int64_t result = decoder_(table(), records, capacity, ignored, sampleCount,
                                    static_cast<int32_t*>(decoderUser_));
    check(!cell_ || *cell_ == before, "DecodeCapture wrote the option cell");
    return result;
}

void FuzzHost::format(const MmcRecord* record) {
    const int32_t before = cell_ ? *cell_ : 0;
    formatter_(table(), record, static_cast<int32_t*>(formatterUser_));
    check(!cell_ || *cell_ == before, "FormatRecord wrote the option cell");
}

void* FuzzHost::allocate(ProtoHost* h, uint64_t size) {
    FuzzHost& self = of(h);
    check(!self.allocated_, "allocate called more than once in set-up");
    check(size == sizeof(int32_t), "the option cell is not 4 bytes");
    self.allocated_ = true;
    if (self.setup_ == OptionSetup::NoCell) return nullptr;
    self.cellStorage_ = std::make_unique<int32_t>(static_cast<int32_t>(0xA5A5A5A5u));
    self.cell_ = self.cellStorage_.get();
    return self.cell_;
}

void FuzzHost::reserved16(ProtoHost*, void*) { fail("the service at offset 16 was called"); }
void FuzzHost::reserved56(ProtoHost*, void*) { fail("the service at offset 56 was called"); }
int32_t FuzzHost::reserved3(ProtoHost*, void*, void*, uint32_t) {
    fail("a reserved service was called");
}
int32_t FuzzHost::reserved104(ProtoHost*, void*, void*, uint32_t, int32_t, int32_t, int32_t) {
    fail("the service at offset 104 was called");
}
int32_t FuzzHost::reserved144(ProtoHost*, void*, uint32_t, void*, void*) {
    fail("the service at offset 144 was called");
}

int32_t FuzzHost::endRegistration(ProtoHost* h, uint32_t) {
    FuzzHost& self = of(h);
    check(!self.ended_, "endRegistration called twice");
    self.ended_ = true;
    return 1;
}

int32_t FuzzHost::declareItem(ProtoHost* h, int32_t* cell, const char*, uint32_t) {
    FuzzHost& self = of(h);
    check(!self.ended_, "declareItem after endRegistration");
    if (cell) {
        check(cell == self.cell_, "an option bound to memory that allocate did not give");
        if (self.setup_ == OptionSetup::Declared) *cell = self.value_;
    }
    return 1;
}

int32_t FuzzHost::registerDecoder(ProtoHost* h, ProtoDecodeFn fn, void* user, uint64_t recordSize,
                                  int32_t) {
    FuzzHost& self = of(h);
    check(fn != nullptr && self.decoder_ == nullptr, "registerDecoder: null or twice");
    check(recordSize == sizeof(MmcRecord), "registerDecoder: record size is not 40");
    self.decoder_ = fn;
    self.decoderUser_ = user;
    return 1;
}

int32_t FuzzHost::registerFormatter(ProtoHost* h, ProtoFormatFn fn, void* user, uint32_t) {
    FuzzHost& self = of(h);
    check(fn != nullptr && self.formatter_ == nullptr, "registerFormatter: null or twice");
    self.formatter_ = fn;
    self.formatterUser_ = user;
    return 1;
}

int32_t FuzzHost::registerAuxHandler(ProtoHost* h, ProtoAuxFn fn, void*, uint32_t) {
    FuzzHost& self = of(h);
    check(fn != nullptr && !self.auxRegistered_, "registerAuxHandler: null or twice");
    self.auxRegistered_ = true;
    fn(nullptr, nullptr, nullptr); // a host may call it at any time, with anything
    return 1;
}

int32_t FuzzHost::isAborted(ProtoHost* h) { return of(h).onIsAborted(); }

int32_t FuzzHost::getSample(ProtoHost* h, uint64_t index, int64_t* timestamp, SampleLevels* levels) {
    of(h).onGetSample(index, timestamp, levels);
    return 1;
}

void FuzzHost::printText(ProtoHost* h, const char* format, va_list args) {
    of(h).onPrintText(format, args);
}

void FuzzHost::setTextAttribute(ProtoHost* h, uint32_t code) { of(h).onSetTextAttribute(code); }

} // namespace mmc::fuzz
