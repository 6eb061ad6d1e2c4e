/*
 * Opens a capture from a path, a descriptor or memory by its first bytes, and holds helpers for
 * readers. Each way in takes a head of at most 4096 bytes, has sniffFormat() tell the format and
 * builds the matching reader; empty or unknown input throws CaptureError before that. VCD and CSV
 * readers get a ByteSource that starts at the first byte. A sigrok reader gets an ArchiveOrigin
 * instead, for which a stream is first copied to a mapped temporary file. The base class's
 * nextChanges() turns the chunks of next() into change code.
 */
#include "capture_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "change_code.h"
#include "change_scan.h"
#include "mmc_common/printable.h"
#include "mmc_common/temp_file.h"
#include "readers_internal.h"

namespace mmc::capture {

const char* formatName(Format f) {
    switch (f) {
    case Format::Sigrok: return "sigrok session";
    case Format::Vcd: return "VCD";
    case Format::Csv: return "CSV";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

// Only the name goes through printable(); `what` is added as it stands, so a caller that quotes
// input text in it has to make that text printable itself, as quoteFragment() does.
void CaptureReader::fail(const std::string& what) const { throw CaptureError(common::printable(name_) + ": " + what); }

bool CaptureReader::nextChanges(ChangeList& list) {
    Chunk c;
    // Empty chunks are skipped, because a ChangeList covers at least one sample and c.count - 1
    // below would wrap at 0.
    do {
        if (!next(c)) return false;
    } while (c.count == 0);
    // scanLevels() is given no buffer size, so room for the longest possible code is made before
    // the call. The buffer only grows, and is used again for the next run.
    const size_t room = c.ticks ? c.count * changecode::kMaxEntryBytes : changecode::maxBytes(c.count, true);
    if (changeCode_.size() < room) changeCode_.resize(room);
    const ScanResult r = scanLevels(c.levels, c.ticks, c.count, changeCode_.data());
    list.first = c.first;
    list.samples = c.count;
    list.entries = r.entries;
    // A view into changeCode_, which the next call overwrites.
    list.code = {changeCode_.data(), r.bytes};
    list.ticked = c.ticks != nullptr;
    list.lastTick = c.tick(c.count - 1);
    // r.last counts from the start of the run. For a run of 64 samples from 1000 without ticks,
    // whose last change is at 40, lastEntry and lastEntryTick are 1040 and lastTick is 1063.
    list.lastEntry = c.first + r.last;
    list.lastEntryTick = c.tick(r.last);
    list.lastLevels = r.lastLevels;
    return true;
}

// The result is a view into the caller's bytes and lives no longer than they do; a string of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower() is undefined for a negative value other than EOF, so each char, which may be
    // signed, is made unsigned first.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string quoteFragment(std::string_view s, size_t max) {
    std::string out(1, '\'');
    out += common::printable(s, max);
    out += '\'';
    return out;
}

// Counts by a full pass, so select() must come first. The reader is left at sample 0 again, which
// drops any position the caller had; an error in the input comes out of next() before the second
// rewind. A stream's source throws when it is rewound.
uint64_t countByReading(CaptureReader& reader) {
    reader.rewind();
    uint64_t n = 0;
    Chunk c;
    while (reader.next(c)) n += c.count;
    reader.rewind();
    return n;
}

// Takes decimal digits and nothing else: a sign, a blank or an empty string gives nullopt, while
// leading zeros are fine.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap silently. With v at
        // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX; for a digit 6 the limit
        // is 1844674407370955160, so the number is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<Format> sniffFormat(std::span<const uint8_t> head) {
    // The three zip signatures: a local file header, the end record that an empty archive starts
    // with, and the mark of a split archive. This has to come before the text check, which would
    // refuse their control bytes.
    if (head.size() >= 4 && head[0] == 'P' && head[1] == 'K' &&
        ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8)))
        return Format::Sigrok;
    size_t i = 0;
    if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) i = 3; // UTF-8 BOM
    for (size_t k = i; k < head.size(); ++k) {
        const uint8_t c = head[k];
        // One control byte anywhere in the head rules out text. Bytes from 0x80 up pass, so UTF-8
        // names and comments do no harm.
        if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')) return std::nullopt;
    }
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    // Nothing but blanks tells no format.
    if (i == head.size()) return std::nullopt;
    if (head[i] == '$') return Format::Vcd;
    return Format::Csv;
}

namespace {

constexpr size_t kSniffBytes = 4096;

std::string notACapture(std::span<const uint8_t> head) {
    // The two bytes that start a gzip file; they get a message of their own because unpacking may
    // well give a capture.
    if (head.size() >= 2 && head[0] == 0x1F && head[1] == 0x8B)
        return "not a capture file: it is gzip-compressed (unpack it first)";
    return kNotACapture;
}

// Only one of `origin` and `text` is used: sigrok takes the archive, the others the byte source,
// and the unused one is destroyed on return. Within this namespace a plain open() means this
// helper, so the system call needs its leading "::".
std::unique_ptr<CaptureReader> open(Format format, ArchiveOrigin origin, std::unique_ptr<ByteSource> text,
                                    std::string name, const ReaderOptions& options) {
    switch (format) {
    case Format::Sigrok: return makeSigrokReader(std::move(origin), std::move(name), options);
    case Format::Vcd: return makeVcdReader(std::move(text), std::move(name), options);
    case Format::Csv: return makeCsvReader(std::move(text), std::move(name), options);
    }
    return nullptr;
}

// A sigrok session that came down a stream, in a temporary file mapped into
// memory. The file has no name (tools/common: O_TMPFILE, or a name unlinked
// at once), so it goes when its descriptor closes, however the program ends.
class Spool {
public:
    Spool(int fd, std::vector<uint8_t> head, const std::string& name, size_t readSize,
          const mmc::common::InterruptFlag* interrupted) {
        const std::string dir = common::tempDir();
        fd_ = common::createUnnamedTemp(dir, "mmc-decode-spool-");
        // Kept at once, since building the message below may change errno.
        const int made = errno;
        if (fd_ < 0)
            throw TempFileError(common::printable(name) + ": cannot make a temporary file in " + common::printable(dir) +
                                " to hold the sigrok session: " +
                                std::strerror(made));
        // write() may take only part of the bytes, so it goes on from where it stopped. size_
        // counts what was really written and later gives the length of the mapping.
        auto put = [&](const uint8_t* p, size_t n) {
            while (n > 0) {
                const ssize_t w = ::write(fd_, p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0)
                    throw TempFileError(common::printable(name) +
                                        ": cannot spool the sigrok session to a temporary file in " +
                                        common::printable(dir) +
                                        ": " + std::strerror(errno));
                p += w;
                n -= static_cast<size_t>(w);
                size_ += static_cast<size_t>(w);
            }
        };
        try {
            // The sniffed bytes are gone from the stream, so they are written first to keep the
            // archive's offsets right.
            put(head.data(), head.size());
            std::vector<uint8_t> buffer(readSize ? readSize : kDefaultReadSize);
            for (;;) {
                if (interrupted && *interrupted) throw ReadInterrupted{};
                const ssize_t got = ::read(fd, buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw CaptureError(common::printable(name) + ": read error: " + std::strerror(errno));
                if (got == 0) break;
                put(buffer.data(), static_cast<size_t>(got));
            }
            // Mapped after the last write, when size_ is final. A length of 0 would make mmap
            // fail; the caller has already turned away an empty head.
            map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
            if (map_ == MAP_FAILED) {
                map_ = nullptr;
                throw TempFileError(common::printable(name) + ": cannot map the spooled sigrok session: " +
                                    std::strerror(errno));
            }
        } catch (...) {
            ::close(fd_);
            // The destructor does not run for an object whose constructor throws, so the temporary
            // file is closed here. The stream's `fd` stays the caller's to close.
            throw;
        }
    }
    ~Spool() {
        if (map_) ::munmap(map_, size_);
        ::close(fd_);
    }
    // A copy would unmap the memory and close the descriptor a second time.
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(map_), size_}; }

private:
    int fd_ = -1;
    void* map_ = nullptr;
    size_t size_ = 0;
};

// Reads a stream's first bytes, until they tell the format (or the end):
// no more than it takes, so that a slow writer is not waited for.
std::vector<uint8_t> streamHead(int fd, const std::string& name, const mmc::common::InterruptFlag* interrupted) {
    std::vector<uint8_t> head(kSniffBytes);
    size_t got = 0;
    while (got < head.size()) {
        if (interrupted && *interrupted) throw ReadInterrupted{};
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CaptureError(common::printable(name) + ": read error: " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // Only the bytes read so far are looked at.
        const bool printable = std::any_of(head.begin(), head.begin() + static_cast<ptrdiff_t>(got),
                                           [](uint8_t c) { return c > ' '; });
        // Four bytes are enough for a zip signature, and a byte above a space is needed to tell
        // VCD from CSV. "$date" in one read stops at 5 bytes, while four newlines make it read on.
        if (got >= 4 && printable) break;
    }
    head.resize(got);
    return head;
}

} // namespace

// Owns `fd` from the start: until a StreamSource takes it over, each way out has to close it by
// hand, also the successful sigrok one.
std::unique_ptr<CaptureReader> openCaptureStream(int fd, std::string name, const ReaderOptions& options) {
    std::vector<uint8_t> head;
    try {
        head = streamHead(fd, name, options.interrupted);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (head.empty()) {
        ::close(fd);
        throw CaptureError(common::printable(name) + ": empty, not a capture");
    }
    const auto format = sniffFormat(head);
    if (!format) {
        ::close(fd);
        throw CaptureError(common::printable(name) + ": " + notACapture(head));
    }
    if (*format == Format::Sigrok) {
        // Shared, because the reader uses the mapping long after this function returns.
        std::shared_ptr<Spool> spool;
        try {
            spool = std::make_shared<Spool>(fd, std::move(head), name, options.readSize, options.interrupted);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        // The span points into the spool's mapping, so the spool is handed along with it; without
        // that the mapping would go at the end of this block.
        ArchiveOrigin origin = ArchiveOrigin::memory(spool->bytes(), spool);
        return makeSigrokReader(std::move(origin), std::move(name), options);
    }
    // From here the source closes `fd`. It gets a copy of the name in a statement of its own,
    // before the next line moves the name into the reader.
    auto source = streamSource(fd, true, std::move(head), name, options.interrupted);
    return open(*format, {}, std::move(source), std::move(name), options);
}

std::unique_ptr<CaptureReader> openCapture(const std::string& path, const ReaderOptions& options) {
    if (path == "-") {
        // openCaptureStream() closes what it is given, so it gets a duplicate and the process
        // keeps its standard input open.
        const int fd = ::dup(STDIN_FILENO);
        if (fd < 0) throw CaptureError("standard input: cannot read: " + std::string(std::strerror(errno)));
        return openCaptureStream(fd, "standard input", options);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw CaptureError(common::printable(path) + ": cannot open: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw CaptureError(common::printable(path) + ": is a directory, not a capture file");
    if (!S_ISREG(st.st_mode)) {
        // A pipe (a shell's <(...)), a device: read as it comes, once.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw CaptureError(common::printable(path) + ": cannot open: " + std::strerror(errno));
        return openCaptureStream(fd, path, options);
    }
    auto source = fileSource(path);
    std::vector<uint8_t> head(kSniffBytes);
    size_t got = 0;
    // A read may come back short, so it repeats until the head is full or the file ends.
    while (got < head.size()) {
        const size_t n = source->read(head.data() + got, head.size() - got);
        if (n == 0) break;
        got += n;
    }
    head.resize(got);
    if (got == 0) throw CaptureError(common::printable(path) + ": empty file, not a capture");
    const auto format = sniffFormat(head);
    if (!format) throw CaptureError(common::printable(path) + ": " + notACapture(head));
    // The reader has to see the sniffed bytes too. A stream cannot go back, which is why it
    // carries its head along instead.
    source->rewind();
    ArchiveOrigin origin = ArchiveOrigin::file(path, static_cast<uint64_t>(st.st_size));
    return open(*format, std::move(origin), std::move(source), path, options);
}

std::unique_ptr<CaptureReader> openCaptureBytes(std::span<const uint8_t> bytes, std::string name,
                                                const ReaderOptions& options) {
    if (bytes.empty()) throw CaptureError(common::printable(name) + ": empty file, not a capture");
    // Sniffing looks at the span itself and moves no source, so nothing needs a rewind here.
    const auto head = bytes.first(std::min(bytes.size(), kSniffBytes));
    const auto format = sniffFormat(head);
    if (!format) throw CaptureError(common::printable(name) + ": " + notACapture(head));
    ArchiveOrigin origin = ArchiveOrigin::memory(bytes);
    return open(*format, std::move(origin), memorySource(bytes, name), std::move(name), options);
}

} // namespace mmc::capture
