// Exact time arithmetic for captures: a time base is a fraction of a second,
// and a TickScale turns ticks of one base into units of another with integer
// math only (rounded down: sample i at rate R is at floor(i * 10^12 / R) ps),
// so that the same instant gives the same timestamp from a sigrok sample
// index, a VCD time or a CSV time.
#ifndef MMC_CAPTURE_TIME_BASE_H
#define MMC_CAPTURE_TIME_BASE_H

#include <cstdint>
#include <optional>

namespace mmc::capture {

// num/den seconds; num == 0 means unknown.
struct TimeBase {
    uint64_t num = 0;
    uint64_t den = 1;

    bool known() const { return num != 0 && den != 0; }
    static TimeBase perSecond(uint64_t rateHz) { return {1, rateHz}; }
    static TimeBase seconds(uint64_t n, uint64_t d) { return {n, d}; }
    TimeBase reduced() const;
    double toSeconds() const { return static_cast<double>(num) / static_cast<double>(den); }
    bool operator==(const TimeBase& o) const;
};

inline constexpr TimeBase kPicosecond{1, 1000000000000ull};
inline constexpr TimeBase kNanosecond{1, 1000000000ull};
inline constexpr TimeBase kMicrosecond{1, 1000000ull};

// floor(x * p / q) without overflow for any x, p, q (q > 0); saturates to
// UINT64_MAX when the result does not fit.
uint64_t mulDivFloor(uint64_t x, uint64_t p, uint64_t q);

class TickScale {
public:
    TickScale() = default;
    // Ticks of `from` into units of `to`; nothing if either is unknown or the
    // ratio does not fit 64 bits.
    static std::optional<TickScale> between(TimeBase from, TimeBase to);

    uint64_t p() const { return p_; }
    uint64_t q() const { return q_; }
    bool integral() const { return q_ == 1; }

    // Saturates to INT64_MIN/INT64_MAX; `overflow` tells.
    int64_t apply(int64_t ticks) const {
        if (q_ == 1 && ticks >= 0 && static_cast<uint64_t>(ticks) <= limit_)
            return static_cast<int64_t>(static_cast<uint64_t>(ticks) * p_);
        return applySlow(ticks);
    }
    bool overflowed() const { return overflow_; }

private:
    int64_t applySlow(int64_t ticks) const;
    bool exact(uint64_t magnitude) const;

    uint64_t p_ = 1;
    uint64_t q_ = 1;
    uint64_t limit_ = UINT64_MAX; // largest tick whose product fits int64
    mutable bool overflow_ = false;
};

} // namespace mmc::capture

#endif
