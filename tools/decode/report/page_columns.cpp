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

void RecordColumns::add(uint64_t index, const MmcRecord& r, const decode::Annotation& a, uint32_t meaningId,
                        const RecordMeaning& meaning) {
    if (records_ == 0) first_ = index;
    putVarint(col_[kListIndex], index - (records_ == 0 ? index : lastIndex_ + 1));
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
        for (unsigned b = 0; b < n; ++b) bits.push_back(static_cast<uint8_t>(r.frameBits[b / 4] >> (8 * (b % 4))));
    }
    // The text: the length it shares with the one before, and the rest.
    size_t common = 0;
    const std::string& t = a.text;
    while (common < t.size() && common < lastText_.size() && t[common] == lastText_[common] && common < kTextCommonMax)
        ++common;
    Bytes& text = col_[kListText];
    putVarint(text, common);
    putVarint(text, t.size() - common);
    text.insert(text.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
    lastText_ = t;
    Bytes& marks = col_[kListMarks];
    putVarint(marks, a.marks.size());
    size_t at = 0;
    for (const auto& m : a.marks) {
        putVarint(marks, m.offset - std::min(m.offset, at));
        putVarint(marks, m.code);
        at = m.offset;
    }
    putVarint(col_[kListMeaning], meaningId);
    col_[kListCrc].push_back(meaning.crcExpected ? *meaning.crcExpected : kCrcNone);
    putVarint(col_[kListAnswers], meaning.answers && *meaning.answers < index ? index - *meaning.answers : 0);
    lastIndex_ = index;
    lastTime_ = r.timestamp;
    ++records_;
}

Bytes RecordColumns::take() {
    std::vector<Bytes> cols(std::begin(col_), std::end(col_));
    for (auto& c : col_) c.clear();
    records_ = 0;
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
    std::string key = j.dump(-1, ' ', false, json::error_handler_t::replace);
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(entries_.size() + 1);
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
