// Fuzz target: DecodeCapture over any capture, capacity, option and abort
// schedule (input layout in capture_case.h).
//
// Fails on: a write outside the buffer it was given (guard slots, poisoned
// under ASan and checked against their pattern), a result outside
// {-2, -1, 0 .. capacity - 1}, a getSample index outside the capture or out
// of order, a broken poll rule (isAborted exactly before each sample whose
// index is a positive multiple of 4096, and -2 exactly when it answered
// nonzero), records that contradict the frames they come from, a field
// written that no record kind writes, results or records that differ from
// those of the decoding rules (reference_decoder.h), and records that differ
// between a decode with capacity N and one with 2N.
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "capture_case.h"
#include "fuzz_host.h"
#include "mmc_plugin.h"
#include "reference_decoder.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define MMC_FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MMC_FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef MMC_FUZZ_POISON
#define MMC_FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define MMC_FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

using namespace mmc::fuzz;

constexpr uint64_t kPollInterval = 4096;
constexpr size_t kGuardSlots = 4;

class DecodeHost : public FuzzHost {
public:
    explicit DecodeHost(const CaptureCase& c) : case_(c), sampleCount_(c.samples.size()) {}

    uint64_t fetched = 0;
    uint64_t polls = 0;
    bool pollPending = false;   // isAborted answered 0 and no sample was fetched since
    bool abortAnswered = false; // isAborted answered nonzero

protected:
    int32_t isAborted() override {
        check(!abortAnswered, "isAborted asked again after it answered nonzero");
        check(!pollPending, "isAborted asked twice before one sample");
        check(fetched > 0 && fetched % kPollInterval == 0,
              "isAborted asked before a sample whose index is not a positive multiple of 4096");
        check(fetched < sampleCount_, "isAborted asked after the last sample");
        ++polls;
        const int32_t answer = polls == case_.abortAtPoll ? case_.abortAnswer : 0;
        if (answer != 0) abortAnswered = true;
        else pollPending = true;
        return answer;
    }

    int32_t getSample(uint64_t index, int64_t* timestamp, SampleLevels* levels) override {
        check(!abortAnswered, "getSample after isAborted answered nonzero");
        check(index < sampleCount_, "getSample index outside the capture");
        check(index == fetched, "samples fetched out of order");
        const bool due = index > 0 && index % kPollInterval == 0;
        check(due == pollPending, due ? "a sample at a multiple of 4096 fetched without asking isAborted"
                                      : "isAborted asked, then a sample not at a multiple of 4096");
        pollPending = false;
        ++fetched;
        const CaptureCase::Served& s = case_.samples[index];
        *timestamp = s.timestamp;
        levels->clk = s.levels.clk;
        levels->cmd = s.levels.cmd;
        levels->dat0 = s.levels.dat0;
        return 1;
    }

private:
    const CaptureCase& case_;
    const uint64_t sampleCount_;
};

struct Run {
    int64_t result = 0;
    uint64_t fetched = 0;
    uint64_t polls = 0;
    bool dataMode = false;
    std::vector<MmcRecord> slots; // the capacity slots after the call
};

uint8_t patternByte(size_t k) { return static_cast<uint8_t>(0xA5u ^ (k * 0x3Bu) ^ (k >> 7)); }

bool isLongResponseCommand(int c) { return c == 2 || c == 9 || c == 10; }

// What a frame record must say about the frame it stores, and the records
// around it. `count` records are complete.
void checkFrameRecords(const std::vector<MmcRecord>& r, uint64_t count) {
    int lastCommand = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const MmcRecord& rec = r[k];
        check(rec.direction == 0 || rec.direction == 1, "a frame record whose direction is not 0 or 1");
        check(rec.commandIndex >= 0 && rec.commandIndex <= 63, "a frame record's commandIndex outside 0..63");
        const uint32_t startBit = (rec.frameBits[1] >> 15) & 1u;
        const uint32_t directionBit = (rec.frameBits[1] >> 14) & 1u;
        if (rec.direction == 1) {
            check(static_cast<uint32_t>(rec.commandIndex) == mmcCommandIndexView(rec),
                  "a command record's commandIndex is not its own index");
            check(startBit == 0 && directionBit == 1, "a command record whose frame bits 47, 46 are not 0, 1");
            lastCommand = rec.commandIndex;
        } else {
            check(rec.commandIndex == lastCommand,
                  "a response record's commandIndex is not that of the command before it");
            if (!isLongResponseCommand(lastCommand))
                check(startBit == 0 && directionBit == 0, "a response record whose frame bits 47, 46 are not 0, 0");
        }
    }
}

void checkDataRecords(const std::vector<MmcRecord>& r, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) {
        const MmcRecord& rec = r[k];
        check(rec.commandIndex >= 0 && rec.commandIndex <= 63, "a data-byte record's commandIndex outside 0..63");
        const int32_t expected = k == 0 ? 0 : r[k - 1].byteIndex + 1;
        check(rec.byteIndex == expected || (k > 0 && rec.byteIndex == 0),
              "a data-byte record's byteIndex neither follows the one before nor starts a block");
    }
}

// The fields a record of each kind defines.
bool sameRecord(const MmcRecord& a, const MmcRecord& b, bool dataMode) {
    if (a.timestamp != b.timestamp || a.commandIndex != b.commandIndex) return false;
    if (dataMode)
        return a.argument == b.argument && (a.datBits & 0xFF) == (b.datBits & 0xFF) && a.byteIndex == b.byteIndex;
    return a.direction == b.direction && std::memcmp(a.frameBits, b.frameBits, sizeof a.frameBits) == 0;
}

// Whether bytes [offset, offset + n) of a record slot still hold the fill pattern.
bool untouched(const MmcRecord& r, uint64_t slot, size_t offset, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    const size_t base = (kGuardSlots + static_cast<size_t>(slot)) * sizeof(MmcRecord);
    for (size_t k = offset; k < offset + n; ++k)
        if (bytes[k] != patternByte(base + k)) return false;
    return true;
}

void checkAgainstRules(const CaptureCase& c, const Run& run) {
    for (uint64_t k = 0; k < run.slots.size(); ++k) {
        const MmcRecord& r = run.slots[k];
        check(untouched(r, k, offsetof(MmcRecord, reserved), sizeof r.reserved), "a record's reserved bytes written");
        if (!run.dataMode) {
            check(untouched(r, k, offsetof(MmcRecord, argument), sizeof r.argument) &&
                      untouched(r, k, offsetof(MmcRecord, byteIndex), sizeof r.byteIndex),
                  "argument or byteIndex written with the option off");
        }
    }
    if (c.wildLevels) return; // the rules define levels 0 and 1 only

    std::vector<MmcRecord> expected(run.slots.size());
    auto* bytes = reinterpret_cast<unsigned char*>(expected.data());
    for (size_t k = 0; k < expected.size() * sizeof(MmcRecord); ++k)
        bytes[k] = patternByte(kGuardSlots * sizeof(MmcRecord) + k);
    const ReferenceResult ref = referenceDecode(c, run.dataMode, expected);
    check(run.result == ref.result, "the result is not the one the decoding rules give");
    check(run.fetched == ref.fetched && run.polls == ref.polls,
          "samples fetched or polls made differ from the decoding rules");
    for (uint64_t k = 0; k < ref.completed; ++k)
        check(sameRecord(run.slots[k], expected[k], run.dataMode), "a record differs from the decoding rules");
}

Run decodeOnce(const CaptureCase& c, uint64_t capacity) {
    DecodeHost host(c);
    host.bind(c.option, c.optionValue, c.version);
    const uint64_t sampleCount = c.samples.size();

    const size_t slots = static_cast<size_t>(capacity) + 2 * kGuardSlots;
    const size_t bytes = slots * sizeof(MmcRecord);
    // Exactly the slots and guards, so that ASan also sees a stray write
    // beyond the guards.
    std::unique_ptr<unsigned char[]> storage(new unsigned char[bytes]);
    for (size_t k = 0; k < bytes; ++k) storage[k] = patternByte(k);
    auto* records = reinterpret_cast<MmcRecord*>(storage.get()) + kGuardSlots;
    unsigned char* guardAfter = reinterpret_cast<unsigned char*>(records + capacity);
    const size_t guardBytes = kGuardSlots * sizeof(MmcRecord);

    MMC_FUZZ_POISON(storage.get(), guardBytes);
    MMC_FUZZ_POISON(guardAfter, guardBytes);
    Run run;
    run.result = host.decode(records, capacity, sampleCount);
    MMC_FUZZ_UNPOISON(storage.get(), guardBytes);
    MMC_FUZZ_UNPOISON(guardAfter, guardBytes);

    for (size_t k = 0; k < guardBytes; ++k) {
        check(storage[k] == patternByte(k), "DecodeCapture wrote the guard before the buffer");
        const size_t after = bytes - guardBytes + k;
        check(storage[after] == patternByte(after), "DecodeCapture wrote the guard after the buffer");
    }

    run.fetched = host.fetched;
    run.polls = host.polls;
    run.dataMode = host.cell() != nullptr && *host.cell() != 0;
    run.slots.assign(records, records + capacity);

    const int64_t r = run.result;
    check(!host.pollPending, "isAborted answered 0 and no sample followed");
    check((r == DECODE_ABORTED) == host.abortAnswered, "-2 is not the result exactly when isAborted answered nonzero");
    if (sampleCount == 0 || capacity == 0) {
        check(r == (sampleCount == 0 ? 0 : DECODE_BUFFER_FULL),
              sampleCount == 0 ? "no samples did not give 0" : "capacity 0 did not give -1");
        check(host.fetched == 0 && host.polls == 0, "samples fetched or isAborted asked with nothing to do");
        for (size_t k = 0; k < bytes; ++k)
            check(storage[k] == patternByte(k), "the buffer was touched with nothing to do");
        return run;
    }
    check(r == DECODE_BUFFER_FULL || r == DECODE_ABORTED || (r >= 0 && static_cast<uint64_t>(r) < capacity),
          "result outside {-2, -1, 0 .. capacity - 1}");
    if (r >= 0) check(host.fetched == sampleCount, "a count returned before every sample was fetched");
    if (r != DECODE_ABORTED) {
        const uint64_t complete = r >= 0 ? static_cast<uint64_t>(r) : capacity;
        if (run.dataMode) checkDataRecords(run.slots, complete);
        else checkFrameRecords(run.slots, complete);
    }
    checkAgainstRules(c, run);
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CaptureCase c; // its sample memory serves every input
    parseCaptureCase(data, size, c);
    const Run small = decodeOnce(c, c.capacity);
    if (c.capacity == 0 || c.samples.empty()) return 0;

    // Capacity only decides where the decode stops: with twice the slots the
    // first records are the same.
    const Run large = decodeOnce(c, 2 * c.capacity);
    check(small.dataMode == large.dataMode, "the option read differently in two decodes");
    if (small.result == DECODE_BUFFER_FULL) {
        check(large.result == DECODE_BUFFER_FULL || large.result == DECODE_ABORTED ||
                  static_cast<uint64_t>(large.result) >= c.capacity,
              "capacity N filled up, but capacity 2N gave fewer than N records");
        check(large.fetched >= small.fetched, "capacity 2N stopped before capacity N filled up");
    } else {
        check(large.result == small.result, "capacity N and 2N gave different results");
        check(large.fetched == small.fetched && large.polls == small.polls,
              "capacity N and 2N fetched different samples");
    }
    // Every slot of the smaller buffer holds a completed record, the
    // assembly slot or the untouched pattern, and each the same in both.
    for (uint64_t k = 0; k < c.capacity; ++k)
        check(sameRecord(small.slots[k], large.slots[k], small.dataMode),
              "capacity N and 2N gave different first records");
    return 0;
}
