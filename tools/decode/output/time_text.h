// Times as mmc-decode writes them: exact, from integer picoseconds, in
// engineering units for people ("1.234567008 ms") and as decimal seconds
// for machines ("0.0004825"); and how a timestamp in host units becomes
// picoseconds.
#ifndef MMC_DECODE_TIME_TEXT_H
#define MMC_DECODE_TIME_TEXT_H

#include <cstdint>
#include <optional>
#include <string>

#include "time_base.h"

namespace mmc::decode {

// A column of times, as text lines show them: one unit (10^exponent ps:
// 0 ps, 3 ns, 6 us, 9 ms, 12 s) and one number of decimals for every time
// of a capture, so that the decimal points line up.
struct TimeColumn {
    int exponent = 0;
    int decimals = 0;
};

// How to show a timestamp in host units.
struct TimeDisplay {
    std::optional<capture::TickScale> toPicoseconds; // host unit -> ps
    std::optional<double> secondsPerUnit;
    std::optional<TimeColumn> column; // for text lines; none: engineering units each
};

// The column of a capture whose times run to `lastPs`, each a multiple of
// `stepPs`: the unit that shows the end with 1 to 3 whole digits, and the
// decimals (in groups of three) that show every such time exactly.
TimeColumn timeColumn(int64_t lastPs, uint64_t stepPs);

// "0.202500 ms", "4.099750 ms": a time in the column's unit with its
// decimals; exact (more decimals where a time needs them).
std::string columnTime(int64_t picoseconds, const TimeColumn& column);

// "1.234567008 ms", exact to the picosecond.
std::string engineeringTime(int64_t picoseconds);

// Seconds as an exact decimal: "0.0004825", "2.0", "-0.000000000001".
std::string exactSeconds(int64_t picoseconds);
// The same, appended.
void appendSeconds(std::string& out, int64_t picoseconds);

} // namespace mmc::decode

#endif
