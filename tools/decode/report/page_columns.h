// The buffers of the page's data as html_report.cpp writes them
// (page/data-format.md): the list buffer of records, the table of meanings
// they point into, and a deflated chunk of either.
#ifndef MMC_REPORT_PAGE_COLUMNS_H
#define MMC_REPORT_PAGE_COLUMNS_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "html_report.h"
#include "mmc_record.h"
#include "packing.h"
#include "record_output.h"

namespace mmc::report {

// Base64 of n bytes.
constexpr uint64_t base64Size(uint64_t n) { return (n + 2) / 3 * 4; }

// The kind byte of a record: its direction, and whether it is a data byte or
// a long response.
uint8_t kindOf(const MmcRecord& r, bool viewDat);

// A deflated chunk of records: the index of its first, their count, its bytes.
struct Blob {
    uint64_t first = 0;
    uint64_t count = 0;
    Bytes packed;
};
nlohmann::json blobJson(const Blob& b);

// The columns of records as the page's list reads them.
class RecordColumns {
public:
    explicit RecordColumns(bool viewDat) : viewDat_(viewDat) {}

    // Record `index`, its text, the id of its meaning in the table and what
    // of its meaning is its own (the CRC7 expected, the command answered).
    // `line`: its line in mmc-decode's JSON lines.
    void add(uint64_t index, const MmcRecord& r, const decode::Annotation& a, uint32_t meaningId,
             const RecordMeaning& m, uint64_t line);

    size_t records() const { return records_; }
    uint64_t first() const { return first_; }
    uint64_t last() const { return lastIndex_; }

    // The buffer of the records added since the last take.
    Bytes take();

private:
    bool viewDat_;
    Bytes col_[format::kListColumns];
    size_t records_ = 0;
    uint64_t first_ = 0, lastIndex_ = 0, lastLine_ = 0;
    int64_t lastTime_ = 0;
    std::string lastText_;
};

// A data block as the page carries it (page/data-format.md, the block
// buffer), and its bytes while the page may still take them.
struct BlockRow {
    uint64_t number = 0;        // among the blocks of the data phase, from 0
    int64_t start = 0, end = 0; // clock edges of its start and end bits
    uint64_t commandRecord = 0; // the frame of its command
    uint32_t block = 0;         // in its transfer
    uint8_t width = 1;
    uint32_t length = 0;
    uint8_t crcLines = 0, crcBad = 0;
    std::array<uint16_t, 8> crc16{};
    std::array<uint16_t, 8> crcExpected{}; // what each line's bits should carry
    uint8_t status = format::kStatusNone;
    std::optional<int64_t> tokenStart, tokenEnd;
    std::optional<int64_t> busy, busyStart;
    RecordMeaning meaning;
    std::string text;           // its line in mmc-decode's text output, after the time
    Bytes bytes;                // empty once the page cannot take them
    bool bytesIn = false;       // in the page
    bool problem() const { return !meaning.problems.empty(); }
};

// The columns of data blocks as the page reads them.
class BlockColumns {
public:
    void add(const BlockRow& b, uint32_t meaningId);
    size_t blocks() const { return blocks_; }
    uint64_t first() const { return first_; }
    // The buffer of the blocks added since the last take.
    Bytes take();

private:
    Bytes col_[format::kBlockColumns];
    size_t blocks_ = 0;
    uint64_t first_ = 0, last_ = 0;
    int64_t lastTime_ = 0;
    int64_t lastCommand_ = 0;
    std::string lastText_;
};

// Interns the meanings of records: the same meaning, the same id (0: none).
class MeaningTable {
public:
    uint32_t id(const RecordMeaning& m);
    uint64_t rawBytes() const { return bytes_; }
    // The table as the page's `meanings`: a deflated JSON array.
    Bytes packed() const;

private:
    std::map<std::string, uint32_t> ids_;
    std::vector<std::string> entries_;
    uint64_t bytes_ = 2;
};

} // namespace mmc::report

#endif
