// Samples as the synthesizer produces them: runs of equal levels on a fixed
// sample grid, handed to a sink a batch at a time.
#ifndef MMC_SYNTH_SAMPLES_H
#define MMC_SYNTH_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mmc::synth {

// Levels of the bus lines in one sample, one bit each. These are also the
// bits of a sample in a .sr file: probe 1 CLK, probe 2 CMD, probe 3 DAT0,
// probes 4 to 10 DAT1 to DAT7 (where the capture has them).
inline constexpr uint8_t kClk = 1;
inline constexpr uint8_t kCmd = 2;
inline constexpr uint8_t kDat0 = 4;
// DATn, n from 0 to 7.
constexpr uint32_t datBit(unsigned line) { return uint32_t{kDat0} << line; }
// The bits of the DAT lines 0 .. lines-1.
constexpr uint32_t datBits(unsigned lines) { return ((uint32_t{1} << lines) - 1) << 2; }

// `count` consecutive samples with the same levels (kClk | kCmd | the DAT
// lines of the capture). Consecutive runs may have the same levels.
struct Run {
    uint64_t count;
    uint32_t levels; // not a char type, so that stores of runs alias nothing else
};

// Maps a sample index to a timestamp: floor(index * unitsPerSecond / sampleRate),
// exact for any index and rate (no floating point).
class TimeBase {
public:
    TimeBase() : TimeBase(1, 1) {}
    TimeBase(uint64_t sampleRate, uint64_t unitsPerSecond);
    int64_t timestamp(uint64_t index) const { return timestamp(index, nullptr); }
    // Also gives the remainder of index * units / rate, for stepping.
    int64_t timestamp(uint64_t index, uint64_t* remainder) const;

    uint64_t sampleRate() const { return rate_; }
    uint64_t unitsPerSecond() const { return units_; }

private:
    uint64_t rate_, units_;
    uint64_t num_, den_; // units/rate in lowest terms
    uint64_t stepWhole_, stepRem_; // num / den and num % den: one sample's step
    bool fast_;          // (index % den) * num fits in 64 bits
    friend class TimeWalk;
};

// Timestamps of consecutive indexes without a division each: at(i + 1)
// after at(i) steps exactly.
class TimeWalk {
public:
    explicit TimeWalk(const TimeBase& base) : base_(base) {}
    int64_t at(uint64_t index) {
        if (valid_ && index == index_ + 1) {
            ++index_;
            rem_ += base_.stepRem_;
            t_ += base_.stepWhole_;
            if (rem_ >= base_.den_) {
                rem_ -= base_.den_;
                ++t_;
            }
        } else if (!valid_ || index != index_) {
            t_ = static_cast<uint64_t>(base_.timestamp(index, &rem_));
            index_ = index;
            valid_ = true;
        }
        return static_cast<int64_t>(t_);
    }

private:
    TimeBase base_; // a copy: a walk survives the copy of what made it
    bool valid_ = false;
    uint64_t index_ = 0, t_ = 0, rem_ = 0;
};

// Picoseconds: the time unit of our command-line decoder's timestamps.
inline constexpr uint64_t kPicosecondsPerSecond = 1'000'000'000'000ull;

struct CaptureFormat {
    uint64_t sampleRate = 0; // samples per second
    unsigned dataLines = 1;  // DAT0 alone, DAT0 to DAT3, or DAT0 to DAT7
};

// Receives the samples of one capture in order. begin() comes first, then
// any number of write() calls (runs are never empty), then finish().
class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual void begin(const CaptureFormat& format) = 0;
    virtual void write(const Run* runs, size_t count) = 0;
    virtual void finish() {}
};

// Counts and drops: for dry runs and benchmarks of the generator itself.
class NullSink : public SampleSink {
public:
    void begin(const CaptureFormat& format) override { format_ = format; }
    void write(const Run* runs, size_t count) override {
        for (size_t i = 0; i < count; ++i) samples_ += runs[i].count;
    }
    uint64_t samples() const { return samples_; }
    const CaptureFormat& format() const { return format_; }

private:
    CaptureFormat format_;
    uint64_t samples_ = 0;
};

// A whole capture in memory, run-length encoded: its size grows with the
// number of level changes, not with the number of samples. Timestamps follow
// the TimeBase given (picoseconds by default).
class SampleRuns : public SampleSink {
public:
    explicit SampleRuns(uint64_t unitsPerSecond = kPicosecondsPerSecond) : units_(unitsPerSecond) {}

    void begin(const CaptureFormat& format) override;
    void write(const Run* runs, size_t count) override;

    uint64_t size() const { return size_; }
    uint64_t sampleRate() const { return timeBase_.sampleRate(); }
    unsigned dataLines() const { return dataLines_; }
    const TimeBase& timeBase() const { return timeBase_; }
    // Timestamp and levels of sample `index` (< size()): CLK, CMD and DAT0
    // (bits kClk, kCmd, kDat0), or every line (`lines`: also DAT1 to DAT7
    // where the capture has them). Sequential access is O(1): the last place
    // looked up is remembered, so these are not safe to share between threads.
    int64_t timestamp(uint64_t index) const { return walk_.at(index); }
    uint8_t levels(uint64_t index) const { return static_cast<uint8_t>(lines(index) & kBusOf1Line); }
    uint16_t lines(uint64_t index) const {
        if (index - curStart_ < curLength_) return curLevels_;
        return seek(index);
    }

    // The runs themselves: run i covers samples starts()[i] .. starts()[i+1]-1.
    size_t runCount() const { return starts_.size(); }
    uint64_t runStart(size_t i) const { return starts_[i]; }
    uint8_t runLevels(size_t i) const { return static_cast<uint8_t>(levels_[i] & kBusOf1Line); }
    uint16_t runLines(size_t i) const { return levels_[i]; }

    // Every sample expanded, one byte each (bits kClk, kCmd, kDat0): the
    // content of a .sr capture of 1 data line. For small captures in tests.
    std::vector<uint8_t> expand() const;
    // The same with every line of the capture, DAT1 to DAT7 included.
    std::vector<uint16_t> expandLines() const;

private:
    static constexpr uint16_t kBusOf1Line = kClk | kCmd | kDat0;
    uint64_t units_;
    TimeBase timeBase_;
    unsigned dataLines_ = 1;
    std::vector<uint64_t> starts_;
    std::vector<uint16_t> levels_;
    uint16_t seek(uint64_t index) const;
    uint64_t size_ = 0;
    // The run last looked up.
    mutable size_t cursor_ = 0;
    mutable uint64_t curStart_ = 0, curLength_ = 0;
    mutable uint16_t curLevels_ = 0;
    mutable TimeWalk walk_{timeBase_};
};

} // namespace mmc::synth

#endif
