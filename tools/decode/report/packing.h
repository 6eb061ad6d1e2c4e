// Byte packing for the data a report page carries: LEB128 varints, raw
// deflate (libdeflate) and base64, the three things the page's script
// undoes (with the browser's own DecompressionStream and atob).
#ifndef MMC_REPORT_PACKING_H
#define MMC_REPORT_PACKING_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mmc::report {

using Bytes = std::vector<uint8_t>;

inline void putVarint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Signed values as varints: 0, -1, 1, -2 ... as 0, 1, 2, 3 ...
inline void putSigned(Bytes& out, int64_t v) {
    putVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

inline void putBytes(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Raw deflate (no zlib or gzip wrapper), as DecompressionStream("deflate-raw") reads it.
Bytes deflateRaw(std::span<const uint8_t> data, int level = 9);

std::string base64(std::span<const uint8_t> data);

// Columns of bytes as one buffer: the count of columns, then each column as
// its length and its bytes.
Bytes joinColumns(const std::vector<Bytes>& columns);

} // namespace mmc::report

#endif
