// Which decoded records mmc-decode shows: those in a time window, and of
// some commands (with their responses and their data), by the options
// --from, --to and --only; and the grammar of those options' values.
//
// Decoding always runs over the whole capture: the filter chooses what is
// written, so that every record keeps the meaning its predecessors give it.
#ifndef MMC_DECODE_RECORD_FILTER_H
#define MMC_DECODE_RECORD_FILTER_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_block.h"
#include "mmc_protocol.h"
#include "mmc_record.h"
#include "record_output.h"
#include "time_text.h"

namespace mmc::decode {

struct ViewOptions {
    protocol::CardRules card; // --card: the command set, whatever CMD1 or ACMD41 say
    TextForm text = TextForm::Meaning; // --explain, --plugin-text
    bool summary = false;
    std::optional<int64_t> fromPs; // records at or after
    std::optional<int64_t> toPs;   // records before
    std::vector<protocol::CommandId> only; // empty: every command
};

// "CMD17,ACMD41,send_status": the commands; nothing if an item is neither
// a command nor a name (`bad` gets it).
std::optional<std::vector<protocol::CommandId>> parseCommandList(std::string_view list, std::string& bad);

// Whether a record is shown: in the time window, and a listed command, a
// response to one, or a byte or a block of its data.
class RecordFilter {
public:
    RecordFilter(const ViewOptions& options, const TimeDisplay& time);
    bool accepts(const MmcRecord& r, const protocol::Meaning& m) const {
        return accepts(r.timestamp, m.command);
    }
    // A data block, by its start bit.
    bool accepts(const dataphase::DataBlock& b) const { return accepts(b.start, b.command); }

private:
    bool accepts(int64_t timestamp, const std::optional<protocol::CommandId>& command) const;
    const ViewOptions& options_;
    const TimeDisplay& time_;
};

} // namespace mmc::decode

#endif
