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

// How to show a timestamp in host units.
struct TimeDisplay {
    std::optional<capture::TickScale> toPicoseconds; // host unit -> ps
    std::optional<double> secondsPerUnit;
};

// "1.234567008 ms", exact to the picosecond.
std::string engineeringTime(int64_t picoseconds);

// Seconds as an exact decimal: "0.0004825", "2.0", "-0.000000000001".
std::string exactSeconds(int64_t picoseconds);
// The same, appended.
void appendSeconds(std::string& out, int64_t picoseconds);

} // namespace mmc::decode

#endif
