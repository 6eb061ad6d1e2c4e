// What the text formats (VCD, CSV) share: a line reader over their bytes,
// and the bookkeeping of next(): samples gathered a chunk at a time, the
// samples before damage delivered before its error, the count of a capture
// that states none (one pass through it), a rewind that reads again only
// what was read past the header.
//
// A format says how to choose its channels (chooseLines), how to read on
// (readOn: emit() samples until full() or the end) and how to go back to
// its first data (restartData); the rest is here.
#ifndef MMC_CAPTURE_TEXT_READER_H
#define MMC_CAPTURE_TEXT_READER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_source.h"
#include "capture_reader.h"

namespace mmc::capture {

class TextReader : public CaptureReader {
public:
    void select(const Selection& selection) final;
    uint64_t sampleCount() final;
    bool next(Chunk& chunk) final;
    void rewind() final;

protected:
    TextReader(std::unique_ptr<ByteSource> source, std::string name, Format format, const ReaderOptions& options);

    // Maps the chosen channels to what the format reads (CaptureError for a
    // channel it does not have).
    virtual void chooseLines(const Selection& selection) = 0;
    // Reads on, emitting samples, until full() or the end of the data
    // (false then). CaptureError for damage: the samples emitted before it
    // are delivered first.
    virtual bool readOn() = 0;
    // Back to the first data: `reread` when data was read since the header
    // (the source rewinds then), else only the format's own state.
    virtual void restartData(bool reread) = 0;
    // Whether samples carry ticks (else the tick of sample i is i).
    virtual bool ticked() const { return true; }

    void emit(Levels levels, int64_t tick) {
        levels_[fill_] = levels;
        ticks_[fill_] = tick;
        ++fill_;
    }
    // A chunk is full at its size, and, from a stream that pauses, when it
    // holds samples and the next would have to wait: what came before the
    // pause is delivered now.
    bool full() const { return fill_ >= chunkSamples_ || (fill_ > 0 && mayWait_ && !lines_.atHand()); }
    // "line N: " of the line last read, for messages.
    std::string where() const { return "line " + std::to_string(lines_.lineNumber()) + ": "; }

    std::unique_ptr<ByteSource> source_;
    LineReader lines_;

private:
    bool mayWait_;
    size_t chunkSamples_;
    // A chunk's samples, made at the first read (a capture refused at its
    // header never needs them).
    std::unique_ptr<Levels[]> levels_;
    std::unique_ptr<int64_t[]> ticks_;
    size_t fill_ = 0;
    uint64_t produced_ = 0;
    bool selected_ = false;
    bool done_ = false;
    bool dataRead_ = false;
    std::optional<CaptureError> error_;
    std::optional<uint64_t> count_;
};

} // namespace mmc::capture

#endif
