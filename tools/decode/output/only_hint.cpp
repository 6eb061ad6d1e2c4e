#include "only_hint.h"

#include <algorithm>
#include <fmt/format.h>

namespace mmc::decode {

std::vector<std::string> onlyMisses(const ViewOptions& options, const store::Records& records, bool dataBytes,
                                    const volatile std::sig_atomic_t* interrupted) {
    std::vector<std::string> out;
    if (options.only.empty()) return out;
    // Commands by index, of each prefix.
    uint64_t seen[2][64] = {};
    protocol::Interpreter interpreter(dataBytes, options.card);
    protocol::Meaning m;
    const uint64_t n = records.size();
    MmcRecord r, next;
    if (n > 0) next = records[0];
    for (uint64_t k = 0; k < n; ++k) {
        if (interrupted && *interrupted) return out;
        r = next;
        if (k + 1 < n) next = records[k + 1];
        interpreter.interpret(r, k + 1 < n ? &next : nullptr, m);
        if (!m.command || (!dataBytes && m.kind != protocol::RecordKind::Command)) continue;
        if (dataBytes && r.byteIndex != 0) continue; // a block once
        ++seen[m.command->app][m.command->index & 63u];
    }
    auto listed = [&](const protocol::CommandId& c) {
        return std::find(options.only.begin(), options.only.end(), c) != options.only.end();
    };
    for (const protocol::CommandId& c : options.only) {
        const protocol::CommandId other{c.index, !c.app};
        const uint64_t found = seen[other.app][other.index & 63u];
        if (seen[c.app][c.index & 63u] || !found || listed(other)) continue;
        const std::string plain = protocol::CommandId{c.index, false}.text();
        out.push_back(fmt::format("--only {}: no {} here, but {} {} ({} {} CMD55): give --only {}", c.text(), c.text(),
                                  found, other.text(), plain, other.app ? "after" : "not after", other.text()));
    }
    return out;
}

} // namespace mmc::decode
