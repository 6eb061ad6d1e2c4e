/*
 * Reads decimal text into an exact pair of digits and power of ten, and from there into
 * frequencies, counts and times, without rounding through a double. scanNumber does the reading;
 * parseDecimal wants it to cover the whole text, while splitNumber hands back what follows as a
 * unit. parseFrequency, parseCount and readTime turn that unit into a power of ten, and
 * Decimal::scaled makes the integer, refusing a fraction or an overflow. Digits from the scan
 * carry no trailing zero, and scaled relies on this to tell a fraction by the exponent alone.
 */
#include "mmc_common/numbers.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

namespace mmc::common {
namespace {

// 10^19 - 1 is below 2^64, about 1.8 * 10^19; a number of 20 digits may not be.
constexpr int kMaxDigits = 19;        // significant digits that always fit in 64 bits
constexpr int kMaxExponent = 100000;  // beyond any quantity here, either way

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII only, so the locale has no say in which units match.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// The number at the start of `s`: its value and its length, or nullopt.
std::optional<Decimal> scanNumber(std::string_view s, size_t& length) {
    size_t at = 0;
    // A plus is skipped but a minus is not, so "-1" shows no digit here and is refused.
    if (at < s.size() && s[at] == '+') ++at;
    // The digits of the whole and the fraction, in order, without leading
    // zeros; `exponent` makes them the value.
    std::string digits;
    int exponent = 0;
    bool any = false;
    for (; at < s.size() && isDigit(s[at]); ++at, any = true)
        if (!digits.empty() || s[at] != '0') digits += s[at];
    if (at < s.size() && s[at] == '.') {
        ++at;
        for (; at < s.size() && isDigit(s[at]); ++at, any = true) {
            if (!digits.empty() || s[at] != '0') digits += s[at];
            // Bounds the fraction's length, zeros included, so the exponent stays within int
            // however long the text is.
            if (exponent == -kMaxExponent) return std::nullopt;
            --exponent;
        }
    }
    if (!any) return std::nullopt;
    // A power of ten, where digits follow the e.
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
        size_t e = at + 1;
        bool negative = false;
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) negative = s[e++] == '-';
        // An e without digits is not taken: "1e" ends at length 1 and the e is left to the caller.
        if (e < s.size() && isDigit(s[e])) {
            int power = 0;
            for (; e < s.size() && isDigit(s[e]); ++e) {
                power = power * 10 + (s[e] - '0');
                // Checked at each digit, so power is at most 100000 before the next step and
                // cannot overflow.
                if (power > kMaxExponent) return std::nullopt;
            }
            exponent += negative ? -power : power;
            at = e;
        }
    }
    length = at;
    // 12.50 arrives as 1250 and -2 and becomes 125 and -1. This must precede the length check, so
    // that a 1 with 23 zeros counts as one digit.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.size() > static_cast<size_t>(kMaxDigits)) return std::nullopt;
    Decimal d;
    // The exponent scanned is dropped, so 0, 000.000 and 0e5 give the same Decimal.
    if (digits.empty()) return d; // zero
    std::from_chars(digits.data(), digits.data() + digits.size(), d.digits);
    d.exponent = exponent;
    return d;
}

// The power of ten of a multiplier letter: k, M (or m), G, T.
std::optional<int> multiplier(char c) {
    switch (lowerAscii(c)) {
    case 'k': return 3;
    case 'm': return 6;
    case 'g': return 9;
    case 't': return 12;
    default: return std::nullopt;
    }
}

} // namespace

std::optional<uint64_t> Decimal::scaled(int power) const {
    // Zero is whole at every power, even where the exponent is negative.
    if (digits == 0) return uint64_t{0};
    const long e = static_cast<long>(exponent) + power;
    if (e < 0) return std::nullopt; // digits has no trailing zero: a fraction remains
    uint64_t v = digits;
    for (long k = 0; k < e; ++k) {
        // Tested before multiplying, as the product would wrap: 2 * 10^19 is refused when v is 2 *
        // 10^18. v is at least 1, so even a huge exponent ends within 20 steps.
        if (v > std::numeric_limits<uint64_t>::max() / 10) return std::nullopt;
        v *= 10;
    }
    return v;
}

double Decimal::toDouble() const {
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(digits), exponent);
    double v = 0;
    // from_chars leaves v alone when out of range, so the exponent's sign tells too large from too
    // small.
    if (std::from_chars(text, text + n, v).ec == std::errc::result_out_of_range)
        return exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return v;
}

int compare(const Decimal& a, const Decimal& b) {
    // Zero has no order of magnitude, so it is settled first, below everything else.
    if (a.digits == 0 || b.digits == 0) return a.digits == b.digits ? 0 : a.digits == 0 ? -1 : 1;
    const auto length = [](uint64_t v) {
        int n = 0;
        for (; v; v /= 10) ++n;
        return n;
    };
    const int la = length(a.digits), lb = length(b.digits);
    // The order of magnitude first; then the digits, aligned (both have at
    // most 19, so the longer length fits).
    const long ma = static_cast<long>(la) + a.exponent, mb = static_cast<long>(lb) + b.exponent;
    if (ma != mb) return ma < mb ? -1 : 1;
    uint64_t x = a.digits, y = b.digits;
    // 2.5 against 2.45: both have magnitude 1, so 25 becomes 250 and is compared with 245.
    for (int k = la; k < lb; ++k) x *= 10;
    for (int k = lb; k < la; ++k) y *= 10;
    return x < y ? -1 : x > y ? 1 : 0;
}

std::optional<Decimal> parseDecimal(std::string_view text) {
    size_t length = 0;
    const auto d = scanNumber(text, length);
    // No trimming here: "1 " fails because its blank is not covered.
    if (!d || length != text.size()) return std::nullopt;
    return d;
}

std::optional<NumberAndUnit> splitNumber(std::string_view text) {
    const std::string_view s = trim(text);
    size_t length = 0;
    const auto d = scanNumber(s, length);
    if (!d) return std::nullopt;
    return NumberAndUnit{*d, trim(s.substr(length))};
}

std::optional<Decimal> parseFrequency(std::string_view text) {
    const auto n = splitNumber(text);
    if (!n || n->number.digits == 0) return std::nullopt;
    std::string_view unit = n->unit;
    int power = 0;
    // A bare number is in hertz. Otherwise one multiplier letter may stand before an optional Hz,
    // so "M" and "MHz" both give 6, and "kk" fails on its second k.
    if (!unit.empty() && !equalsIgnoreCase(unit, "hz")) {
        const auto m = multiplier(unit.front());
        if (!m) return std::nullopt;
        power = *m;
        unit.remove_prefix(1);
        if (!unit.empty() && !equalsIgnoreCase(unit, "hz")) return std::nullopt;
    }
    Decimal d = n->number;
    d.exponent += power;
    return d;
}

std::optional<uint64_t> parseSampleRate(std::string_view text) {
    const auto f = parseFrequency(text);
    if (!f) return std::nullopt;
    // Whole hertz only: 1.2345 kHz is 12345 and -1, which scaled refuses.
    return f->scaled(0);
}

std::optional<uint64_t> parseCount(std::string_view text) {
    const auto n = splitNumber(text);
    // One letter at most, so "5 Hz" is refused before the multiplier is looked up.
    if (!n || n->unit.size() > 1) return std::nullopt;
    int power = 0;
    if (!n->unit.empty()) {
        const auto m = multiplier(n->unit.front());
        if (!m) return std::nullopt;
        power = *m;
    }
    const auto v = n->number.scaled(power);
    if (!v || *v == 0) return std::nullopt;
    return v;
}

std::optional<int> timeUnitExponent(std::string_view unit) {
    struct Unit {
        const char* name;
        int exponent;
    };
    // Powers of ten from each unit to picoseconds: 1 ms is 10^9 ps.
    static constexpr Unit kUnits[] = {{"s", 12}, {"ms", 9}, {"us", 6}, {"ns", 3}, {"ps", 0}};
    for (const Unit& u : kUnits)
        if (equalsIgnoreCase(unit, u.name)) return u.exponent;
    return std::nullopt;
}

TimeReading readTime(std::string_view text, bool bareIsSeconds) {
    const auto n = splitNumber(text);
    if (!n) return {TimeStatus::NotATime, 0};
    std::optional<int> exponent;
    if (n->unit.empty()) {
        if (!bareIsSeconds) return {TimeStatus::NoUnit, 0};
        exponent = 12;
    } else {
        exponent = timeUnitExponent(n->unit);
        if (!exponent) return {TimeStatus::NotATime, 0};
    }
    const Decimal& d = n->number;
    // scaled gives nullopt for a fraction and for an overflow alike; testing the fraction first
    // lets the nullopt below mean only TooLong.
    if (d.digits != 0 && d.exponent + *exponent < 0) return {TimeStatus::TooFine, 0};
    const auto ps = d.scaled(*exponent);
    if (!ps || *ps > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {TimeStatus::TooLong, 0};
    return {TimeStatus::Ok, static_cast<int64_t>(*ps)};
}

std::optional<int64_t> parseTime(std::string_view text) {
    const TimeReading r = readTime(text, true);
    if (r.status != TimeStatus::Ok) return std::nullopt;
    return r.picoseconds;
}

} // namespace mmc::common
