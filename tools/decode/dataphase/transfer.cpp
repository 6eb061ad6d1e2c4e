/*
 * Sorts interpreted command records by their index into those that start a block read or write and
 * the one that stops a transfer, keeping no state between calls.
 */
#include "transfer.h"

#include "mmc_commands.h"

namespace mmc::dataphase {

namespace {

constexpr uint8_t kStopTransmission = 12; // CMD12 STOP_TRANSMISSION

} // namespace

std::optional<DataTransfer> dataPhaseOf(const protocol::Meaning& m) {
    // An application command may share its index with a block command, so it is turned away before
    // the switch.
    if (m.kind != protocol::RecordKind::Command || !m.command || m.command->app) return std::nullopt;
    DataTransfer t;
    switch (m.command->index) {
    case kReadSingleBlock: break;
    // Without the reset the default count of 1 would stand, as for a single block.
    case kReadMultipleBlock: t.blocks.reset(); break;
    case kWriteBlock: t.direction = DataDirection::Write; break;
    case kWriteMultipleBlock:
        t.direction = DataDirection::Write;
        t.blocks.reset();
        break;
    default: return std::nullopt;
    }
    return t;
}

bool stopsTransfer(const protocol::Meaning& m) {
    return m.kind == protocol::RecordKind::Command && m.command && !m.command->app &&
           m.command->index == kStopTransmission;
}

} // namespace mmc::dataphase
