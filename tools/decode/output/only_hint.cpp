/*
 * Counts commands by prefix and index as records come, then words a hint for each --only entry
 * that never came while its twin of the other prefix did. onlyMisses runs a whole record set
 * through OnlySeen, which can also be fed directly.
 */
#include "only_hint.h"

#include <algorithm>
#include <fmt/format.h>

namespace mmc::decode {

OnlySeen::OnlySeen(const ViewOptions& options, bool dataBytes)
    : options_(options), dataBytes_(dataBytes), interpreter_(dataBytes, options.card) {}

void OnlySeen::add(const MmcRecord& r, const MmcRecord* next) {
    interpreter_.interpret(r, next, meaning_);
    const protocol::Meaning& m = meaning_;
    // In frame mode a response carries its command too; counting it would double the number in the
    // hint.
    if (!m.command || (!dataBytes_ && m.kind != protocol::RecordKind::Command)) return;
    if (dataBytes_ && r.byteIndex != 0) return; // a block once
    ++seen_[m.command->app][m.command->index & 63u];
}

std::vector<std::string> OnlySeen::misses() const {
    std::vector<std::string> out;
    auto listed = [&](const protocol::CommandId& c) {
        return std::find(options_.only.begin(), options_.only.end(), c) != options_.only.end();
    };
    for (const protocol::CommandId& c : options_.only) {
        const protocol::CommandId other{c.index, !c.app};
        const uint64_t found = seen_[other.app][other.index & 63u];
        // No hint where the twin is listed as well: with --only CMD41,ACMD41 the ACMD41 records
        // are already chosen.
        if (seen_[c.app][c.index & 63u] || !found || listed(other)) continue;
        const std::string plain = protocol::CommandId{c.index, false}.text();
        out.push_back(fmt::format("--only {}: no {} here, but {} {} ({} {} CMD55): give --only {}", c.text(), c.text(),
                                  found, other.text(), plain, other.app ? "after" : "not after", other.text()));
    }
    return out;
}

std::vector<std::string> onlyMisses(const ViewOptions& options, const store::Records& records, bool dataBytes,
                                    const mmc::common::InterruptFlag* interrupted) {
    if (options.only.empty()) return {};
    OnlySeen seen(options, dataBytes);
    const uint64_t n = records.size();
    MmcRecord r, next;
    if (n > 0) next = records[0];
    for (uint64_t k = 0; k < n; ++k) {
        // An interrupted walk gives no hints, as a command could still come in the records not yet
        // read.
        if (interrupted && *interrupted) return {};
        r = next;
        if (k + 1 < n) next = records[k + 1];
        seen.add(r, k + 1 < n ? &next : nullptr);
    }
    return seen.misses();
}

} // namespace mmc::decode
