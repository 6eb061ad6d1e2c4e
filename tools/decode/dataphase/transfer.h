// What a command starts on the DAT lines, behind one function: until the
// protocol layer says it for every command, the block commands alone
// (CMD17/CMD18 read, CMD24/CMD25 write; 512-byte blocks, one, or until a
// stop), on one line.
#ifndef MMC_DATAPHASE_TRANSFER_H
#define MMC_DATAPHASE_TRANSFER_H

#include <cstdint>
#include <optional>

#include "mmc_protocol.h"

namespace mmc::dataphase {

enum class DataDirection : uint8_t {
    Read,  // card to host
    Write, // host to card
};

// The data phase a command starts.
struct DataTransfer {
    DataDirection direction = DataDirection::Read;
    uint32_t blockLength = 512; // bytes a block
    // Blocks in the transfer: 1, a count; nothing: until a command stops it.
    std::optional<uint32_t> blocks = 1;
    uint8_t width = 1; // the DAT lines it runs on, as the CMD line set them
    bool ddr = false;  // dual data rate: both clock edges carry data (not decoded)
    bool operator==(const DataTransfer&) const = default;
};

// The data phase a command record starts, as its meaning says; nothing for
// a command without data (and for responses and data bytes).
std::optional<DataTransfer> dataPhaseOf(const protocol::Meaning& command);

// Whether a command ends an open-ended transfer (CMD12 STOP_TRANSMISSION).
bool stopsTransfer(const protocol::Meaning& command);

} // namespace mmc::dataphase

#endif
