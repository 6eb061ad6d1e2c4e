/*
 * Turns arbitrary bytes into a capture plus the settings to decode it with, and turns a capture
 * back into such bytes. Both directions share one little-endian layout: a 27-byte header, then
 * runs of samples with equal levels and equal time steps. A change to field order or width in one
 * must therefore be made in the other. Parsing rejects no input: missing bytes read as zero, and
 * the sample count is capped.
 */
#include "capture_case.h"

#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

namespace mmc::fuzz {

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    // Past the end every byte reads as zero.
    uint64_t unsignedLE(size_t n) {
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) {
            const uint64_t b = pos_ < size_ ? data_[pos_] : 0;
            ++pos_;
            v |= b << (8 * k);
        }
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(unsignedLE(1)); }
    int8_t i8() { return static_cast<int8_t>(u8()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Cuts v to T's width, then takes the top bit as the sign: 0xFFFB becomes -5 for int16_t.
template <typename T> T fromBits(uint64_t v) { return static_cast<T>(static_cast<std::make_unsigned_t<T>>(v)); }

} // namespace

void parseCaptureCase(const uint8_t* data, size_t size, CaptureCase& c) {
    Reader in(data, size);
    c.samples.clear();
    const uint8_t flags = in.u8();
    c.option = static_cast<OptionSetup>(flags & 3u);
    const bool wild = (flags & 4u) != 0;
    c.wildLevels = wild;
    c.version = in.i8();
    c.capacity = in.unsignedLE(2) % kCapacityLimit;
    c.abortAtPoll = static_cast<uint32_t>(in.unsignedLE(2) % kPollLimit);
    const int8_t answer = in.i8();
    // A zero byte is replaced, so the abort answer is nonzero for every input.
    c.abortAnswer = answer == 0 ? std::numeric_limits<int32_t>::min() : answer;
    c.optionValue = fromBits<int32_t>(in.unsignedLE(4));
    const uint64_t defaultStep = in.unsignedLE(2);
    uint64_t t = in.unsignedLE(8);
    int32_t table[3][2] = {{0, 1}, {0, 1}, {0, 1}};
    for (auto& channel : table)
        for (int32_t& level : channel) {
            // The byte is consumed even when it is not used, so the runs start at the same offset
            // either way.
            const int8_t v = in.i8();
            if (wild) level = v;
        }

    while (!in.done() && c.samples.size() < kSampleLimit) {
        const uint8_t run = in.u8();
        const unsigned bits = run & 7u;
        const unsigned stepKind = (run >> 3) & 3u;
        const unsigned lengthCode = run >> 5;
        // Codes 0 to 6 mean 1 to 7 samples; code 7 reads the count less one from two bytes, which
        // come before any step bytes.
        uint64_t count = lengthCode < 7 ? lengthCode + 1 : 1 + in.unsignedLE(2);
        uint64_t step = defaultStep;
        switch (stepKind) {
        case 1: step = in.unsignedLE(1); break;
        case 2: step = static_cast<uint64_t>(static_cast<int64_t>(fromBits<int16_t>(in.unsignedLE(2)))); break;
        case 3: step = in.unsignedLE(8); break;
        default: break;
        }
        const SampleLevels levels{table[0][bits & 1u], table[1][(bits >> 1) & 1u], table[2][(bits >> 2) & 1u]};
        if (count > kSampleLimit - c.samples.size()) count = kSampleLimit - c.samples.size();
        for (uint64_t k = 0; k < count; ++k) {
            // The step is added before the sample is stored, and unsigned wrap-around lets a
            // negative step move time backwards.
            t += step;
            c.samples.push_back({fromBits<int64_t>(t), levels});
        }
    }
}

namespace {

void putLE(std::vector<uint8_t>& out, uint64_t v, size_t n) {
    for (size_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

} // namespace

std::vector<uint8_t> encodeCaptureCase(const CaseSettings& settings, const std::vector<Sample>& samples) {
    // The most common step between samples becomes the default.
    std::map<uint64_t, size_t> steps;
    for (size_t k = 1; k < samples.size(); ++k)
        ++steps[static_cast<uint64_t>(samples[k].timestamp) - static_cast<uint64_t>(samples[k - 1].timestamp)];
    uint64_t defaultStep = 0;
    size_t best = 0;
    // Larger steps do not fit the two-byte header field. The map ascends, so the smallest step
    // wins a tie.
    for (const auto& [step, n] : steps)
        if (step <= 0xFFFF && n > best) {
            best = n;
            defaultStep = step;
        }

    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(settings.option));
    out.push_back(3); // host interface version
    putLE(out, settings.capacity % kCapacityLimit, 2);
    putLE(out, settings.abortAtPoll, 2);
    out.push_back(1);
    putLE(out, static_cast<uint32_t>(settings.optionValue), 4);
    putLE(out, defaultStep, 2);
    // Starts one default step early, since the parser adds a step before the first sample.
    const uint64_t start = samples.empty() ? 0 : static_cast<uint64_t>(samples[0].timestamp) - defaultStep;
    putLE(out, start, 8);
    for (int k = 0; k < 6; ++k) out.push_back(static_cast<uint8_t>(k & 1));

    size_t k = 0;
    uint64_t previous = start;
    while (k < samples.size()) {
        const Sample& s = samples[k];
        const uint64_t step = static_cast<uint64_t>(s.timestamp) - previous;
        const unsigned bits = static_cast<unsigned>((s.clk & 1) | ((s.cmd & 1) << 1) | ((s.dat0 & 1) << 2));
        // Extend the run while levels and step stay the same.
        size_t n = 1;
        // A run stops at 65536 samples because its length less one must fit in two bytes.
        while (k + n < samples.size() && n < 65536) {
            const Sample& next = samples[k + n];
            const unsigned nextBits = static_cast<unsigned>((next.clk & 1) | ((next.cmd & 1) << 1) | ((next.dat0 & 1) << 2));
            const uint64_t nextStep = static_cast<uint64_t>(next.timestamp) - static_cast<uint64_t>(samples[k + n - 1].timestamp);
            if (nextBits != bits || nextStep != step) break;
            ++n;
        }
        unsigned stepKind = 3;
        // Takes the shortest form that reads back exactly; a step of -5 needs the signed two-byte
        // form.
        if (step == defaultStep) stepKind = 0;
        else if (step <= 0xFF) stepKind = 1;
        else if (static_cast<int64_t>(step) >= -32768 && static_cast<int64_t>(step) <= 32767) stepKind = 2;
        const unsigned lengthCode = n <= 7 ? static_cast<unsigned>(n - 1) : 7u;
        // Three samples with bits 5 at the default step give 5 | 0 | (2 << 5) = 69, with no bytes
        // after it.
        out.push_back(static_cast<uint8_t>(bits | (stepKind << 3) | (lengthCode << 5)));
        if (lengthCode == 7) putLE(out, n - 1, 2);
        if (stepKind == 1) putLE(out, step, 1);
        if (stepKind == 2) putLE(out, step, 2);
        if (stepKind == 3) putLE(out, step, 8);
        previous = static_cast<uint64_t>(samples[k + n - 1].timestamp);
        k += n;
    }
    return out;
}

} // namespace mmc::fuzz
