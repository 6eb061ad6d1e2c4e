// The host application's table of services, as it hands it to the plug-in.
//
// Every service takes the table itself as its first argument. The layout is
// fixed by the host (pointers are 8 bytes on the 64-bit targets we ship); the
// static_asserts below pin every offset so that a compiler or a careless edit
// cannot move a member.
#ifndef MMC_PROTO_HOST_H
#define MMC_PROTO_HOST_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

struct ProtoHost;
struct MmcRecord;

// Levels of one sample, 0 (low) or 1 (high), in channel declaration order.
struct SampleLevels {
    int32_t clk;
    int32_t cmd;
    int32_t dat0;
};

// Callbacks the plug-in registers with the host.
using ProtoDecodeFn = int64_t (*)(ProtoHost* host, MmcRecord* records, uint64_t capacity,
                                  void* ignored, uint64_t sampleCount, int32_t* viewDat);
using ProtoFormatFn = void (*)(ProtoHost* host, const MmcRecord* record, int32_t* viewDat);
using ProtoAuxFn = void (*)(void* a, void* b, void* c);

// Services. Results the plug-in never inspects are still typed, as int32.
using ProtoAllocateFn = void* (*)(ProtoHost* host, uint64_t size);
using ProtoReserved16Fn = void (*)(ProtoHost* host, void* value);
using ProtoEndRegistrationFn = int32_t (*)(ProtoHost* host, uint32_t value);
using ProtoDeclareItemFn = int32_t (*)(ProtoHost* host, int32_t* cell, const char* label,
                                       uint32_t flags);
using ProtoIsAbortedFn = int32_t (*)(ProtoHost* host);
using ProtoGetSampleFn = int32_t (*)(ProtoHost* host, uint64_t index, int64_t* timestamp,
                                     SampleLevels* levels);
using ProtoReserved56Fn = void (*)(ProtoHost* host, void* value);
using ProtoPrintTextFn = void (*)(ProtoHost* host, const char* format, va_list args);
using ProtoSetTextAttributeFn = void (*)(ProtoHost* host, uint32_t code);
using ProtoRegisterDecoderFn = int32_t (*)(ProtoHost* host, ProtoDecodeFn fn, void* user,
                                           uint64_t recordSize, int32_t value);
using ProtoRegisterFormatterFn = int32_t (*)(ProtoHost* host, ProtoFormatFn fn, void* user,
                                             uint32_t value);
using ProtoReserved3Fn = int32_t (*)(ProtoHost* host, void* a, void* b, uint32_t value);
using ProtoReserved104Fn = int32_t (*)(ProtoHost* host, void* a, void* b, uint32_t value,
                                       int32_t x, int32_t y, int32_t z);
using ProtoRegisterAuxHandlerFn = int32_t (*)(ProtoHost* host, ProtoAuxFn fn, void* user,
                                              uint32_t value);
using ProtoReserved144Fn = int32_t (*)(ProtoHost* host, void* a, uint32_t value, void* b,
                                       void* c);

struct ProtoHost {
    int32_t version;                            //   0 host's interface version
    ProtoAllocateFn allocate;                   //   8 memory valid while loaded
    ProtoReserved16Fn reserved16;               //  16 not called
    ProtoEndRegistrationFn endRegistration;     //  24 last call of set-up
    ProtoDeclareItemFn declareItem;             //  32 channel (null cell) or option
    ProtoIsAbortedFn isAborted;                 //  40 nonzero: stop decoding
    ProtoGetSampleFn getSample;                 //  48 one sample by index
    ProtoReserved56Fn reserved56;               //  56 not called
    ProtoPrintTextFn printText;                 //  64 appends printf-formatted text
    ProtoSetTextAttributeFn setTextAttribute;   //  72 applies to the text that follows
    ProtoRegisterDecoderFn registerDecoder;     //  80
    ProtoRegisterFormatterFn registerFormatter; //  88
    ProtoReserved3Fn reserved96;                //  96 not called
    ProtoReserved104Fn reserved104;             // 104 not called
    ProtoReserved3Fn reserved112;               // 112 not called
    ProtoRegisterAuxHandlerFn registerAuxHandler; // 120
    ProtoReserved3Fn reserved128;               // 128 not called; from version 2
    ProtoReserved3Fn reserved136;               // 136 not called; from version 2
    ProtoReserved144Fn reserved144;             // 144 not called
    int32_t pluginVersion;                      // 152 written by the plug-in
};

} // extern "C"

static_assert(sizeof(void*) == 8, "the host table is laid out for 64-bit pointers");
static_assert(sizeof(SampleLevels) == 12);
static_assert(offsetof(SampleLevels, clk) == 0);
static_assert(offsetof(SampleLevels, cmd) == 4);
static_assert(offsetof(SampleLevels, dat0) == 8);
static_assert(offsetof(ProtoHost, version) == 0);
static_assert(offsetof(ProtoHost, allocate) == 8);
static_assert(offsetof(ProtoHost, reserved16) == 16);
static_assert(offsetof(ProtoHost, endRegistration) == 24);
static_assert(offsetof(ProtoHost, declareItem) == 32);
static_assert(offsetof(ProtoHost, isAborted) == 40);
static_assert(offsetof(ProtoHost, getSample) == 48);
static_assert(offsetof(ProtoHost, reserved56) == 56);
static_assert(offsetof(ProtoHost, printText) == 64);
static_assert(offsetof(ProtoHost, setTextAttribute) == 72);
static_assert(offsetof(ProtoHost, registerDecoder) == 80);
static_assert(offsetof(ProtoHost, registerFormatter) == 88);
static_assert(offsetof(ProtoHost, reserved96) == 96);
static_assert(offsetof(ProtoHost, reserved104) == 104);
static_assert(offsetof(ProtoHost, reserved112) == 112);
static_assert(offsetof(ProtoHost, registerAuxHandler) == 120);
static_assert(offsetof(ProtoHost, reserved128) == 128);
static_assert(offsetof(ProtoHost, reserved136) == 136);
static_assert(offsetof(ProtoHost, reserved144) == 144);
static_assert(offsetof(ProtoHost, pluginVersion) == 152);

#endif
