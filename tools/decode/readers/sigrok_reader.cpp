// sigrok session files: a zip with "metadata" (INI: samplerate, unitsize,
// probeN = name, probe N being bit N-1 of a sample) and the samples in
// members "logic-1-1", "logic-1-2", ... of `unitsize` little-endian bytes
// each.
//
// An archive whose central directory is missing (a cut file) or damaged is
// read by walking its local headers (zip_salvage.h): the complete members
// are read as usual, then the whole samples of the sound part of the chunk
// the file ends inside, then the damage is reported.
//
// Members are inflated whole, ahead of the reader, on worker threads: each
// worker has its own handle on the archive, reads a member's deflate stream
// as it is stored (ZIP_FL_COMPRESSED), inflates it with libdeflate and
// checks its CRC. Read by next(), it inflates straight into a ring slot and
// unpacks the samples there in place into one level byte each; read by
// nextChanges(), it inflates into a buffer of its own and scans the samples
// where they lie for change instants, into the slot's change code. The ring
// bounds what is in flight. Members too large for the memory budget, or
// stored with another method, are streamed through libzip's own inflation
// on the reader's thread instead.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

#include "change_scan.h"
#include "mmc_common/numbers.h"
#include "readers_internal.h"

namespace mmc::capture {

namespace {

constexpr uint64_t kMaxMetadata = uint64_t{1} << 20;
constexpr size_t kStreamPiece = size_t{4} << 20;
constexpr unsigned kMaxUnitSize = 64;
// deflate cannot expand data by more than this (with some slack for headers).
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kMaxWorkers = 8;

// The cores this process may run on (taskset and cgroups narrow them).
uint64_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint64_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string zipMessage(zip_error_t* e) { return zip_error_strerror(e); }

// One handle on the archive; every thread that reads opens its own.
class Archive {
public:
    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive() {
        if (zip_) zip_discard(zip_);
    }

    // Empty string on success, else what went wrong; `damaged` tells
    // whether the archive's directory is missing or does not fit it.
    std::string open(const ArchiveOrigin& origin, bool* damaged = nullptr) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = nullptr;
        if (origin.salvage) {
            // The complete members in place, then a directory made for them.
            const zip_buffer_fragment_t parts[] = {
                {const_cast<uint8_t*>(origin.bytes.data()), origin.salvage->prefix},
                {const_cast<uint8_t*>(origin.salvage->directory.data()), origin.salvage->directory.size()}};
            src = zip_source_buffer_fragment_create(parts, 2, 0, &error);
        } else if (!origin.path.empty()) {
            src = zip_source_file_create(origin.path.c_str(), 0, -1, &error);
        } else {
            src = zip_source_buffer_create(origin.bytes.data(), origin.bytes.size(), 0, &error);
        }
        if (!src) {
            std::string m = "cannot read the archive: " + zipMessage(&error);
            zip_error_fini(&error);
            return m;
        }
        // CHECKCONS: a directory that disagrees with the local headers is damage.
        zip_ = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
        if (!zip_) {
            const int code = zip_error_code_zip(&error);
            std::string m;
            if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
                m = "damaged or truncated zip archive (" + zipMessage(&error) + ")";
                if (damaged) *damaged = true;
            }
            else
                m = "cannot open the zip archive: " + zipMessage(&error);
            zip_source_free(src);
            zip_error_fini(&error);
            return m;
        }
        zip_error_fini(&error);
        return {};
    }
    zip_t* get() const { return zip_; }

private:
    zip_t* zip_ = nullptr;
};

class ZipFile {
public:
    ZipFile(zip_t* z, uint64_t index, zip_flags_t flags) : file_(zip_fopen_index(z, index, flags)) {}
    ~ZipFile() {
        if (file_) zip_fclose(file_);
    }
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;
    zip_file_t* get() const { return file_; }
    // Reads up to n bytes, looping over short reads; -1 on error.
    int64_t readFully(uint8_t* dst, uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            const zip_int64_t got = zip_fread(file_, dst + done, n - done);
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<uint64_t>(got);
        }
        return static_cast<int64_t>(done);
    }
    std::string error() { return file_ ? zip_error_strerror(zip_file_get_error(file_)) : "cannot open"; }

private:
    zip_file_t* file_;
};

struct Member {
    std::string name;
    uint64_t zipIndex = 0;
    uint64_t rawSize = 0;
    uint64_t compSize = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t firstSample = 0;
    uint64_t samples = 0;
    bool whole = false; // inflated whole on a worker
};

// Turns unitsize-byte samples into level bytes, in place: one lookup table
// per distinct sample byte that holds a chosen bit.
class Unpacker {
public:
    Unpacker() = default;
    Unpacker(unsigned unitSize, uint32_t clk, uint32_t cmd, std::optional<uint32_t> dat) : unit_(unitSize) {
        add(clk, kClkBit);
        add(cmd, kCmdBit);
        if (dat) add(*dat, kDatBit);
        else constant_ = kDatBit;
    }

    void run(uint8_t* buf, size_t samples) const {
        switch (used_) {
        case 1: loop<1>(buf, samples); break;
        case 2: loop<2>(buf, samples); break;
        default: loop<3>(buf, samples); break;
        }
    }

private:
    void add(uint32_t bit, uint8_t level) {
        const unsigned byte = bit / 8;
        size_t slot = 0;
        while (slot < used_ && offset_[slot] != byte) ++slot;
        if (slot == used_) {
            offset_[used_++] = byte;
        }
        for (unsigned v = 0; v < 256; ++v)
            if ((v >> (bit % 8)) & 1u) lut_[slot][v] = static_cast<uint8_t>(lut_[slot][v] | level);
    }

    template <unsigned N>
    void loop(uint8_t* buf, size_t samples) const {
        const unsigned u = unit_;
        const unsigned o0 = offset_[0], o1 = offset_[1], o2 = offset_[2];
        const uint8_t c = constant_;
        if (u == 1 && N == 1) {
            for (size_t i = 0; i < samples; ++i) buf[i] = static_cast<uint8_t>(lut_[0][buf[i]] | c);
            return;
        }
        const uint8_t* in = buf;
        for (size_t i = 0; i < samples; ++i, in += u) {
            uint8_t v = static_cast<uint8_t>(lut_[0][in[o0]] | c);
            if constexpr (N > 1) v = static_cast<uint8_t>(v | lut_[1][in[o1]]);
            if constexpr (N > 2) v = static_cast<uint8_t>(v | lut_[2][in[o2]]);
            buf[i] = v;
        }
    }

    unsigned unit_ = 1;
    unsigned used_ = 0;
    unsigned offset_[3] = {0, 0, 0};
    uint8_t lut_[3][256] = {};
    uint8_t constant_ = 0;
};

// Room for the samples of a member and the slack the scan reads past them.
constexpr size_t kSlack = SampleBits::kSlack;

struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    void reserve(size_t n) {
        if (n > capacity) {
            data.reset();
            data.reset(new uint8_t[n]);
            capacity = n;
        }
    }
};

// A deflate stream that stops without its final block yet holds every byte
// of the member, as its CRC-32 confirms: libdeflate refuses it, libzip's own
// inflation (which streams the members too large to inflate whole) takes it,
// and so does this, so that a member reads alike either way.
bool wholeWithoutFinalBlock(const uint8_t* in, uint64_t n, const Member& m, uint8_t* out) {
    RawInflater inflater({in, static_cast<size_t>(n)});
    uint64_t got = 0;
    while (got < m.rawSize) {
        const size_t k = inflater.read(out + got, static_cast<size_t>(m.rawSize - got));
        if (k == 0) break;
        got += k;
    }
    uint8_t extra;
    if (inflater.damaged() || got != m.rawSize || inflater.read(&extra, 1) != 0) return false;
    return libdeflate_crc32(0, out, static_cast<size_t>(got)) == m.crc;
}

// Inflates one member whole into `out` (rawSize bytes) and checks it; the
// empty string on success, else the problem.
std::string inflateWhole(zip_t* z, const Member& m, Buffer& compressed, Buffer& out,
                         libdeflate_decompressor* inflater) {
    out.reserve(std::max<uint64_t>(m.rawSize, 1) + kSlack);
    std::memset(out.data.get() + m.rawSize, 0, kSlack);
    if (m.method == ZIP_CM_STORE) {
        ZipFile f(z, m.zipIndex, 0);
        if (!f.get()) return "cannot read chunk " + m.name;
        const int64_t got = f.readFully(out.data.get(), m.rawSize);
        if (got < 0) return "chunk " + m.name + " is damaged (" + f.error() + ")";
        if (static_cast<uint64_t>(got) != m.rawSize) return "chunk " + m.name + " is truncated";
        // libzip checks the CRC only on a read past the end: check it here.
        if (libdeflate_crc32(0, out.data.get(), m.rawSize) != m.crc) return "chunk " + m.name + " fails its CRC check";
        return {};
    }
    ZipFile f(z, m.zipIndex, ZIP_FL_COMPRESSED);
    if (!f.get()) return "cannot read chunk " + m.name;
    compressed.reserve(std::max<uint64_t>(m.compSize, 1));
    const int64_t got = f.readFully(compressed.data.get(), m.compSize);
    if (got < 0) return "chunk " + m.name + " is damaged (" + f.error() + ")";
    if (static_cast<uint64_t>(got) != m.compSize) return "chunk " + m.name + " is truncated";
    size_t actual = 0;
    const auto r = libdeflate_deflate_decompress(inflater, compressed.data.get(), m.compSize, out.data.get(),
                                                 m.rawSize, &actual);
    if (r == LIBDEFLATE_BAD_DATA && wholeWithoutFinalBlock(compressed.data.get(), m.compSize, m, out.data.get()))
        return {};
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
        return "chunk " + m.name + " inflates to more than its stated " + std::to_string(m.rawSize) + " bytes";
    if (r != LIBDEFLATE_SUCCESS) return "chunk " + m.name + " is damaged or truncated (bad deflate data)";
    if (actual != m.rawSize)
        return "chunk " + m.name + " is truncated (" + std::to_string(actual) + " of " + std::to_string(m.rawSize) +
               " bytes)";
    if (libdeflate_crc32(0, out.data.get(), actual) != m.crc) return "chunk " + m.name + " fails its CRC check";
    return {};
}

// A member being read through libzip's own inflation, piece by piece.
struct Stream {
    std::unique_ptr<ZipFile> file;
    uint64_t doneSamples = 0;
};

// A file mapped into memory, read-only, for the local-header walk.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw CaptureError(path + ": cannot open: " + std::strerror(errno));
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end > 0) {
            size_ = static_cast<size_t>(end);
            map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        const int e = errno;
        ::close(fd);
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            throw CaptureError(path + ": cannot map it: " + std::strerror(e));
        }
    }
    ~MappedFile() {
        if (map_) ::munmap(map_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(map_), map_ ? size_ : 0}; }

private:
    void* map_ = nullptr;
    size_t size_ = 0;
};

class SigrokReader final : public CaptureReader {
    // What the reader hands out: level bytes (next()) or change code
    // (nextChanges()).
    enum class Mode { None, Levels, Changes };
    struct Piece {
        uint64_t first = 0;
        uint64_t samples = 0;
        const uint8_t* data = nullptr; // level bytes or change code
        ScanResult scan;
    };


public:
    SigrokReader(ArchiveOrigin origin, std::string name, const ReaderOptions& options)
        : CaptureReader(std::move(name), Format::Sigrok), origin_(std::move(origin)), options_(options) {
        bool damaged = false;
        if (const std::string e = archive_.open(origin_, &damaged); !e.empty()) {
            if (!damaged || !salvage()) fail(e);
            if (const std::string again = archive_.open(origin_); !again.empty()) fail(again);
        }
        readMetadata();
        findMembers();
        if (options.sampleRate) sampleRate_ = options.sampleRate;
        if (sampleRate_) timeBase_ = samplePeriod_ = TimeBase::perSecond(*sampleRate_);
    }

    ~SigrokReader() override { stopWorkers(); }

    void select(const Selection& s) override {
        const uint32_t bits = unitSize_ * 8;
        if (s.clk >= bits || s.cmd >= bits || (s.dat0 && *s.dat0 >= bits))
            fail("no such probe in " + std::to_string(unitSize_) + "-byte samples");
        stopWorkers();
        unpacker_ = Unpacker(unitSize_, s.clk, s.cmd, s.dat0);
        bits_ = SampleBits(unitSize_, s.clk, s.cmd, s.dat0);
        selected_ = true;
        rewind();
    }

    uint64_t sampleCount() override { return totalSamples_; }

    bool next(Chunk& chunk) override {
        Piece p;
        if (!nextPiece(Mode::Levels, p)) return false;
        chunk = {p.first, static_cast<size_t>(p.samples), p.data, nullptr};
        return true;
    }

    bool nextChanges(ChangeList& list) override {
        Piece p;
        if (!nextPiece(Mode::Changes, p)) return false;
        list.first = p.first;
        list.samples = p.samples;
        list.entries = p.scan.entries;
        list.code = {p.data, p.scan.bytes};
        list.ticked = false;
        list.lastTick = static_cast<int64_t>(p.first + p.samples - 1);
        list.lastEntry = p.first + p.scan.last;
        list.lastEntryTick = static_cast<int64_t>(list.lastEntry);
        list.lastLevels = p.scan.lastLevels;
        return true;
    }

    void rewind() override {
        stopWorkers();
        current_ = 0;
        holding_ = false;
        streaming_.reset();
        cutInflater_.reset();
        cutDone_ = 0;
        mode_ = Mode::None;
    }

private:
    // --- a damaged archive

    // Reads the archive by walking its local headers; false if it does not
    // start with one.
    bool salvage() {
        if (!origin_.path.empty()) {
            auto mapped = std::make_shared<MappedFile>(origin_.path);
            origin_.bytes = mapped->bytes();
            origin_.keep = mapped;
            origin_.path.clear();
        }
        auto found = salvageZip(origin_.bytes);
        if (!found) return false;
        origin_.salvage = std::make_shared<const SalvagedZip>(std::move(*found));
        damage_ = "damaged or truncated zip archive: " + origin_.salvage->problem;
        if (std::find(origin_.salvage->members.begin(), origin_.salvage->members.end(), "metadata") ==
            origin_.salvage->members.end())
            fail(damage_ + "; without a whole 'metadata' member before that, nothing can be read");
        return true;
    }

    // The chunk the file ends inside, if it is the next one (`first`: no
    // chunk came before it): the whole samples of its sound part come after
    // the complete chunks.
    void findCutChunk(bool first, uint64_t nextNumber) {
        if (!origin_.salvage || !origin_.salvage->cut) return;
        const SalvagedZip::Cut& cut = *origin_.salvage->cut;
        if (cut.name != capturefile_ + "-" + std::to_string(nextNumber) && !(first && cut.name == capturefile_)) return;
        if (cut.method != ZIP_CM_DEFLATE && cut.method != ZIP_CM_STORE) {
            damage_ += " (stored with another method: none of it is read)";
            return;
        }
        uint64_t bytes = 0;
        if (cut.method == ZIP_CM_STORE) {
            bytes = cut.rawSize ? std::min(cut.available, cut.rawSize) : cut.available;
        } else {
            RawInflater inflater(cutData());
            Buffer scratch;
            scratch.reserve(size_t{1} << 16);
            uint32_t crc = 0;
            const uint64_t limit = cut.rawSize ? cut.rawSize : UINT64_MAX;
            while (bytes < limit) {
                const size_t got =
                    inflater.read(scratch.data.get(), static_cast<size_t>(std::min<uint64_t>(limit - bytes, scratch.capacity)));
                if (got == 0) break;
                crc = libdeflate_crc32(crc, scratch.data.get(), got);
                bytes += got;
            }
            if (inflater.damaged()) {
                damage_ += "; its data is damaged (none of it is read)";
                return;
            }
            // Its stream ended after all: the stated size was wrong, so its
            // CRC-32 decides.
            if (inflater.ended() && (crc != cut.crc || (cut.rawSize && bytes != cut.rawSize))) {
                damage_ += "; it fails its CRC check (none of it is read)";
                return;
            }
        }
        cut_.name = cut.name;
        cut_.samples = bytes / unitSize_;
        cut_.firstSample = totalSamples_;
        cut_.method = cut.method;
        totalSamples_ += cut_.samples;
        haveCut_ = true;
    }

    std::span<const uint8_t> cutData() const {
        const SalvagedZip::Cut& cut = *origin_.salvage->cut;
        return origin_.bytes.subspan(cut.dataOffset, cut.available);
    }

    // After the last member: the cut chunk's sound samples, then the damage.
    bool afterMembers(Piece& piece) {
        if (damage_.empty()) return false;
        if (haveCut_ && cutDone_ < cut_.samples) {
            const uint64_t take = std::min<uint64_t>(cut_.samples - cutDone_, pieceSamples());
            const size_t bytes = static_cast<size_t>(take * unitSize_);
            streamBuffer_.reserve(std::max<size_t>(bytes, 1) + kSlack);
            if (cut_.method == ZIP_CM_STORE) {
                std::memcpy(streamBuffer_.data.get(), cutData().data() + cutDone_ * unitSize_, bytes);
            } else {
                if (!cutInflater_) cutInflater_ = std::make_unique<RawInflater>(cutData());
                size_t got = 0;
                while (got < bytes) {
                    const size_t n = cutInflater_->read(streamBuffer_.data.get() + got, bytes - got);
                    if (n == 0) break;
                    got += n;
                }
                if (got != bytes) fail(damage_); // it inflated before; not now
            }
            process(streamBuffer_.data.get(), cut_.firstSample + cutDone_, take, inlineCode_, piece);
            cutDone_ += take;
            return true;
        }
        fail(damage_);
    }

    uint64_t pieceSamples() const {
        return std::max<uint64_t>(options_.chunkSamples ? options_.chunkSamples : kStreamPiece / unitSize_, 1);
    }

    // --- archive layout

    void readMetadata() {
        zip_t* z = archive_.get();
        const zip_int64_t at = zip_name_locate(z, "metadata", 0);
        if (at < 0) fail("not a sigrok session: the zip archive has no 'metadata' member");
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, static_cast<uint64_t>(at), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            fail("cannot read the metadata member");
        if (st.size > kMaxMetadata) fail("the metadata member is implausibly large");
        std::string text(static_cast<size_t>(st.size), '\0');
        ZipFile f(z, static_cast<uint64_t>(at), 0);
        if (!f.get()) fail("cannot read the metadata member");
        const int64_t got = f.readFully(reinterpret_cast<uint8_t*>(text.data()), st.size);
        if (got < 0) fail("the metadata member is damaged (" + f.error() + ")");
        text.resize(static_cast<size_t>(got));
        if ((st.valid & ZIP_STAT_CRC) && libdeflate_crc32(0, text.data(), text.size()) != st.crc)
            fail("the metadata member fails its CRC check");
        parseMetadata(text);
    }

    void parseMetadata(const std::string& text) {
        // Sections and their keys; the first device section is the capture.
        std::map<std::string, std::map<std::string, std::string>> sections;
        std::vector<std::string> order;
        std::string section;
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
            pos = end + 1;
            if (line.empty() || line.front() == '#' || line.front() == ';') continue;
            if (line.front() == '[') {
                section = std::string(trim(line.substr(1, line.find(']') == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : line.find(']') - 1)));
                if (!sections.count(section)) order.push_back(section);
                sections[section];
                continue;
            }
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            sections[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
        }
        const std::map<std::string, std::string>* device = nullptr;
        if (sections.count("device 1")) device = &sections["device 1"];
        for (size_t k = 0; !device && k < order.size(); ++k)
            if (order[k].rfind("device", 0) == 0) device = &sections[order[k]];
        if (!device) fail("not a sigrok session: the metadata has no device section");

        auto get = [&](const std::string& key) -> const std::string* {
            const auto it = device->find(key);
            return it == device->end() ? nullptr : &it->second;
        };
        capturefile_ = get("capturefile") ? *get("capturefile") : "logic-1";
        const std::string* unit = get("unitsize");
        if (!unit) fail("the metadata gives no unitsize");
        const auto u = parseUnsigned(*unit);
        if (!u || *u == 0 || *u > kMaxUnitSize)
            fail("the metadata's unitsize " + quoteFragment(*unit) + " is not 1 to " + std::to_string(kMaxUnitSize));
        unitSize_ = static_cast<unsigned>(*u);
        if (const std::string* rate = get("samplerate")) {
            sampleRate_ = common::parseSampleRate(*rate);
            if (!sampleRate_) fail("cannot read the metadata's samplerate " + quoteFragment(*rate));
        }
        for (const auto& [key, value] : *device) {
            if (key.rfind("probe", 0) != 0) continue;
            const auto n = parseUnsigned(std::string_view(key).substr(5));
            if (!n) continue;
            if (*n == 0 || *n > unitSize_ * 8u)
                fail("probe" + std::to_string(*n) + " lies outside the " + std::to_string(unitSize_) + "-byte samples");
            channels_.push_back({value, static_cast<uint32_t>(*n - 1)});
        }
        std::sort(channels_.begin(), channels_.end(), [](const Channel& a, const Channel& b) { return a.index < b.index; });
    }

    void findMembers() {
        zip_t* z = archive_.get();
        const zip_int64_t entries = zip_get_num_entries(z, 0);
        std::vector<std::pair<uint64_t, uint64_t>> found; // chunk number, zip index
        const std::string prefix = capturefile_ + "-";
        for (zip_int64_t i = 0; i < entries; ++i) {
            const char* n = zip_get_name(z, static_cast<uint64_t>(i), 0);
            if (!n) continue;
            const std::string_view name(n);
            if (name == capturefile_) {
                found.emplace_back(0, static_cast<uint64_t>(i));
            } else if (name.rfind(prefix, 0) == 0) {
                if (const auto k = parseUnsigned(name.substr(prefix.size())); k && *k > 0)
                    found.emplace_back(*k, static_cast<uint64_t>(i));
            }
        }
        std::sort(found.begin(), found.end());
        for (size_t k = 0; k < found.size(); ++k) {
            const uint64_t expected = found.front().first == 0 ? k : k + 1;
            if (found[k].first != expected) {
                if (k > 0 && found[k].first == found[k - 1].first)
                    fail("the archive holds chunk " + prefix + std::to_string(found[k].first) + " twice");
                fail("chunk " + prefix + std::to_string(expected) + " is missing");
            }
        }
        uint64_t first = 0;
        for (const auto& [number, index] : found) {
            zip_stat_t st;
            zip_stat_init(&st);
            Member m;
            m.name = zip_get_name(z, index, 0);
            if (zip_stat_index(z, index, 0, &st) != 0) fail("cannot read the entry of chunk " + m.name);
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
                fail("chunk " + m.name + " is encrypted");
            m.zipIndex = index;
            m.rawSize = st.size;
            m.compSize = st.comp_size;
            m.method = st.comp_method;
            m.crc = st.crc;
            if (m.rawSize % unitSize_ != 0)
                fail("chunk " + m.name + " holds " + std::to_string(m.rawSize) + " bytes, not whole " +
                     std::to_string(unitSize_) + "-byte samples (truncated?)");
            if (m.compSize > origin_.size) fail("chunk " + m.name + " is larger than the archive (damaged or truncated)");
            if (m.method == ZIP_CM_STORE && m.compSize != m.rawSize)
                fail("chunk " + m.name + " is damaged (stored sizes differ)");
            if (m.method == ZIP_CM_DEFLATE && m.rawSize / kMaxDeflateRatio > m.compSize + 64)
                fail("chunk " + m.name + " is damaged (it claims more data than deflate can hold)");
            m.samples = m.rawSize / unitSize_;
            m.firstSample = first;
            first += m.samples;
            members_.push_back(std::move(m));
        }
        totalSamples_ = first;
        findCutChunk(found.empty(), found.empty() ? 1 : found.back().first + 1);
        // Members that fit a ring slot are inflated whole on the workers.
        const size_t slotLimit = options_.memoryBudget / 3;
        uint64_t largest = 1;
        for (auto& m : members_) {
            m.whole = (m.method == ZIP_CM_DEFLATE || m.method == ZIP_CM_STORE) && m.rawSize <= slotLimit;
            if (m.whole) largest = std::max(largest, m.rawSize);
        }
        const size_t wholeCount = static_cast<size_t>(std::count_if(members_.begin(), members_.end(),
                                                                    [](const Member& m) { return m.whole; }));
        int workers = options_.workers;
        if (workers < 0) {
            // One a core this process may run on, up to 8, and no more than
            // the budget holds: each takes a member, its deflate stream and
            // a slot's worth of what it hands out.
            uint64_t largestCompressed = 1, largestSamples = 1;
            for (const auto& m : members_)
                if (m.whole) {
                    largestCompressed = std::max(largestCompressed, m.compSize);
                    largestSamples = std::max(largestSamples, m.samples);
                }
            const uint64_t each = largest + largestCompressed + largestSamples;
            const uint64_t affordable = std::max<uint64_t>(1, options_.memoryBudget / each);
            workers = static_cast<int>(std::min<uint64_t>({kMaxWorkers, usableCores(), affordable}));
        }
        if (wholeCount < 2) workers = 0; // nothing to overlap
        workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), wholeCount));
        workers_ = static_cast<unsigned>(workers);
        ringSize_ = std::clamp<size_t>(options_.memoryBudget / largest, 2, workers_ + 2);
        if (workers_ >= ringSize_) workers_ = static_cast<unsigned>(ringSize_ - 1);
    }

    // --- what the reader hands out

    bool nextPiece(Mode mode, Piece& piece) {
        if (!selected_) fail("no channels chosen");
        if (mode_ != mode) {
            if (mode_ != Mode::None)
                throw std::logic_error("a capture reader is read by next() or by nextChanges(), not both at once");
            mode_ = mode;
        }
        if (workers_ == 0) return nextInline(piece);
        return nextPipelined(piece);
    }

    // Turns `samples` samples of `raw` into what the mode hands out: level
    // bytes in place, or change code in `code`.
    void process(uint8_t* raw, uint64_t first, uint64_t samples, Buffer& code, Piece& piece) const {
        piece.first = first;
        piece.samples = samples;
        if (mode_ == Mode::Levels) {
            unpacker_.run(raw, static_cast<size_t>(samples));
            piece.data = raw;
            return;
        }
        code.reserve(static_cast<size_t>(samples) + 1);
        piece.scan = scanSamples(raw, static_cast<size_t>(samples), bits_, code.data.get());
        piece.data = code.data.get();
    }

    // --- reading on the caller's thread

    bool nextInline(Piece& piece) {
        for (;;) {
            if (streaming_) {
                if (streamPiece(members_[current_], piece)) return true;
                streaming_.reset();
                ++current_;
                continue;
            }
            if (current_ >= members_.size()) return afterMembers(piece);
            const Member& m = members_[current_];
            if (!m.whole) {
                startStream(m);
                continue;
            }
            if (!inflater_) inflater_.reset(libdeflate_alloc_decompressor());
            if (!inflater_) fail("out of memory");
            // An empty chunk is checked too, as the workers check it: one
            // that holds data after all is damaged, not empty.
            if (const std::string e = inflateWhole(archive_.get(), m, compressed_, inlineBuffer_, inflater_.get());
                !e.empty())
                fail(e);
            if (m.samples == 0) {
                ++current_;
                continue;
            }
            process(inlineBuffer_.data.get(), m.firstSample, m.samples, inlineCode_, piece);
            ++current_;
            return true;
        }
    }

    void startStream(const Member& m) {
        streaming_.emplace();
        streaming_->file = std::make_unique<ZipFile>(archive_.get(), m.zipIndex, 0);
        if (!streaming_->file->get()) fail("cannot read chunk " + m.name);
        streamBuffer_.reserve(static_cast<size_t>(pieceSamples() * unitSize_) + kSlack);
    }

    bool streamPiece(const Member& m, Piece& piece) {
        const uint64_t left = m.samples - streaming_->doneSamples;
        if (left == 0) {
            // The member must end here: one byte more is an error.
            uint8_t extra;
            const int64_t got = streaming_->file->readFully(&extra, 1);
            if (got < 0) fail("chunk " + m.name + " is damaged (" + streaming_->file->error() + ")");
            if (got > 0) fail("chunk " + m.name + " holds more than its stated size");
            return false;
        }
        const uint64_t take = std::min<uint64_t>(left, pieceSamples());
        const int64_t got = streaming_->file->readFully(streamBuffer_.data.get(), take * unitSize_);
        if (got < 0) fail("chunk " + m.name + " is damaged or truncated (" + streaming_->file->error() + ")");
        if (static_cast<uint64_t>(got) != take * unitSize_) fail("chunk " + m.name + " is truncated");
        std::memset(streamBuffer_.data.get() + got, 0, kSlack);
        process(streamBuffer_.data.get(), m.firstSample + streaming_->doneSamples, take, inlineCode_, piece);
        streaming_->doneSamples += take;
        return true;
    }

    // --- reading ahead on workers

    enum class SlotState { Free, Busy, Ready, Failed, Streamed };
    struct Slot {
        Buffer buffer; // the samples, unpacked to level bytes in place
        Buffer code;   // or their change code
        ScanResult scan;
        SlotState state = SlotState::Free;
        size_t member = 0;
        std::string error;
    };

    void startWorkers() {
        ring_ = std::vector<Slot>(ringSize_);
        claim_ = 0;
        stop_ = false;
        // Each worker reads through a handle of its own, opened here: opening
        // touches process-wide state (the time zone) that is better left to
        // one thread.
        if (workerArchives_.size() != workers_) {
            workerArchives_.clear();
            for (unsigned k = 0; k < workers_; ++k) {
                auto a = std::make_unique<Archive>();
                if (const std::string e = a->open(origin_); !e.empty()) fail(e);
                workerArchives_.push_back(std::move(a));
            }
        }
        for (unsigned k = 0; k < workers_; ++k)
            threads_.emplace_back([this, k] { workerLoop(*workerArchives_[k]); });
        started_ = true;
    }

    void stopWorkers() {
        if (!started_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        workCv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        started_ = false;
    }

    void workerLoop(Archive& archive) {
        Buffer compressed;
        Buffer raw; // the samples being scanned for change instants
        std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
            nullptr, &libdeflate_free_decompressor);
        for (;;) {
            size_t k;
            Slot* slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workCv_.wait(lock, [&] {
                    return stop_ || (claim_ < members_.size() && claim_ < current_ + ringSize_ &&
                                     ring_[claim_ % ringSize_].state == SlotState::Free);
                });
                if (stop_) return;
                k = claim_++;
                slot = &ring_[k % ringSize_];
                slot->member = k;
                slot->state = members_[k].whole ? SlotState::Busy : SlotState::Streamed;
                if (!members_[k].whole) {
                    if (k == current_) readyCv_.notify_one();
                    continue;
                }
            }
            std::string error;
            if (!inflater) inflater.reset(libdeflate_alloc_decompressor());
            const Member& m = members_[k];
            Buffer& target = mode_ == Mode::Levels ? slot->buffer : raw;
            if (!inflater) error = "out of memory";
            else error = inflateWhole(archive.get(), m, compressed, target, inflater.get());
            if (error.empty() && m.samples > 0) {
                Piece piece;
                process(target.data.get(), m.firstSample, m.samples, slot->code, piece);
                slot->scan = piece.scan;
            }
            bool awaited;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot->error = std::move(error);
                slot->state = slot->error.empty() ? SlotState::Ready : SlotState::Failed;
                awaited = k == current_;
            }
            // Only the reader waits here, and only for the member in hand.
            if (awaited) readyCv_.notify_one();
        }
    }

    // Gives the slot of the member in hand back to the workers.
    void release() {
        if (!holding_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ring_[current_ % ringSize_].state = SlotState::Free;
            ++current_;
        }
        holding_ = false;
        workCv_.notify_one(); // one slot for one worker
    }

    bool nextPipelined(Piece& piece) {
        if (!started_) startWorkers();
        for (;;) {
            if (streaming_) {
                if (streamPiece(members_[current_], piece)) return true;
                streaming_.reset();
                release();
                continue;
            }
            release();
            if (current_ >= members_.size()) return afterMembers(piece);
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                slot = &ring_[current_ % ringSize_];
                readyCv_.wait(lock, [&] {
                    return slot->member == current_ &&
                           (slot->state == SlotState::Ready || slot->state == SlotState::Failed ||
                            slot->state == SlotState::Streamed);
                });
            }
            holding_ = true;
            const Member& m = members_[current_];
            if (slot->state == SlotState::Failed) fail(slot->error);
            if (slot->state == SlotState::Streamed) {
                startStream(m);
                continue;
            }
            if (m.samples == 0) continue;
            piece.first = m.firstSample;
            piece.samples = m.samples;
            piece.scan = slot->scan;
            piece.data = mode_ == Mode::Levels ? slot->buffer.data.get() : slot->code.data.get();
            return true;
        }
    }

    ArchiveOrigin origin_;
    ReaderOptions options_;
    Archive archive_;
    // A damaged archive: what is wrong (reported after the samples before
    // it), and the chunk the file ends inside.
    std::string damage_;
    struct CutChunk {
        std::string name;
        uint16_t method = 0;
        uint64_t firstSample = 0;
        uint64_t samples = 0;
    } cut_;
    bool haveCut_ = false;
    uint64_t cutDone_ = 0;
    std::unique_ptr<RawInflater> cutInflater_;
    std::string capturefile_;
    unsigned unitSize_ = 1;
    std::vector<Member> members_;
    uint64_t totalSamples_ = 0;
    Unpacker unpacker_;
    SampleBits bits_;
    bool selected_ = false;
    Mode mode_ = Mode::None; // set by the first read after a rewind

    // caller's thread
    size_t current_ = 0; // the member in hand, or the next one
    bool holding_ = false;
    std::optional<Stream> streaming_;
    Buffer streamBuffer_;
    Buffer inlineBuffer_;
    Buffer inlineCode_;
    Buffer compressed_;
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater_{
        nullptr, &libdeflate_free_decompressor};

    // workers
    unsigned workers_ = 0;
    size_t ringSize_ = 2;
    std::vector<Slot> ring_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Archive>> workerArchives_;
    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable readyCv_;
    size_t claim_ = 0;
    bool stop_ = false;
    bool started_ = false;
};

} // namespace

std::unique_ptr<CaptureReader> makeSigrokReader(ArchiveOrigin origin, std::string name, const ReaderOptions& options) {
    return std::make_unique<SigrokReader>(std::move(origin), std::move(name), options);
}

} // namespace mmc::capture
