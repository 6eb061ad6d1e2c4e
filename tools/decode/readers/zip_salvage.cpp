/*
 * Rebuilds a zip's index from its local headers in one forward pass. salvageZip checks the first
 * signature and hands the bytes to HeaderWalk, whose run() calls member() until it returns false.
 * Each member that is wholly present becomes an Entry and moves the walk's position and the prefix
 * past it; the one that stops the walk leaves both alone and sets the problem text. Only then does
 * centralDirectory turn the entries into the records that belong right after the prefix, since its
 * offsets depend on where the prefix ends.
 */
#include "zip_salvage.h"

#include <algorithm>
#include <cstring>

#include "raw_inflater.h"
#include "readers_internal.h"

namespace mmc::capture {

namespace {

// Signatures as little-endian values: 0x04034b50 is the bytes 50 4b 03 04 in the file.
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kDataDescriptor = 0x08074b50;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64Extra = 0x0001;
// Both the largest 32-bit value and zip's mark for "see the zip64 field", so a real value equal to
// it needs zip64 too; hence the >= tests below.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;

// Zip numbers are little-endian: bytes 50 4b give 0x4b50. None of the get functions checks bounds,
// so callers compare with the size first.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Takes 64 bits but keeps the low 16, so that callers can pass any width; a value that may not fit
// must be swapped for its marker before the call.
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

// Filled by localHeader; for a member with a data descriptor, crc and both sizes are replaced once
// its data has been inflated.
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
    // 0xFFFF is itself the marker in the 16-bit count, so 65,535 entries already need the zip64
    // records.
    bool zip64 = entries.size() >= 0xFFFF || at >= kMax32;
    for (const auto& e : entries) {
        const bool big = e.compSize >= kMax32 || e.rawSize >= kMax32 || e.headerOffset >= kMax32;
        zip64 = zip64 || big;
        put32(d, kCentralHeader);
        put16(d, big ? 45 : 20);                 // made by
        // Zip64 fields need a reader of version 4.5, written 45: a member that asked for 20 is
        // raised to 45, a higher demand stays.
        put16(d, big ? std::max<uint16_t>(e.versionNeeded, 45) : e.versionNeeded);
        put16(d, e.flags);
        put16(d, e.method);
        put16(d, e.time);
        put16(d, e.date);
        put32(d, e.crc);
        put32(d, big ? kMax32 : e.compSize);
        put32(d, big ? kMax32 : e.rawSize);
        put16(d, e.name.size());
        // The 4 bytes of id and length plus three 8-byte values: 4 + 24 = 28.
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
            // The format fixes this order, and a value may be here only if its 32-bit field holds
            // the marker. That is why one big value sets all three markers above.
            put64(d, e.rawSize);
            put64(d, e.compSize);
            put64(d, e.headerOffset);
        }
    }
    // Taken before the end records are appended, because the size they state covers the member
    // entries alone.
    const uint64_t size = d.size();
    if (zip64) {
        const uint64_t record = at + size;
        put32(d, kZip64EndRecord);
        // Counts what follows this field: 2 + 2 + 4 + 4 + 4 * 8 = 44 bytes.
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
        // An offset from the start of the archive, not of this buffer, hence `at` in its sum.
        put64(d, record);
        put32(d, 1);
    }
    put32(d, kEndRecord);
    put16(d, 0);
    put16(d, 0);
    // With zip64 records present, the count, size and offset all become markers, even those that
    // would fit, which sends the reader to the zip64 record.
    put16(d, zip64 ? 0xFFFF : entries.size());
    put16(d, zip64 ? 0xFFFF : entries.size());
    put32(d, zip64 ? kMax32 : size);
    put32(d, zip64 ? kMax32 : at);
    put16(d, 0);
    return d;
}

// The walk over the local headers, member by member, and what it found.
class HeaderWalk {
public:
    // The walk only views the bytes, so they must outlive run(); the result holds its own copies
    // of names and directory.
    explicit HeaderWalk(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}

    SalvagedZip run() {
        while (member()) {
        }
        s_.directory = centralDirectory(entries_, s_.prefix);
        // Moves the result out, so run() serves once per object.
        return std::move(s_);
    }

private:
    // Takes the member whose local header is at at_; false where the walk
    // stops (s_.problem says why).
    bool member() {
        Entry e;
        uint64_t dataStart = 0;
        if (!localHeader(e, dataStart)) return false;
        uint64_t descriptor = 0;
        if (e.flags & kFlagDescriptor) {
            if (!measureByInflating(e, dataStart, descriptor)) return false;
        } else if (dataStart + e.compSize > size_) {
            // Passes the stated size so that the message can say how much is lacking; the
            // inflating path passes 0.
            cutInside(e, dataStart, e.compSize);
            return false;
        }
        entries_.push_back(e);
        s_.members.push_back(e.name);
        at_ = dataStart + e.compSize + descriptor;
        s_.prefix = at_; // the complete members end here
        return true;
    }

    // The local header at at_ (with its zip64 sizes) and where its data
    // starts; false where there is none.
    bool localHeader(Entry& e, uint64_t& dataStart) {
        // With no room for a signature, an exact end is a cut between members, while 1 to 3
        // left-over bytes are the start of a torn record.
        if (at_ + 4 > size_) {
            s_.problem = at_ == size_ ? "it ends after " + after() + ", without a central directory"
                                      : "it ends inside the header of the member after " + after();
            return false;
        }
        const uint32_t signature = get32(bytes_.data() + at_);
        if (signature != kLocalHeader) {
            if (signature == kCentralHeader || signature == kEndRecord || signature == kZip64EndRecord)
                s_.problem = "its central directory is damaged or cut short (its members were read by walking their local headers)";
            else
                s_.problem = "no member header at byte " + std::to_string(at_) + ", after " + after();
            return false;
        }
        // The fixed part of a local header is 30 bytes; the reads below reach offset 29.
        if (at_ + 30 > size_) {
            s_.problem = "it ends inside the header of the member after " + after();
            return false;
        }
        const uint8_t* h = bytes_.data() + at_;
        e.headerOffset = at_;
        e.versionNeeded = get16(h + 4);
        e.flags = get16(h + 6);
        e.method = get16(h + 8);
        e.time = get16(h + 10);
        e.date = get16(h + 12);
        e.crc = get32(h + 14);
        e.compSize = get32(h + 18);
        e.rawSize = get32(h + 22);
        const uint16_t nameLength = get16(h + 26), extraLength = get16(h + 28);
        // With at_ 100, a 5-byte name and 20 bytes of extra fields, the data starts at 155. The
        // check that follows must come before the name and extra fields are read.
        dataStart = at_ + 30 + nameLength + extraLength;
        if (dataStart > size_) {
            s_.problem = "it ends inside the header of the member after " + after();
            return false;
        }
        e.name.assign(reinterpret_cast<const char*>(h + 30), nameLength);
        zip64Sizes(at_ + 30 + nameLength, dataStart, e);
        return true;
    }

    // Sizes of 0xFFFFFFFF are in the zip64 extra field, among the extra
    // fields in [from, to).
    void zip64Sizes(uint64_t from, uint64_t to, Entry& e) const {
        for (uint64_t x = from; x + 4 <= to;) {
            const uint16_t id = get16(bytes_.data() + x), length = get16(bytes_.data() + x + 2);
            // A field that claims to run past the extra area ends the search, and the sizes stay
            // as they were.
            if (x + 4 + length > to) break;
            if (id == kZip64Extra) {
                const uint8_t* f = bytes_.data() + x + 4;
                // The zip64 field holds only the values whose 32-bit form is the marker, packed
                // without gaps. If just compSize is marked, it is at offset 0; if both are, it is
                // at 8.
                size_t used = 0;
                if (e.rawSize == kMax32 && used + 8 <= length) e.rawSize = get64(f + used), used += 8;
                if (e.compSize == kMax32 && used + 8 <= length) e.compSize = get64(f + used), used += 8;
            }
            x += 4 + length;
        }
    }

    // A member whose sizes follow its data: its end found by inflating it,
    // then its data descriptor read (`descriptor`: its length); false where
    // the walk stops.
    bool measureByInflating(Entry& e, uint64_t dataStart, uint64_t& descriptor) {
        // Deflate marks its own last block, so its end can be found without a size; this walk has
        // no such way for other methods.
        if (e.method != kMethodDeflate) {
            s_.problem = "member " + quoteFragment(e.name) + " states no size (its end cannot be found)";
            return false;
        }
        RawInflater inflater(bytes_.subspan(dataStart));
        // The inflated bytes are thrown away; only their count and the compressed length matter.
        std::vector<uint8_t> scratch(size_t{1} << 16);
        uint64_t raw = 0;
        while (const size_t got = inflater.read(scratch.data(), scratch.size())) raw += got;
        if (inflater.damaged()) {
            s_.problem = "member " + quoteFragment(e.name) + " holds bad deflate data";
            return false;
        }
        if (!inflater.ended()) {
            // Called before the sizes and crc are replaced, so the cut carries the raw size and
            // crc of the local header.
            cutInside(e, dataStart, 0);
            return false;
        }
        e.compSize = inflater.consumed();
        e.rawSize = raw;
        uint64_t d = dataStart + e.compSize;
        // The descriptor's signature is optional in the format, so it is skipped only where found.
        if (d + 4 <= size_ && get32(bytes_.data() + d) == kDataDescriptor) d += 4;
        // crc, then 4-byte sizes (or 8-byte ones, zip64).
        if (d + 12 > size_) {
            s_.problem = "it ends inside the data descriptor of " + quoteFragment(e.name);
            return false;
        }
        e.crc = get32(bytes_.data() + d);
        const bool wide = d + 20 <= size_ && get64(bytes_.data() + d + 4) == e.compSize;
        // Adds back the 4 signature bytes if d skipped them: 16 or 24 bytes with a signature, 12
        // or 20 without.
        descriptor = (d - (dataStart + e.compSize)) + (wide ? 20 : 12);
        return true;
    }

    // The file ends inside this member's data (`stated`: its compressed
    // size, 0 if it states none).
    void cutInside(const Entry& e, uint64_t dataStart, uint64_t stated) {
        s_.cut = SalvagedZip::Cut{e.name, e.method, dataStart, size_ - dataStart, stated, e.rawSize, e.crc};
        s_.problem = "it ends inside " + quoteFragment(e.name) + ", after " + std::to_string(size_ - dataStart) +
                     (stated ? " of its " + std::to_string(stated) : "") + " compressed bytes";
    }

    std::string after() const {
        return entries_.empty() ? std::string("the first member") : quoteFragment(entries_.back().name);
    }

    const std::span<const uint8_t> bytes_;
    const uint64_t size_;
    SalvagedZip s_;
    std::vector<Entry> entries_;
    uint64_t at_ = 0;
};

} // namespace

std::optional<SalvagedZip> salvageZip(std::span<const uint8_t> bytes) {
    // The length test comes first because get32 reads 4 bytes. Input with the signature but a torn
    // first header still gives a result, with no members and a problem text.
    if (bytes.size() < 4 || get32(bytes.data()) != kLocalHeader) return std::nullopt;
    return HeaderWalk(bytes).run();
}

} // namespace mmc::capture
