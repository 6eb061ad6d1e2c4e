#include "change_scan.h"

#include <bit>
#include <cstring>

#include "capture_reader.h"
#include "change_code.h"

namespace mmc::capture {

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kTop = 0x8080808080808080ull;

template <class Word>
Word loadLittle(const uint8_t* p) {
    Word v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        v = 0;
        for (size_t b = 0; b < sizeof v; ++b) v = static_cast<Word>(v | static_cast<Word>(p[b]) << (8 * b));
    }
    return v;
}

// Tracks the sample of the last entry while entries are written; with
// Upper, entries carry the upper lines where they change.
template <bool Upper>
struct Writer {
    uint8_t* out;
    size_t last = 0;
    uint64_t entries = 0;
    Levels lastLevels = 0;
    uint8_t* put(uint8_t* o, uint64_t gap, Levels levels) const {
        if constexpr (Upper) return changecode::put(o, gap, levels, lastLevels);
        else return changecode::put(o, gap, static_cast<uint8_t>(levels));
    }
    void head(Levels levels) {
        out = put(out, 1, levels);
        entries = 1;
        lastLevels = levels;
    }
    void change(size_t at, Levels levels) {
        out = put(out, at - last, levels);
        last = at;
        ++entries;
        lastLevels = levels;
    }
    ScanResult result(const uint8_t* start) const {
        return {static_cast<size_t>(out - start), entries, last, lastLevels};
    }
};

// One byte a sample: eight samples a word against the same word a sample
// earlier; a zero difference (nearly all of an oversampled capture) costs a
// few operations for eight samples.
template <bool Upper, class LevelsOf>
ScanResult scanBytes(const uint8_t* s, size_t n, uint8_t mask, LevelsOf levelsOf, uint8_t* out) {
    Writer<Upper> w{out};
    w.head(levelsOf(s[0]));
    const uint64_t m = mask * kEveryByte;
    size_t k = 1;
    for (; k + 8 <= n; k += 8) {
        uint64_t now, before;
        std::memcpy(&now, s + k, 8);
        std::memcpy(&before, s + k - 1, 8);
        const uint64_t d = (now ^ before) & m;
        if (d == 0) continue;
        if constexpr (std::endian::native == std::endian::little) {
            // The top bit of each byte that is not zero, with no carry
            // between bytes.
            uint64_t changed = (((d & kLow7) + kLow7) | d) & kTop;
            while (changed != 0) {
                const size_t at = k + static_cast<size_t>(std::countr_zero(changed) >> 3);
                w.change(at, levelsOf(s[at]));
                changed &= changed - 1;
            }
        } else {
            for (size_t j = k; j < k + 8; ++j)
                if ((s[j] ^ s[j - 1]) & mask) w.change(j, levelsOf(s[j]));
        }
    }
    for (; k < n; ++k)
        if ((s[k] ^ s[k - 1]) & mask) w.change(k, levelsOf(s[k]));
    return w.result(out);
}

// Samples of 2 to 8 bytes, read as one little-endian word each (of Word,
// at a stride of Stride bytes, or of `stride` when Stride is 0). Blocks of
// samples are first checked all at once, a loop the compiler vectorises.
template <class Word, unsigned Stride, bool Upper, class LevelsOf>
ScanResult scanWords(const uint8_t* s, size_t n, unsigned stride, const SampleBits& bits, LevelsOf levelsOf,
                     uint8_t* out) {
    const Word mask = static_cast<Word>(bits.wordMask());
    const size_t step = Stride ? Stride : stride;
    const auto at = [&](size_t k) { return static_cast<Word>(loadLittle<Word>(s + k * step) & mask); };
    Writer<Upper> w{out};
    w.head(levelsOf(at(0)));
    constexpr size_t kBlock = 16;
    size_t k = 1;
    for (; k + kBlock <= n; k += kBlock) {
        Word any = 0;
        for (size_t j = 0; j < kBlock; ++j) any = static_cast<Word>(any | (at(k + j) ^ at(k + j - 1)));
        if (any == 0) continue;
        for (size_t j = k; j < k + kBlock; ++j) {
            const Word v = at(j);
            if (v != at(j - 1)) w.change(j, levelsOf(v));
        }
    }
    for (; k < n; ++k) {
        const Word v = at(k);
        if (v != at(k - 1)) w.change(k, levelsOf(v));
    }
    return w.result(out);
}

template <class Word, unsigned Stride>
ScanResult scanWordsOf(const uint8_t* s, size_t n, const SampleBits& bits, uint8_t* out) {
    if (bits.upperLines()) {
        const auto levelsOf = [&bits](uint64_t v) { return bits.wordLevels(v); };
        return scanWords<Word, Stride, true>(s, n, bits.unitSize(), bits, levelsOf, out);
    }
    return scanWords<Word, Stride, false>(s, n, bits.unitSize(), bits, bits.pluginLines(), out);
}

// Any width: the levels of every sample through the byte tables.
template <bool Upper>
ScanResult scanAnyWidth(const uint8_t* s, size_t n, const SampleBits& bits, uint8_t* out) {
    const unsigned u = bits.unitSize();
    Writer<Upper> w{out};
    Levels before = bits.levels(s);
    w.head(before);
    for (size_t k = 1; k < n; ++k) {
        const Levels now = bits.levels(s + k * u);
        if (now != before) w.change(k, now);
        before = now;
    }
    return w.result(out);
}

} // namespace

SampleBits::SampleBits(unsigned unitSize, const Selection& selection)
    : unit_(unitSize), bit_{selection.clk, selection.cmd, selection.dat0.value_or(0)},
      hasDat0_(selection.dat0.has_value()), upper_(selection.anyUpperDat()) {
    const auto add = [&](uint32_t bit, Levels level) {
        if (unit_ <= 8) wordMask_ |= uint64_t{1} << bit;
        const unsigned byte = bit / 8;
        unsigned slot = 0;
        while (slot < used_ && offset_[slot] != byte) ++slot;
        if (slot == used_) offset_[used_++] = byte;
        for (unsigned v = 0; v < 256; ++v)
            if ((v >> (bit % 8)) & 1u) lut_[slot][v] = static_cast<Levels>(lut_[slot][v] | level);
    };
    add(selection.clk, kClkBit);
    add(selection.cmd, kCmdBit);
    if (selection.dat0) add(*selection.dat0, kDatBit);
    else constant_ = kDatBit;
    for (unsigned n = 1; n < kDatLines; ++n)
        if (const auto d = selection.dat(n)) add(*d, datBit(n));
}

void SampleBits::unpack(const uint8_t* in, size_t samples, Levels* out) const {
    switch (used_) {
    case 1: unpackFrom<1>(in, samples, out); break;
    case 2: unpackFrom<2>(in, samples, out); break;
    case 3: unpackFrom<3>(in, samples, out); break;
    default:
        for (size_t i = 0; i < samples; ++i) out[i] = levels(in + i * unit_);
        break;
    }
}

template <unsigned N>
void SampleBits::unpackFrom(const uint8_t* in, size_t samples, Levels* out) const {
    const unsigned u = unit_;
    const unsigned o0 = offset_[0], o1 = offset_[1], o2 = offset_[2];
    const Levels c = constant_;
    if (u == 1 && N == 1) {
        for (size_t i = 0; i < samples; ++i) out[i] = static_cast<Levels>(lut_[0][in[i]] | c);
        return;
    }
    for (size_t i = 0; i < samples; ++i, in += u) {
        Levels v = static_cast<Levels>(lut_[0][in[o0]] | c);
        if constexpr (N > 1) v = static_cast<Levels>(v | lut_[1][in[o1]]);
        if constexpr (N > 2) v = static_cast<Levels>(v | lut_[2][in[o2]]);
        out[i] = v;
    }
}

ScanResult scanSamples(const uint8_t* samples, size_t n, const SampleBits& bits, uint8_t* out) {
    if (n == 0) return {};
    switch (bits.unitSize()) {
    case 1: {
        // The levels of every sample value, at hand on the stack.
        Levels table[256];
        for (unsigned v = 0; v < 256; ++v) {
            const auto byte = static_cast<uint8_t>(v);
            table[v] = bits.levels(&byte);
        }
        const auto levelsOf = [&table](uint8_t v) { return table[v]; };
        const auto mask = static_cast<uint8_t>(bits.wordMask());
        return bits.upperLines() ? scanBytes<true>(samples, n, mask, levelsOf, out)
                                 : scanBytes<false>(samples, n, mask, levelsOf, out);
    }
    case 2: return scanWordsOf<uint16_t, 2>(samples, n, bits, out);
    case 4: return scanWordsOf<uint32_t, 4>(samples, n, bits, out);
    case 8: return scanWordsOf<uint64_t, 8>(samples, n, bits, out);
    case 3:
    case 5:
    case 6:
    case 7: return scanWordsOf<uint64_t, 0>(samples, n, bits, out);
    default:
        return bits.upperLines() ? scanAnyWidth<true>(samples, n, bits, out)
                                 : scanAnyWidth<false>(samples, n, bits, out);
    }
}

ScanResult scanLevels(const Levels* levels, const int64_t* ticks, size_t n, uint8_t* out) {
    if (n == 0) return {};
    if (!ticks) {
        Writer<true> w{out};
        w.head(levels[0] & kAllLines);
        for (size_t k = 1; k < n; ++k)
            if ((levels[k] ^ levels[k - 1]) & kAllLines) w.change(k, levels[k] & kAllLines);
        return w.result(out);
    }
    const auto all = [&](size_t k) { return static_cast<Levels>(levels[k] & kAllLines); };
    uint8_t* o = changecode::putTicked(out, 1, all(0), 0, changecode::tickStep(0, ticks[0]));
    uint64_t entries = 1;
    size_t last = 0;
    for (size_t k = 1; k < n; ++k) {
        if (((levels[k] ^ levels[k - 1]) & kAllLines) == 0) continue;
        o = changecode::putTicked(o, k - last, all(k), all(last), changecode::tickStep(ticks[last], ticks[k]));
        last = k;
        ++entries;
    }
    return {static_cast<size_t>(o - out), entries, last, all(last)};
}

} // namespace mmc::capture
