/*
 * Redraws a single status line in place on stderr, throttled by time, and erases it on request.
 */
#include "progress_bar.h"

#include <cstdio>
#include <fmt/format.h>
#include <string>

namespace mmc::decode {

void ProgressBar::update(uint64_t done, uint64_t total, unsigned pass) {
    if (!enabled_ || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // A read shorter than 300 ms shows no bar; later redraws are at least 100 ms apart.
    if (now - start_ < std::chrono::milliseconds(300) || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double f = static_cast<double>(done) / static_cast<double>(total);
    constexpr int kWidth = 30;
    // Rounds down: 50 of 200 gives 0.25 * 30 = 7.5, so 7 marks and 23 spaces.
    const int fill = static_cast<int>(f * kWidth);
    std::string bar(static_cast<size_t>(fill), '#');
    bar.append(static_cast<size_t>(kWidth - fill), ' ');
    std::fprintf(stderr, "\r%s [%s] %3d%%%s", pass == 0 ? "scanning" : "decoding", bar.c_str(),
                 static_cast<int>(f * 100),
                 pass > 1 ? fmt::format(" (pass {}, the record buffer grew)", pass).c_str() : "");
    std::fflush(stderr);
    shown_ = true;
}

void ProgressBar::clear() noexcept {
    // Without a drawn bar, no escape sequence reaches stderr.
    if (shown_) std::fprintf(stderr, "\r\x1b[K");
    shown_ = false;
}

} // namespace mmc::decode
