// Writing decoded records: text lines (time and annotation, colours on a
// terminal), JSON lines, or CSV.
#ifndef MMC_DECODE_RECORD_OUTPUT_H
#define MMC_DECODE_RECORD_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "decode_host.h"
#include "mmc_record.h"
#include "time_base.h"

namespace mmc::decode {

enum class OutputFormat { Text, Jsonl, Csv };

// For a frame record: whether its CRC7 field matches its first 40 bits; nothing
// for a 136-bit response (after CMD2, CMD9, CMD10) or a record of no frame.
std::optional<bool> frameCrc7Ok(const MmcRecord& r);

// Bytes below 0x20, 0x7F and above as \xHH, a backslash as \\.
std::string escapeText(std::string_view text);

// "1.234567008 ms", exact to the picosecond.
std::string engineeringTime(int64_t picoseconds);

// How to show a timestamp in host units.
struct TimeDisplay {
    std::optional<capture::TickScale> toPicoseconds; // host unit -> ps
    std::optional<double> secondsPerUnit;
};

class RecordWriter {
public:
    RecordWriter(std::FILE* out, OutputFormat format, bool viewDat, bool colour, TimeDisplay time);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    void write(const MmcRecord& record, const Annotation& annotation);
    // Flushes; throws std::runtime_error if the output failed.
    void finish();

private:
    void text(const MmcRecord& r, const Annotation& a);
    void json(const MmcRecord& r, const Annotation& a);
    void csv(const MmcRecord& r, const Annotation& a);
    void flushIfFull();

    std::FILE* out_;
    OutputFormat format_;
    bool viewDat_;
    bool colour_;
    TimeDisplay time_;
    std::string buffer_;
};

} // namespace mmc::decode

#endif
