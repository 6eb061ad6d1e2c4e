/*
 * Finds the stretches of a capture where the sampling is too slow for the bus clock, and words
 * each as a hint. samplingProblems first lists the clock rates with too few samples a cycle, then
 * folds in the spans where the data outran the clock, and returns them by start time. samplingText
 * takes one such problem and picks its sentence by `excess`: zero means a measured rate that is
 * only short of samples, more means that the data contradict the clock. The rates shown are
 * rounded for reading, the rate advised is rounded up.
 */
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "time_text.h"

namespace mmc::decode {

namespace {

// A clock this near half the sample rate (samples a cycle) may be the alias
// of a faster one.
constexpr double kAliasSamplesPerCycle = 2.5;

// The sample rate, exactly: "50 MHz", "2.5 MHz", "62.5 MHz", "1 Hz".
std::string sampleRateText(uint64_t hz) {
    static const char* const units[] = {"Hz", "kHz", "MHz", "GHz", "THz"};
    int u = 0;
    uint64_t scale = 1;
    while (u < 4 && hz / scale >= 1000) {
        scale *= 1000;
        ++u;
    }
    // The remainder is padded to u * 3 digits so that its leading zeros survive: 1050000 leaves
    // 50000, "050000", stripped to "05", and reads "1.05 MHz". A whole rate loses all its digits
    // here, and with them the point.
    std::string frac = fmt::format("{:0{}}", hz % scale, u * 3);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}{}{} {}", hz / scale, frac.empty() ? "" : ".", frac, units[u]);
}

// The first rate of 1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 8 times a power of ten
// at or above `hz`.
uint64_t roundRateUp(double hz) {
    static constexpr double steps[] = {1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10};
    double decade = 1;
    while (decade * 10 <= hz) decade *= 10;
    // Four times 24.68 MHz is 98720000: the decade is 10000000, step 8 falls short, and 10 gives
    // 100 MHz. The 1e-9 slack keeps a product that floating point left a hair above a step from
    // moving on to the next.
    for (const double s : steps)
        if (s * decade >= hz * (1 - 1e-9)) return static_cast<uint64_t>(std::llround(s * decade));
    return static_cast<uint64_t>(std::llround(10 * decade));
}

bool overlaps(int64_t aFrom, int64_t aTo, int64_t bFrom, int64_t bTo) { return aFrom <= bTo && bFrom <= aTo; }

} // namespace

std::string rateText(double hz) {
    static const char* units[] = {"Hz", "kHz", "MHz", "GHz"};
    int u = 0;
    // From 999.95 on, one decimal would round to "1000.0", so the next unit is taken. The limits
    // for the decimals work alike: 9.9996 is shown as "10.00", not "10.000".
    while (u < 3 && hz >= 999.95) {
        hz /= 1000;
        ++u;
    }
    const int decimals = hz < 9.9995 ? 3 : hz < 99.995 ? 2 : 1;
    return fmt::format("{:.{}f} {}", hz, decimals, units[u]);
}

std::string samplesPerCycleText(double spc) {
    // 9.95 rather than 10, so that 9.97 reads "10" and not "10.0".
    if (spc < 9.95) return fmt::format("{:.1f}", spc);
    return fmt::format("{:.0f}", spc);
}

std::vector<SamplingProblem> samplingProblems(const ClockSurvey& survey, std::optional<uint64_t> sampleRate) {
    std::vector<SamplingProblem> out;
    if (!survey.rates) return out;
    const std::vector<ClockRate>& rates = *survey.rates;
    auto spcOf = [&](const ClockRate& r) -> std::optional<double> {
        if (!sampleRate || r.hz <= 0) return std::nullopt;
        return static_cast<double>(*sampleRate) / r.hz;
    };
    for (const ClockRate& r : rates) {
        const auto spc = spcOf(r);
        if (!spc || *spc >= kEnoughSamplesPerCycle) continue;
        SamplingProblem p;
        p.fromPs = r.fromPs;
        p.toPs = r.toPs;
        p.clockHz = r.hz;
        p.samplesPerCycle = spc;
        p.aliased = *spc < kAliasSamplesPerCycle;
        p.enoughHz = roundRateUp(kEnoughSamplesPerCycle * r.hz);
        out.push_back(p);
    }
    for (const FastDataSpan& f : survey.fastData) {
        SamplingProblem* merged = nullptr;
        // With several matches the last one wins. Testing `excess` leaves out problems that
        // already hold fast data, so a further span does not join them.
        for (auto& p : out)
            if (p.clockHz && p.excess == 0 && overlaps(p.fromPs, p.toPs, f.fromPs, f.toPs)) merged = &p;
        if (merged) {
            // The clock measured there is too slow for its data: an alias.
            merged->aliased = true;
            merged->excess += f.excess;
            // This rate was worked out from the measured clock, which the data have just shown to
            // be too low.
            merged->enoughHz.reset();
            merged->fromPs = std::min(merged->fromPs, f.fromPs);
            merged->toPs = std::max(merged->toPs, f.toPs);
            continue;
        }
        SamplingProblem p;
        p.fromPs = f.fromPs;
        p.toPs = f.toPs;
        p.aliased = true;
        p.excess = f.excess;
        // The rate measured over most of the span, if any: its alias.
        int64_t best = 0;
        // The longest overlap wins, the earlier rate on a tie. As `best` starts at 0, a rate that
        // merely touches the span is not taken, and clockHz may stay empty.
        for (const ClockRate& r : rates) {
            const int64_t common = std::min(r.toPs, f.toPs) - std::max(r.fromPs, f.fromPs);
            if (common > best) {
                best = common;
                p.clockHz = r.hz;
                p.samplesPerCycle = spcOf(r);
            }
        }
        out.push_back(p);
    }
    std::sort(out.begin(), out.end(),
              [](const SamplingProblem& a, const SamplingProblem& b) { return a.fromPs < b.fromPs; });
    return out;
}

std::string samplingText(const SamplingProblem& p, std::optional<uint64_t> sampleRate) {
    std::string s = fmt::format("from {} to {}", engineeringTime(p.fromPs), engineeringTime(p.toPs));
    if (sampleRate) s += fmt::format(", at {} sampling,", sampleRateText(*sampleRate));
    // This branch reads clockHz, samplesPerCycle and enoughHz unchecked: it relies on excess being
    // 0 only for problems from the rate loop, which sets all three.
    if (p.excess == 0) {
        s += fmt::format(" the {} clock has {} samples a cycle, too few to read its bits reliably",
                         rateText(*p.clockHz), samplesPerCycleText(*p.samplesPerCycle));
        if (p.aliased) s += " (so near half the sample rate, it may also be the alias of a faster clock)";
        return s + fmt::format("; sample at {} or more ({} samples a cycle)", sampleRateText(*p.enoughHz),
                               static_cast<int>(kEnoughSamplesPerCycle));
    }
    s += fmt::format(" CMD or DAT0 changes more than once a clock cycle ({} changes too many): ", p.excess);
    if (p.clockHz) {
        s += fmt::format("the {} clock measured there", rateText(*p.clockHz));
        if (p.samplesPerCycle) s += fmt::format(" ({} samples a cycle)", samplesPerCycleText(*p.samplesPerCycle));
        s += " is the alias of a faster one";
    } else {
        s += "the clock runs faster than the samples show";
    }
    // What shows a clock of SD's speeds, the one measured being no guide.
    s += "; sample at 4 or more samples a cycle of the bus clock";
    // At 200 MHz and above both examples are already met, so they are left out.
    if (!sampleRate || *sampleRate < 200000000)
        s += " (100 MHz for SD's 25 MHz default speed, 200 MHz for 50 MHz high speed)";
    return s;
}

} // namespace mmc::decode
