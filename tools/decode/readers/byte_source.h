// Sequential bytes of a capture, from a file, a stream or memory, and a line
// reader over them with bounded memory (text formats stream; they are never
// read into memory whole).
#ifndef MMC_CAPTURE_BYTE_SOURCE_H
#define MMC_CAPTURE_BYTE_SOURCE_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "mmc_common/interrupt_flag.h"

namespace mmc::capture {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `n` bytes; 0 at the end. Throws CaptureError on a read error.
    virtual size_t read(uint8_t* dst, size_t n) = 0;
    // Back to the first byte. A stream cannot: it throws CaptureError.
    virtual void rewind() = 0;
    // Whether a read may wait for bytes to come (a stream fed as it is
    // captured), and whether one would return at once now.
    virtual bool mayWait() const { return false; }
    virtual bool ready() const { return true; }
};

std::unique_ptr<ByteSource> fileSource(const std::string& path);
std::unique_ptr<ByteSource> memorySource(std::span<const uint8_t> bytes, std::string name);
// A source read once: `head` (bytes already taken from it, to sniff the
// format), then the rest of `fd`, which it closes if `owned`. `name` is what
// the error of a rewind names. A read stops with ReadInterrupted once
// `interrupted` is set, also one that waits for the writer.
std::unique_ptr<ByteSource> streamSource(int fd, bool owned, std::vector<uint8_t> head, std::string name,
                                         const mmc::common::InterruptFlag* interrupted = nullptr);

// Bytes asked of a source per read when the options give no size.
inline constexpr size_t kDefaultReadSize = size_t{256} << 10;

// Lines without their "\n" or "\r\n" (the first without a UTF-8 byte-order
// mark). A view stays valid until the next call.
class LineReader {
public:
    // `readSize` bytes are asked of the source per read (0: the default).
    LineReader(ByteSource& source, std::string name, size_t readSize = 0);
    bool next(std::string_view& line);
    uint64_t lineNumber() const { return lineNumber_; }
    // Whether the line last returned ended with a newline: only the last line
    // of the input may not, and then the input may have been cut inside it.
    bool terminated() const { return terminated_; }
    // Whether next() may wait for the input (a stream), and whether it would
    // return at once: a whole line is at hand, or the source has bytes or
    // has ended. A reader of a stream that pauses gives what it has before
    // it would wait.
    bool mayWait() const { return source_.mayWait(); }
    bool atHand() const;
    void rewind();

    static constexpr size_t kMaxLine = size_t{1} << 20;

private:
    bool fill();
    bool nextLine(std::string_view& line);

    ByteSource& source_;
    std::string name_;
    size_t readSize_;
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool terminated_ = true;
    uint64_t lineNumber_ = 0;
};

} // namespace mmc::capture

#endif
