// Finding change instants: the change code (change_code.h) of a run of
// samples as a capture stores them, or of level bytes as the readers hand
// them out, in one pass and without copying the samples anywhere.
#ifndef MMC_CAPTURE_CHANGE_SCAN_H
#define MMC_CAPTURE_CHANGE_SCAN_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mmc::capture {

// Where CLK, CMD and DAT0 lie in samples of `unitSize` bytes (little-endian,
// bit n of the sample being bit n % 8 of byte n / 8). Without DAT0 the DAT0
// level is held high.
class SampleBits {
    static constexpr uint8_t kDatHigh = 4; // kDatBit

public:
    SampleBits() = default;
    SampleBits(unsigned unitSize, uint32_t clk, uint32_t cmd, std::optional<uint32_t> dat0);

    unsigned unitSize() const { return unit_; }
    // Bytes a buffer of samples needs beyond its last sample for the scan,
    // which reads some sample sizes a word at a time.
    static constexpr size_t kSlack = 8;

    // The levels byte (kClkBit | kCmdBit | kDatBit) of one sample.
    uint8_t levels(const uint8_t* sample) const;
    // Turns `samples` samples at `buf` into their levels bytes, in place
    // (the levels of sample i go to buf[i]).
    void unpack(uint8_t* buf, size_t samples) const;

    // For the scan: the chosen bits of samples of up to 8 bytes, and how
    // they make the levels byte.
    uint64_t wordMask() const { return wordMask_; }
    struct WordLevels {
        unsigned clk, cmd, dat;
        uint64_t datOne;  // 1 with DAT0, else 0
        uint8_t datHigh;  // kDatBit without DAT0, else 0
        uint8_t operator()(uint64_t v) const {
            return static_cast<uint8_t>(((v >> clk) & 1u) | ((v >> cmd) & 1u) << 1 | ((v >> dat) & datOne) << 2 |
                                        datHigh);
        }
    };
    WordLevels wordLevels() const {
        return hasDat_ ? WordLevels{bit_[0], bit_[1], bit_[2], 1, 0} : WordLevels{bit_[0], bit_[1], 0, 0, kDatHigh};
    }

private:
    unsigned unit_ = 1;
    uint32_t bit_[3] = {0, 0, 0};
    bool hasDat_ = false;
    uint64_t wordMask_ = 0; // the chosen bits, for samples of up to 8 bytes
    template <unsigned N>
    void unpackFrom(uint8_t* buf, size_t samples) const;

    // The levels through a table of each distinct sample byte that holds a
    // chosen bit (up to three).
    unsigned used_ = 0;
    unsigned offset_[3] = {0, 0, 0};
    uint8_t lut_[3][256] = {};
    uint8_t constant_ = 0;
};

struct ScanResult {
    size_t bytes = 0;     // of code written
    uint64_t entries = 0;
    size_t last = 0;      // the sample of the last entry (from 0)
    uint8_t lastLevels = 0;
};

// The code of samples 0 to n - 1 (n >= 1) at `samples`, which must be
// readable for SampleBits::kSlack bytes past the last sample: an entry for
// sample 0, then one for each sample whose chosen bits differ from the
// sample before. `out` must hold n + 1 bytes. No ticks.
ScanResult scanSamples(const uint8_t* samples, size_t n, const SampleBits& bits, uint8_t* out);

// The same over level bytes (only bits kClkBit | kCmdBit | kDatBit count),
// with a tick for each when `ticks` is not null. `out` must hold
// n * changecode::kMaxEntryBytes bytes with ticks, n + 1 without.
ScanResult scanLevels(const uint8_t* levels, const int64_t* ticks, size_t n, uint8_t* out);

} // namespace mmc::capture

#endif
