// Fuzz target: one capture reader of the command-line decoder over any
// bytes. Built once per format (MMC_FUZZ_FORMAT_SIGROK, _VCD or _CSV): the
// bytes go to that format's reader whatever they look like.
//
// Any bytes must give samples or one clear error: a CaptureError whose
// message is one line that names the input and says what is wrong. Anything
// else thrown, a crash, a sanitizer report or a hang (libFuzzer's -timeout)
// is a finding, and so are samples that contradict themselves: a chunk that
// does not continue where the last one ended, level bits beyond the lines
// (CLK, CMD, DAT0 to DAT7) or of a DAT1 to DAT7 line no channel feeds, DAT0
// not held high when no channel feeds it, time that goes backwards, a sample
// count other than the samples delivered, change lists that do not say what
// the samples say, and a second pass (after rewind, or with worker threads
// inflating ahead) that does not give the same samples (or also fail). For sigrok sessions, samples read
// from an archive whose metadata or chunks fail their CRC-32 check are a
// silent wrong result too.
//
// Every input is also read in tiny pieces: reads of 1 to 64 bytes and chunks
// of 1 to 64 samples (picked from the input's hash; MMC_FUZZ_READ_SIZE and
// MMC_FUZZ_CHUNK_SAMPLES pin them), so that every buffer boundary falls
// somewhere in a token, a line, an instant or a member. That read must give
// the same samples and the same error; for VCD and CSV it reads through a
// source that cannot rewind, as a stream is read. And an input that reads
// without error is read again cut short at a point picked from its hash: what
// comes before the error (or the end) must be a prefix of its samples, all
// of them when there is an error, all but the last when there is none (a cut
// at a line's end cannot be told from an end).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(MMC_FUZZ_FORMAT_SIGROK)
#include <libdeflate.h>
#include <zip.h>
#endif

#include "byte_source.h"
#include "capture_reader.h"
#include "change_code.h"
#include "channel_choice.h"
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

// How one pass reads.
struct Sizes {
    int workers = 0;
    size_t readSize = 0;
    size_t chunkSamples = 0;
    size_t memoryBudget = size_t{8} << 20;
    bool once = false; // VCD, CSV: through a source that cannot rewind
    bool wideByPosition = false; // DAT1 to DAT7 without their names: channels 3 to 9
};

// A memory source that, as a stream, cannot go back: a rewind is a finding.
class OnceSource : public ByteSource {
public:
    explicit OnceSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t read(uint8_t* dst, size_t n) override {
        const size_t take = std::min(n, bytes_.size() - pos_);
        if (take) std::memcpy(dst, bytes_.data() + pos_, take);
        pos_ += take;
        return take;
    }
    void rewind() override { check(false, "a reader rewound its source before reading its samples"); }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

std::unique_ptr<CaptureReader> openReader(std::span<const uint8_t> bytes, const Sizes& sizes) {
    ReaderOptions options;
    options.workers = sizes.workers;
    options.memoryBudget = sizes.memoryBudget;
    options.readSize = sizes.readSize;
    options.chunkSamples = sizes.chunkSamples;
#if defined(MMC_FUZZ_FORMAT_SIGROK)
    return makeSigrokReader(ArchiveOrigin::memory(bytes), kName, options);
#else
    std::unique_ptr<ByteSource> source =
        sizes.once ? std::make_unique<OnceSource>(bytes) : memorySource(bytes, kName);
#if defined(MMC_FUZZ_FORMAT_VCD)
    return makeVcdReader(std::move(source), kName, options);
#else
    return makeCsvReader(std::move(source), kName, options);
#endif
#endif
}

// What one read gave: the samples (a digest, and each one when asked for),
// and the error that ended it, if one did.
struct Outcome {
    uint64_t samples = 0;
    uint64_t digest = 0;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

void mix(uint64_t& h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
}

struct Sample {
    Levels levels;
    int64_t tick;
    bool operator==(const Sample&) const = default;
};

// The lines a selection feeds (DAT0 also when held high).
Levels fedLines(const Selection& s) {
    Levels fed = kPluginLines;
    for (unsigned n = 1; n < kDatLines; ++n)
        if (s.dat(n)) fed = static_cast<Levels>(fed | datBit(n));
    return fed;
}

// Reads every chunk (until the end or an error), checking each.
void readAll(CaptureReader& reader, const Selection& selection, Outcome& out, std::vector<Sample>* keep) {
    Chunk chunk;
    std::optional<int64_t> lastTick;
    out.samples = 0;
    out.digest = 0;
    try {
        while (reader.next(chunk)) {
            check(chunk.first == out.samples, "a chunk does not continue where the last one ended");
            check(chunk.count > 0 && chunk.levels != nullptr, "an empty chunk");
            for (size_t k = 0; k < chunk.count; ++k) {
                const Levels levels = chunk.levels[k];
                check((levels & ~fedLines(selection)) == 0, "level bits beyond the lines chosen");
                if (!selection.dat0) check((levels & kDatBit) != 0, "DAT0 not held high without a DAT0 channel");
                const int64_t tick = chunk.tick(k);
                check(!lastTick || tick >= *lastTick, "time goes backwards between samples");
                lastTick = tick;
                mix(out.digest, levels);
                mix(out.digest, static_cast<uint64_t>(tick));
                if (keep) keep->push_back({levels, tick});
            }
            out.samples += chunk.count;
        }
    } catch (const CaptureError& e) {
        out.error = e.what();
        throw;
    }
}

void checkError(const CaptureError& e) {
    const std::string what = e.what();
    check(what.rfind(kName + ": ", 0) == 0, "an error message that does not start with the input's name");
    check(what.size() > kName.size() + 2, "an error message that says nothing");
    check(what.find('\n') == std::string::npos, "an error message of more than one line");
}

// The samples' changes read by change lists, joined: each list's entries at
// their samples, the first of a list only where its levels differ from the
// last before it; each list checked against itself.
std::vector<Sample> readChanges(CaptureReader& reader, std::optional<std::string>& error) {
    std::vector<Sample> out;
    ChangeList list;
    uint64_t next = 0;
    try {
        while (reader.nextChanges(list)) {
            check(list.first == next && list.samples > 0 && list.entries > 0, "a change list out of place");
            next += list.samples;
            const uint8_t* p = list.code.data();
            const uint8_t* end = p + list.code.size();
            changecode::Entry e;
            uint64_t at = list.first - 1;
            int64_t tick = 0;
            for (uint64_t k = 0; k < list.entries; ++k) {
                check(p < end, "a change list with fewer entries than it states");
                p = changecode::get(p, list.ticked, e);
                at += e.gap;
                tick = list.ticked ? changecode::tickAfter(tick, e.step) : static_cast<int64_t>(at);
                check(at < list.first + list.samples, "a change past the end of its list");
                if (k > 0 || out.empty() || out.back().levels != e.levels) out.push_back({e.levels, tick});
            }
            check(p == end, "a change list with more code than its entries");
            check(e.levels == list.lastLevels && tick == list.lastEntryTick && at == list.lastEntry,
                  "a change list's last entry is not the one it states");
        }
    } catch (const CaptureError& e) {
        error = e.what();
    }
    return out;
}

// The changes of samples: each that differs from the one before.
std::vector<Sample> changesOf(const std::vector<Sample>& samples) {
    std::vector<Sample> out;
    for (const Sample& s : samples)
        if (out.empty() || out.back().levels != s.levels) out.push_back(s);
    return out;
}

// Opens, picks channels as a user might (the usual names, else the first
// ones) and reads everything; without an error (and unless reading once),
// checks the sample count, then rewinds and reads again, and reads the
// change lists.
Outcome run(std::span<const uint8_t> bytes, const Sizes& sizes, std::vector<Sample>* keep = nullptr) {
    Outcome out;
    const bool wideByPosition = sizes.wideByPosition;
    try {
        auto reader = openReader(bytes, sizes);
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
            // DAT1 to DAT7 of a wide bus, by their names, else (on a hash's
            // whim) the channels after the first three.
            for (unsigned n = 1; n < kDatLines; ++n) {
                if (const auto dat = findUsualChannel(channels, datRole(n))) selection.upperDat[n - 1] = *dat;
                else if (wideByPosition && channels.size() > 2 + n) selection.upperDat[n - 1] = channels[2 + n].index;
            }
        }
        reader->select(selection);
#if defined(MMC_FUZZ_FORMAT_SIGROK)
        const uint64_t stated = reader->sampleCount(); // from the directory, before reading
#endif
        readAll(*reader, selection, out, keep);
#if defined(MMC_FUZZ_FORMAT_SIGROK)
        check(out.samples == stated, "other samples delivered than the sample count");
#endif
        if (sizes.once) return out;
        check(reader->sampleCount() == out.samples, "other samples delivered than the sample count");
        reader->rewind();
        std::vector<Sample> samples;
        Outcome again;
        readAll(*reader, selection, again, &samples);
        check(again == out, "a second pass after rewind gave other samples");
        reader->rewind();
        std::optional<std::string> listError;
        const std::vector<Sample> listed = readChanges(*reader, listError);
        check(!listError, "change lists fail where the samples read whole");
        check(listed == changesOf(samples), "change lists that do not say what the samples say");
    } catch (const CaptureError& e) {
        checkError(e);
        out.error = e.what();
    }
    return out;
}

uint64_t hashOf(std::span<const uint8_t> bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

size_t sizeFromEnv(const char* name, size_t picked) {
    const char* v = std::getenv(name);
    if (!v || !*v) return picked;
    const unsigned long n = std::strtoul(v, nullptr, 10);
    return n > 0 ? static_cast<size_t>(n) : picked;
}

#if defined(MMC_FUZZ_FORMAT_SIGROK)
// Reads a member to its end, which is where libzip checks its CRC-32: the
// bytes, or nothing when it cannot be read; `crcFailed` tells why.
std::optional<std::string> readMember(zip_t* archive, zip_uint64_t index, bool& crcFailed) {
    zip_file_t* f = zip_fopen_index(archive, index, 0);
    if (!f) return std::nullopt;
    std::string data;
    char buffer[4096];
    zip_int64_t got;
    while ((got = zip_fread(f, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(got));
    if (got < 0 && zip_error_code_zip(zip_file_get_error(f)) == ZIP_ER_CRC) crcFailed = true;
    zip_fclose(f);
    if (got < 0) return std::nullopt;
    return data;
}

// Whether a member that samples come from fails its CRC-32: the metadata
// (its stated size, as a reader takes it), or a chunk of the capture file the
// metadata names (read by libzip to its end, where libzip checks the CRC).
// An archive libzip cannot open says nothing.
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
    std::string capture = "logic-1";
    const zip_int64_t at = zip_name_locate(archive, "metadata", 0);
    if (at >= 0) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(at), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
            (st.valid & ZIP_STAT_CRC) && st.size < (size_t{1} << 20)) {
            if (zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(at), 0)) {
                std::vector<uint8_t> stated(static_cast<size_t>(st.size));
                zip_uint64_t done = 0;
                zip_int64_t got = 1;
                while (done < st.size && (got = zip_fread(f, stated.data() + done, st.size - done)) > 0)
                    done += static_cast<zip_uint64_t>(got);
                if (done == st.size && libdeflate_crc32(0, stated.data(), stated.size()) != st.crc) failed = true;
                zip_fclose(f);
            }
        }
        bool ignored = false;
        if (const auto text = readMember(archive, static_cast<zip_uint64_t>(at), ignored)) {
            const size_t key = text->find("capturefile=");
            if (key != std::string::npos) {
                const size_t from = key + 12;
                const size_t to = text->find_first_of("\r\n", from);
                capture = text->substr(from, to == std::string::npos ? std::string::npos : to - from);
                while (!capture.empty() && (capture.back() == ' ' || capture.back() == '\t')) capture.pop_back();
                while (!capture.empty() && (capture.front() == ' ' || capture.front() == '\t')) capture.erase(0, 1);
            }
        }
    }
    // Chunks as the session names them: the capture file itself, or it with
    // "-N" for N from 1.
    const auto isChunk = [&](std::string_view name) {
        if (name == capture) return true;
        if (name.size() <= capture.size() + 1 || name.substr(0, capture.size()) != capture || name[capture.size()] != '-')
            return false;
        const std::string_view number = name.substr(capture.size() + 1);
        bool nonzero = false;
        for (char c : number) {
            if (c < '0' || c > '9') return false;
            nonzero = nonzero || c != '0';
        }
        return nonzero;
    };
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n && !failed; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name && isChunk(name)) readMember(archive, static_cast<zip_uint64_t>(i), failed);
    }
    zip_discard(archive);
    return failed;
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const uint64_t hash = hashOf(bytes);
    std::vector<Sample> samples;
    Sizes plain;
    plain.wideByPosition = (hash >> 24) & 1;
    const Outcome first = run(bytes, plain, &samples);

    // In tiny pieces: the same samples, the same error.
    Sizes tiny = plain;
    tiny.readSize = sizeFromEnv("MMC_FUZZ_READ_SIZE", 1 + hash % 64);
    tiny.chunkSamples = sizeFromEnv("MMC_FUZZ_CHUNK_SAMPLES", 1 + (hash >> 8) % 64);
#if defined(MMC_FUZZ_FORMAT_SIGROK)
    tiny.memoryBudget = 1; // every member streamed, in pieces of chunkSamples
    const Outcome pieces = run(bytes, tiny);
    // Streamed members give their samples before their end and CRC are
    // checked, but the error is the same.
    check(pieces.error.has_value() == first.error.has_value(),
          "streaming members in small pieces and inflating them whole disagree on whether the capture can be read");
    check(pieces.error == first.error, "streaming members in small pieces gave another error");
    if (!first.error) check(pieces == first, "streaming members in small pieces gave other samples");
    // Chunks inflated ahead on worker threads must change nothing.
    Sizes threaded = plain;
    threaded.workers = 2;
    threaded.chunkSamples = tiny.chunkSamples; // runs of a member or a few, handed from thread to thread
    const Outcome ahead = run(bytes, threaded);
    check(ahead == first, "worker threads gave other samples or another error");
    if (!first.error && first.samples > 0)
        check(!someMemberFailsCrc(bytes), "samples read from an archive whose members fail their CRC check");
#else
    tiny.once = true;
    check(run(bytes, tiny) == first, "reading in tiny pieces, once, gave other samples or another error");
#endif

    // Cut short: a prefix of the samples, then (usually) an error.
    if (!first.error && size > 1) {
        const size_t cut = 1 + static_cast<size_t>((hash >> 16) % (size - 1));
        std::vector<Sample> before;
        const Outcome shorter = run(bytes.first(cut), plain, &before);
        const size_t sound = shorter.error ? before.size() : (before.empty() ? 0 : before.size() - 1);
        check(sound <= samples.size() && std::equal(before.begin(), before.begin() + static_cast<ptrdiff_t>(sound),
                                                    samples.begin()),
              "a capture cut short gave samples that the whole one does not begin with");
    }
    return 0;
}
