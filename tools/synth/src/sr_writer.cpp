// The .sr writer. A sigrok session file is a plain zip; it is written here
// member by member as the capture streams in, each chunk compressed with
// libdeflate the moment it is full. (libzip, which the readers use, writes
// an archive only when it is closed and holds every member's data until
// then; that does not stream, so the few records of the zip container are
// written here directly.)
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <libdeflate.h>

#include "mmc_common/printable.h"
#include "mmc_synth/writers.h"

namespace mmc::synth {
namespace {

// A fixed modification time (2020-01-01 00:00), so that the same script
// gives the same file.
constexpr uint16_t kDosTime = 0;
// The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day in the low
// bits: (40 << 9) | (1 << 5) | 1 is 0x5021.
constexpr uint16_t kDosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;

// Zip fields are little-endian whatever the host, so the bytes are pushed lowest first; bits above
// 16 are dropped. Through put32, 0x04034B50 comes out as 50 4B 03 04.
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFFu);
    put16(b, v >> 16);
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}

// The probes a wide analyser has beside CLK, CMD and DAT0 (bits 0 to 2).
constexpr unsigned kBusProbes = 3;
constexpr unsigned kMaxProbes = 64;
constexpr unsigned kMaxUnitSize = 8;
// Bits 3 to 9 are DAT1 to DAT7: driven where the capture has them; on a
// 1-line bus DAT1 to DAT3, where there are probes for them, are held high by
// their pull-ups.
constexpr unsigned kPulledUpLines = 3;

// memcpy does the store because dst is a plain byte pointer with no promise of alignment for Word.
template <class Word>
void fillWords(uint8_t* dst, size_t count, uint64_t value) {
    const Word w = static_cast<Word>(value);
    for (size_t k = 0; k < count; ++k) std::memcpy(dst + k * sizeof(Word), &w, sizeof(Word));
}

// `count` samples of `unit` bytes, each the little-endian `value`.
void fillSamples(uint8_t* dst, size_t count, uint64_t value, unsigned unit) {
    switch (unit) {
    case 1:
        if (count <= 16) {
            for (size_t k = 0; k < count; ++k) dst[k] = static_cast<uint8_t>(value);
        } else {
            std::memset(dst, static_cast<int>(value & 0xFFu), count);
        }
        return;
    case 2: fillWords<uint16_t>(dst, count, value); return;
    case 4: fillWords<uint32_t>(dst, count, value); return;
    case 8: fillWords<uint64_t>(dst, count, value); return;
    // Units of 3, 5, 6 and 7 bytes have no matching integer type, so the bytes are laid out once,
    // lowest first, and copied. srSampleBytes() caps the unit at 8, which keeps the pattern in
    // bounds and the shift below 64.
    default: {
        uint8_t pattern[kMaxUnitSize];
        for (unsigned b = 0; b < unit; ++b) pattern[b] = static_cast<uint8_t>(value >> (8 * b));
        for (size_t k = 0; k < count; ++k) std::memcpy(dst + k * unit, pattern, unit);
    }
    }
}

} // namespace

// Picks the largest unit that divides the rate exactly, so nothing is rounded: 24000000 gives "24
// MHz", 1500000 gives "1500 kHz". Zero divides by everything, hence the test that sends it to "0
// Hz".
std::string sigrokRateText(uint64_t hz) {
    if (hz && hz % 1'000'000'000 == 0) return std::to_string(hz / 1'000'000'000) + " GHz";
    if (hz && hz % 1'000'000 == 0) return std::to_string(hz / 1'000'000) + " MHz";
    if (hz && hz % 1'000 == 0) return std::to_string(hz / 1'000) + " kHz";
    return std::to_string(hz) + " Hz";
}

// Zero channels means as many as the script needs: CLK, CMD and the data lines, so 6 for a 4-line
// bus.
unsigned srChannels(const SrOptions& options, unsigned dataLines) {
    return options.channels ? options.channels : 2 + dataLines;
}

unsigned srSampleBytes(const SrOptions& options, unsigned dataLines) {
    const unsigned channels = srChannels(options, dataLines);
    if (channels < kBusProbes || channels > kMaxProbes)
        throw std::invalid_argument("a capture has 3 to 64 channels, not " + std::to_string(channels));
    if (channels < 2 + dataLines)
        throw std::invalid_argument(std::to_string(channels) + " channels do not hold CLK, CMD and the " +
                                    std::to_string(dataLines) + " DAT lines of the script");
    if (options.unitSize > kMaxUnitSize)
        throw std::invalid_argument("samples take 1 to 8 bytes, not " + std::to_string(options.unitSize));
    // Without a given size, the channels are rounded up to whole bytes: 6 channels take 1 byte, 10
    // take 2.
    const unsigned unit = options.unitSize ? options.unitSize : (channels + 7) / 8;
    // Only a given unitSize can fail here, such as 1 byte for 10 channels; the derived one is
    // already large enough.
    if (channels > 8 * unit)
        throw std::invalid_argument(std::to_string(channels) + " channels do not fit samples of " +
                                    std::to_string(unit) + (unit == 1 ? " byte" : " bytes"));
    return unit;
}

// Owns the libdeflate handle. Allocation may yield null, which the constructor lets through, so
// begin() tests c before using it.
struct SrWriter::Compressor {
    explicit Compressor(int level) : c(libdeflate_alloc_compressor(level)) {}
    ~Compressor() {
        if (c) libdeflate_free_compressor(c);
    }
    libdeflate_compressor* c;
};

// Compresses and writes one chunk at a time, handed over by the filling
// thread; only the worker touches the file and the entries while it runs.
struct SrWriter::Worker {
    explicit Worker(SrWriter& w) : writer(w), thread([this] { run(); }) {}
    // stop is set under the mutex so that the worker cannot miss it between testing its condition
    // and going to sleep. A chunk already handed over is still written before the join returns,
    // but an error from it is not thrown here; drain() has to come first for that.
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }

    // Waits until the previous chunk is written, then hands this one over
    // (swapping buffers with the caller). Rethrows a write error.
    void hand(std::vector<uint8_t>& chunk, size_t size, std::string name) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !busy; });
        // error is never cleared, so after one failed write each later hand() or drain() throws it
        // again.
        if (error) std::rethrow_exception(error);
        std::swap(chunk, buffer);
        // At the first handover the buffer swapped in is empty. It is grown to the full chunk size
        // because write() goes on filling up to the capacity it read at its start.
        if (chunk.size() < buffer.size()) chunk.resize(buffer.size());
        bufferSize = size;
        bufferName = std::move(name);
        busy = true;
        cv.notify_all();
    }
    void drain() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !busy; });
        if (error) std::rethrow_exception(error);
    }
    void run() {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return busy || stop; });
            // busy is tested ahead of stop, so a pending chunk is finished before the thread ends.
            if (!busy) return;
            // The mutex is released while compressing and writing, which lets the other thread
            // fill its own buffer meanwhile. buffer, bufferSize and bufferName stay unchanged
            // because hand() waits until busy is false.
            lock.unlock();
            std::exception_ptr e;
            try {
                writer.addMember(bufferName, buffer.data(), bufferSize);
            } catch (...) {
                // An exception leaving the thread function would end the program, so it is kept
                // for the filling thread to rethrow.
                e = std::current_exception();
            }
            lock.lock();
            if (e) error = e;
            busy = false;
            cv.notify_all();
        }
    }

    SrWriter& writer;
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> buffer;
    size_t bufferSize = 0;
    std::string bufferName;
    bool busy = false, stop = false;
    std::exception_ptr error;
    std::thread thread; // last: starts once the rest is ready
};

// Delegates with a null stream; replacing_ then makes begin() open the output at the path.
SrWriter::SrWriter(std::string path, SrOptions options) : SrWriter(nullptr, std::move(path), options) {
    replacing_ = true;
}

SrWriter::SrWriter(std::FILE* stream, std::string name, SrOptions options)
    : path_(std::move(name)), options_(options), file_(stream) {
    if (options_.chunkBytes == 0) options_.chunkBytes = 4u << 20;
    if (options_.compressionLevel < 0 || options_.compressionLevel > 12)
        throw std::invalid_argument("compression level must be 0 to 12");
    srSampleBytes(options_, 1); // the options alone; the lines at begin()
}

SrWriter::~SrWriter() {
    worker_.reset(); // before the file it writes to goes
}

void SrWriter::fail(const std::string& what) const {
    throw WriteError(common::printable(path_) + ": " + what +
                     (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

// offset_ counts the bytes written by this object and supplies the positions recorded in the
// central directory, so archive bytes must all pass through here.
void SrWriter::out(const void* data, size_t size) {
    if (size && std::fwrite(data, 1, size, file_) != size) fail("cannot write");
    offset_ += size;
}

void SrWriter::begin(const CaptureFormat& format) {
    // Checked before the output is opened, so a channel count that does not fit the capture throws
    // first.
    unit_ = srSampleBytes(options_, format.dataLines);
    channels_ = srChannels(options_, format.dataLines);
    // With 8 channels this sets bits 3 to 5, or 0x38; with 3 channels there are no spare probes
    // and nothing is set.
    if (format.dataLines == 1)
        for (unsigned b = kBusProbes; b < channels_ && b < kBusProbes + kPulledUpLines; ++b)
            constantBits_ |= uint64_t{1} << b;
    if (replacing_) {
        out_ = replacingFile(path_);
        file_ = out_->stream();
    }
    compressor_ = std::make_unique<Compressor>(options_.compressionLevel);
    if (!compressor_->c) throw std::bad_alloc();
    // Rounded down to whole samples, but at least one: 4194304 bytes at 3 bytes a sample become
    // 4194303. write() relies on this to hit the end of the chunk exactly.
    chunk_.assign(std::max<size_t>(options_.chunkBytes / unit_, 1) * unit_, 0);
    packed_.resize(libdeflate_deflate_compress_bound(compressor_->c, options_.chunkBytes));
    const std::string version = "2";
    addMember("version", reinterpret_cast<const uint8_t*>(version.data()), version.size());
    std::string metadata = "[global]\n"
                           "sigrok version=0.5.2\n"
                           "\n"
                           "[device 1]\n"
                           "capturefile=logic-1\n"
                           "total probes=" +
                           std::to_string(channels_) +
                           "\n"
                           "samplerate=" +
                           sigrokRateText(format.sampleRate) +
                           "\n"
                           "total analog=0\n"
                           "probe1=CLK\n"
                           "probe2=CMD\n"
                           "probe3=DAT0\n";
    // On a 1-line bus with 8 channels, bits 3 to 5 are named DAT1 to DAT3, and bits 6 and 7 just
    // "6" and "7".
    const unsigned namedLines = std::max(format.dataLines, 1 + kPulledUpLines); // DAT0 to DAT3 at least
    for (unsigned b = kBusProbes; b < channels_; ++b) {
        metadata += "probe" + std::to_string(b + 1) + "=";
        metadata += b < 2 + namedLines ? "DAT" + std::to_string(b - 2) : std::to_string(b);
        metadata += "\n";
    }
    metadata += "unitsize=" + std::to_string(unit_) + "\n";
    addMember("metadata", reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size());
    // Started only after the two members above are written: from here on addMember() runs on the
    // worker, and it uses packed_, offset_ and entries_ without a lock.
    worker_ = std::make_unique<Worker>(*this);
}

void SrWriter::write(const Run* runs, size_t count) {
    // chunk_ changes hands (and address) at every flush.
    uint8_t* chunk = chunk_.data();
    const size_t cap = chunk_.size();
    const unsigned unit = unit_;
    for (size_t i = 0; i < count; ++i) {
        uint64_t n = runs[i].count;
        const uint64_t v = runs[i].levels | constantBits_;
        while (n) {
            // Takes what fits in the chunk, so a long run spans several: with room for 100 samples
            // in an empty chunk, a run of 250 is split 100, 100 and 50.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, (cap - fill_) / unit));
            fillSamples(chunk + fill_, take, v, unit);
            fill_ += take * unit;
            n -= take;
            if (fill_ == cap) {
                flushChunk();
                chunk = chunk_.data();
            }
        }
    }
}

// Chunk members are numbered from 1. An empty chunk is skipped, so finish() adds no empty member
// when the samples ended exactly on a chunk boundary.
void SrWriter::flushChunk() {
    if (!fill_) return;
    worker_->hand(chunk_, fill_, "logic-1-" + std::to_string(++chunks_));
    fill_ = 0;
}

void SrWriter::addMember(const std::string& name, const uint8_t* data, size_t size) {
    Entry e;
    e.name = name;
    // The zip CRC covers the uncompressed bytes, whichever method is chosen below.
    e.crc = libdeflate_crc32(0, data, size);
    e.size = static_cast<uint32_t>(size);
    e.offset = offset_;
    const uint8_t* body = data;
    size_t bodySize = size;
    e.method = 0;
    if (options_.compressionLevel > 0 && size > 0) {
        if (packed_.size() < libdeflate_deflate_compress_bound(compressor_->c, size))
            packed_.resize(libdeflate_deflate_compress_bound(compressor_->c, size));
        const size_t packed = libdeflate_deflate_compress(compressor_->c, data, size, packed_.data(), packed_.size());
        // Zero means the result did not fit. Data that does not shrink is stored as it is with
        // method 0; otherwise method 8 marks deflate.
        if (packed > 0 && packed < size) {
            body = packed_.data();
            bodySize = packed;
            e.method = 8;
        }
    }
    e.compressed = static_cast<uint32_t>(bodySize);
    std::vector<uint8_t> h;
    // The CRC and both sizes are known by now, so the local header is complete when written and
    // the stream never has to seek back.
    put32(h, 0x04034B50u);
    put16(h, 20); // version needed: 2.0
    put16(h, 0);  // flags
    put16(h, e.method);
    put16(h, kDosTime);
    put16(h, kDosDate);
    put32(h, e.crc);
    put32(h, e.compressed);
    put32(h, e.size);
    put16(h, static_cast<uint32_t>(name.size()));
    put16(h, 0);
    h.insert(h.end(), name.begin(), name.end());
    out(h.data(), h.size());
    out(body, bodySize);
    // Listed only after header and body have gone out, so the central directory names no
    // half-written member.
    entries_.push_back(std::move(e));
}

void SrWriter::finish() {
    if (finished_) return;
    // Set before the work starts, so a second call does nothing even if the first one threw.
    finished_ = true;
    flushChunk();
    // drain() brings up an error from the last chunk, which the worker's destructor would not
    // throw. Once the worker is gone, offset_ and entries_ can be read from this thread.
    worker_->drain();
    worker_.reset();
    const uint64_t cdStart = offset_;
    std::vector<uint8_t> cd;
    for (const Entry& e : entries_) {
        // 0xFFFFFFFF in the 32-bit field means "see the zip64 extra", so an offset of exactly that
        // value needs the extra too.
        const bool far = e.offset >= 0xFFFFFFFFu;
        put32(cd, 0x02014B50u);
        put16(cd, (3u << 8) | 45u); // made by: Unix, 4.5
        put16(cd, far ? 45 : 20);
        put16(cd, 0);
        put16(cd, e.method);
        put16(cd, kDosTime);
        put16(cd, kDosDate);
        put32(cd, e.crc);
        put32(cd, e.compressed);
        put32(cd, e.size);
        put16(cd, static_cast<uint32_t>(e.name.size()));
        // 12 bytes are the 2-byte id, the 2-byte length and the 8-byte offset appended after the
        // name.
        put16(cd, far ? 12 : 0); // extra: the zip64 offset
        put16(cd, 0);            // comment
        put16(cd, 0);            // disk
        put16(cd, 0);            // internal attributes
        // The high half holds the Unix mode: a regular file with permissions 0644.
        put32(cd, 0100644u << 16);
        put32(cd, far ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
        cd.insert(cd.end(), e.name.begin(), e.name.end());
        if (far) {
            put16(cd, 0x0001);
            put16(cd, 8);
            put64(cd, e.offset);
        }
        // Written out in pieces of about 1 MiB to bound memory; the directory size comes from
        // offset_, so the split does not affect it.
        if (cd.size() >= (1u << 20)) {
            out(cd.data(), cd.size());
            cd.clear();
        }
    }
    out(cd.data(), cd.size());
    const uint64_t cdSize = offset_ - cdStart;
    const uint64_t n = entries_.size();
    std::vector<uint8_t> end;
    // One value reaching its field's marker is enough to require the zip64 records.
    const bool zip64 = n >= 0xFFFFu || cdStart >= 0xFFFFFFFFu || cdSize >= 0xFFFFFFFFu;
    if (zip64) {
        const uint64_t record = offset_;
        put32(end, 0x06064B50u);
        // The record's size leaves out its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(end, 44);
        put16(end, (3u << 8) | 45u);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, n);
        put64(end, n);
        put64(end, cdSize);
        put64(end, cdStart);
        // The zip64 locator gives the record's position, since readers look for the end of the
        // archive first and work backwards.
        put32(end, 0x07064B50u);
        put32(end, 0);
        put64(end, record);
        put32(end, 1);
    }
    put32(end, 0x06054B50u);
    put16(end, 0);
    put16(end, 0);
    // With zip64 the counts, size and offset here are all markers that send the reader to the
    // 64-bit record.
    put16(end, zip64 ? 0xFFFFu : static_cast<uint32_t>(n));
    put16(end, zip64 ? 0xFFFFu : static_cast<uint32_t>(n));
    put32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cdSize));
    put32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cdStart));
    put16(end, 0);
    out(end.data(), end.size());
    // Cleared so that fail() does not append a stale error text from an earlier call.
    errno = 0;
    std::FILE* f = file_;
    file_ = nullptr;
    if (replacing_) commitFile(*out_);
    else if (std::fflush(f) != 0) fail("cannot write");
}

} // namespace mmc::synth
