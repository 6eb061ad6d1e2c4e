// The input of the DecodeCapture fuzz target: a capture and everything a
// host decides around it (capacity, option, when to abort), packed so that
// a few bytes can describe hundreds of thousands of samples.
//
// Layout (little-endian; a short input reads as if padded with zeros):
//
//   offset size
//    0     1   option set-up (low 2 bits, see OptionSetup); bit 2: wild levels
//    1     1   host interface version (int8)
//    2     2   capacity (taken modulo kCapacityLimit)
//    4     2   the poll (counting from 1) at which isAborted first answers
//              nonzero, modulo kPollLimit; 0: never
//    6     1   that answer (int8; 0 stands for INT32_MIN)
//    7     4   option value (int32), for the Declared and WrittenLater set-ups
//   11     2   default time step (u16)
//   13     8   timestamp before the first sample (int64)
//   21     6   with wild levels: the int8 values that stand for CLK 0, CLK 1,
//              CMD 0, CMD 1, DAT0 0, DAT0 1
//   27     -   runs of samples, until the input ends
//
// A run: one byte LLLTTRRR from the least significant bit up:
//   L (bits 0-2)  levels: bit 0 CLK, bit 1 CMD, bit 2 DAT0
//   T (bits 3-4)  time step from one sample to the next: 0 the default,
//                 1 a u8, 2 an int16 (backwards too), 3 an int64 (huge steps,
//                 wrapping around)
//   R (bits 5-7)  run length: 0 to 6 give 1 to 7 samples, 7 a u16 follows
//                 (1 + its value samples)
// followed by the u16 run length, if any, then the time step, if any.
// Timestamps advance with unsigned wrap-around; at most kSampleLimit samples
// are made.
#ifndef MMC_FUZZ_CAPTURE_CASE_H
#define MMC_FUZZ_CAPTURE_CASE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_host.h"
#include "proto_host.h"

namespace mmc::fuzz {

inline constexpr uint64_t kCapacityLimit = 400;
inline constexpr uint64_t kSampleLimit = uint64_t{1} << 16;
// A little more than the number of polls in the longest capture.
inline constexpr uint32_t kPollLimit = 20;
inline constexpr size_t kHeaderSize = 27;

struct CaptureCase {
    OptionSetup option = OptionSetup::Off;
    int32_t version = 3;
    uint64_t capacity = 0;
    uint32_t abortAtPoll = 0;
    int32_t abortAnswer = 1;
    int32_t optionValue = 0;
    bool wildLevels = false; // levels other than 0 and 1 may occur
    struct Served {
        int64_t timestamp;
        SampleLevels levels;
    };
    std::vector<Served> samples;
};

// Parses into `out`, reusing its memory.
void parseCaptureCase(const uint8_t* data, size_t size, CaptureCase& out);

// What the seed corpus starts from: a capture as a list of samples.
struct Sample {
    int64_t timestamp;
    int32_t clk, cmd, dat0;
};

struct CaseSettings {
    OptionSetup option = OptionSetup::Off;
    int32_t optionValue = 0;
    uint64_t capacity = 64;
    uint32_t abortAtPoll = 0;
};

// The input that parses back into exactly these samples (levels 0 or 1) and
// settings. Consecutive samples with the same levels and time step share a run.
std::vector<uint8_t> encodeCaptureCase(const CaseSettings& settings, const std::vector<Sample>& samples);

} // namespace mmc::fuzz

#endif
