/*
 * Supplies the bytes of a capture from a file, from a caller's memory or from a stream, and cuts
 * them into lines. LineReader sees its input through ByteSource alone, so the same code runs over
 * all three. next() calls nextLine(), which searches the buffer for a newline and calls fill()
 * when it finds none; fill() moves the unread bytes to the front and asks the source for more.
 * Those unread bytes lie from begin_ up to end_, and each line is a view into that same buffer.
 */
#include "byte_source.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include "capture_reader.h"
#include "mmc_common/printable.h"

namespace mmc::capture {

namespace {

class FileSource : public ByteSource {
public:
    explicit FileSource(const std::string& path) : path_(path) {
        // O_CLOEXEC closes the descriptor in a program this process may exec. When the open fails
        // the constructor throws, so no finished FileSource has a negative fd_.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw CaptureError(common::printable(path) + ": cannot open: " + std::strerror(errno));
#ifdef POSIX_FADV_SEQUENTIAL
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    size_t read(uint8_t* dst, size_t n) override {
        for (;;) {
            // One call may give fewer bytes than asked, and the short count is passed on; a caller
            // that wants all n has to loop until 0.
            const ssize_t got = ::read(fd_, dst, n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw CaptureError(common::printable(path_) + ": read error: " + std::strerror(errno));
        }
    }
    void rewind() override {
        // Needs a seekable file: on a pipe lseek fails and this throws.
        if (::lseek(fd_, 0, SEEK_SET) < 0)
            throw CaptureError(common::printable(path_) + ": cannot seek: " + std::strerror(errno));
    }

private:
    std::string path_;
    int fd_ = -1;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t read(uint8_t* dst, size_t n) override {
        // pos_ never passes bytes_.size(), so the subtraction cannot wrap. With 10 bytes and pos_
        // at 8, a read of 4 gives 2 and the next gives 0.
        const size_t take = std::min(n, bytes_.size() - pos_);
        // An empty span may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (take) std::memcpy(dst, bytes_.data() + pos_, take);
        pos_ += take;
        return take;
    }
    void rewind() override { pos_ = 0; }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Bytes taken from a stream before it was known what it holds, then the
// stream itself; it is read once.
class StreamSource : public ByteSource {
public:
    StreamSource(int fd, bool owned, std::vector<uint8_t> head, std::string name,
                 const mmc::common::InterruptFlag* interrupted)
        : fd_(fd), owned_(owned), head_(std::move(head)), name_(std::move(name)), interrupted_(interrupted) {}
    ~StreamSource() override {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    size_t read(uint8_t* dst, size_t n) override {
        // A read that takes from head_ does not go on to fd_, so it cannot block while bytes are
        // at hand. With 5 bytes in head_ and n of 4, the reads give 4, then 1, and the third
        // reaches the descriptor.
        if (headPos_ < head_.size()) {
            const size_t take = std::min(n, head_.size() - headPos_);
            std::memcpy(dst, head_.data() + headPos_, take);
            headPos_ += take;
            return take;
        }
        for (;;) {
            // Looked at before each read, so also after one that a signal ended with EINTR: a set
            // flag then ends the wait instead of starting another.
            if (interrupted_ && *interrupted_) throw ReadInterrupted{};
            const ssize_t got = ::read(fd_, dst, n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw CaptureError(common::printable(name_) + ": read error: " + std::strerror(errno));
        }
    }
    void rewind() override {
        throw CaptureError(common::printable(name_) +
                           ": cannot be read a second time: a stream (standard input, a pipe) is read once");
    }
    bool mayWait() const override { return true; }
    bool ready() const override {
        if (headPos_ < head_.size()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0; // bytes, the end, or an error: a read returns
    }

private:
    int fd_;
    bool owned_;
    std::vector<uint8_t> head_;
    size_t headPos_ = 0;
    std::string name_;
    const mmc::common::InterruptFlag* interrupted_;
};

} // namespace

std::unique_ptr<ByteSource> fileSource(const std::string& path) { return std::make_unique<FileSource>(path); }

// The name goes unused, as neither read() nor rewind() of a MemorySource throws an error that
// would show it.
std::unique_ptr<ByteSource> memorySource(std::span<const uint8_t> bytes, std::string) {
    return std::make_unique<MemorySource>(bytes);
}

std::unique_ptr<ByteSource> streamSource(int fd, bool owned, std::vector<uint8_t> head, std::string name,
                                         const mmc::common::InterruptFlag* interrupted) {
    return std::make_unique<StreamSource>(fd, owned, std::move(head), std::move(name), interrupted);
}

LineReader::LineReader(ByteSource& source, std::string name, size_t readSize)
    : source_(source), name_(std::move(name)), readSize_(readSize ? readSize : kDefaultReadSize) {
    // Room for a read and a line as long as a read; it grows for longer lines.
    buffer_.resize(std::min(2 * readSize_, readSize_ + kMaxLine));
}

void LineReader::rewind() {
    // The source goes first: if it throws, as a stream does, the reader's own position and line
    // count are untouched.
    source_.rewind();
    begin_ = end_ = 0;
    eof_ = false;
    terminated_ = true;
    lineNumber_ = 0;
}

// Adds the bytes of one source read to the buffer, and returns false when none were added. It may
// move the unread bytes or reallocate the buffer, so offsets and views taken before the call are
// stale after it.
bool LineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ >= buffer_.size()) {
        // nextLine() throws once more than kMaxLine bytes are pending, so at this largest size
        // there is still room for a whole read. With the default read of 256 KiB the buffer starts
        // at 512 KiB and grows to 1 MiB, then 1.25 MiB.
        if (buffer_.size() >= readSize_ + kMaxLine) return false;
        buffer_.resize(std::min(2 * buffer_.size(), readSize_ + kMaxLine));
    }
    const size_t got = source_.read(buffer_.data() + end_, std::min(readSize_, buffer_.size() - end_));
    // The end is remembered, so the source is not read again after it gave 0 until rewind().
    if (got == 0) eof_ = true;
    end_ += got;
    return got > 0;
}

bool LineReader::atHand() const {
    return eof_ || std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr || source_.ready();
}

bool LineReader::next(std::string_view& line) {
    if (!nextLine(line)) return false;
    // A UTF-8 byte-order mark before the first line is no part of it (the
    // format check skips it alike).
    if (lineNumber_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    return true;
}

bool LineReader::nextLine(std::string_view& line) {
    size_t scanFrom = begin_;
    for (;;) {
        const void* nl = std::memchr(buffer_.data() + scanFrom, '\n', end_ - scanFrom);
        if (nl) {
            const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(nl) - buffer_.data());
            size_t len = at - begin_;
            // Just one '\r' is dropped: "a\r\r\n" gives "a\r".
            if (len > 0 && buffer_[begin_ + len - 1] == '\r') --len;
            line = std::string_view(reinterpret_cast<const char*>(buffer_.data() + begin_), len);
            begin_ = at + 1;
            terminated_ = true;
            ++lineNumber_;
            return true;
        }
        if (end_ - begin_ > kMaxLine)
            throw CaptureError(common::printable(name_) + ": line " + std::to_string(lineNumber_ + 1) + " is longer than " +
                               std::to_string(kMaxLine) + " bytes");
        // Taken before fill() shifts the bytes. The search then resumes behind what it has already
        // covered, so a long line is not scanned from its start after each read.
        const size_t pending = end_ - begin_;
        if (!fill()) {
            // With nothing pending the input is over; leftover bytes are one more line. "a\nb"
            // gives "a", then "b" with terminated_ false, then the end.
            if (pending == 0 && begin_ == end_) return false;
            // The last line has no newline.
            size_t len = end_ - begin_;
            if (len > 0 && buffer_[begin_ + len - 1] == '\r') --len;
            line = std::string_view(reinterpret_cast<const char*>(buffer_.data() + begin_), len);
            begin_ = end_;
            terminated_ = false;
            ++lineNumber_;
            return true;
        }
        scanFrom = begin_ + pending;
    }
}

} // namespace mmc::capture
