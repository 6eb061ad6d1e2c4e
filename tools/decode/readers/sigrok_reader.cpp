// sigrok session files: a zip with "metadata" (INI: samplerate, unitsize,
// probeN = name, probe N being bit N-1 of a sample) and the samples in
// members "logic-1-1", "logic-1-2", ... of `unitsize` little-endian bytes
// each.
//
// The archive (sigrok_archive.h) gives the layout and reads the members,
// a damaged archive's too; the pipeline (inflate_pipeline.h) inflates them
// ahead of the reader on worker threads. A worker inflates a member into a
// buffer of its own, and unpacks the samples' levels into a ring slot (read
// by next()), or scans the samples where they lie for change instants, into
// the slot's change code (read by nextChanges()). Members too large for the memory budget, or
// stored with another method, are streamed on the reader's thread instead,
// piece by piece (Archive::Stream).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <zip.h>

#include "change_code.h"
#include "change_scan.h"
#include "inflate_pipeline.h"
#include "raw_inflater.h"
#include "readers_internal.h"
#include "sigrok_archive.h"

namespace mmc::capture {

namespace {

using sigrok::Archive;
using sigrok::Buffer;
using sigrok::InflatePipeline;
using sigrok::Member;

constexpr size_t kStreamPiece = size_t{4} << 20;
constexpr uint64_t kMaxWorkers = 8;
// The bytes of samples a run of small members fills a slot with.
constexpr uint64_t kRunBytes = uint64_t{256} << 10;
// Room for the samples of a member and the slack the scan reads past them.
constexpr size_t kSlack = SampleBits::kSlack;

// The cores this process may run on (taskset and cgroups narrow them).
uint64_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint64_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A member being streamed, piece by piece.
struct Streaming {
    std::unique_ptr<Archive::Stream> file;
    uint64_t doneSamples = 0;
};

class SigrokReader final : public CaptureReader {
    // What the reader hands out: levels (next()) or change code
    // (nextChanges()).
    enum class Mode { None, Levels, Changes };
    struct Piece {
        uint64_t first = 0;
        uint64_t samples = 0;
        const Levels* levels = nullptr; // or
        const uint8_t* code = nullptr;
        ScanResult scan;
    };

public:
    SigrokReader(ArchiveOrigin origin, std::string name, const ReaderOptions& options)
        : CaptureReader(std::move(name), Format::Sigrok), options_(options),
          archive_(std::move(origin), name_, options.memoryBudget / 3) {
        channels_ = archive_.channels();
        sampleRate_ = archive_.sampleRate();
        if (options.sampleRate) sampleRate_ = options.sampleRate;
        if (sampleRate_) timeBase_ = samplePeriod_ = TimeBase::perSecond(*sampleRate_);
    }

    void select(const Selection& s) override {
        const uint32_t bits = archive_.unitSize() * 8;
        bool outside = s.clk >= bits || s.cmd >= bits;
        for (unsigned n = 0; n < kDatLines; ++n) outside = outside || (s.dat(n) && *s.dat(n) >= bits);
        if (outside) fail("no such probe in " + std::to_string(archive_.unitSize()) + "-byte samples");
        pipeline_.reset();
        taken_ = nullptr;
        bits_ = SampleBits(archive_.unitSize(), s);
        planWorkers();
        selected_ = true;
        rewind();
    }

    uint64_t sampleCount() override { return archive_.totalSamples(); }

    bool next(Chunk& chunk) override {
        Piece p;
        if (!nextPiece(Mode::Levels, p)) return false;
        chunk = {p.first, static_cast<size_t>(p.samples), p.levels, nullptr};
        return true;
    }

    bool nextChanges(ChangeList& list) override {
        Piece p;
        if (!nextPiece(Mode::Changes, p)) return false;
        list.first = p.first;
        list.samples = p.samples;
        list.entries = p.scan.entries;
        list.code = {p.code, p.scan.bytes};
        list.ticked = false;
        list.lastTick = static_cast<int64_t>(p.first + p.samples - 1);
        list.lastEntry = p.first + p.scan.last;
        list.lastEntryTick = static_cast<int64_t>(list.lastEntry);
        list.lastLevels = p.scan.lastLevels;
        return true;
    }

    void rewind() override {
        pipeline_.reset();
        taken_ = nullptr;
        current_ = 0;
        streaming_.reset();
        cutInflater_.reset();
        cutDone_ = 0;
        mode_ = Mode::None;
    }

private:
    // How many workers inflate ahead, how many slots they fill, and the
    // runs of members each slot takes: consecutive whole members up to
    // kRunBytes of samples (ReaderOptions::chunkSamples of them, if set), or
    // the largest member; a streamed one alone.
    void planWorkers() {
        const auto& members = archive_.members();
        runs_.clear();
        streamed_.clear();
        const uint64_t slotLimit = options_.memoryBudget / 3;
        uint64_t largestMember = 1;
        for (const auto& m : members)
            if (m.whole) largestMember = std::max(largestMember, m.rawSize);
        const uint64_t runBytes = options_.chunkSamples ? options_.chunkSamples * archive_.unitSize() : kRunBytes;
        const uint64_t runLimit = std::max(largestMember, std::min(runBytes, slotLimit));
        uint64_t largest = 1, largestCompressed = 1, largestSamples = 1;
        size_t wholeRuns = 0;
        for (size_t k = 0; k < members.size();) {
            Run run{k, 1, 0, 0, 0};
            if (members[k].whole) {
                run.raw = members[k].rawSize;
                run.compressed = members[k].compSize;
                run.samples = members[k].samples;
                while (k + run.count < members.size() && members[k + run.count].whole &&
                       run.raw + members[k + run.count].rawSize <= runLimit) {
                    const Member& m = members[k + run.count++];
                    run.raw += m.rawSize;
                    run.compressed += m.compSize;
                    run.samples += m.samples;
                }
                ++wholeRuns;
                largest = std::max(largest, run.raw);
                largestCompressed = std::max(largestCompressed, run.compressed);
                largestSamples = std::max(largestSamples, run.samples);
            }
            streamed_.push_back(!members[k].whole);
            runs_.push_back(run);
            k += run.count;
        }
        int workers = options_.workers;
        if (workers < 0) {
            // One a core this process may run on, up to 8, and no more than
            // the budget holds: each takes a run, its deflate streams and a
            // slot's worth of what it hands out.
            const uint64_t each =
                largest + largestCompressed + changecode::maxBytes(largestSamples, bits_.upperLines());
            const uint64_t affordable = std::max<uint64_t>(1, options_.memoryBudget / each);
            workers = static_cast<int>(std::min<uint64_t>({kMaxWorkers, usableCores(), affordable}));
        }
        if (wholeRuns < 2) workers = 0; // nothing to overlap
        workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), wholeRuns));
        workers_ = static_cast<unsigned>(workers);
        ringSize_ = std::clamp<size_t>(options_.memoryBudget / largest, 2, workers_ + 2);
        if (workers_ >= ringSize_) workers_ = static_cast<unsigned>(ringSize_ - 1);
    }

    bool nextPiece(Mode mode, Piece& piece) {
        if (!selected_) fail("no channels chosen");
        if (mode_ != mode) {
            if (mode_ != Mode::None)
                throw std::logic_error("a capture reader is read by next() or by nextChanges(), not both at once");
            mode_ = mode;
        }
        if (workers_ == 0) return nextInline(piece);
        return nextPipelined(piece);
    }

    // Turns `samples` samples of `raw` into what the mode hands out, at
    // `at` of `levels` or of `code`.
    void process(const uint8_t* raw, uint64_t first, uint64_t samples, sigrok::BufferOf<Levels>& levels, Buffer& code,
                 size_t at, Piece& piece) const {
        piece.first = first;
        piece.samples = samples;
        const auto n = static_cast<size_t>(samples);
        if (mode_ == Mode::Levels) {
            levels.reserve(at + n);
            bits_.unpack(raw, n, levels.data.get() + at);
            piece.levels = levels.data.get() + at;
            return;
        }
        code.reserve(at + changecode::maxBytes(n, bits_.upperLines()));
        piece.scan = scanSamples(raw, n, bits_, code.data.get() + at);
        piece.code = code.data.get() + at;
    }

    // --- reading on the caller's thread

    bool nextInline(Piece& piece) {
        const auto& members = archive_.members();
        for (;;) {
            if (streaming_) {
                if (streamPiece(members[current_], piece)) return true;
                streaming_.reset();
                ++current_;
                continue;
            }
            if (current_ >= members.size()) return afterMembers(piece);
            const Member& m = members[current_];
            if (!m.whole) {
                startStream(m);
                continue;
            }
            // An empty chunk is checked too, as the workers check it: one
            // that holds data after all is damaged, not empty.
            inlineBuffer_.reserve(static_cast<size_t>(std::max<uint64_t>(m.rawSize, 1)) + kSlack);
            if (const std::string e = archive_.readWhole(m, compressed_, inlineBuffer_.data.get(), inflater_);
                !e.empty())
                fail(e);
            if (m.samples == 0) {
                ++current_;
                continue;
            }
            process(inlineBuffer_.data.get(), m.firstSample, m.samples, inlineLevels_, inlineCode_, 0, piece);
            ++current_;
            return true;
        }
    }

    void startStream(const Member& m) {
        streaming_.emplace();
        streaming_->file = std::make_unique<Archive::Stream>(archive_, m);
        streamBuffer_.reserve(static_cast<size_t>(pieceSamples() * archive_.unitSize()) + kSlack);
    }

    bool streamPiece(const Member& m, Piece& piece) {
        const unsigned unit = archive_.unitSize();
        const uint64_t left = m.samples - streaming_->doneSamples;
        if (left == 0) {
            if (const std::string e = streaming_->file->finish(); !e.empty()) fail(e);
            return false;
        }
        const uint64_t take = std::min<uint64_t>(left, pieceSamples());
        if (const std::string e = streaming_->file->read(streamBuffer_.data.get(), take * unit); !e.empty()) fail(e);
        std::memset(streamBuffer_.data.get() + take * unit, 0, kSlack);
        process(streamBuffer_.data.get(), m.firstSample + streaming_->doneSamples, take, inlineLevels_, inlineCode_, 0,
                piece);
        streaming_->doneSamples += take;
        return true;
    }

    // After the last member: the cut chunk's sound samples, then the damage.
    bool afterMembers(Piece& piece) {
        if (archive_.damage().empty()) return false;
        const auto& cut = archive_.cut();
        if (cut && cutDone_ < cut->samples) {
            const unsigned unit = archive_.unitSize();
            const uint64_t take = std::min<uint64_t>(cut->samples - cutDone_, pieceSamples());
            const size_t bytes = static_cast<size_t>(take * unit);
            streamBuffer_.reserve(std::max<size_t>(bytes, 1) + kSlack);
            if (cut->method == ZIP_CM_STORE) {
                std::memcpy(streamBuffer_.data.get(), archive_.cutData().data() + cutDone_ * unit, bytes);
            } else {
                if (!cutInflater_) cutInflater_ = std::make_unique<RawInflater>(archive_.cutData());
                size_t got = 0;
                while (got < bytes) {
                    const size_t n = cutInflater_->read(streamBuffer_.data.get() + got, bytes - got);
                    if (n == 0) break;
                    got += n;
                }
                if (got != bytes) fail(archive_.damage()); // it inflated before; not now
            }
            process(streamBuffer_.data.get(), cut->firstSample + cutDone_, take, inlineLevels_, inlineCode_, 0, piece);
            cutDone_ += take;
            return true;
        }
        fail(archive_.damage());
    }

    uint64_t pieceSamples() const {
        return std::max<uint64_t>(options_.chunkSamples ? options_.chunkSamples : kStreamPiece / archive_.unitSize(),
                                  1);
    }

    // --- reading ahead on workers

    // A worker's part: the members of run k inflated whole, one at a time
    // into the worker's own buffer, their levels unpacked into the slot or
    // their change code scanned into it; up to the first that cannot be read.
    void work(size_t k, sigrok::WorkerScratch& scratch, sigrok::Slot& slot) {
        const Run& run = runs_[k];
        const auto& members = archive_.members();
        // Room for them all at once: a buffer that grew would lose the
        // members before.
        if (mode_ == Mode::Levels) slot.levels.reserve(static_cast<size_t>(run.samples) + 1);
        else slot.code.reserve(changecode::maxBytes(static_cast<size_t>(run.samples), bits_.upperLines()) + run.count);
        size_t offset = 0;
        for (size_t i = run.first; i < run.first + run.count; ++i) {
            const Member& m = members[i];
            scratch.raw.reserve(static_cast<size_t>(std::max<uint64_t>(m.rawSize, 1)) + kSlack);
            slot.error = archive_.readWhole(m, scratch.compressed, scratch.raw.data.get(), scratch.inflater);
            if (!slot.error.empty()) return;
            if (m.samples == 0) continue;
            Piece piece;
            process(scratch.raw.data.get(), m.firstSample, m.samples, slot.levels, slot.code, offset, piece);
            slot.pieces.push_back({i, offset, piece.scan});
            offset += mode_ == Mode::Levels ? static_cast<size_t>(m.samples) : piece.scan.bytes;
        }
    }

    bool nextPipelined(Piece& piece) {
        const auto& members = archive_.members();
        if (!pipeline_)
            pipeline_ = std::make_unique<InflatePipeline>(
                streamed_, workers_, ringSize_,
                [this](size_t k, sigrok::WorkerScratch& scratch, sigrok::Slot& slot) { work(k, scratch, slot); },
                options_.startThread);
        for (;;) {
            if (streaming_) {
                if (streamPiece(members[runs_[pipeline_->current()].first], piece)) return true;
                streaming_.reset();
                pipeline_->release();
                continue;
            }
            if (taken_) {
                if (nextInSlot_ < taken_->pieces.size()) {
                    const sigrok::Slot::Piece& p = taken_->pieces[nextInSlot_++];
                    const Member& m = members[p.member];
                    piece.first = m.firstSample;
                    piece.samples = m.samples;
                    piece.scan = p.scan;
                    // A slot holds level bytes or change code, as the mode reads it.
                    const bool levels = mode_ == Mode::Levels;
                    piece.levels = levels ? taken_->levels.data.get() + p.offset : nullptr;
                    piece.code = levels ? nullptr : taken_->code.data.get() + p.offset;
                    return true;
                }
                if (!taken_->error.empty()) fail(taken_->error);
                taken_ = nullptr;
            }
            pipeline_->release();
            if (pipeline_->current() >= runs_.size()) return afterMembers(piece);
            taken_ = pipeline_->take();
            nextInSlot_ = 0;
            if (!taken_) startStream(members[runs_[pipeline_->current()].first]);
        }
    }

    ReaderOptions options_;
    Archive archive_;
    SampleBits bits_;
    bool selected_ = false;
    Mode mode_ = Mode::None; // set by the first read after a rewind

    // the caller's thread
    size_t current_ = 0; // without workers: the member in hand, or the next one
    std::optional<Streaming> streaming_;
    uint64_t cutDone_ = 0;
    std::unique_ptr<RawInflater> cutInflater_;
    Buffer streamBuffer_;
    Buffer inlineBuffer_;
    sigrok::BufferOf<Levels> inlineLevels_;
    Buffer inlineCode_;
    Buffer compressed_;
    sigrok::Inflater inflater_;

    // reading ahead
    struct Run {
        size_t first, count;                 // members
        uint64_t raw, compressed, samples;   // of them all
    };
    std::vector<Run> runs_;
    std::vector<bool> streamed_; // by run
    sigrok::Slot* taken_ = nullptr; // the slot in hand
    size_t nextInSlot_ = 0;         // its piece given next
    unsigned workers_ = 0;
    size_t ringSize_ = 2;
    std::unique_ptr<InflatePipeline> pipeline_; // last: it stops before what its workers use goes
};

} // namespace

std::unique_ptr<CaptureReader> makeSigrokReader(ArchiveOrigin origin, std::string name, const ReaderOptions& options) {
    return std::make_unique<SigrokReader>(std::move(origin), std::move(name), options);
}

} // namespace mmc::capture
