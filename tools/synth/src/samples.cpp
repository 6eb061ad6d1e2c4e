/*
 * Stores a capture as runs of equal line levels and turns sample indexes into timestamps with
 * exact integer arithmetic. A time base holds units per sample as a reduced fraction, so long
 * captures gather no rounding error. SampleRuns starts with begin(), grows through write(), and is
 * then read by seek(), one run at a time, or expanded to one value per sample. Its run starts rise
 * strictly from 0, which both ways of reading depend on.
 */
#include "mmc_synth/samples.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace mmc::synth {
namespace {

// floor(a * b / c) and the remainder, for 64-bit operands whose product may
// not fit in 64 bits, without a 128-bit type: the product in two 64-bit
// halves, then long division.
uint64_t mulDivFloor(uint64_t a, uint64_t b, uint64_t c, uint64_t& remainder) {
    // The middle column adds three values below 2^32, so it cannot overflow; its upper half is the
    // carry into hi.
    const uint64_t aLo = a & 0xFFFFFFFFu, aHi = a >> 32;
    const uint64_t bLo = b & 0xFFFFFFFFu, bHi = b >> 32;
    const uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    // hi < c holds for every use here (the quotient fits in 64 bits).
    uint64_t q = 0;
    // One quotient bit per pass. A bit shifted out of hi means the true value exceeds any 64-bit
    // c, so the subtraction is due even if hi looks smaller, and wrap-around leaves the right
    // remainder.
    for (int i = 0; i < 64; ++i) {
        const bool carry = (hi >> 63) != 0;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        q <<= 1;
        if (carry || hi >= c) {
            hi -= c;
            q |= 1;
        }
    }
    remainder = hi;
    return q;
}

} // namespace

// With 3 samples and 10 units per second, num_ is 10 and den_ is 3, so a sample lasts 3 whole
// units and 1/3. fast_ means that (den_ - 1) * num_ fits in 64 bits.
TimeBase::TimeBase(uint64_t sampleRate, uint64_t unitsPerSecond) : rate_(sampleRate), units_(unitsPerSecond) {
    if (rate_ == 0 || units_ == 0) throw std::invalid_argument("time base needs a nonzero rate and unit");
    const uint64_t g = std::gcd(rate_, units_);
    num_ = units_ / g;
    den_ = rate_ / g;
    fast_ = den_ <= UINT64_MAX / num_;
    stepWhole_ = num_ / den_;
    stepRem_ = num_ % den_;
}

// Whole groups of den_ samples last exactly num_ units each, so only the rest needs dividing. With
// 10/3, index 7 gives 2 * 10 + 3 = 23, remainder 1.
int64_t TimeBase::timestamp(uint64_t index, uint64_t* remainder) const {
    uint64_t rem = 0, frac = 0;
    if (den_ == 1) {
        frac = 0;
    } else if (fast_) {
        const uint64_t p = (index % den_) * num_;
        frac = p / den_;
        rem = p % den_;
    } else {
        frac = mulDivFloor(index % den_, num_, den_, rem);
    }
    if (remainder) *remainder = rem;
    return static_cast<int64_t>((index / den_) * num_ + frac);
}

void SampleRuns::begin(const CaptureFormat& format) {
    timeBase_ = TimeBase(format.sampleRate, units_);
    dataLines_ = format.dataLines;
    walk_ = TimeWalk(timeBase_);
    starts_.clear();
    levels_.clear();
    size_ = 0;
    cursor_ = 0;
    curStart_ = curLength_ = 0;
}

// Equal neighbours merge, across calls too. Empty runs are skipped, as they would give two runs
// the same start.
void SampleRuns::write(const Run* runs, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (runs[i].count == 0) continue;
        if (levels_.empty() || levels_.back() != static_cast<uint16_t>(runs[i].levels)) {
            starts_.push_back(size_);
            levels_.push_back(static_cast<uint16_t>(runs[i].levels));
        }
        size_ += runs[i].count;
    }
}

uint16_t SampleRuns::seek(uint64_t index) const {
    if (index >= size_) throw std::out_of_range("sample index past the end of the capture");
    size_t c = cursor_ + 1; // the next run, as sequential access wants
    if (!(c < starts_.size() && index >= starts_[c] && (c + 1 == starts_.size() || index < starts_[c + 1]))) {
        // The first start is 0, so the result is past begin() and the step back is valid.
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), index);
        c = static_cast<size_t>(it - starts_.begin()) - 1;
    }
    cursor_ = c;
    curStart_ = starts_[c];
    curLength_ = (c + 1 < starts_.size() ? starts_[c + 1] : size_) - curStart_;
    curLevels_ = levels_[c];
    return curLevels_;
}

std::vector<uint16_t> SampleRuns::expandLines() const {
    std::vector<uint16_t> out(static_cast<size_t>(size_));
    for (size_t i = 0; i < starts_.size(); ++i)
        std::fill(out.begin() + static_cast<ptrdiff_t>(starts_[i]),
                  out.begin() + static_cast<ptrdiff_t>(i + 1 < starts_.size() ? starts_[i + 1] : size_),
                  levels_[i]);
    return out;
}

std::vector<uint8_t> SampleRuns::expand() const {
    std::vector<uint8_t> out(static_cast<size_t>(size_));
    for (size_t i = 0; i < starts_.size(); ++i)
        std::fill(out.begin() + static_cast<ptrdiff_t>(starts_[i]),
                  out.begin() + static_cast<ptrdiff_t>(i + 1 < starts_.size() ? starts_[i + 1] : size_),
                  static_cast<uint8_t>(levels_[i] & kBusOf1Line));
    return out;
}

} // namespace mmc::synth
