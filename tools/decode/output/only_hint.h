// --only names a command by CMD<n> or ACMD<n>, and the two are different
// commands: CMD41 is not ACMD41 (CMD41 after CMD55). Where a listed command
// does not occur but the one of the other prefix does, the hint says so.
#ifndef MMC_DECODE_ONLY_HINT_H
#define MMC_DECODE_ONLY_HINT_H

#include <csignal>
#include <string>
#include <vector>

#include "record_filter.h"
#include "record_store.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::decode {

// For each command of --only that no record has while the other prefix's
// does: "--only CMD41: no CMD41 here, but 3 ACMD41 (CMD41 after CMD55): give
// --only ACMD41". `records` in frame mode, or data bytes (`dataBytes`), by
// their command. Nothing without --only. StoreError if a record store cannot
// be read back.
std::vector<std::string> onlyMisses(const ViewOptions& options, const store::Records& records, bool dataBytes,
                                    const mmc::common::InterruptFlag* interrupted = nullptr);

// The same, of records as they come: each once, in order, with the one
// after it where it is known.
class OnlySeen {
public:
    OnlySeen(const ViewOptions& options, bool dataBytes);
    void add(const MmcRecord& record, const MmcRecord* next);
    std::vector<std::string> misses() const;

private:
    const ViewOptions& options_;
    bool dataBytes_;
    protocol::Interpreter interpreter_;
    protocol::Meaning meaning_;
    uint64_t seen_[2][64] = {}; // commands by index, of each prefix
};

} // namespace mmc::decode

#endif
