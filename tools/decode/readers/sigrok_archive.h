// A sigrok session's archive: its layout (the metadata, the chunks of the
// capture in order, their sizes and CRCs), what a damaged one still holds
// (zip_salvage.h), and the reading of its members.
//
// The archive is opened and its directory parsed once, with libzip's
// consistency checks; every thread that reads a member reads it through
// that one handle, one at a time (a member's bytes are read under a lock,
// and inflated outside it), so that memory does not grow with the threads
// times the members.
#ifndef MMC_CAPTURE_SIGROK_ARCHIVE_H
#define MMC_CAPTURE_SIGROK_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "readers_internal.h"

struct libdeflate_decompressor;
struct zip;
struct zip_file;

namespace mmc::capture::sigrok {

class DeflatedMember;

// Room for n things (bytes of samples or code, levels), kept for the next
// member: it only grows.
template <class T>
struct BufferOf {
    std::unique_ptr<T[]> data;
    size_t capacity = 0;
    void reserve(size_t n) {
        if (n > capacity) {
            data.reset();
            data.reset(new T[n]);
            capacity = n;
        }
    }
};
using Buffer = BufferOf<uint8_t>;

// libdeflate's decompressor, made on first use.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    // Null when there is no memory for one.
    libdeflate_decompressor* get();

private:
    libdeflate_decompressor* d_ = nullptr;
};

// One chunk of the capture.
struct Member {
    uint64_t number = 0; // its number in the capture file's name ("logic-1-7": 7; 0 for "logic-1")
    uint64_t zipIndex = 0;
    uint64_t rawSize = 0;
    uint64_t compSize = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t firstSample = 0;
    uint64_t samples = 0;
    bool whole = false; // inflated whole (not streamed)
};

// The chunk a cut file ends inside: the whole samples of its sound part.
struct CutChunk {
    std::string name;
    uint16_t method = 0;
    uint64_t firstSample = 0;
    uint64_t samples = 0;
};

class Archive {
public:
    // Opens the archive, reading a damaged one by its local headers, and its
    // layout; CaptureError ("name: what") for anything wrong with it. Members
    // of at most `wholeLimit` bytes are inflated whole.
    Archive(ArchiveOrigin origin, std::string name, size_t wholeLimit);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    const std::vector<Channel>& channels() const { return channels_; }
    std::optional<uint64_t> sampleRate() const { return sampleRate_; }
    unsigned unitSize() const { return unitSize_; }
    const std::vector<Member>& members() const { return members_; }
    uint64_t totalSamples() const { return totalSamples_; }
    // What is wrong with a damaged archive ("" for a sound one), reported
    // after the samples before it, and the chunk the file ends inside.
    const std::string& damage() const { return damage_; }
    const std::optional<CutChunk>& cut() const { return cut_; }
    // The cut chunk's data as the file holds it.
    std::span<const uint8_t> cutData() const;
    // The member's name in the archive ("logic-1-7"), for messages.
    std::string memberName(const Member& m);

    // Reads member `m` whole into `out` (m.rawSize bytes, then zeros to the
    // scan's slack: room for m.rawSize + kSlack bytes) and checks it; "" on
    // success, else the problem. Any thread may call it.
    static constexpr size_t kSlack = 8;
    std::string readWhole(const Member& m, Buffer& compressed, uint8_t* out, Inflater& inflater);

    // A member read piece by piece, checked as a member read whole is. A
    // deflated member's bytes are read as the archive stores them, under the
    // lock, and inflated here, outside it; a member stored, or compressed
    // with another method, is read through libzip. A stream may be read
    // while other threads read whole members.
    class Stream {
    public:
        Stream(Archive& archive, const Member& m);
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        // The member's next n bytes (no more than are left of the size it
        // states): "" on success, else the problem.
        std::string read(uint8_t* dst, uint64_t n);
        // After its last byte: "" when the member's data ends there and
        // holds what its CRC-32 says, else the problem.
        std::string finish();

    private:
        size_t readStored(uint8_t* dst, size_t n);
        std::string problem(const std::string& what);

        Archive& archive_;
        const Member member_;
        zip_file* file_;
        std::unique_ptr<DeflatedMember> data_; // a deflated member's stream, inflated here
        Buffer stored_;                        // a piece of its stored bytes
        uint64_t storedRead_ = 0;
        std::string storedError_;              // why libzip's reading stopped short
    };

    [[noreturn]] void fail(const std::string& what) const;

private:
    std::string open(bool* damaged);
    std::string sameNames() const;
    bool salvage();
    void readMetadata();
    void parseMetadata(const std::string& text);
    void findMembers(size_t wholeLimit);
    void addMember(zip* z, uint64_t number, uint64_t index);
    void findCutChunk(bool first, uint64_t nextNumber);

    struct Discard {
        void operator()(zip* z) const;
    };

    ArchiveOrigin origin_;
    std::string name_;
    std::unique_ptr<zip, Discard> zip_; // also when the constructor throws
    std::mutex mutex_; // around every use of zip_ once the layout is read

    std::vector<Channel> channels_;
    std::optional<uint64_t> sampleRate_;
    unsigned unitSize_ = 1;
    std::string capturefile_;
    std::vector<Member> members_;
    uint64_t totalSamples_ = 0;
    std::string damage_;
    std::optional<CutChunk> cut_;
};

} // namespace mmc::capture::sigrok

#endif
