#include "record_filter.h"

namespace mmc::decode {

using protocol::CommandId;

std::optional<int64_t> parseTime(std::string_view text) {
    size_t at = 0;
    uint64_t whole = 0, frac = 0;
    unsigned fracDigits = 0;
    bool any = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any = true) {
        if (whole > (UINT64_MAX - 9) / 10) return std::nullopt;
        whole = whole * 10 + static_cast<uint64_t>(text[at] - '0');
    }
    if (at < text.size() && text[at] == '.') {
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any = true) {
            if (fracDigits == 12) {
                if (text[at] != '0') return std::nullopt; // finer than a picosecond in any unit
                continue;
            }
            frac = frac * 10 + static_cast<uint64_t>(text[at] - '0');
            ++fracDigits;
        }
    }
    if (!any) return std::nullopt;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string_view unit = text.substr(at);
    unsigned exponent; // picoseconds per unit, as a power of ten
    if (unit.empty() || unit == "s") exponent = 12;
    else if (unit == "ms") exponent = 9;
    else if (unit == "us") exponent = 6;
    else if (unit == "ns") exponent = 3;
    else if (unit == "ps") exponent = 0;
    else return std::nullopt;
    if (fracDigits > exponent) {
        // Only zeros may go beyond the picosecond.
        for (unsigned k = exponent; k < fracDigits; ++k, frac /= 10)
            if (frac % 10 != 0) return std::nullopt;
        fracDigits = exponent;
    }
    uint64_t scale = 1;
    for (unsigned k = 0; k < exponent; ++k) scale *= 10;
    uint64_t fracScale = 1;
    for (unsigned k = fracDigits; k < exponent; ++k) fracScale *= 10;
    if (whole > static_cast<uint64_t>(INT64_MAX) / scale) return std::nullopt;
    const uint64_t ps = whole * scale + frac * fracScale;
    if (ps > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(ps);
}

std::optional<std::vector<CommandId>> parseCommandList(std::string_view list, std::string& bad) {
    std::vector<CommandId> out;
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        std::string_view item = list.substr(at, end - at);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        const auto found = protocol::findCommands(item);
        if (found.empty()) {
            bad = std::string(item);
            return std::nullopt;
        }
        out.insert(out.end(), found.begin(), found.end());
        at = end + 1;
    }
    return out;
}

RecordFilter::RecordFilter(const ViewOptions& options, const TimeDisplay& time) : options_(options), time_(time) {}

bool RecordFilter::accepts(int64_t timestamp, const std::optional<CommandId>& command) const {
    if (options_.fromPs || options_.toPs) {
        const int64_t ps = time_.toPicoseconds->apply(timestamp);
        if (options_.fromPs && ps < *options_.fromPs) return false;
        if (options_.toPs && ps >= *options_.toPs) return false;
    }
    if (!options_.only.empty()) {
        if (!command) return false;
        bool listed = false;
        for (const auto& c : options_.only) listed = listed || c == *command;
        if (!listed) return false;
    }
    return true;
}

} // namespace mmc::decode
