/*
 * Parses the command list of --only and tests single records against the time window and that
 * list. Both tests must pass, and an option that is not set lets everything through.
 */
#include "record_filter.h"

namespace mmc::decode {

using protocol::CommandId;

std::optional<std::vector<CommandId>> parseCommandList(std::string_view list, std::string& bad) {
    std::vector<CommandId> out;
    size_t at = 0;
    // The end itself is included, so "CMD17," has a second, empty item and an empty list has one;
    // both go to findCommands like the rest.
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
        // A window needs toPicoseconds to be set: it is dereferenced here without a test.
        const int64_t ps = time_.toPicoseconds->apply(timestamp);
        if (options_.fromPs && ps < *options_.fromPs) return false;
        if (options_.toPs && ps >= *options_.toPs) return false;
    }
    if (!options_.only.empty()) {
        // With a list given, a record tied to no command is never shown.
        if (!command) return false;
        bool listed = false;
        for (const auto& c : options_.only) listed = listed || c == *command;
        if (!listed) return false;
    }
    return true;
}

} // namespace mmc::decode
