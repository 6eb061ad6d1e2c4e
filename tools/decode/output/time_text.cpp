/*
 * Turns signed picosecond counts into text with integer arithmetic only, so no digit is lost to
 * rounding. The formatters take the magnitude as an unsigned number, split it into whole units and
 * a remainder, and pad the remainder with leading zeros to its full width. For text columns,
 * timeColumn picks one unit and number of decimals, which columnTime then applies to each time;
 * engineeringTime picks a unit for each value by itself.
 */
#include "time_text.h"

#include <charconv>
#include <fmt/format.h>

namespace mmc::decode {

// Picoseconds as exact seconds: "0.0004825", "2.0".
void appendSeconds(std::string& out, int64_t ps) {
    // Negating after the cast to unsigned also gives the right magnitude for the lowest int64_t,
    // whose negation would overflow as a signed number.
    const uint64_t v = ps < 0 ? 0 - static_cast<uint64_t>(ps) : static_cast<uint64_t>(ps);
    if (ps < 0) out += '-';
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v / 1000000000000ull).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
    out += '.';
    char frac[12];
    uint64_t f = v % 1000000000000ull;
    // Filling from the right keeps the leading zeros: 482500000 ps gives "000482500000", which the
    // trimming below cuts to "0004825".
    for (int k = 12; k-- > 0; f /= 10) frac[k] = static_cast<char>('0' + f % 10);
    size_t keep = 12;
    while (keep > 1 && frac[keep - 1] == '0') --keep;
    out.append(frac, keep);
}

std::string engineeringTime(int64_t ps) {
    const bool negative = ps < 0;
    const uint64_t v = negative ? 0 - static_cast<uint64_t>(ps) : static_cast<uint64_t>(ps);
    struct Unit {
        uint64_t scale;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {{1000000000000ull, 12, "s"},
                                     {1000000000ull, 9, "ms"},
                                     {1000000ull, 6, "us"},
                                     {1000ull, 3, "ns"},
                                     {1ull, 0, "ps"}};
    const Unit* u = &units[4];
    // The largest unit comes first, so the first that fits wins; 0 fits none and stays in ps.
    for (const auto& c : units)
        if (v >= c.scale) {
            u = &c;
            break;
        }
    if (u->digits == 0) return fmt::format("{}{} {}", negative ? "-" : "", v, u->name);
    std::string frac = fmt::format("{:0{}}", v % u->scale, u->digits);
    // Whole groups of three trailing zeros go, three digits stay.
    size_t keep = frac.size();
    while (keep > 3 && frac.compare(keep - 3, 3, "000") == 0) keep -= 3;
    return fmt::format("{}{}.{} {}", negative ? "-" : "", v / u->scale, std::string_view(frac).substr(0, keep), u->name);
}

TimeColumn timeColumn(int64_t lastPs, uint64_t stepPs) {
    TimeColumn c;
    const uint64_t last = lastPs < 0 ? 0 : static_cast<uint64_t>(lastPs);
    uint64_t scale = 1;
    while (c.exponent < 12 && last >= scale * 1000) {
        scale *= 1000;
        c.exponent += 3;
    }
    int zeros = 0; // the step's trailing zeros, as far as the unit reaches
    for (uint64_t s = stepPs; s != 0 && s % 10 == 0 && zeros < c.exponent; s /= 10) ++zeros;
    if (stepPs == 0) zeros = c.exponent;
    // Rounds up to a multiple of three: in ms (exponent 9) with a step of 250000 ps, zeros is 4
    // and (9 - 4 + 2) / 3 * 3 gives 6 decimals.
    c.decimals = (c.exponent - zeros + 2) / 3 * 3;
    return c;
}

std::string columnTime(int64_t ps, const TimeColumn& column) {
    const bool negative = ps < 0;
    const uint64_t v = negative ? 0 - static_cast<uint64_t>(ps) : static_cast<uint64_t>(ps);
    uint64_t scale = 1;
    for (int k = 0; k < column.exponent; ++k) scale *= 10;
    int decimals = column.decimals;
    uint64_t dropped = 1; // of the fraction's digits, those not shown
    for (int k = decimals; k < column.exponent; ++k) dropped *= 10;
    if (v % dropped != 0) { // finer than the column: every digit
        decimals = column.exponent;
        dropped = 1;
    }
    static constexpr const char* units[] = {"ps", "ns", "us", "ms", "s"};
    const char* unit = units[column.exponent / 3];
    if (decimals == 0) return fmt::format("{}{} {}", negative ? "-" : "", v / scale, unit);
    return fmt::format("{}{}.{:0{}} {}", negative ? "-" : "", v / scale, v % scale / dropped, decimals, unit);
}

std::string exactSeconds(int64_t ps) {
    std::string out;
    appendSeconds(out, ps);
    return out;
}

} // namespace mmc::decode
