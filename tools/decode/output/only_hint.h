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

namespace mmc::decode {

// For each command of --only that no record has while the other prefix's
// does: "--only CMD41: no CMD41 here, but 3 ACMD41 (CMD41 after CMD55): give
// --only ACMD41". `records` in frame mode, or data bytes (`dataBytes`), by
// their command. Nothing without --only. StoreError if a record store cannot
// be read back.
std::vector<std::string> onlyMisses(const ViewOptions& options, const store::Records& records, bool dataBytes,
                                    const volatile std::sig_atomic_t* interrupted = nullptr);

} // namespace mmc::decode

#endif
