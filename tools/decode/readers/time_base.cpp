/*
 * Converts tick counts between time bases in integer arithmetic, going through a 128-bit product
 * when 64 bits are too few. TickScale::between reduces the ratio of two bases to p/q and
 * precomputes the limit for the inline fast path. Ticks that path declines reach applySlow, which
 * scales the magnitude with mulDivFloor, then restores the sign and clamps. A clamp sets
 * overflow_, which later conversions leave set.
 */
#include "time_base.h"

#include <limits>
#include <numeric>

namespace mmc::capture {

namespace {

struct U128 {
    uint64_t hi;
    uint64_t lo;
};

U128 mul64(uint64_t a, uint64_t b) {
    const uint64_t aL = a & 0xFFFFFFFFu, aH = a >> 32;
    const uint64_t bL = b & 0xFFFFFFFFu, bH = b >> 32;
    const uint64_t ll = aL * bL, lh = aL * bH, hl = aH * bL, hh = aH * bH;
    // Three terms below 2^32 cannot overflow; the upper half of the sum carries into hi.
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xFFFFFFFFu)};
}

// n / d for a 128-bit n; saturates when the quotient exceeds 64 bits.
uint64_t div128(U128 n, uint64_t d) {
    // Also catches d == 0, and starts the loop with rem < d.
    if (n.hi >= d) return std::numeric_limits<uint64_t>::max();
    uint64_t rem = n.hi, quot = 0;
    for (int bit = 63; bit >= 0; --bit) {
        // For d above 2^63 the shift can lose rem's top bit; carry keeps it, and the wrapped
        // subtraction still gives the right remainder.
        const bool carry = (rem >> 63) != 0;
        rem = (rem << 1) | ((n.lo >> bit) & 1u);
        quot <<= 1;
        if (carry || rem >= d) {
            rem -= d;
            quot |= 1;
        }
    }
    return quot;
}

bool mulFits(uint64_t a, uint64_t b) { return a == 0 || b <= std::numeric_limits<uint64_t>::max() / a; }

} // namespace

TimeBase TimeBase::reduced() const {
    if (!known()) return *this;
    const uint64_t g = std::gcd(num, den);
    return {num / g, den / g};
}

bool TimeBase::operator==(const TimeBase& o) const {
    const TimeBase a = reduced(), b = o.reduced();
    return a.num == b.num && a.den == b.den;
}

uint64_t mulDivFloor(uint64_t x, uint64_t p, uint64_t q) {
    if (mulFits(x, p)) return x * p / q;
    return div128(mul64(x, p), q);
}

std::optional<TickScale> TickScale::between(TimeBase from, TimeBase to) {
    if (!from.known() || !to.known()) return std::nullopt;
    from = from.reduced();
    to = to.reduced();
    // (from.num / from.den) / (to.num / to.den)
    const uint64_t g1 = std::gcd(from.num, to.num);
    // Cancelling before multiplying keeps the products small: 3 MHz to ps has g2 = 10^6, giving
    // 1000000/3.
    const uint64_t g2 = std::gcd(to.den, from.den);
    const uint64_t a = from.num / g1, b = to.den / g2;
    const uint64_t c = from.den / g2, d = to.num / g1;
    if (!mulFits(a, b) || !mulFits(c, d)) return std::nullopt;
    TickScale s;
    s.p_ = a * b;
    s.q_ = c * d;
    const uint64_t g = std::gcd(s.p_, s.q_);
    s.p_ /= g;
    s.q_ /= g;
    s.limit_ = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / s.p_;
    return s;
}

int64_t TickScale::applySlow(int64_t ticks) const {
    const bool negative = ticks < 0;
    // Negating as unsigned also handles INT64_MIN, whose magnitude is 2^63.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
    // Rounded down, also below zero: floor(-x) = -ceil(x).
    uint64_t r = mulDivFloor(magnitude, p_, q_);
    // At 1000000/3, tick -1 gives 333333, then -333334. A saturated r must not wrap to 0.
    if (negative && r != std::numeric_limits<uint64_t>::max() && !exact(magnitude)) ++r;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (r > kMax + (negative ? 1 : 0)) {
        overflow_ = true;
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return negative ? static_cast<int64_t>(0 - r) : static_cast<int64_t>(r);
}

bool TickScale::exact(uint64_t magnitude) const {
    // magnitude * p divisible by q; q / gcd(p, q) = q as p/q is reduced.
    return magnitude % q_ == 0;
}

} // namespace mmc::capture
