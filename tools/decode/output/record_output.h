// Writing decoded records: text lines (time and annotation, colours on a
// terminal, a marker where a record shows problems), JSON lines, or CSV,
// each record with what it means on the bus (mmc_protocol.h).
#ifndef MMC_DECODE_RECORD_OUTPUT_H
#define MMC_DECODE_RECORD_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "annotation.h"
#include "data_block.h"
#include "mmc_protocol.h"
#include "mmc_record.h"
#include "time_text.h"

namespace mmc::decode {

enum class OutputFormat { Text, Jsonl, Csv };

// What a text line shows of a record after its time:
enum class TextForm {
    Meaning,    // what it means on the bus: meaningLine() (the default)
    Explain,    // the plug-in's annotation, then what it means (--explain)
    PluginText, // the plug-in's annotation alone, as the host shows it (--plugin-text)
};

using pluginhost::Annotation;

// Where and how the records go.
struct OutputTarget {
    std::FILE* out = stdout;
    OutputFormat format = OutputFormat::Text;
    bool viewDat = false;
    bool colour = false;
    TimeDisplay time;
    std::string capture; // the file, for the summary and for messages
};

// Bytes below 0x20, 0x7F and above as \xHH, a backslash as \\.
std::string escapeText(std::string_view text);

// The decoded fields in one line: "rca=0xB368 state=tran flags=READY_FOR_DATA".
// `brief` leaves out bits that are 0 and empty flag lists.
std::string fieldsText(const std::vector<protocol::Field>& fields, bool brief);

// What a record means in one line, as --explain adds it after the
// annotation (without the leading separator): "CMD8 SEND_IF_COND (R7):
// vhs=1 check_pattern=0xAA".
std::string explanation(const protocol::Meaning& m);

// The line a record shows by default: its explanation, with the frame's
// bits where nothing of it is decoded (a reserved command, a response of no
// known type: ": frame=0x7C0000000001"), or, for a data byte, with its
// position and value ("CMD17 READ_SINGLE_BLOCK #0: 0x10").
std::string meaningLine(const MmcRecord& r, const protocol::Meaning& m);

// "crc7 no_response", then the data phase's: "no_data", "crc16 cut".
std::string problemList(uint32_t problems, uint32_t dataProblems = 0);

// The text line of a data block after its time:
// "DATA CMD18 #1 512 B 4 lines crc16 ok", "DATA CMD24 #0 512 B 1 line crc16 ok, accepted, busy 250.000 us".
std::string blockText(const dataphase::DataBlock& block, const TimeDisplay& time);

class RecordWriter {
public:
    // form: what text lines show (the other formats show everything).
    RecordWriter(std::FILE* out, OutputFormat format, bool viewDat, bool colour, TimeDisplay time,
                 TextForm form = TextForm::Meaning);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // One record, with its meaning and what the data phase adds to it;
    // `answers` is the position in this output of the command a response
    // answers (nothing if not written).
    void write(const MmcRecord& record, const Annotation& annotation, const protocol::Meaning& meaning,
               std::optional<uint64_t> answers, const dataphase::FrameNote& note = {});
    // Whether data blocks are written: in every form but the plug-in's text
    // alone (which is what the host shows).
    bool writesBlocks() const;
    // One data block (frame mode).
    void writeBlock(const dataphase::DataBlock& block);
    // Text that is not a record (a summary), as it is.
    void raw(std::string_view text);
    // Writes what is buffered and flushes the stream (what was written
    // shows); throws std::runtime_error if the output failed.
    void flush();
    // Flushes; throws std::runtime_error if the output failed.
    void finish();

private:
    void text(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m, const dataphase::FrameNote& n);
    void json(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m, std::optional<uint64_t> answers,
              const dataphase::FrameNote& n);
    void csv(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m, std::optional<uint64_t> answers,
             const dataphase::FrameNote& n);
    void blockTextLines(const dataphase::DataBlock& b);
    void blockJson(const dataphase::DataBlock& b);
    void blockCsv(const dataphase::DataBlock& b);
    void timeColumn(int64_t timestamp);
    void timeSeconds(int64_t timestamp, const char* none);
    void duration(int64_t hostUnits, const char* none);
    void flushIfFull();

    std::FILE* out_;
    OutputFormat format_;
    bool viewDat_;
    bool colour_;
    TimeDisplay time_;
    TextForm form_;
    std::string buffer_;
};

} // namespace mmc::decode

#endif
