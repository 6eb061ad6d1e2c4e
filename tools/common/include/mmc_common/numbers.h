// Numbers with units as both tools read them: sample rates, frequencies,
// counts and times, exactly (no floating point), so that "12.5M", "3.4ms"
// and "1e9" mean the same in mmc-decode and mmc-synth.
//
// The grammar, for every kind: an optional "+", decimal digits with an
// optional fraction ("12", "12.5", ".5", "5.") and an optional power of ten
// ("1e9", "2.5e-3"); then, after optional blanks, the unit. Blanks (white
// space) around the whole are ignored; units are read in either case.
//   rates and frequencies: [k|M|G|T][Hz]   ("m" is mega: nothing here is
//                                          measured in millihertz)
//   counts:                [k|M|G|T]
//   times:                 s ms us ns ps   (a bare number: see readTime)
#ifndef MMC_COMMON_NUMBERS_H
#define MMC_COMMON_NUMBERS_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace mmc::common {

// A decimal number exactly: digits * 10^exponent, with no trailing zero in
// `digits` (so that equal numbers compare equal).
struct Decimal {
    uint64_t digits = 0;
    int exponent = 0;

    // The value times 10^power if that is a whole number that fits in 64
    // bits, else nullopt.
    std::optional<uint64_t> scaled(int power) const;
    // The nearest double.
    double toDouble() const;
    bool operator==(const Decimal&) const = default;
};

// -1, 0 or 1 as a is below, equal to or above b.
int compare(const Decimal& a, const Decimal& b);

// The number alone, the whole text (no unit, no blanks). Nullopt for
// anything else, or for more than 19 significant digits.
std::optional<Decimal> parseDecimal(std::string_view text);

// A number and what follows it: the longest start of `text` that is a
// number, and the rest with the blanks between them skipped. Nullopt where
// the text does not start with a number.
struct NumberAndUnit {
    Decimal number;
    std::string_view unit;
};
std::optional<NumberAndUnit> splitNumber(std::string_view text);

// A frequency in hertz, fractions kept: "400k", "25MHz", "0.5 Hz". Nullopt
// for zero, or for anything that is not one.
std::optional<Decimal> parseFrequency(std::string_view text);

// A sample rate: a frequency that is a whole number of hertz ("100M",
// "12.5 MHz", "100000000"), above zero.
std::optional<uint64_t> parseSampleRate(std::string_view text);

// A count: a whole number above zero, with an optional multiplier ("250M",
// "1G", "1e9", "1000000").
std::optional<uint64_t> parseCount(std::string_view text);

// A time read into picoseconds, or why it cannot be.
enum class TimeStatus {
    Ok,
    NotATime,   // no number, or an unknown unit
    NoUnit,     // a bare number where the caller wants a unit
    TooFine,    // not a whole number of picoseconds
    TooLong,    // more than INT64_MAX picoseconds (106 days)
};
struct TimeReading {
    TimeStatus status = TimeStatus::NotATime;
    int64_t picoseconds = 0;
};
// `bareIsSeconds`: a number without a unit is seconds; else it is NoUnit.
TimeReading readTime(std::string_view text, bool bareIsSeconds);

// A time in picoseconds ("3.4ms", "120 us", "0.5": seconds), or nullopt.
std::optional<int64_t> parseTime(std::string_view text);

// Picoseconds per unit for "s", "ms", "us", "ns", "ps" (either case), as a
// power of ten; nullopt for anything else.
std::optional<int> timeUnitExponent(std::string_view unit);

} // namespace mmc::common

#endif
