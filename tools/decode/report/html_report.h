// An HTML report of one decode: a single self-contained page (its script,
// style and data inline; nothing from the network) with the capture's facts,
// a timeline of CLK, CMD and the DAT lines with each record and each data
// block as a labelled box, and the list of records and blocks. The page
// stays within a size limit however long the capture: the waveform is kept
// change by change where CMD or a DAT line moves and as min/max buckets
// elsewhere, and what does not fit is said on the page.
//
// Use, after a decode, with the change store the decode was served from
// (in.changes) and the capture's facts in `in` (the capture is not read
// again):
//   mmc::report::ReportInput in;  ... the facts, the records, a formatter
//   mmc::report::writeHtmlReport("out.html", in);
#ifndef MMC_REPORT_HTML_REPORT_H
#define MMC_REPORT_HTML_REPORT_H

#include <csignal>
#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture_reader.h"
#include "change_store.h"
#include "data_phase.h"
#include "mmc_record.h"
#include "record_output.h"
#include "record_store.h"
#include "time_base.h"
#include "waveform.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::report {

// What a protocol view knows of one record, beyond the plug-in's text. Every
// part is optional: a record may have a name and no fields, problems alone...
struct RecordMeaning {
    // A decoded field: its name, its value as --explain writes it (a bit as
    // 0 or 1, no flags as "-"), and how --format jsonl types it
    // (format::kFieldDec ... kFieldNames).
    struct Field {
        std::string name;
        std::string value;
        uint8_t kind = format::kFieldText;
    };
    std::optional<std::string> command;  // "CMD17", "ACMD41"
    std::optional<std::string> name;     // "READ_SINGLE_BLOCK"
    std::optional<std::string> response; // "R1"
    std::vector<Field> fields;           // every decoded field, in order
    std::vector<std::string> problems;   // short codes: "crc7", "no_response"
    // Not part of what is shared between records: the CRC7 the frame's bits
    // should carry (the register's, of a long response), where one applies,
    // and the index of the command a response answers.
    std::optional<uint8_t> crcExpected;
    std::optional<uint64_t> answers;

    void clear() {
        command.reset();
        name.reset();
        response.reset();
        fields.clear();
        problems.clear();
        crcExpected.reset();
        answers.reset();
    }
    bool empty() const { return !command && !name && !response && fields.empty() && problems.empty(); }
};

// Fills `out` (cleared) for record `index` of the decode. Called in two
// passes, each in capture order: every record, then those the page lists.
// The same record must give the same answer both times.
using MeaningSource = std::function<void(uint64_t index, const MmcRecord& record, RecordMeaning& out)>;

// The protocol view (mmc_protocol.h): the command and its name, the response
// type, the decoded fields and the problems of each record. It interprets the
// records in order and starts again when asked for an earlier one, so that
// the two passes above cost two interpretations. What `records` views must
// outlive it. `card`: what the user says of the card (--card).
MeaningSource protocolMeaning(const store::Records& records, bool viewDat, protocol::CardRules card = {});

// The plug-in's text of one record (DecodeHost::format).
using Formatter = std::function<void(const MmcRecord& record, decode::Annotation& out)>;

struct ChannelUse {
    std::string name;
    uint32_t index = 0;
};

// The frames of a --view-dat page's capture (its decode without "<viewDAT>"):
// the page shows them on the timeline with their problems too.
struct FrameView {
    store::Records records;
    Formatter format;
    MeaningSource meaning; // empty: protocolMeaning(records, false)
};

struct ReportInput {
    std::string capturePath; // as the user named it
    bool viewDat = false;
    std::string timeUnit = "ps"; // the host unit's name: ps, ns, us, sample
    capture::TickScale ticksToHost;   // as the decode used it
    decode::TimeDisplay display;      // host unit -> ps, for times shown
    ChannelUse clk, cmd;
    std::optional<ChannelUse> dat0; // none: DAT0 held high
    // DAT1 to DAT7 (upperDat[n - 1] is DATn) where the decode chose them: the
    // page draws their lanes.
    std::array<std::optional<ChannelUse>, capture::kDatLines - 1> upperDat{};
    // The data phase as the decode follows it (the card's rules, the DAT
    // lines the capture has): the page walks it over the changes for the
    // data blocks (of a page of frames) and what it adds to the frames (a
    // command's no_data, an R1b's busy). None without DAT0.
    dataphase::DataPhaseSettings dataPhase;
    uint64_t samples = 0;           // of the capture
    uint64_t samplesExamined = 0;   // by the decoder (fewer: it stopped early)
    store::Records records;
    Formatter format;
    MeaningSource meaning; // empty: protocolMeaning(records, viewDat)
    // Set from a signal handler: the page is not made (Interrupted, from
    // waveform.h).
    const mmc::common::InterruptFlag* interrupted = nullptr;
    // The capture's changes, as the decode was served them: the waveform
    // comes from here, and the capture is not read again; the facts below
    // are the reader's.
    const store::ChangeStore* changes = nullptr;
    capture::Format captureFormat = capture::Format::Sigrok;
    std::optional<uint64_t> sampleRate;
    bool ticksAreSamples = true;
    // A --view-dat page: the frames of the same changes, if at hand.
    std::optional<FrameView> frames;
    // Where the capture is damaged (what its reader said): the page is of
    // the samples before, and says so.
    std::optional<std::string> damage;    // What the run found about the capture itself (a clock sampled too
    // slowly ...), each a sentence: the page shows them after the damage,
    // before its own notes.
    std::vector<std::string> notes;
};

struct ReportLimits {
    // The page's size in bytes, at most.
    uint64_t pageBytes = 20000000;
};

// What went into the page.
struct ReportSummary {
    uint64_t pageBytes = 0;
    uint64_t records = 0;
    uint64_t listed = 0;      // records in the list with their text
    uint64_t problems = 0;    // records with a problem
    uint64_t blocks = 0;      // data blocks of the data phase (a page of frames)
    uint64_t blocksListed = 0; // of them, in the list and on the timeline
    uint64_t blockBytes = 0;   // of them, with their bytes
    bool waveformWhole = true; // every stretch of detail kept
    std::vector<std::string> notes; // what the page could not hold, as the page says it (not the damage)
};

class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The page, from the input and its change store (in.changes, which must be set).
std::string buildHtmlReport(const ReportInput& in, const ReportLimits& limits, ReportSummary* summary = nullptr);

// Whether a page written to `page` would replace the capture `capture`: the
// same path, or (through links) the same file. "-" is neither.
bool pageWouldReplace(const std::string& page, const std::string& capture);

// Builds the page and writes it to `path` whole or not at all (an exclusive
// temporary file beside it, renamed over it at the end and removed on an
// error or a signal; mmc_common/temp_file.h), or to standard output for "-".
// ReportError naming the path if it cannot, or if `path` is the capture.
ReportSummary writeHtmlReport(const std::string& path, const ReportInput& in, const ReportLimits& limits = {});

} // namespace mmc::report

#endif
