#include "decode_host.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mmc::decode {

namespace {

// isAborted comes every 4096 samples; progress is worth a look every so often.
constexpr uint64_t kProgressPolls = 64;
constexpr uint64_t kPollInterval = 4096;
// The record store moves finished pages to its file every so many polls.
constexpr uint64_t kReleasePolls = 16;

} // namespace

void DecodeHost::bind(ProtoInterfaceFn entry) {
    setUp(entry);
    if (!callbacks().decoder) throw PluginError("the plug-in registered no decoder");
    if (!callbacks().formatter) throw PluginError("the plug-in registered no formatter");
    if (callbacks().recordSize != sizeof(MmcRecord))
        throw PluginError("the plug-in's records are " + std::to_string(callbacks().recordSize) + " bytes, not " +
                          std::to_string(sizeof(MmcRecord)));
}

int32_t DecodeHost::declareItem(int32_t* cell, const char* label, uint32_t flags) {
    if (cell && label && std::strcmp(label, kViewDatLabel) == 0) *cell = viewDat_ ? 1 : 0;
    return PluginHost::declareItem(cell, label, flags);
}

int32_t DecodeHost::isAborted() {
    // The decoder asks before every 4096th sample: the polls say how far it is.
    ++polls_;
    if (records_ && polls_ % kReleasePolls == 0) records_->release();
    if (settings_ && settings_->progress && polls_ % kProgressPolls == 0)
        settings_->progress(std::min(polls_ * kPollInterval, total_), total_, pass_);
    return settings_ && settings_->interrupted && *settings_->interrupted ? 1 : 0;
}

DecodeOutcome DecodeHost::decodeInto(SampleServer& samples, store::RecordStore& records,
                                     const DecodeSettings& settings) {
    struct Serving {
        DecodeHost& host;
        ~Serving() {
            host.serveSamplesByOverride();
            host.settings_ = nullptr;
            host.records_ = nullptr;
        }
    } serving{*this};
    samples.attach(*this);
    settings_ = &settings;
    records_ = &records;
    const uint64_t served = samples.size();
    total_ = served;
    pass_ = 1;
    polls_ = 0;

    DecodeOutcome out;
    out.capacity = records.capacity();
    samples.restart();
    const int64_t result = runDecoder(records.slots(), records.capacity(), served);
    if (result == DECODE_ABORTED) {
        if (settings.interrupted && *settings.interrupted) {
            out.interrupted = true;
            return out;
        }
        throw PluginError("the decoder stopped without being asked to");
    }
    uint64_t held = 0;
    if (result == DECODE_BUFFER_FULL) {
        // The decoder reports a full buffer once its last slot is taken:
        // every slot holds a whole record, and there are more.
        out.tooMany = true;
        held = records.capacity();
        out.count = held - 1;
    } else if (result < 0 || static_cast<uint64_t>(result) >= records.capacity()) {
        throw PluginError("the decoder returned " + std::to_string(result) + " for a buffer of " +
                          std::to_string(records.capacity()) + " records");
    } else {
        out.count = held = static_cast<uint64_t>(result);
    }
    samples.finish();
    records.finish(held);
    out.samplesExamined = samples.samplesRead();
    return out;
}

} // namespace mmc::decode
