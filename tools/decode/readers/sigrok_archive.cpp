#include "sigrok_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <map>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include "mmc_common/numbers.h"
#include "mmc_common/printable.h"
#include "raw_inflater.h"

namespace mmc::capture::sigrok {

namespace {

constexpr uint64_t kMaxMetadata = uint64_t{1} << 20;
constexpr unsigned kMaxUnitSize = 64;
// deflate cannot expand data by more than this (with some slack for headers).
constexpr uint64_t kMaxDeflateRatio = 1032;

std::string zipMessage(zip_error_t* e) { return zip_error_strerror(e); }

// A member opened for reading; the archive's lock is held around its use.
class ZipFile {
public:
    ZipFile(zip_t* z, uint64_t index, zip_flags_t flags) : file_(zip_fopen_index(z, index, flags)) {}
    ~ZipFile() {
        if (file_) zip_fclose(file_);
    }
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;
    zip_file_t* get() const { return file_; }
    int64_t readFully(uint8_t* dst, uint64_t n) { return readAll(file_, dst, n); }
    std::string error() { return file_ ? zip_error_strerror(zip_file_get_error(file_)) : "cannot open"; }

    // Reads up to n bytes, looping over short reads; -1 on error.
    static int64_t readAll(zip_file_t* f, uint8_t* dst, uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            const zip_int64_t got = zip_fread(f, dst + done, n - done);
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<uint64_t>(got);
        }
        return static_cast<int64_t>(done);
    }

private:
    zip_file_t* file_;
};

// A file mapped into memory, read-only, for the local-header walk.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw CaptureError(common::printable(path) + ": cannot open: " + std::strerror(errno));
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end > 0) {
            size_ = static_cast<size_t>(end);
            map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        const int e = errno;
        ::close(fd);
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            throw CaptureError(common::printable(path) + ": cannot map it: " + std::strerror(e));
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

// Room for a piece of a streamed member's stored bytes.
constexpr uint64_t kStoredPiece = uint64_t{256} << 10;

// What can be wrong with a member's data, after "chunk NAME ".
constexpr const char* kFailsCrc = "fails its CRC check";
constexpr const char* kBadDeflate = "is damaged or truncated (bad deflate data)";

} // namespace

// A deflated member's data as it comes, checked as it goes: the bytes it
// states, no more and no fewer, then its CRC-32. One rule for the members
// inflated whole and those streamed, through zlib: a stream that holds every
// byte but stops without its final block reads as sound (its CRC-32
// decides), as libzip's inflation takes it.
class DeflatedMember {
public:
    // `stored`: the member's deflate data, as the archive stores it.
    DeflatedMember(const Member& m, RawInflater::Input stored)
        : rawSize_(m.rawSize), statedCrc_(m.crc), inflater_(std::move(stored)) {}

    // The member's next n bytes: "" on success, else what is wrong.
    std::string read(uint8_t* dst, uint64_t n) {
        uint64_t got = 0;
        while (got < n) {
            const size_t k = inflater_.read(dst + got, static_cast<size_t>(n - got));
            if (k == 0) break;
            got += k;
        }
        crc_ = libdeflate_crc32(crc_, dst, static_cast<size_t>(got));
        done_ += got;
        if (got == n) return {};
        if (inflater_.ended())
            return "is truncated (" + std::to_string(done_) + " of " + std::to_string(rawSize_) + " bytes)";
        return kBadDeflate;
    }

    // After the last byte it states: "" when its stream ends there and its
    // CRC-32 holds, else what is wrong.
    std::string finish() {
        uint8_t extra;
        if (inflater_.read(&extra, 1) != 0)
            return "inflates to more than its stated " + std::to_string(rawSize_) + " bytes";
        if (inflater_.damaged()) return kBadDeflate;
        return crc_ == statedCrc_ ? std::string() : kFailsCrc;
    }

private:
    const uint64_t rawSize_;
    const uint32_t statedCrc_;
    uint32_t crc_ = 0; // of the bytes so far
    uint64_t done_ = 0;
    RawInflater inflater_;
};

Inflater::Inflater() = default;
Inflater::~Inflater() {
    if (d_) libdeflate_free_decompressor(d_);
}
libdeflate_decompressor* Inflater::get() {
    if (!d_) d_ = libdeflate_alloc_decompressor();
    return d_;
}

Archive::Archive(ArchiveOrigin origin, std::string name, size_t wholeLimit)
    : origin_(std::move(origin)), name_(std::move(name)) {
    bool damaged = false;
    if (const std::string e = open(&damaged); !e.empty()) {
        if (!damaged || !salvage()) fail(e);
        if (const std::string again = open(nullptr); !again.empty()) fail(again);
    }
    readMetadata();
    findMembers(wholeLimit);
}

Archive::~Archive() = default;

void Archive::Discard::operator()(zip_t* z) const { zip_discard(z); }

void Archive::fail(const std::string& what) const { throw CaptureError(common::printable(name_) + ": " + what); }

// Empty string on success, else what went wrong; `damaged` tells whether
// the archive's directory is missing or does not fit it.
std::string Archive::open(bool* damaged) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = nullptr;
    if (origin_.salvage) {
        // The complete members in place, then a directory made for them.
        const zip_buffer_fragment_t parts[] = {
            {const_cast<uint8_t*>(origin_.bytes.data()), origin_.salvage->prefix},
            {const_cast<uint8_t*>(origin_.salvage->directory.data()), origin_.salvage->directory.size()}};
        src = zip_source_buffer_fragment_create(parts, 2, 0, &error);
    } else if (!origin_.path.empty()) {
        src = zip_source_file_create(origin_.path.c_str(), 0, -1, &error);
    } else {
        src = zip_source_buffer_create(origin_.bytes.data(), origin_.bytes.size(), 0, &error);
    }
    if (!src) {
        std::string m = "cannot read the archive: " + zipMessage(&error);
        zip_error_fini(&error);
        return m;
    }
    // CHECKCONS: a directory that disagrees with the local headers is damage.
    zip_.reset(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!zip_) {
        const int code = zip_error_code_zip(&error);
        std::string m;
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
            m = "damaged or truncated zip archive (" + zipMessage(&error) + ")";
            if (damaged) *damaged = true;
        } else if (code == ZIP_ER_EXISTS) {
            m = "damaged zip archive: it holds two members of one name" + sameNames();
        } else {
            m = "cannot open the zip archive: " + zipMessage(&error);
        }
        zip_source_free(src);
        zip_error_fini(&error);
        return m;
    }
    zip_error_fini(&error);
    return {};
}

// --- a damaged archive

// " ('logic-1-3')": the name two members have, as their local headers give
// it ("" if they do not).
std::string Archive::sameNames() const {
    std::shared_ptr<MappedFile> mapped;
    std::span<const uint8_t> bytes = origin_.bytes;
    if (!origin_.path.empty()) {
        mapped = std::make_shared<MappedFile>(origin_.path);
        bytes = mapped->bytes();
    }
    const auto walked = salvageZip(bytes);
    if (!walked) return {};
    std::vector<std::string> names = walked->members;
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    return twice == names.end() ? std::string() : " (" + quoteFragment(*twice) + ")";
}

// Reads the archive by walking its local headers; false if it does not
// start with one.
bool Archive::salvage() {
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

// The chunk the file ends inside, if it is the next one (`first`: no chunk
// came before it): the whole samples of its sound part come after the
// complete chunks.
void Archive::findCutChunk(bool first, uint64_t nextNumber) {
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
        RawInflater inflater(origin_.bytes.subspan(cut.dataOffset, cut.available));
        Buffer scratch;
        scratch.reserve(size_t{1} << 16);
        uint32_t crc = 0;
        const uint64_t limit = cut.rawSize ? cut.rawSize : UINT64_MAX;
        while (bytes < limit) {
            const size_t got = inflater.read(
                scratch.data.get(), static_cast<size_t>(std::min<uint64_t>(limit - bytes, scratch.capacity)));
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
    CutChunk c;
    c.name = cut.name;
    c.samples = bytes / unitSize_;
    c.firstSample = totalSamples_;
    c.method = cut.method;
    totalSamples_ += c.samples;
    cut_ = std::move(c);
}

std::span<const uint8_t> Archive::cutData() const {
    const SalvagedZip::Cut& cut = *origin_.salvage->cut;
    return origin_.bytes.subspan(cut.dataOffset, cut.available);
}

// --- the layout

void Archive::readMetadata() {
    zip_t* z = zip_.get();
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

void Archive::parseMetadata(const std::string& text) {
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
            section = std::string(trim(line.substr(
                1, line.find(']') == std::string_view::npos ? std::string_view::npos : line.find(']') - 1)));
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
    std::sort(channels_.begin(), channels_.end(),
              [](const Channel& a, const Channel& b) { return a.index < b.index; });
}

void Archive::findMembers(size_t wholeLimit) {
    zip_t* z = zip_.get();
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
                fail("the archive holds chunk " + common::printable(prefix) + std::to_string(found[k].first) + " twice");
            fail("chunk " + common::printable(prefix) + std::to_string(expected) + " is missing");
        }
    }
    members_.reserve(found.size());
    for (const auto& [number, index] : found) addMember(z, number, index);
    findCutChunk(found.empty(), found.empty() ? 1 : found.back().first + 1);
    // Members that fit a ring slot are inflated whole.
    for (auto& m : members_) m.whole = (m.method == ZIP_CM_DEFLATE || m.method == ZIP_CM_STORE) && m.rawSize <= wholeLimit;
}

void Archive::addMember(zip_t* z, uint64_t number, uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    Member m;
    m.number = number;
    m.zipIndex = index;
    const std::string name = common::printable(zip_get_name(z, index, 0));
    if (zip_stat_index(z, index, 0, &st) != 0) fail("cannot read the entry of chunk " + name);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        fail("chunk " + name + " is encrypted");
    m.rawSize = st.size;
    m.compSize = st.comp_size;
    m.method = st.comp_method;
    m.crc = st.crc;
    if (m.rawSize % unitSize_ != 0)
        fail("chunk " + name + " holds " + std::to_string(m.rawSize) + " bytes, not whole " +
             std::to_string(unitSize_) + "-byte samples (truncated?)");
    if (m.compSize > origin_.size) fail("chunk " + name + " is larger than the archive (damaged or truncated)");
    if (m.method == ZIP_CM_STORE && m.compSize != m.rawSize) fail("chunk " + name + " is damaged (stored sizes differ)");
    if (m.method == ZIP_CM_DEFLATE && m.rawSize / kMaxDeflateRatio > m.compSize + 64)
        fail("chunk " + name + " is damaged (it claims more data than deflate can hold)");
    m.samples = m.rawSize / unitSize_;
    m.firstSample = totalSamples_;
    totalSamples_ += m.samples;
    members_.push_back(m);
}

std::string Archive::memberName(const Member& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* n = zip_get_name(zip_.get(), m.zipIndex, 0);
    return common::printable(n ? n : capturefile_ + "-" + std::to_string(m.number));
}

// --- reading members

std::string Archive::readWhole(const Member& m, Buffer& compressed, uint8_t* out, Inflater& inflater) {
    std::memset(out + m.rawSize, 0, kSlack);
    if (m.method == ZIP_CM_STORE) {
        int64_t got;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ZipFile f(zip_.get(), m.zipIndex, 0);
            if (!f.get()) got = -2;
            else if ((got = f.readFully(out, m.rawSize)) < 0) error = f.error();
        }
        if (got == -2) return "cannot read chunk " + memberName(m);
        if (got < 0) return "chunk " + memberName(m) + " is damaged (" + error + ")";
        if (static_cast<uint64_t>(got) != m.rawSize) return "chunk " + memberName(m) + " is truncated";
        // libzip checks the CRC only on a read past the end: check it here.
        if (libdeflate_crc32(0, out, m.rawSize) != m.crc)
            return "chunk " + memberName(m) + " fails its CRC check";
        return {};
    }
    compressed.reserve(std::max<uint64_t>(m.compSize, 1));
    int64_t got;
    std::string error;
    {
        // Only the stored bytes are read under the lock; they are inflated
        // outside it, side by side with other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        ZipFile f(zip_.get(), m.zipIndex, ZIP_FL_COMPRESSED);
        if (!f.get()) got = -2;
        else if ((got = f.readFully(compressed.data.get(), m.compSize)) < 0) error = f.error();
    }
    if (got == -2) return "cannot read chunk " + memberName(m);
    if (got < 0) return "chunk " + memberName(m) + " is damaged (" + error + ")";
    if (static_cast<uint64_t>(got) != m.compSize) return "chunk " + memberName(m) + " is truncated";
    libdeflate_decompressor* d = inflater.get();
    if (!d) return "out of memory";
    size_t actual = 0;
    const auto r =
        libdeflate_deflate_decompress(d, compressed.data.get(), m.compSize, out, m.rawSize, &actual);
    if (r == LIBDEFLATE_SUCCESS && actual == m.rawSize) {
        if (libdeflate_crc32(0, out, actual) != m.crc) return "chunk " + memberName(m) + " " + kFailsCrc;
        return {};
    }
    // Anything else is judged as a streamed member is. (libdeflate reads a
    // cut stream's missing bits as zeros, and may inflate them to more than
    // the member states before it sees the cut.)
    DeflatedMember data(m, RawInflater::whole({compressed.data.get(), static_cast<size_t>(m.compSize)}));
    std::string problem = data.read(out, m.rawSize);
    if (problem.empty()) problem = data.finish();
    return problem.empty() ? problem : "chunk " + memberName(m) + " " + problem;
}

Archive::Stream::Stream(Archive& archive, const Member& m) : archive_(archive), member_(m) {
    const bool deflated = m.method == ZIP_CM_DEFLATE;
    {
        std::lock_guard<std::mutex> lock(archive.mutex_);
        file_ = zip_fopen_index(archive.zip_.get(), m.zipIndex, deflated ? ZIP_FL_COMPRESSED : 0);
    }
    if (!file_) archive.fail("cannot read chunk " + archive.memberName(m));
    if (!deflated) return;
    stored_.reserve(static_cast<size_t>(std::clamp<uint64_t>(m.compSize, 1, kStoredPiece)));
    data_ = std::make_unique<DeflatedMember>(m, [this] {
        return std::span<const uint8_t>(stored_.data.get(), readStored(stored_.data.get(), stored_.capacity));
    });
}

Archive::Stream::~Stream() {
    std::lock_guard<std::mutex> lock(archive_.mutex_);
    zip_fclose(file_);
}

// Up to n bytes as libzip reads them (a deflated member's as the archive
// stores them, up to the size it states); 0 at their end, or where they stop
// short (storedError_).
size_t Archive::Stream::readStored(uint8_t* dst, size_t n) {
    if (!storedError_.empty()) return 0;
    const uint64_t want = data_ ? std::min<uint64_t>(n, member_.compSize - storedRead_) : n;
    if (want == 0) return 0;
    int64_t got;
    int code = ZIP_ER_OK;
    {
        std::lock_guard<std::mutex> lock(archive_.mutex_);
        got = ZipFile::readAll(file_, dst, want);
        if (got < 0) {
            code = zip_error_code_zip(zip_file_get_error(file_));
            storedError_ = std::string("is damaged (") + zip_error_strerror(zip_file_get_error(file_)) + ")";
        }
    }
    // libzip checks the CRC-32 of what it inflates (and of a stored
    // member) at the end.
    if (code == ZIP_ER_CRC) storedError_ = kFailsCrc;
    if (got == 0 && data_) storedError_ = "is truncated";
    if (got <= 0) return 0;
    storedRead_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
}

std::string Archive::Stream::problem(const std::string& what) {
    return what.empty() ? what : "chunk " + archive_.memberName(member_) + " " + what;
}

std::string Archive::Stream::read(uint8_t* dst, uint64_t n) {
    if (!data_) {
        // Through libzip's own reading, which stops at the size it states.
        const uint64_t got = readStored(dst, static_cast<size_t>(n));
        return problem(got == n ? "" : storedError_.empty() ? "is truncated" : storedError_);
    }
    const std::string what = data_->read(dst, n);
    // Where the stored bytes stopped short, that is why.
    return problem(what.empty() || storedError_.empty() ? what : storedError_);
}

std::string Archive::Stream::finish() {
    if (!data_) {
        // The member must end here: one byte more is an error, and the read
        // past the end is where libzip checks the CRC-32.
        uint8_t extra;
        const size_t got = readStored(&extra, 1);
        return problem(got > 0 ? "holds more than its stated size" : storedError_);
    }
    const std::string what = data_->finish();
    // The rest of the stored bytes are read too, as they are for a member
    // read whole: where they stop short, that is the problem.
    while (readStored(stored_.data.get(), stored_.capacity) != 0) {
    }
    return problem(storedError_.empty() ? what : storedError_);
}

} // namespace mmc::capture::sigrok
