// The number grammar both tools read: every form accepted with its exact
// value, and everything else refused.
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "mmc_common/numbers.h"

namespace mmc::common {
namespace {

TEST(Numbers, Decimals) {
    // The wanted pairs pin the normal form too: trailing zeros move into the exponent, so 1200 is
    // 12 and 2. 0x10 and 1.2.3 start with a number but leave "x10" and ".3" over, which
    // parseDecimal refuses.
    const std::pair<const char*, std::optional<Decimal>> cases[] = {
        {"12", Decimal{12, 0}},      {"1200", Decimal{12, 2}},   {"12.50", Decimal{125, -1}},
        {".5", Decimal{5, -1}},      {"5.", Decimal{5, 0}},      {"+3", Decimal{3, 0}},
        {"0", Decimal{0, 0}},        {"000.000", Decimal{0, 0}}, {"1e9", Decimal{1, 9}},
        {"2.5E-3", Decimal{25, -4}}, {"1e+2", Decimal{1, 2}},    {"0.000000000001", Decimal{1, -12}},
        {"18446744073709551615", std::nullopt}, // 20 significant digits
        {"1234567890123456789", Decimal{1234567890123456789u, 0}},
        {"100000000000000000000000", Decimal{1, 23}},
        {"", std::nullopt},   {".", std::nullopt},    {"-1", std::nullopt},  {"1e", std::nullopt},
        {"e5", std::nullopt}, {"0x10", std::nullopt}, {"1 ", std::nullopt},  {"1.2.3", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999999", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseDecimal(text), want) << "'" << text << "'";
    // 12.5 times ten is the whole number 125; at power 0 the half remains and there is no integer.
    EXPECT_EQ(Decimal(Decimal{125, -1}).scaled(1), 125u);
    EXPECT_EQ(Decimal(Decimal{125, -1}).scaled(0), std::nullopt);
    EXPECT_EQ(Decimal(Decimal{2, 19}).scaled(0), std::nullopt); // past 2^64
    // 10^19 is past the signed 64-bit range but still below 2^64.
    EXPECT_EQ(Decimal(Decimal{1, 19}).scaled(0), 10000000000000000000u);
    EXPECT_DOUBLE_EQ(Decimal(Decimal{125, -1}).toDouble(), 12.5);
    // 10 against 9.99 is decided by magnitude, 2 against 1, although 999 is the larger run of
    // digits. The last pair is one value in two spellings.
    const std::tuple<const char*, const char*, int> order[] = {
        {"1", "2", -1}, {"2.5", "2.50", 0}, {"10", "9.99", 1}, {"0", "0.001", -1}, {"0", "0", 0},
        {"1e3", "999", 1}, {"0.0012", "0.012", -1}, {"1234567890123456789", "1.234567890123456789e18", 0},
    };
    // The dereferences need every text in the table to be one that parseDecimal accepts.
    for (const auto& [a, b, want] : order) EXPECT_EQ(compare(*parseDecimal(a), *parseDecimal(b)), want) << a << " " << b;
    // Exact equality holds because 33333000 has an exact double and the text "33333e3" is
    // converted in one step.
    EXPECT_EQ(Decimal(Decimal{33333, 3}).toDouble(), 33333000.0);
}

// Both tools' forms: mmc-decode's exact whole hertz and mmc-synth's
// lower-case multipliers and powers of ten.
TEST(Numbers, SampleRates) {
    // 1.2345 kHz is 1234.5 Hz, so it fails for its fraction just as 0.5 Hz does, while
    // 99999999999T is about 10^23 and overflows. 18446744073709551615 would fit in 64 bits but has
    // 20 significant digits, one more than the scan takes.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"125 MHz", 125000000},  {"12.5MHz", 12500000},    {"1 GHz", 1000000000},  {"40000000", 40000000},
        {"1.5 kHz", 1500},       {" 3 MHz ", 3000000},     {"100 Hz", 100},        {"50M", 50000000},
        {"100MHz", 100000000},   {"100 MHz", 100000000},   {"12.5M", 12500000},    {"400k", 400000},
        {"400K", 400000},        {"25m", 25000000},        {"25mhz", 25000000},    {"1e8", 100000000},
        {"2T", 2000000000000},   {"20000G", 20000000000000}, {"1.000000M", 1000000}, {"+5M", 5000000}, {"\t100 MHz\r\n", 100000000},
        {"18446744073709551615", std::nullopt},
        {"0.5 Hz", std::nullopt}, {"1.2345 kHz", std::nullopt}, {"12.5", std::nullopt}, {"fast", std::nullopt},
        {"0", std::nullopt},     {"", std::nullopt},        {"-5M", std::nullopt},   {"5 MHzz", std::nullopt},
        {"5 x", std::nullopt},   {"5 kk", std::nullopt},    {"Hz", std::nullopt},    {"99999999999T", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseSampleRate(text), want) << "'" << text << "'";
}

// parseFrequency stops before the step to an integer, so 0.5 passes here though parseSampleRate
// refuses it.
TEST(Numbers, FrequenciesKeepFractions) {
    EXPECT_EQ(parseFrequency("0.5"), (Decimal{5, -1}));
    EXPECT_EQ(parseFrequency("0.000001"), (Decimal{1, -6}));
    // 125 and -1, with 3 added for the k, gives 125 and 2.
    EXPECT_EQ(parseFrequency("12.5 kHz"), (Decimal{125, 2}));
    EXPECT_EQ(parseFrequency("400k"), (Decimal{4, 5}));
    EXPECT_EQ(parseFrequency("0"), std::nullopt);
    // The m is read as the multiplier, and the s left over is not Hz.
    EXPECT_EQ(parseFrequency("1 ms"), std::nullopt);
}

TEST(Numbers, Counts) {
    // 1.5k is 1500 and passes, while 1.5 alone keeps its fraction. 1e20 has one digit but is past
    // 2^64, and 12q has a letter that is no multiplier.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"1000000", 1000000}, {"250M", 250000000}, {"1G", 1000000000}, {"1e9", 1000000000},
        {"2k", 2000},         {"1.5k", 1500},      {"3T", 3000000000000},
        {"1.5", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
        {"5 Hz", std::nullopt}, {"1e20", std::nullopt}, {"12q", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseCount(text), want) << "'" << text << "'";
}

TEST(Numbers, TimesAreExactPicoseconds) {
    // 2.0000000000000s has 13 fraction digits, one beyond picoseconds, yet passes since its zeros
    // are dropped; 0.0000000000001 has a real digit there and fails. INT64_MAX is reached in ps
    // and in bare seconds, and one picosecond more is refused. "3.4 m" fails because m alone is no
    // time unit.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"3.4ms", 3400000000},   {"250 us", 250000000}, {"1.5", 1500000000000}, {"0", 0},
        {"12ps", 12},            {"0.000000000001", 1}, {"1.5000ns", 1500},     {"2.0000000000000s", 2000000000000},
        {"3.4MS", 3400000000},   {"10US", 10000000},    {"1e-3s", 1000000000},  {"2.5e3ns", 2500000},
        {"+1ms", 1000000000},    {" 5 ns ", 5000},
        {"9223372036854775807ps", INT64_MAX},           {"9223372.036854775807", INT64_MAX},
        {"1.5ps", std::nullopt}, {"0.0000000000001", std::nullopt}, {"3.4 m", std::nullopt},
        {"-1ms", std::nullopt},  {"ms", std::nullopt},  {"", std::nullopt},     {"99999999999", std::nullopt},
        {"9223372036854775808ps", std::nullopt},        {"1e15s", std::nullopt}, {"3 cycles", std::nullopt},
    };
    for (const auto& [text, ps] : cases) EXPECT_EQ(parseTime(text), ps) << "'" << text << "'";
}

TEST(Numbers, TimeReadingsSayWhy) {
    // 1e6s is 10^18 ps, within the signed limit of about 9.2 * 10^18; 1e14s is 10^26 ps and is
    // not.
    const std::pair<const char*, TimeStatus> cases[] = {
        {"10us", TimeStatus::Ok},        {"10", TimeStatus::NoUnit},     {"10 cycles", TimeStatus::NotATime},
        {"soon", TimeStatus::NotATime},  {"0.5ps", TimeStatus::TooFine}, {"1e15s", TimeStatus::TooLong},
        {"1e14s", TimeStatus::TooLong},  {"1e6s", TimeStatus::Ok},
    };
    // With bareIsSeconds false, "10" is told apart from "10 cycles": the first lacks a unit, the
    // second has an unknown one.
    for (const auto& [text, status] : cases) EXPECT_EQ(readTime(text, false).status, status) << "'" << text << "'";
    EXPECT_EQ(readTime("10us", false).picoseconds, 10000000);
    // The same "10" is now ten seconds, 10 * 10^12 ps.
    EXPECT_EQ(readTime("10", true).picoseconds, 10000000000000);
    EXPECT_EQ(timeUnitExponent("Us"), 6);
    EXPECT_EQ(timeUnitExponent("min"), std::nullopt);
}

} // namespace
} // namespace mmc::common
