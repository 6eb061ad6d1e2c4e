// A capture reader that reads as another does until a chosen chunk, and
// throws there: how a read error, or a failure that is no read error at all
// (a thread that cannot start), meets the decoder in the middle of a pass.
#ifndef MMC_DECODE_TESTS_THROWING_READER_H
#define MMC_DECODE_TESTS_THROWING_READER_H

#include <functional>
#include <memory>
#include <utility>

#include "capture_reader.h"

namespace mmc::fixtures {

class ThrowingReader : public capture::CaptureReader {
public:
    // Throws by `fail` at the `throwAt`-th call of next() (from 1, counted
    // over every pass).
    ThrowingReader(std::unique_ptr<capture::CaptureReader> inner, unsigned throwAt,
                   std::function<void(const capture::CaptureReader&)> fail)
        : CaptureReader(inner->name(), inner->format()), inner_(std::move(inner)), throwAt_(throwAt),
          fail_(std::move(fail)) {
        channels_ = inner_->channels();
        sampleRate_ = inner_->sampleRate();
        timeBase_ = inner_->timeBase();
        samplePeriod_ = inner_->samplePeriod();
        ticksAreSamples_ = inner_->ticksAreSamples();
    }

    void select(const capture::Selection& selection) override { inner_->select(selection); }
    uint64_t sampleCount() override { return inner_->sampleCount(); }
    bool next(capture::Chunk& chunk) override {
        if (++reads_ == throwAt_) fail_(*this);
        return inner_->next(chunk);
    }
    void rewind() override { inner_->rewind(); }

    unsigned reads() const { return reads_; }

private:
    std::unique_ptr<capture::CaptureReader> inner_;
    unsigned throwAt_;
    std::function<void(const capture::CaptureReader&)> fail_;
    unsigned reads_ = 0;
};

} // namespace mmc::fixtures

#endif
