#include "change_scan.h"

#include <bit>
#include <cstring>

#include "capture_reader.h"
#include "change_code.h"

namespace mmc::capture {

namespace {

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

// One sample of 1, 2, 4 or 8 bytes.
template <unsigned Unit>
uint64_t loadUnit(const uint8_t* p) {
    if constexpr (Unit == 1) return *p;
    else if constexpr (Unit == 2) return loadLittle<uint16_t>(p);
    else if constexpr (Unit == 4) return loadLittle<uint32_t>(p);
    else return loadLittle<uint64_t>(p);
}

// A 1 in bit 0 of each sample of a word of samples of Unit bytes.
template <unsigned Unit>
constexpr uint64_t onesPerLane() {
    if constexpr (Unit == 8) return 1;
    else return ~uint64_t{0} / ((uint64_t{1} << (8 * Unit)) - 1);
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
    // The changes of the block of 64 samples from k that `changed` marks,
    // when no gap after the first is longer than kLongestShortGap and DAT1
    // to DAT7 stay as they were: the first as change() puts it, each other
    // in one byte.
    template <class Source>
    void shortRun(size_t k, uint64_t changed, const Source& source) {
        auto at = static_cast<unsigned>(std::countr_zero(changed));
        out = put(out, k + at - last, source.levels(k + at));
        ++entries;
        uint8_t* o = out;
        for (changed &= changed - 1; changed != 0; changed &= changed - 1) {
            const auto next = static_cast<unsigned>(std::countr_zero(changed));
            *o++ = static_cast<uint8_t>((next - at) << changecode::kGapShift | source.low(k + next));
            at = next;
        }
        entries += static_cast<uint64_t>(o - out);
        out = o;
        last = k + at;
        lastLevels = source.levels(last);
    }
    ScanResult result(const uint8_t* start) const {
        return {static_cast<size_t>(out - start), entries, last, lastLevels};
    }
};

// In a word of samples of Unit bytes whose chosen bits differ from the
// sample before by `d`, a bit for each sample that differs, in sample
// order (bit 0 of each lane for Unit 1, 2 and 4: see laneIndex).
template <unsigned Unit>
uint64_t laneTops(uint64_t d) {
    if constexpr (Unit == 8) {
        return d != 0;
    } else {
        // The top bit of each lane that is not zero, with no carry between
        // lanes, moved to the lane's bit 0.
        constexpr uint64_t kLow = onesPerLane<Unit>() * ((uint64_t{1} << (8 * Unit - 1)) - 1);
        return ((((d & kLow) + kLow) | d) & ~kLow) >> (8 * Unit - 1);
    }
}
// The sample of a lane, from the place of its bit in laneTops.
template <unsigned Unit>
unsigned laneIndex(uint64_t tops) {
    return static_cast<unsigned>(std::countr_zero(tops)) / (8 * Unit);
}
// laneTops gathered in one bit a sample, in sample order (2-byte samples
// are gathered two words at a time, in scanUnits).
template <unsigned Unit>
uint64_t packTops(uint64_t tops) {
    static_assert(Unit != 2);
    if constexpr (Unit == 1) return (tops * 0x0102040810204080ull) >> 56;
    else if constexpr (Unit == 4) return (tops | tops >> 31) & 3;
    else return tops;
}

// Whether a mask of changed samples holds 31 unchanged samples in a row,
// so that two changes of it may lie more than kLongestShortGap samples
// apart (the test also takes in the runs at either end of the block).
inline bool hasLongGap(uint64_t changed) {
    uint64_t z = ~changed;
    z &= z >> 1;  // runs of 2
    z &= z >> 2;  // 4
    z &= z >> 4;  // 8
    z &= z >> 8;  // 16
    z &= z >> 15; // 31
    return z != 0;
}

// Samples of 1, 2, 4 or 8 bytes, in blocks of 64, each word of samples
// compared with the word a sample earlier in the chosen bits. Where the
// block before had few changes (as on an oversampled capture), the words
// are taken one at a time: one without a change costs a few operations for
// eight bytes, and the changes of one that has some are walked. Where it
// had many, the block becomes a mask of its changed samples, one bit each,
// whose set bits are walked: where every gap is short and DAT1 to DAT7
// stay, a change takes a byte and no branch but the loop's.
// source.levels(k): the levels of sample k, source.low(k) their CLK, CMD
// and DAT0. `upper`: the bits of DAT1 to DAT7.
template <unsigned Unit, bool Upper, class Source>
ScanResult scanUnits(const uint8_t* s, size_t n, uint64_t chosen, uint64_t upper, const Source& source,
                     uint8_t* out) {
    constexpr unsigned kPerWord = 8 / Unit;
    constexpr unsigned kWords = 64 / kPerWord;
    // Changes in a block from which the next is taken as a mask.
    constexpr uint64_t kDense = 16;
    Writer<Upper> w{out};
    w.head(source.levels(0));
    const uint64_t lanes = chosen * onesPerLane<Unit>();
    const uint64_t upperLanes = upper * onesPerLane<Unit>();
    const auto difference = [s, lanes](size_t at) {
        const uint8_t* p = s + at * Unit;
        return (loadLittle<uint64_t>(p) ^ loadLittle<uint64_t>(p - Unit)) & lanes;
    };
    bool dense = false;
    size_t k = 1;
    for (; k + 64 <= n; k += 64) {
        const uint64_t before = w.entries;
        if (!dense) {
            for (unsigned j = 0; j < kWords; ++j) {
                const uint64_t d = difference(k + j * kPerWord);
                if (d == 0) continue;
                for (uint64_t t = laneTops<Unit>(d); t != 0; t &= t - 1) {
                    const size_t at = k + j * kPerWord + laneIndex<Unit>(t);
                    w.change(at, source.levels(at));
                }
            }
            dense = w.entries - before >= kDense;
            continue;
        }
        uint64_t changed = 0, upperMoved = 0;
        if constexpr (Unit == 2) {
            // Two words of 2-byte samples at a time: the second's lanes in
            // the first's odd bytes, and the eight gathered in sample order
            // by one multiplication (byte i of the product's terms lands at
            // bit 56 + the sample it holds).
            for (unsigned j = 0; j < kWords; j += 2) {
                const uint64_t d0 = difference(k + j * kPerWord), d1 = difference(k + (j + 1) * kPerWord);
                if constexpr (Upper) upperMoved |= (d0 | d1) & upperLanes;
                const uint64_t tops = laneTops<2>(d0) | laneTops<2>(d1) << 8; // samples 0 4 1 5 2 6 3 7
                changed |= ((tops * 0x0110022004400880ull) >> 56) << (j * kPerWord);
            }
        } else {
            for (unsigned j = 0; j < kWords; ++j) {
                const uint64_t d = difference(k + j * kPerWord);
                if constexpr (Upper) upperMoved |= d & upperLanes;
                changed |= packTops<Unit>(laneTops<Unit>(d)) << (j * kPerWord);
            }
        }
        if (changed == 0) {
            dense = false;
            continue;
        }
        if (upperMoved != 0 || hasLongGap(changed)) {
            for (; changed != 0; changed &= changed - 1) {
                const size_t at = k + static_cast<size_t>(std::countr_zero(changed));
                w.change(at, source.levels(at));
            }
        } else {
            w.shortRun(k, changed, source);
        }
        dense = w.entries - before >= kDense;
    }
    // The samples after the last whole block, one at a time.
    for (; k < n; ++k)
        if (((loadUnit<Unit>(s + k * Unit) ^ loadUnit<Unit>(s + (k - 1) * Unit)) & chosen) != 0)
            w.change(k, source.levels(k));
    return w.result(out);
}

// Samples of 3, 5, 6 or 7 bytes, read as one little-endian word each (of
// `stride` bytes). Blocks of samples are first checked all at once, a loop
// the compiler vectorises.
template <bool Upper, class LevelsOf>
ScanResult scanWords(const uint8_t* s, size_t n, unsigned stride, uint64_t mask, LevelsOf levelsOf, uint8_t* out) {
    const auto at = [&](size_t k) { return loadLittle<uint64_t>(s + k * stride) & mask; };
    Writer<Upper> w{out};
    w.head(levelsOf(at(0)));
    constexpr size_t kBlock = 16;
    size_t k = 1;
    for (; k + kBlock <= n; k += kBlock) {
        uint64_t any = 0;
        for (size_t j = 0; j < kBlock; ++j) any |= at(k + j) ^ at(k + j - 1);
        if (any == 0) continue;
        for (size_t j = k; j < k + kBlock; ++j) {
            const uint64_t v = at(j);
            if (v != at(j - 1)) w.change(j, levelsOf(v));
        }
    }
    for (; k < n; ++k) {
        const uint64_t v = at(k);
        if (v != at(k - 1)) w.change(k, levelsOf(v));
    }
    return w.result(out);
}

// The levels of samples by a function of the sample's index.
template <class F>
struct LevelsBy {
    F f;
    Levels levels(size_t k) const { return f(k); }
    uint8_t low(size_t k) const { return static_cast<uint8_t>(f(k) & changecode::kLevelsMask); }
};
template <class F>
LevelsBy(F) -> LevelsBy<F>;

// The levels of samples of Unit bytes whose chosen bits all lie in one of
// their bytes, by a table of that byte's values.
template <unsigned Unit>
struct LevelsByByte {
    const uint8_t* bytes; // that byte of sample 0
    Levels table[256];
    uint8_t lowTable[256];
    LevelsByByte(const uint8_t* samples, unsigned byte, const SampleBits& bits) : bytes(samples + byte) {
        uint8_t sample[8] = {};
        for (unsigned v = 0; v < 256; ++v) {
            sample[byte] = static_cast<uint8_t>(v);
            table[v] = bits.levels(sample);
            lowTable[v] = static_cast<uint8_t>(table[v] & changecode::kLevelsMask);
        }
    }
    Levels levels(size_t k) const { return table[bytes[k * Unit]]; }
    uint8_t low(size_t k) const { return lowTable[bytes[k * Unit]]; }
};

// Samples of 1, 2, 4 or 8 bytes, their levels by a table of every value of
// the byte that holds the chosen bits (where one does, as on every capture
// of up to 8 channels and most wider ones), else by a table a byte (2-byte
// samples) or by the bits of a word.
template <unsigned Unit>
ScanResult scanUnitsOf(const uint8_t* s, size_t n, const SampleBits& bits, uint8_t* out) {
    const uint64_t mask = bits.wordMask();
    const uint64_t upper = bits.upperWordMask();
    const auto scan = [&](const auto& source) {
        return bits.upperLines() ? scanUnits<Unit, true>(s, n, mask, upper, source, out)
                                 : scanUnits<Unit, false>(s, n, mask, 0, source, out);
    };
    if (const unsigned byte = static_cast<unsigned>(std::countr_zero(mask)) / 8; (mask >> (8 * byte)) < 256)
        return scan(LevelsByByte<Unit>(s, byte, bits));
    if constexpr (Unit == 2) {
        Levels low[256], high[256];
        for (unsigned v = 0; v < 256; ++v) {
            const uint8_t sample[2][2] = {{static_cast<uint8_t>(v), 0}, {0, static_cast<uint8_t>(v)}};
            low[v] = bits.levels(sample[0]);
            high[v] = bits.levels(sample[1]);
        }
        return scan(LevelsBy{[s, &low, &high](size_t k) { return static_cast<Levels>(low[s[2 * k]] | high[s[2 * k + 1]]); }});
    } else {
        const auto word = [s, mask](size_t k) { return loadUnit<Unit>(s + k * Unit) & mask; };
        if (bits.upperLines())
            return scanUnits<Unit, true>(s, n, mask, upper,
                                         LevelsBy{[&bits, word](size_t k) { return bits.wordLevels(word(k)); }}, out);
        const SampleBits::PluginLines lines = bits.pluginLines();
        return scanUnits<Unit, false>(s, n, mask, 0, LevelsBy{[lines, word](size_t k) { return lines(word(k)); }}, out);
    }
}

// Samples of 3, 5, 6 or 7 bytes.
ScanResult scanStrided(const uint8_t* s, size_t n, const SampleBits& bits, uint8_t* out) {
    const unsigned u = bits.unitSize();
    if (bits.upperLines())
        return scanWords<true>(s, n, u, bits.wordMask(), [&bits](uint64_t v) { return bits.wordLevels(v); }, out);
    return scanWords<false>(s, n, u, bits.wordMask(), bits.pluginLines(), out);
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
        if (unit_ <= 8) {
            wordMask_ |= uint64_t{1} << bit;
            if (level & kUpperDatLines) upperWordMask_ |= uint64_t{1} << bit;
        }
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
    case 1: return scanUnitsOf<1>(samples, n, bits, out);
    case 2: return scanUnitsOf<2>(samples, n, bits, out);
    case 4: return scanUnitsOf<4>(samples, n, bits, out);
    case 8: return scanUnitsOf<8>(samples, n, bits, out);
    case 3:
    case 5:
    case 6:
    case 7: return scanStrided(samples, n, bits, out);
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
