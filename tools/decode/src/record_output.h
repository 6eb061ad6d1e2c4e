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

#include "decode_host.h"
#include "mmc_protocol.h"
#include "mmc_record.h"
#include "time_base.h"

namespace mmc::decode {

enum class OutputFormat { Text, Jsonl, Csv };

// CRC7 (x^7 + x^3 + 1) of the `count` low bits of `bits`, most significant first.
uint32_t crc7(uint64_t bits, unsigned count);

// For a frame record: whether its CRC7 field matches its first 40 bits; nothing
// for a 136-bit response (after CMD2, CMD9, CMD10) or a record of no frame.
std::optional<bool> frameCrc7Ok(const MmcRecord& r);

// Bytes below 0x20, 0x7F and above as \xHH, a backslash as \\.
std::string escapeText(std::string_view text);

// "1.234567008 ms", exact to the picosecond.
std::string engineeringTime(int64_t picoseconds);

// Seconds as an exact decimal: "0.0004825", "2.0", "-0.000000000001".
std::string exactSeconds(int64_t picoseconds);

// The decoded fields in one line: "rca=0xB368 state=tran flags=READY_FOR_DATA".
// `brief` leaves out bits that are 0 and empty flag lists.
std::string fieldsText(const std::vector<protocol::Field>& fields, bool brief);

// What --explain adds after the annotation, without the leading separator:
// "CMD8 SEND_IF_COND (R7): vhs=1 check_pattern=0xAA".
std::string explanation(const protocol::Meaning& m);

// "crc7 no_response".
std::string problemList(uint32_t problems);

// How to show a timestamp in host units.
struct TimeDisplay {
    std::optional<capture::TickScale> toPicoseconds; // host unit -> ps
    std::optional<double> secondsPerUnit;
};

class RecordWriter {
public:
    // explain: text lines carry the command's name and the decoded fields too.
    RecordWriter(std::FILE* out, OutputFormat format, bool viewDat, bool colour, TimeDisplay time,
                 bool explain = false);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // One record, with its meaning; `answers` is the position in this
    // output of the command a response answers (nothing if not written).
    void write(const MmcRecord& record, const Annotation& annotation, const protocol::Meaning& meaning,
               std::optional<uint64_t> answers);
    // Text that is not a record (a summary), as it is.
    void raw(std::string_view text);
    // Flushes; throws std::runtime_error if the output failed.
    void finish();

private:
    void text(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m);
    void json(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m, std::optional<uint64_t> answers);
    void csv(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m, std::optional<uint64_t> answers);
    void timeSeconds(const MmcRecord& r, const char* none);
    void flushIfFull();

    std::FILE* out_;
    OutputFormat format_;
    bool viewDat_;
    bool colour_;
    TimeDisplay time_;
    bool explain_;
    std::string buffer_;
};

} // namespace mmc::decode

#endif
