// Finding change instants: the change code (change_code.h) of a run of
// samples as a capture stores them, or of levels as the readers hand them
// out, in one pass and without copying the samples anywhere.
#ifndef MMC_CAPTURE_CHANGE_SCAN_H
#define MMC_CAPTURE_CHANGE_SCAN_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture_reader.h"

namespace mmc::capture {

// Where the chosen lines lie in samples of `unitSize` bytes (little-endian,
// bit n of the sample being bit n % 8 of byte n / 8), and the one table
// that turns a sample's bytes into its levels. Without DAT0 the DAT0 level
// is held high; DAT1 to DAT7 not chosen read 0.
class SampleBits {
public:
    SampleBits() = default;
    SampleBits(unsigned unitSize, const Selection& selection);

    unsigned unitSize() const { return unit_; }
    // Whether any of DAT1 to DAT7 is chosen.
    bool upperLines() const { return upper_; }
    // Bytes a buffer of samples needs beyond its last sample for the scan,
    // which reads some sample sizes a word at a time.
    static constexpr size_t kSlack = 8;

    // The levels of one sample.
    Levels levels(const uint8_t* sample) const {
        Levels v = constant_;
        for (unsigned k = 0; k < used_; ++k) v = static_cast<Levels>(v | lut_[k][sample[offset_[k]]]);
        return v;
    }
    // The levels of `samples` samples at `in`, into `out`.
    void unpack(const uint8_t* in, size_t samples, Levels* out) const;

    // For the scan: the chosen bits of samples of up to 8 bytes.
    uint64_t wordMask() const { return wordMask_; }
    // Those of DAT1 to DAT7 among them.
    uint64_t upperWordMask() const { return upperWordMask_; }
    // The levels of such a sample read as a word (its chosen bits or all).
    Levels wordLevels(uint64_t v) const {
        Levels l = constant_;
        for (unsigned k = 0; k < used_; ++k)
            l = static_cast<Levels>(l | lut_[k][static_cast<uint8_t>(v >> (8 * offset_[k]))]);
        return l;
    }
    // The same by shifts, where only CLK, CMD and DAT0 are chosen (the fast
    // path of a 1-line bus).
    struct PluginLines {
        unsigned clk, cmd, dat;
        uint64_t datOne;  // 1 with DAT0, else 0
        uint8_t datHigh;  // kDatBit without DAT0, else 0
        Levels operator()(uint64_t v) const {
            return static_cast<Levels>(((v >> clk) & 1u) | ((v >> cmd) & 1u) << 1 | ((v >> dat) & datOne) << 2 |
                                       datHigh);
        }
    };
    PluginLines pluginLines() const {
        return hasDat0_ ? PluginLines{bit_[0], bit_[1], bit_[2], 1, 0} : PluginLines{bit_[0], bit_[1], 0, 0, kDatBit};
    }

private:
    template <unsigned N>
    void unpackFrom(const uint8_t* in, size_t samples, Levels* out) const;

    unsigned unit_ = 1;
    uint32_t bit_[3] = {0, 0, 0}; // CLK, CMD, DAT0
    bool hasDat0_ = false;
    bool upper_ = false;
    uint64_t wordMask_ = 0; // the chosen bits, for samples of up to 8 bytes
    uint64_t upperWordMask_ = 0;
    // A table for each distinct sample byte that holds a chosen bit (up to
    // one a line).
    unsigned used_ = 0;
    unsigned offset_[2 + kDatLines] = {};
    Levels lut_[2 + kDatLines][256] = {};
    Levels constant_ = 0;
};

struct ScanResult {
    size_t bytes = 0;     // of code written
    uint64_t entries = 0;
    size_t last = 0;      // the sample of the last entry (from 0)
    Levels lastLevels = 0;
};

// The code of samples 0 to n - 1 (n >= 1) at `samples`, which must be
// readable for SampleBits::kSlack bytes past the last sample: an entry for
// sample 0, then one for each sample whose chosen bits differ from the
// sample before. `out` must hold changecode::maxBytes(n, bits.upperLines())
// bytes. No ticks.
ScanResult scanSamples(const uint8_t* samples, size_t n, const SampleBits& bits, uint8_t* out);

// The same over levels (only the bits of kAllLines count), with a tick for
// each when `ticks` is not null. `out` must hold n *
// changecode::kMaxEntryBytes bytes with ticks, changecode::maxBytes(n, true)
// without.
ScanResult scanLevels(const Levels* levels, const int64_t* ticks, size_t n, uint8_t* out);

} // namespace mmc::capture

#endif
