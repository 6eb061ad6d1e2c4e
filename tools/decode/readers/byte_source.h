// Sequential bytes of a capture, from a file or from memory, and a line
// reader over them with bounded memory (text formats stream; they are never
// read into memory whole).
#ifndef MMC_CAPTURE_BYTE_SOURCE_H
#define MMC_CAPTURE_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mmc::capture {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `n` bytes; 0 at the end. Throws CaptureError on a read error.
    virtual size_t read(uint8_t* dst, size_t n) = 0;
    virtual void rewind() = 0;
};

std::unique_ptr<ByteSource> fileSource(const std::string& path);
std::unique_ptr<ByteSource> memorySource(std::span<const uint8_t> bytes, std::string name);

// Lines without their "\n" or "\r\n". A view stays valid until the next call.
class LineReader {
public:
    LineReader(ByteSource& source, std::string name);
    bool next(std::string_view& line);
    uint64_t lineNumber() const { return lineNumber_; }
    void rewind();

    static constexpr size_t kMaxLine = size_t{1} << 20;

private:
    bool fill();

    ByteSource& source_;
    std::string name_;
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    uint64_t lineNumber_ = 0;
};

} // namespace mmc::capture

#endif
