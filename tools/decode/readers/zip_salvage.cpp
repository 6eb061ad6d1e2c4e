#include "zip_salvage.h"

#include <algorithm>
#include <cstring>

#include "raw_inflater.h"
#include "readers_internal.h"

namespace mmc::capture {

namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kDataDescriptor = 0x08074b50;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

void put16(std::vector<uint8_t>& v, uint64_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint64_t x) {
    put16(v, x & 0xFFFF);
    put16(v, (x >> 16) & 0xFFFF);
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
    put32(v, x & kMax32);
    put32(v, x >> 32);
}

struct Entry {
    std::string name;
    uint64_t headerOffset;
    uint16_t versionNeeded, flags, method, time, date;
    uint32_t crc;
    uint64_t compSize, rawSize;
};

// A central directory (with zip64 records where a value needs them) for
// these entries, placed at `at`.
std::vector<uint8_t> centralDirectory(const std::vector<Entry>& entries, uint64_t at) {
    std::vector<uint8_t> d;
    bool zip64 = entries.size() >= 0xFFFF || at >= kMax32;
    for (const auto& e : entries) {
        const bool big = e.compSize >= kMax32 || e.rawSize >= kMax32 || e.headerOffset >= kMax32;
        zip64 = zip64 || big;
        put32(d, kCentralHeader);
        put16(d, big ? 45 : 20);                 // made by
        put16(d, big ? std::max<uint16_t>(e.versionNeeded, 45) : e.versionNeeded);
        put16(d, e.flags);
        put16(d, e.method);
        put16(d, e.time);
        put16(d, e.date);
        put32(d, e.crc);
        put32(d, big ? kMax32 : e.compSize);
        put32(d, big ? kMax32 : e.rawSize);
        put16(d, e.name.size());
        put16(d, big ? 28 : 0);                  // extra
        put16(d, 0);                             // comment
        put16(d, 0);                             // disk
        put16(d, 0);                             // internal attributes
        put32(d, 0);                             // external attributes
        put32(d, big ? kMax32 : e.headerOffset);
        d.insert(d.end(), e.name.begin(), e.name.end());
        if (big) {
            put16(d, kZip64Extra);
            put16(d, 24);
            put64(d, e.rawSize);
            put64(d, e.compSize);
            put64(d, e.headerOffset);
        }
    }
    const uint64_t size = d.size();
    if (zip64) {
        const uint64_t record = at + size;
        put32(d, kZip64EndRecord);
        put64(d, 44);
        put16(d, 45);
        put16(d, 45);
        put32(d, 0);
        put32(d, 0);
        put64(d, entries.size());
        put64(d, entries.size());
        put64(d, size);
        put64(d, at);
        put32(d, kZip64Locator);
        put32(d, 0);
        put64(d, record);
        put32(d, 1);
    }
    put32(d, kEndRecord);
    put16(d, 0);
    put16(d, 0);
    put16(d, zip64 ? 0xFFFF : entries.size());
    put16(d, zip64 ? 0xFFFF : entries.size());
    put32(d, zip64 ? kMax32 : size);
    put32(d, zip64 ? kMax32 : at);
    put16(d, 0);
    return d;
}

} // namespace

std::optional<SalvagedZip> salvageZip(std::span<const uint8_t> bytes) {
    const uint64_t size = bytes.size();
    if (size < 4 || get32(bytes.data()) != kLocalHeader) return std::nullopt;
    SalvagedZip s;
    std::vector<Entry> entries;
    uint64_t at = 0;
    const auto after = [&]() { return entries.empty() ? std::string("the first member") : quoteFragment(entries.back().name); };
    for (;;) {
        if (at + 4 > size) {
            s.problem = at == size ? "it ends after " + after() + ", without a central directory"
                                   : "it ends inside the header of the member after " + after();
            break;
        }
        const uint32_t signature = get32(bytes.data() + at);
        if (signature != kLocalHeader) {
            if (signature == kCentralHeader || signature == kEndRecord || signature == kZip64EndRecord)
                s.problem = "its central directory is damaged or cut short (its members were read by walking their local headers)";
            else
                s.problem = "no member header at byte " + std::to_string(at) + ", after " + after();
            break;
        }
        if (at + 30 > size) {
            s.problem = "it ends inside the header of the member after " + after();
            break;
        }
        const uint8_t* h = bytes.data() + at;
        Entry e;
        e.headerOffset = at;
        e.versionNeeded = get16(h + 4);
        e.flags = get16(h + 6);
        e.method = get16(h + 8);
        e.time = get16(h + 10);
        e.date = get16(h + 12);
        e.crc = get32(h + 14);
        e.compSize = get32(h + 18);
        e.rawSize = get32(h + 22);
        const uint16_t nameLength = get16(h + 26), extraLength = get16(h + 28);
        const uint64_t dataStart = at + 30 + nameLength + extraLength;
        if (dataStart > size) {
            s.problem = "it ends inside the header of the member after " + after();
            break;
        }
        e.name.assign(reinterpret_cast<const char*>(h + 30), nameLength);
        // Sizes of 0xFFFFFFFF are in the zip64 extra field.
        for (uint64_t x = at + 30 + nameLength; x + 4 <= dataStart;) {
            const uint16_t id = get16(bytes.data() + x), length = get16(bytes.data() + x + 2);
            if (x + 4 + length > dataStart) break;
            if (id == kZip64Extra) {
                const uint8_t* f = bytes.data() + x + 4;
                size_t used = 0;
                if (e.rawSize == kMax32 && used + 8 <= length) e.rawSize = get64(f + used), used += 8;
                if (e.compSize == kMax32 && used + 8 <= length) e.compSize = get64(f + used), used += 8;
            }
            x += 4 + length;
        }
        const auto cutHere = [&](uint64_t stated) {
            s.cut = SalvagedZip::Cut{e.name, e.method, dataStart, size - dataStart, stated, e.rawSize, e.crc};
            s.problem = "it ends inside " + quoteFragment(e.name) + ", after " + std::to_string(size - dataStart) +
                        (stated ? " of its " + std::to_string(stated) : "") + " compressed bytes";
        };
        uint64_t descriptor = 0;
        if (e.flags & kFlagDescriptor) {
            // The sizes follow the data: find its end by inflating it.
            if (e.method != kMethodDeflate) {
                s.problem = "member " + quoteFragment(e.name) + " states no size (its end cannot be found)";
                break;
            }
            RawInflater inflater(bytes.subspan(dataStart));
            std::vector<uint8_t> scratch(size_t{1} << 16);
            uint64_t raw = 0;
            while (const size_t got = inflater.read(scratch.data(), scratch.size())) raw += got;
            if (inflater.damaged()) {
                s.problem = "member " + quoteFragment(e.name) + " holds bad deflate data";
                break;
            }
            if (!inflater.ended()) {
                cutHere(0);
                break;
            }
            e.compSize = inflater.consumed();
            e.rawSize = raw;
            uint64_t d = dataStart + e.compSize;
            if (d + 4 <= size && get32(bytes.data() + d) == kDataDescriptor) d += 4;
            // crc, then 4-byte sizes (or 8-byte ones, zip64).
            if (d + 12 > size) {
                s.problem = "it ends inside the data descriptor of " + quoteFragment(e.name);
                break;
            }
            e.crc = get32(bytes.data() + d);
            const bool wide = d + 20 <= size && get64(bytes.data() + d + 4) == e.compSize;
            descriptor = (d - (dataStart + e.compSize)) + (wide ? 20 : 12);
        } else if (dataStart + e.compSize > size) {
            cutHere(e.compSize);
            break;
        }
        entries.push_back(e);
        s.members.push_back(e.name);
        at = dataStart + e.compSize + descriptor;
        s.prefix = at; // the complete members end here
    }
    s.directory = centralDirectory(entries, s.prefix);
    return s;
}

} // namespace mmc::capture
