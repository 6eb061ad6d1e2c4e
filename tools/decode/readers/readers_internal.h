// What the format readers share among themselves; not part of the API.
#ifndef MMC_CAPTURE_READERS_INTERNAL_H
#define MMC_CAPTURE_READERS_INTERNAL_H

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "capture_reader.h"
#include "zip_salvage.h"

namespace mmc::capture {

// Where a sigrok archive lives: a file (path) or bytes in memory.
struct ArchiveOrigin {
    std::string path;                 // empty for memory
    std::span<const uint8_t> bytes;   // used when path is empty
    uint64_t size = 0;                // bytes of the archive
    std::shared_ptr<const void> keep; // what holds `bytes`, if the reader must
    // An archive without a sound central directory: the members found by
    // walking its local headers, with a directory made for them.
    std::shared_ptr<const SalvagedZip> salvage;

    static ArchiveOrigin file(std::string path, uint64_t size) {
        ArchiveOrigin o;
        o.path = std::move(path);
        o.size = size;
        return o;
    }
    static ArchiveOrigin memory(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep = nullptr) {
        ArchiveOrigin o;
        o.bytes = bytes;
        o.size = bytes.size();
        o.keep = std::move(keep);
        return o;
    }
};

std::unique_ptr<CaptureReader> makeSigrokReader(ArchiveOrigin origin, std::string name,
                                                const ReaderOptions& options);
std::unique_ptr<CaptureReader> makeVcdReader(std::unique_ptr<ByteSource> source, std::string name,
                                             const ReaderOptions& options);
std::unique_ptr<CaptureReader> makeCsvReader(std::unique_ptr<ByteSource> source, std::string name,
                                             const ReaderOptions& options);

// What a file that is no capture gets, after its name.
inline constexpr const char* kNotACapture = "not a capture file (neither a sigrok session, a VCD nor a CSV export)";

// The sample count of a text capture, which states none: read it once
// through, from the start, and rewind.
uint64_t countByReading(CaptureReader& reader);

// Small text helpers.
std::string_view trim(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string lowerCase(std::string_view s);
// A printable rendering of an input fragment for a message (quoted, at most
// `max` characters, control bytes escaped).
std::string quoteFragment(std::string_view s, size_t max = 40);
// Parses an unsigned decimal integer that must fill `s`.
std::optional<uint64_t> parseUnsigned(std::string_view s);

} // namespace mmc::capture

#endif
