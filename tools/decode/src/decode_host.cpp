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

DecodeOutcome DecodeHost::decode(SampleServer& samples, const DecodeSettings& settings) {
    // The table serves `samples` for this call only.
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
    const uint64_t served = samples.size(); // what the decoder is told the capture holds
    total_ = served;

    DecodeOutcome out;
    const uint64_t limit = settings.maxRecords + 1; // a full buffer reports -1
    uint64_t capacity = std::min(std::max<uint64_t>(settings.initialCapacity, 2), limit);
    for (unsigned pass = 1;; ++pass) {
        out.records.reset();
        out.records.reset(new MmcRecord[capacity]); // untouched pages cost nothing
        out.capacity = capacity;
        out.passes = pass;
        pass_ = pass;
        polls_ = 0;
        samples.restart();
        const int64_t result = runDecoder(out.records.get(), capacity, served);
        if (result == DECODE_ABORTED) {
            if (settings.interrupted && *settings.interrupted) {
                out.interrupted = true;
                out.count = 0;
                return out;
            }
            throw PluginError("the decoder stopped without being asked to");
        }
        if (result == DECODE_BUFFER_FULL) {
            if (capacity >= limit)
                throw TooManyRecords("more than " + std::to_string(settings.maxRecords) +
                                     " records; raise --max-records");
            // At least twice the room; more if the part decoded so far says
            // the whole capture needs it, so that big captures take few passes.
            uint64_t next = capacity * 2;
            const uint64_t reached = polls_ * kPollInterval;
            if (reached > 0 && reached < served) {
                const double estimate = static_cast<double>(capacity) * static_cast<double>(served) /
                                        static_cast<double>(reached) * 1.1;
                if (estimate > static_cast<double>(next))
                    next = estimate >= static_cast<double>(limit) ? limit : static_cast<uint64_t>(estimate);
            }
            capacity = std::min(next, limit);
            continue;
        }
        if (result < 0 || static_cast<uint64_t>(result) >= capacity)
            throw PluginError("the decoder returned " + std::to_string(result) + " for a buffer of " +
                              std::to_string(capacity) + " records");
        samples.finish();
        out.count = static_cast<uint64_t>(result);
        out.samplesExamined = samples.samplesRead();
        return out;
    }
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
    out.passes = 1;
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
