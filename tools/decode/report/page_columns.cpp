/*
 * Turns records and data blocks into compact column buffers, one byte vector per property, mostly
 * as differences from the row before. Rows go in through add, and take joins the columns and
 * resets the state, so that each buffer can be read without the one before it. The writer must
 * keep the column order and encodings in step with the page's reader. Meanings are stored once in
 * a table, and rows carry its ids, so id comes before add.
 */
#include "page_columns.h"

#include <algorithm>
#include <iterator>

#include "mmc_bus.h"

namespace mmc::report {

using nlohmann::json;
using namespace format;

uint8_t kindOf(const MmcRecord& r, bool viewDat) {
    if (viewDat) return kKindByte;
    uint8_t k = r.direction == 1 ? kDirCommand : r.direction == 0 ? kDirResponse : kDirNeither;
    if (mmcIsLongResponse(r)) k |= kKindLong;
    return k;
}

json blobJson(const Blob& b) { return {{"first", b.first}, {"count", b.count}, {"data", base64(b.packed)}}; }

namespace {

// A text as the list carries it: the length it shares with the one before
// (at most kTextCommonMax), the length of the rest, the rest.
void putText(Bytes& out, const std::string& t, std::string& last) {
    // Counted in bytes: "CMD17" after "CMD18" writes 4, 1 and "7", if kTextCommonMax allows 4.
    size_t common = 0;
    while (common < t.size() && common < last.size() && t[common] == last[common] && common < kTextCommonMax)
        ++common;
    putVarint(out, common);
    putVarint(out, t.size() - common);
    out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
    last = t;
}

} // namespace

void RecordColumns::add(uint64_t index, const MmcRecord& r, const decode::Annotation& a, uint32_t meaningId,
                        const RecordMeaning& meaning, uint64_t line) {
    if (records_ == 0) first_ = index;
    // The gap to the expected next index: 0 for neighbours, 2 for record 7 after record 4. The
    // first record writes 0, and its real index is kept in first_. Indexes must rise, or the
    // unsigned difference wraps.
    putVarint(col_[kListIndex], index - (records_ == 0 ? index : lastIndex_ + 1));
    // Signed, so a time may step back. The first record of a buffer carries its full time.
    putSigned(col_[kListTime], r.timestamp - (records_ == 0 ? 0 : lastTime_));
    const uint8_t kind = kindOf(r, viewDat_);
    col_[kListKind].push_back(kind);
    col_[kListCommand].push_back(static_cast<uint8_t>(r.commandIndex));
    Bytes& bits = col_[kListBits];
    if (viewDat_) {
        bits.push_back(static_cast<uint8_t>(r.datBits & 0xFF));
        putVarint(bits, static_cast<uint32_t>(r.byteIndex));
    } else {
        // The register, least significant byte first: the bytes of a short
        // frame, or of the register a long one keeps.
        const unsigned n = (kind & kKindLong) ? kFrameRegisterBits / 8 : kShortFrameBits / 8;
        // Each word of frameBits holds four bytes, so byte 5 is word 1 shifted right by 8.
        for (unsigned b = 0; b < n; ++b) bits.push_back(static_cast<uint8_t>(r.frameBits[b / 4] >> (8 * (b % 4))));
    }
    putText(col_[kListText], a.text, lastText_);
    Bytes& marks = col_[kListMarks];
    putVarint(marks, a.marks.size());
    size_t at = 0;
    for (const auto& m : a.marks) {
        // Offsets are gaps from the mark before. One that lies behind it is written as 0, where a
        // plain unsigned difference would wrap.
        putVarint(marks, m.offset - std::min(m.offset, at));
        putVarint(marks, m.code);
        at = m.offset;
    }
    putVarint(col_[kListMeaning], meaningId);
    col_[kListCrc].push_back(meaning.crcExpected ? *meaning.crcExpected : kCrcNone);
    // The distance back to the command: record 12 answering record 10 writes 2. 0 means none,
    // which is free because a record cannot answer itself.
    putVarint(col_[kListAnswers], meaning.answers && *meaning.answers < index ? index - *meaning.answers : 0);
    putVarint(col_[kListLine], line - (records_ == 0 ? 0 : lastLine_ + 1));
    lastLine_ = line;
    lastIndex_ = index;
    lastTime_ = r.timestamp;
    ++records_;
}

// With records_ at 0 the next add starts afresh on index, time and line. lastText_ has to be
// cleared as well, or the next buffer's first text would lean on one its reader does not have.
Bytes RecordColumns::take() {
    std::vector<Bytes> cols(std::begin(col_), std::end(col_));
    for (auto& c : col_) c.clear();
    records_ = 0;
    lastText_.clear();
    return joinColumns(cols);
}

void BlockColumns::add(const BlockRow& b, uint32_t meaningId) {
    if (blocks_ == 0) {
        first_ = b.number;
        lastTime_ = 0;
        lastCommand_ = 0;
    }
    putVarint(col_[kBlockIndex], b.number - (blocks_ == 0 ? b.number : last_ + 1));
    putSigned(col_[kBlockTime], b.start - lastTime_);
    // A length rather than a second time, held at 0 if the end lies before the start.
    putVarint(col_[kBlockEnd], static_cast<uint64_t>(std::max<int64_t>(b.end - b.start, 0)));
    putSigned(col_[kBlockCommand], static_cast<int64_t>(b.commandRecord) - lastCommand_);
    putVarint(col_[kBlockNumber], b.block);
    col_[kBlockWidth].push_back(b.width);
    putVarint(col_[kBlockLength], b.length);
    Bytes& crc = col_[kBlockCrc];
    putVarint(crc, b.crcLines);
    for (unsigned n = 0; n < b.crcLines; ++n) putVarint(crc, b.crc16[n]);
    if (b.crcLines) {
        crc.push_back(b.crcBad);
        for (unsigned n = 0; n < b.crcLines; ++n)
            if (b.crcBad & (1u << n)) putVarint(crc, b.crcExpected[n]);
    }
    col_[kBlockStatus].push_back(b.status);
    Bytes& token = col_[kBlockToken];
    if (b.tokenStart && b.tokenEnd) {
        // Shifted by one so that 0 can mean no token: a token starting 8 units after the block's
        // end writes 9. Busy below uses the same shift.
        putVarint(token, static_cast<uint64_t>(std::max<int64_t>(*b.tokenStart - b.end, 0)) + 1);
        putVarint(token, static_cast<uint64_t>(std::max<int64_t>(*b.tokenEnd - *b.tokenStart, 0)));
    } else {
        putVarint(token, 0);
    }
    Bytes& busy = col_[kBlockBusy];
    if (b.busy) {
        putVarint(busy, static_cast<uint64_t>(std::max<int64_t>(*b.busy, 0)) + 1);
        putVarint(busy, b.busyStart ? static_cast<uint64_t>(std::max<int64_t>(*b.busyStart - b.end, 0)) : 0);
    } else {
        putVarint(busy, 0);
    }
    putVarint(col_[kBlockMeaning], meaningId);
    putText(col_[kBlockText], b.text, lastText_);
    last_ = b.number;
    lastTime_ = b.start;
    lastCommand_ = static_cast<int64_t>(b.commandRecord);
    ++blocks_;
}

Bytes BlockColumns::take() {
    std::vector<Bytes> cols(std::begin(col_), std::end(col_));
    for (auto& c : col_) c.clear();
    blocks_ = 0;
    lastText_.clear();
    return joinColumns(cols);
}

uint32_t MeaningTable::id(const RecordMeaning& m) {
    if (m.empty()) return 0;
    json j = json::object();
    if (m.command) j["c"] = *m.command;
    if (m.name) j["n"] = *m.name;
    if (m.response) j["r"] = *m.response;
    if (!m.fields.empty()) {
        json f = json::array();
        for (const auto& field : m.fields) f.push_back({field.name, field.value, field.kind});
        j["f"] = std::move(f);
    }
    if (!m.problems.empty()) j["p"] = m.problems;
    // The dumped text is the identity of a meaning. Invalid UTF-8 is replaced here, since the
    // default handler would throw.
    std::string key = j.dump(-1, ' ', false, json::error_handler_t::replace);
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    // Ids start at 1 because 0 stands for an empty meaning; entry k of the array has id k + 1.
    const auto id = static_cast<uint32_t>(entries_.size() + 1);
    // The extra byte is the comma between entries.
    bytes_ += key.size() + 1;
    entries_.push_back(key);
    ids_.emplace(std::move(key), id);
    return id;
}

Bytes MeaningTable::packed() const {
    std::string all = "[";
    for (size_t k = 0; k < entries_.size(); ++k) {
        if (k) all += ',';
        all += entries_[k];
    }
    all += ']';
    return deflateRaw(std::span(reinterpret_cast<const uint8_t*>(all.data()), all.size()));
}

} // namespace mmc::report
