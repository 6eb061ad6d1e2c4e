// Fuzz target: one capture reader of the command-line decoder over any
// bytes. Built once per format (MMC_FUZZ_FORMAT_SIGROK, _VCD or _CSV): the
// bytes go to that format's reader whatever they look like.
//
// Any bytes must give samples or one clear error: a CaptureError whose
// message is one line that names the input and says what is wrong. Anything
// else thrown, a crash, a sanitizer report or a hang (libFuzzer's -timeout)
// is a finding, and so are samples that contradict themselves: a chunk that
// does not continue where the last one ended, level bits beyond CLK, CMD and
// DAT0, DAT0 not held high when no channel feeds it, time that goes
// backwards, a sample count other than the samples delivered, and a second
// pass (after rewind, or with worker threads inflating ahead) that does not
// give the same samples (or also fail). For sigrok sessions, samples read
// from an archive whose members fail their CRC-32 check (as libzip reads
// them) are a silent wrong result too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(MMC_FUZZ_FORMAT_SIGROK)
#include <zip.h>
#endif

#include "byte_source.h"
#include "capture_reader.h"
#include "fuzz_host.h"
#include "readers_internal.h"

namespace {

using namespace mmc::capture;
using mmc::fuzz::check;

#if defined(MMC_FUZZ_FORMAT_SIGROK)
const std::string kName = "fuzz-input.sr";
#elif defined(MMC_FUZZ_FORMAT_VCD)
const std::string kName = "fuzz-input.vcd";
#elif defined(MMC_FUZZ_FORMAT_CSV)
const std::string kName = "fuzz-input.csv";
#else
#error "define the format this target reads"
#endif

std::unique_ptr<CaptureReader> openReader(std::span<const uint8_t> bytes, int workers) {
    ReaderOptions options;
    options.workers = workers;
    options.memoryBudget = size_t{8} << 20;
#if defined(MMC_FUZZ_FORMAT_SIGROK)
    return makeSigrokReader(ArchiveOrigin{{}, bytes, bytes.size()}, kName, options);
#elif defined(MMC_FUZZ_FORMAT_VCD)
    return makeVcdReader(memorySource(bytes, kName), kName, options);
#else
    return makeCsvReader(memorySource(bytes, kName), kName, options);
#endif
}

// What one read gave: a digest of every sample, or the error.
struct Outcome {
    uint64_t samples = 0;
    uint64_t digest = 0;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

void mix(uint64_t& h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
}

Outcome readAll(CaptureReader& reader, const Selection& selection, uint64_t count) {
    Outcome out;
    Chunk chunk;
    std::optional<int64_t> lastTick;
    while (reader.next(chunk)) {
        check(chunk.first == out.samples, "a chunk does not continue where the last one ended");
        check(chunk.count > 0 && chunk.levels != nullptr, "an empty chunk");
        for (size_t k = 0; k < chunk.count; ++k) {
            const uint8_t levels = chunk.levels[k];
            check((levels & ~(kClkBit | kCmdBit | kDatBit)) == 0, "level bits beyond CLK, CMD and DAT0");
            if (!selection.dat0) check((levels & kDatBit) != 0, "DAT0 not held high without a DAT0 channel");
            const int64_t tick = chunk.tick(k);
            check(!lastTick || tick >= *lastTick, "time goes backwards between samples");
            lastTick = tick;
            mix(out.digest, levels);
            mix(out.digest, static_cast<uint64_t>(tick));
        }
        out.samples += chunk.count;
        check(out.samples <= count, "more samples delivered than the sample count");
    }
    check(out.samples == count, "fewer samples delivered than the sample count");
    return out;
}

void checkError(const CaptureError& e) {
    const std::string what = e.what();
    check(what.rfind(kName + ": ", 0) == 0, "an error message that does not start with the input's name");
    check(what.size() > kName.size() + 2, "an error message that says nothing");
    check(what.find('\n') == std::string::npos, "an error message of more than one line");
}

// Opens, picks channels as a user might (the usual names, else the first
// ones), reads everything, then rewinds and reads again.
Outcome run(std::span<const uint8_t> bytes, int workers) {
    Outcome out;
    try {
        auto reader = openReader(bytes, workers);
        const auto& channels = reader->channels();
        Selection selection{0, 1, 2}; // with no channels, selecting must fail clearly
        if (!channels.empty()) {
            const auto pick = [&](Role role, size_t fallback) {
                if (const auto found = findUsualChannel(channels, role)) return *found;
                return channels[fallback % channels.size()].index;
            };
            selection.clk = pick(Role::Clk, 0);
            selection.cmd = pick(Role::Cmd, 1);
            selection.dat0.reset();
            if (const auto dat = findUsualChannel(channels, Role::Dat0)) selection.dat0 = *dat;
            else if (channels.size() > 2) selection.dat0 = channels[2].index;
        }
        reader->select(selection);
        const uint64_t count = reader->sampleCount();
        out = readAll(*reader, selection, count);
        reader->rewind();
        check(readAll(*reader, selection, count) == out, "a second pass after rewind gave other samples");
    } catch (const CaptureError& e) {
        checkError(e);
        out.error = e.what();
    }
    return out;
}

#if defined(MMC_FUZZ_FORMAT_SIGROK)
// Whether libzip, reading the members a session's samples come from (the
// metadata and the logic chunks) to their end, finds one whose CRC-32 does
// not match. An archive libzip cannot open says nothing.
bool someMemberFailsCrc(std::span<const uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        if (source) zip_source_free(source);
        return false;
    }
    bool failed = false;
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    std::vector<uint8_t> buffer(size_t{1} << 16);
    for (zip_int64_t i = 0; i < n && !failed; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!name || (std::strcmp(name, "metadata") != 0 && std::strncmp(name, "logic-", 6) != 0)) continue;
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        zip_int64_t got;
        while ((got = zip_fread(f, buffer.data(), buffer.size())) > 0) {
        }
        if (got < 0 && zip_error_code_zip(zip_file_get_error(f)) == ZIP_ER_CRC) failed = true;
        zip_fclose(f);
    }
    zip_discard(archive);
    return failed;
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const Outcome first = run(bytes, 0);
#if defined(MMC_FUZZ_FORMAT_SIGROK)
    // Chunks inflated ahead on worker threads must change nothing.
    // (Which error comes first may differ: workers look at later chunks early.)
    const Outcome threaded = run(bytes, 2);
    check(threaded.error.has_value() == first.error.has_value(),
          "worker threads and the calling thread disagree on whether the capture can be read");
    if (!first.error)
        check(threaded.samples == first.samples && threaded.digest == first.digest,
              "worker threads gave other samples");
    if (!first.error)
        check(!someMemberFailsCrc(bytes), "samples read from an archive whose members fail their CRC check");
#endif
    (void)first;
    return 0;
}
