// Capture readers: sigrok session files (.sr), VCD and CSV, behind one
// interface that delivers the samples of the chosen channels (CLK, CMD,
// DAT0, and DAT1 to DAT7 of a 4- or 8-line bus) chunk by chunk, in bounded
// memory.
//
// Use:
//   auto reader = mmc::capture::openCapture(path);        // or openCaptureBytes
//   reader->select(selection);                             // before reading
//   uint64_t n = reader->sampleCount();                    // VCD/CSV: one pass
//   mmc::capture::Chunk c;
//   while (reader->next(c)) { ... c.levels[k], c.tick(k) ... }
//
// Every problem with the input (not a capture, damaged archive, truncated
// chunk, bad line, missing sample rate ...) is thrown as CaptureError, whose
// message names the input and what is wrong. Nothing else is thrown for any
// input bytes; the work done is bounded by a small multiple of the input size
// (and, for compressed members, of their declared sizes, which are checked
// against what deflate can produce). What is not the input's fault is not a
// CaptureError: a temporary file that cannot be had (TempFileError), a read
// stopped by Ctrl-C (ReadInterrupted).
//
// Damage loses nothing that was readable: next() delivers every sound sample
// before the damage, then throws the one CaptureError. Sound means:
//   - sigrok: every member before a damaged one. A member that fails its
//     CRC-32 or holds bad deflate data gives none of its samples (any of them
//     may be wrong); a member cut short by the end of the file (an archive
//     without its central directory is read by walking its local headers)
//     gives the whole samples its deflate stream holds up to the cut, as a
//     sound stream's prefix inflates to the data's prefix. A member too large
//     to inflate whole is streamed, and its samples are delivered as they
//     come: a CRC failure shows at its end, after them.
//   - VCD: every instant (a time and its changes) completed before the
//     damaged line; the damaged line adds nothing. An instant is complete
//     once a later time begins, so the one in hand at the damage is left
//     out, unless the damage is a cut inside a time that cannot be its own
//     ("#3" after #20; "#2" may have been #20 again, which goes on with the
//     same instant). Values before the first time belong to its instant. The
//     last line of a file that ends without a newline is taken as cut
//     ("truncated"): any prefix of a VCD token reads as a token, so none of
//     it can be trusted.
//   - CSV: every row before the damaged one; a last row without its newline
//     that does not read as a whole row is reported as truncated.
//
// A stream (standard input, a pipe) is read once: reading a text capture
// from one works as long as nothing rewinds it (rewind() after samples were
// read, or sampleCount() of a VCD or CSV, throws CaptureError saying so). A
// sigrok session from a stream is spooled to a temporary file that has no
// name from the moment it exists, so that no exit leaves it behind.
#ifndef MMC_CAPTURE_READER_H
#define MMC_CAPTURE_READER_H

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "time_base.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::capture {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The machine, not the input: a temporary file a reader needs (the spool of
// a sigrok session from a stream) cannot be made, written or mapped (a full
// disk, a read-only directory, `ulimit -f`). Its message names the input and
// what failed.
class TempFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read stopped because ReaderOptions::interrupted was set (Ctrl-C).
struct ReadInterrupted {};

enum class Format { Sigrok, Vcd, Csv };
const char* formatName(Format f);

// One channel the file offers. `index` is what a user may type instead of the
// name: the bit number of a sigrok probe (probeN is bit N-1), the position of a
// wire bit among the VCD's declarations (a 1-bit wire, or one bit of a
// vector), the position of a logic column in a CSV (time, sample and analog
// columns not counted); all from 0.
//
// A VCD wire is named by its scopes and its name ("tb.host.clk", a vector's
// bit "tb.sd_dat[0]"); a choice may give the name with any number of its
// leading scopes left out ("host.clk", "clk"). One identifier code declared
// under several names (a net seen from two scopes) is one channel: `name` is
// the first, `aliases` the others.
//
// A name is held as the path of its scopes, which the channels of a scope
// share ("tb.host.", with its last dot), and the rest ("sd_dat[3]"), so that
// deep scopes cost their bytes once, not once a wire bit.
class ChannelName {
public:
    ChannelName() = default;
    ChannelName(std::string whole) : rest_(std::move(whole)) {}
    ChannelName(const char* whole) : rest_(whole) {}
    ChannelName(std::shared_ptr<const std::string> scopes, std::string rest)
        : scopes_(std::move(scopes)), rest_(std::move(rest)) {}

    std::string str() const { return scopes_ ? *scopes_ + rest_ : rest_; }
    size_t size() const { return scopes().size() + rest_.size(); }
    bool empty() const { return size() == 0; }
    std::string_view scopes() const { return scopes_ ? std::string_view(*scopes_) : std::string_view(); }
    std::string_view rest() const { return rest_; }
    // The shared scope path, to tell names of one scope apart cheaply.
    const std::string* scopePath() const { return scopes_.get(); }

    friend bool operator==(const ChannelName& a, std::string_view b) {
        return a.size() == b.size() && b.substr(0, a.scopes().size()) == a.scopes() &&
               b.substr(a.scopes().size()) == a.rest_;
    }
    friend bool operator==(const ChannelName& a, const char* b) { return a == std::string_view(b); }
    friend bool operator==(const ChannelName& a, const std::string& b) { return a == std::string_view(b); }
    friend bool operator==(const ChannelName& a, const ChannelName& b) {
        if (a.scopes_ == b.scopes_) return a.rest_ == b.rest_;
        return a.size() == b.size() && a.str() == b.str();
    }

private:
    std::shared_ptr<const std::string> scopes_;
    std::string rest_;
};

struct Channel {
    Channel() = default;
    Channel(ChannelName n, uint32_t i, bool scoped = false) : name(std::move(n)), index(i), hierarchical(scoped) {}

    ChannelName name;
    uint32_t index = 0;
    std::vector<ChannelName> aliases;
    bool hierarchical = false; // '.' separates scopes in the names
};

// The levels of one sample, a bit a line: CLK, CMD, DAT0, then DAT1 to
// DAT7 (DATn is kDatBit << n). `levels & kPluginLines` is what the plug-in
// is served.
using Levels = uint16_t;
inline constexpr uint8_t kClkBit = 1;
inline constexpr uint8_t kCmdBit = 2;
inline constexpr uint8_t kDatBit = 4;
inline constexpr Levels datBit(unsigned n) { return static_cast<Levels>(kDatBit << n); }
inline constexpr uint8_t kPluginLines = kClkBit | kCmdBit | kDatBit;
inline constexpr Levels kUpperDatLines = 0x7F << 3; // DAT1 to DAT7
inline constexpr Levels kAllLines = kPluginLines | kUpperDatLines;
inline constexpr unsigned kDatLines = 8;

// Which channels feed CLK, CMD and the DAT lines (channel indices). Without
// DAT0 the DAT0 level is held high; a DAT1 to DAT7 line not chosen reads 0.
struct Selection {
    uint32_t clk = 0;
    uint32_t cmd = 0;
    std::optional<uint32_t> dat0;
    // DAT1 to DAT7: upperDat[n - 1] feeds DATn.
    std::array<std::optional<uint32_t>, kDatLines - 1> upperDat{};

    // The channel of DATn, n from 0 to 7.
    std::optional<uint32_t> dat(unsigned n) const { return n == 0 ? dat0 : upperDat[n - 1]; }
    bool anyUpperDat() const {
        for (const auto& d : upperDat)
            if (d) return true;
        return false;
    }
};

// A run of consecutive samples. The buffers stay valid until the next call of
// next() or rewind() on the reader that produced them.
struct Chunk {
    uint64_t first = 0;              // index of levels[0] in the capture
    size_t count = 0;
    const Levels* levels = nullptr;  // the levels of each sample
    const int64_t* ticks = nullptr;  // time of each sample in ticks; null: the
                                     // tick of sample i is i itself
    int64_t tick(size_t k) const { return ticks ? ticks[k] : static_cast<int64_t>(first + k); }
};

// The change instants of a run of consecutive samples, in the change code of
// change_code.h: an entry for the run's first sample, whatever the sample
// before it (which the run cannot know), then one for each later sample
// whose levels (of any chosen line) differ from those before it. The code
// stays valid until the next call of nextChanges() or rewind().
struct ChangeList {
    uint64_t first = 0;   // index of the run's first sample in the capture
    uint64_t samples = 0; // samples the run covers (at least 1)
    uint64_t entries = 0; // entries in `code`
    std::span<const uint8_t> code;
    bool ticked = false;  // entries carry ticks; else the tick of sample i is i
    int64_t lastTick = 0; // tick of the run's last sample
    // The last entry: its sample, tick and levels (those of the run's end).
    uint64_t lastEntry = 0;
    int64_t lastEntryTick = 0;
    Levels lastLevels = 0;
};

// Starts a thread that runs `body` (a std::jthread, which asks it to stop
// through the token and joins it when it goes); std::system_error if it
// cannot.
using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)> body)>;

struct ReaderOptions {
    // Threads that inflate sigrok chunks ahead of the reader: -1 picks one a
    // core this process may run on, at most 8 and as many as the memory
    // budget holds; 0 inflates on the calling thread.
    int workers = -1;
    // Bytes that chunk buffers in flight may take together (sigrok).
    size_t memoryBudget = size_t{40} << 20;
    // Replaces (or supplies) the capture's sample rate, in Hz.
    std::optional<uint64_t> sampleRate;
    // Bytes asked of the input per read: of a text capture, of a stream
    // (0: 256 KiB). Samples per chunk: of a VCD or CSV capture, of each
    // piece of a sigrok member too large to inflate whole (0: 64 Ki samples;
    // 4 MiB of the member), and of the run of small sigrok members a worker
    // takes at once (0: 256 KiB of them). The results never depend on
    // either; small sizes let tests and fuzzers cross every buffer boundary
    // and hand every member from thread to thread.
    size_t readSize = 0;
    size_t chunkSamples = 0;
    // How the sigrok reader starts its worker threads (empty: std::jthread).
    // Tests make one fail to start, as one does when the system has no
    // thread left for it (EAGAIN).
    ThreadStarter startThread;
    // Set from a signal handler: a read of a stream (its first bytes, the
    // spool of a sigrok session, a VCD or CSV as it comes) stops at once,
    // also while it waits for the writer, with ReadInterrupted.
    const mmc::common::InterruptFlag* interrupted = nullptr;
};

class CaptureReader {
public:
    virtual ~CaptureReader() = default;
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    const std::string& name() const { return name_; }
    Format format() const { return format_; }
    const std::vector<Channel>& channels() const { return channels_; }

    // The sample rate the capture states (or the override), in Hz.
    std::optional<uint64_t> sampleRate() const { return sampleRate_; }
    // Seconds per tick; unknown when the capture gives no time (a CSV with
    // only a sample column and no rate, say).
    TimeBase timeBase() const { return timeBase_; }
    // Seconds per sample of the capture: 1/rate, or a VCD's timescale unit;
    // unknown for a CSV with a time column and no stated rate.
    TimeBase samplePeriod() const { return samplePeriod_; }
    // Whether ticks count samples (sigrok sample indices, VCD time steps, CSV
    // rows or sample numbers) rather than picoseconds of a CSV time column.
    bool ticksAreSamples() const { return ticksAreSamples_; }
    // What a user should hear of the capture before its decode, a line
    // each (after the capture's name): that the program which wrote it is
    // known to write wrong levels in this case, say.
    const std::vector<std::string>& notes() const { return notes_; }

    // Chooses the channels; required before sampleCount() and next().
    virtual void select(const Selection& selection) = 0;
    // Number of samples. For sigrok files it comes from the archive's
    // directory; VCD and CSV are read through once (and checked) for it.
    virtual uint64_t sampleCount() = 0;
    // The next chunk in capture order; false after the last.
    virtual bool next(Chunk& chunk) = 0;
    // The change instants of the next run, in capture order; false after the
    // last. A reader is read either by next() or by nextChanges() from one
    // rewind to the next. sigrok chunks are inflated and scanned on the
    // worker threads, in place, never unpacked to levels; the other
    // formats scan what next() gives.
    virtual bool nextChanges(ChangeList& list);
    // Starts again from sample 0.
    virtual void rewind() = 0;

    // "name: what" as a CaptureError.
    [[noreturn]] void fail(const std::string& what) const;

protected:
    CaptureReader(std::string name, Format format) : name_(std::move(name)), format_(format) {}

    std::string name_;
    Format format_;
    std::vector<Channel> channels_;
    std::optional<uint64_t> sampleRate_;
    TimeBase timeBase_;
    TimeBase samplePeriod_;
    bool ticksAreSamples_ = true;
    std::vector<std::string> notes_;

private:
    std::vector<uint8_t> changeCode_; // of the default nextChanges()
};

// Opens a file; the format is chosen by content (zip: sigrok session, '$'
// keywords: VCD, other text: CSV), never by the name alone. "-" is standard
// input; a pipe or other file that is not a regular one is read as a stream.
std::unique_ptr<CaptureReader> openCapture(const std::string& path, const ReaderOptions& options = {});

// The same over a stream that is read once (standard input, a pipe); `name`
// is used in messages. The reader owns `fd` and closes it.
std::unique_ptr<CaptureReader> openCaptureStream(int fd, std::string name, const ReaderOptions& options = {});

// The same over bytes in memory (they must outlive the reader). `name` is
// used in messages.
std::unique_ptr<CaptureReader> openCaptureBytes(std::span<const uint8_t> bytes, std::string name,
                                                const ReaderOptions& options = {});

// The format these leading bytes announce, or nothing (not a capture).
std::optional<Format> sniffFormat(std::span<const uint8_t> head);


} // namespace mmc::capture

#endif
