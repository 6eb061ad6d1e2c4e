// The records a decoder should find, as JSON lines (mmc-synth --records):
// frames, 1-line blocks and their bytes as the plug-in reads DAT0, and every
// data block on any number of lines.
// Where a key means what it means in mmc-decode's JSON lines it has the
// same name and form (timestamp, time_s, direction, commandIndex, argument,
// crc7, frame, byteIndex, byte: numbers as numbers, time_s exact), so that
// the two can be compared line by line.
#ifndef MMC_SYNTH_RECORDS_JSON_H
#define MMC_SYNTH_RECORDS_JSON_H

#include <cstdio>
#include <string>

#include "mmc_synth/synth.h"

namespace mmc::synth {

// One line (with its newline) for each record.
std::string jsonLine(const FrameRecord& r);
std::string jsonLine(const ByteRecord& r);
std::string jsonLine(const BlockRecord& r);
// A data block in the form of mmc-decode's data_block records: kind,
// time_s (its start bit), end_s (its end bit), command ("CMD18", "ACMD51"),
// block (in its transfer), width, length, data (lower-case hex), crc16 (one
// number a line, as sent), crc16_ok, crc_status ("accepted", "crc_error",
// "write_error" or null), busy_s (writes), and line (the script's), cut
// (cycles sent, where the block is cut).
std::string jsonLine(const DataBlockRecord& r);

// Writes every record as one line as it comes, to a stream already open
// (named `name` in errors, which are WriteError); never closes it.
class JsonRecordWriter : public RecordSink {
public:
    JsonRecordWriter(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    void frame(const FrameRecord& r) override { put(jsonLine(r)); }
    void byte(const ByteRecord& r) override { put(jsonLine(r)); }
    void block(const BlockRecord& r) override { put(jsonLine(r)); }
    void dataBlock(const DataBlockRecord& r) override { put(jsonLine(r)); }

private:
    void put(const std::string& line);
    std::FILE* stream_;
    std::string name_;
};

} // namespace mmc::synth

#endif
