#include "text_reader.h"

#include "readers_internal.h"

namespace mmc::capture {

namespace {

constexpr size_t kDefaultChunkSamples = size_t{64} << 10;

} // namespace

TextReader::TextReader(std::unique_ptr<ByteSource> source, std::string name, Format format,
                       const ReaderOptions& options)
    : CaptureReader(std::move(name), format), source_(std::move(source)), lines_(*source_, name_, options.readSize),
      mayWait_(lines_.mayWait()), chunkSamples_(options.chunkSamples ? options.chunkSamples : kDefaultChunkSamples) {}

void TextReader::select(const Selection& selection) {
    chooseLines(selection);
    selected_ = true;
    count_.reset();
    rewind();
}

uint64_t TextReader::sampleCount() {
    if (!selected_) fail("no channels chosen");
    if (!count_) count_ = countByReading(*this);
    return *count_;
}

bool TextReader::next(Chunk& chunk) {
    if (!selected_) fail("no channels chosen");
    if (error_) throw *error_;
    if (done_) return false;
    produced_ += fill_;
    fill_ = 0;
    dataRead_ = true;
    if (!levels_) {
        levels_.reset(new Levels[chunkSamples_]);
        ticks_.reset(new int64_t[chunkSamples_]);
    }
    try {
        if (!readOn()) done_ = true;
    } catch (const CaptureError& e) {
        // The samples before the damage first; the error on the next call.
        error_ = e;
        if (fill_ == 0) throw;
    }
    if (fill_ == 0) return false;
    chunk.first = produced_;
    chunk.count = fill_;
    chunk.levels = levels_.get();
    chunk.ticks = ticked() ? ticks_.get() : nullptr;
    return true;
}

void TextReader::rewind() {
    // Nothing read past the header yet: nothing to read again (so that a
    // stream, which cannot rewind, can be selected and read once).
    restartData(dataRead_);
    dataRead_ = false;
    error_.reset();
    produced_ = 0;
    fill_ = 0;
    done_ = false;
}

} // namespace mmc::capture
