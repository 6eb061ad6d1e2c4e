// A progress bar on stderr while a long read runs, only on a terminal.
#ifndef MMC_DECODE_PROGRESS_BAR_H
#define MMC_DECODE_PROGRESS_BAR_H

#include <chrono>
#include <cstdint>

#include "environment.h"

namespace mmc::decode {

class ProgressBar final : public Progress {
public:
    explicit ProgressBar(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}
    void update(uint64_t done, uint64_t total, unsigned pass) override;
    void clear() noexcept override;

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace mmc::decode

#endif
