#include "html_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "mmc_protocol.h"
#include "packing.h"
#include "report_page.h"

namespace mmc::report {

namespace {

using nlohmann::json;

// Records whose text goes into one deflated chunk of the list, and the
// fewest a chunk is cut down to where the page has little room left.
constexpr size_t kListChunk = 4096;
constexpr size_t kSmallestChunk = 64;
// Frames of the timeline's light list, and data-byte runs, a chunk.
constexpr size_t kLightChunk = 65536;
// Room left in the page for the JSON around the blobs and for what the
// estimates miss; the last check makes sure.
constexpr uint64_t kSlack = 32 * 1024;

// Kind byte of a record in the page: bits 0-1 the direction (0 response,
// 1 command, 2 neither), then these.
constexpr uint8_t kKindByte = 4;
constexpr uint8_t kKindLong = 8;

uint64_t base64Size(uint64_t n) { return (n + 2) / 3 * 4; }

uint8_t kindOf(const MmcRecord& r, bool viewDat) {
    if (viewDat) return kKindByte;
    uint8_t k = r.direction == 1 ? 1 : r.direction == 0 ? 0 : 2;
    if (mmcIsLongResponse(r)) k |= kKindLong;
    return k;
}

std::string dumpJson(const json& j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    // Inside a <script> element: no "<" may start a tag; JSON allows \u003c.
    std::string out;
    out.reserve(s.size() + 64);
    for (char c : s) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 1234567 as "1,234,567".
std::string count(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string s;
    for (size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0) s += ',';
        s += digits[k];
    }
    return s;
}

// 20000000 as "20 MB", 250000 as "250 kB".
std::string sizeText(uint64_t bytes) {
    if (bytes >= 1000000) return fmt::format("{:g} MB", static_cast<double>(bytes) / 1e6);
    return fmt::format("{:g} kB", static_cast<double>(bytes) / 1e3);
}

// The columns of records as the page reads them.
class RecordColumns {
public:
    explicit RecordColumns(bool viewDat) : viewDat_(viewDat) {}

    void add(uint64_t index, const MmcRecord& r, const decode::Annotation& a, uint32_t meaningId) {
        if (records_ == 0) first_ = index;
        putVarint(col_[0], index - (records_ == 0 ? index : lastIndex_ + 1));
        putSigned(col_[1], r.timestamp - (records_ == 0 ? 0 : lastTime_));
        const uint8_t kind = kindOf(r, viewDat_);
        col_[2].push_back(kind);
        col_[3].push_back(static_cast<uint8_t>(r.commandIndex));
        if (viewDat_) {
            col_[4].push_back(static_cast<uint8_t>(r.datBits & 0xFF));
            putVarint(col_[4], static_cast<uint32_t>(r.byteIndex));
        } else {
            // The register, least significant byte first: six bytes of a
            // short frame, sixteen of a long one.
            const unsigned n = (kind & kKindLong) ? 16 : 6;
            for (unsigned b = 0; b < n; ++b) col_[4].push_back(static_cast<uint8_t>(r.frameBits[b / 4] >> (8 * (b % 4))));
        }
        // The text: the length it shares with the one before, and the rest.
        size_t common = 0;
        const std::string& t = a.text;
        while (common < t.size() && common < lastText_.size() && t[common] == lastText_[common] && common < 255) ++common;
        putVarint(col_[5], common);
        putVarint(col_[5], t.size() - common);
        col_[5].insert(col_[5].end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
        lastText_ = t;
        putVarint(col_[6], a.marks.size());
        size_t at = 0;
        for (const auto& m : a.marks) {
            putVarint(col_[6], m.offset - std::min(m.offset, at));
            putVarint(col_[6], m.code);
            at = m.offset;
        }
        putVarint(col_[7], meaningId);
        lastIndex_ = index;
        lastTime_ = r.timestamp;
        ++records_;
    }

    size_t records() const { return records_; }
    uint64_t first() const { return first_; }
    uint64_t last() const { return lastIndex_; }

    Bytes take() {
        std::vector<Bytes> cols(std::begin(col_), std::end(col_));
        for (auto& c : col_) c.clear();
        records_ = 0;
        lastText_.clear();
        return joinColumns(cols);
    }

private:
    bool viewDat_;
    Bytes col_[8];
    size_t records_ = 0;
    uint64_t first_ = 0, lastIndex_ = 0;
    int64_t lastTime_ = 0;
    std::string lastText_;
};

struct Blob {
    uint64_t first = 0; // index of its first record
    uint64_t count = 0;
    Bytes packed;
};

json blobJson(const Blob& b) { return {{"first", b.first}, {"count", b.count}, {"data", base64(b.packed)}}; }

// Interns the meanings of records: the same meaning, the same id (0: none).
class MeaningTable {
public:
    uint32_t id(const RecordMeaning& m) {
        if (m.empty()) return 0;
        json j = json::object();
        if (m.command) j["c"] = *m.command;
        if (m.name) j["n"] = *m.name;
        if (m.response) j["r"] = *m.response;
        if (!m.fields.empty()) {
            json f = json::array();
            for (const auto& [k, v] : m.fields) f.push_back({k, v});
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
    uint64_t rawBytes() const { return bytes_; }
    Bytes packed() const {
        std::string all = "[";
        for (size_t k = 0; k < entries_.size(); ++k) {
            if (k) all += ',';
            all += entries_[k];
        }
        all += ']';
        return deflateRaw(std::span(reinterpret_cast<const uint8_t*>(all.data()), all.size()));
    }

private:
    std::map<std::string, uint32_t> ids_;
    std::vector<std::string> entries_;
    uint64_t bytes_ = 2;
};

struct ProblemRecord {
    uint64_t index;
    int64_t timestamp;
    std::vector<uint32_t> codes;
};

class Builder {
public:
    // The waveform and the capture's facts come from the input's change store.
    Builder(const ReportInput& in, const ReportLimits& limits) : in_(in), limits_(limits), records_(in.records) {
        const uint64_t fixed = page::kHtml.size() + page::kCss.size() + page::kJs.size() + kSlack;
        budget_ = limits.pageBytes > fixed ? limits.pageBytes - fixed : 0;
    }

    std::string build(ReportSummary& summary) {
        meanings();
        list();
        waveform();
        light();
        return assemble(summary);
    }

private:
    // --- the records

    void meanings() {
        MeaningSource source = in_.meaning ? in_.meaning : protocolMeaning(records_, in_.viewDat);
        RecordMeaning m;
        problemOf_.assign(records_.size(), false);
        for (uint64_t k = 0; k < records_.size(); ++k) {
            if ((k & 0xFFFF) == 0) checkInterrupt();
            m.clear();
            const MmcRecord r = records_[k];
            source(k, r, m);
            if (m.problems.empty()) continue;
            problemOf_[k] = true;
            ProblemRecord p{k, r.timestamp, {}};
            for (const auto& code : m.problems) {
                auto [it, fresh] = codeIds_.try_emplace(code, static_cast<uint32_t>(codes_.size()));
                if (fresh) codes_.push_back(code);
                ++codeCounts_[it->second];
                p.codes.push_back(it->second);
            }
            problems_.push_back(std::move(p));
        }
        source_ = std::move(source);
    }

    // The list: records in capture order while they fit, then the records with
    // a problem that come after. A chunk that does not fit is tried again in
    // halves, so that the list fills what it may.
    void list() {
        const uint64_t listBudget = budget_ * 45 / 100, extraBudget = budget_ / 20;
        uint64_t used = 0;
        std::vector<uint64_t> indices;
        uint64_t k = 0;
        for (size_t size = kListChunk; k < records_.size() && size >= kSmallestChunk;) {
            const uint64_t end = std::min<uint64_t>(records_.size(), k + size);
            indices.clear();
            for (uint64_t i = k; i < end; ++i) indices.push_back(i);
            if (pack(indices, used, listBudget, chunks_)) k = end;
            else size /= 2;
        }
        prefixEnd_ = k;
        used = 0;
        std::vector<uint64_t> later;
        for (uint64_t i = prefixEnd_; i < records_.size(); ++i)
            if (problemOf_[i]) later.push_back(i);
        size_t at = 0;
        for (size_t size = kListChunk; at < later.size() && size >= kSmallestChunk;) {
            const size_t end = std::min(later.size(), at + size);
            indices.assign(later.begin() + static_cast<std::ptrdiff_t>(at), later.begin() + static_cast<std::ptrdiff_t>(end));
            if (pack(indices, used, extraBudget, extras_)) at = end;
            else size /= 2;
        }
    }

    void checkInterrupt() const {
        if (in_.interrupted && *in_.interrupted) throw Interrupted{};
    }

    // One chunk of the list, if it fits in what is left of `budget`.
    bool pack(const std::vector<uint64_t>& indices, uint64_t& used, uint64_t budget, std::vector<Blob>& into) {
        checkInterrupt();
        RecordColumns cols(in_.viewDat);
        for (uint64_t i : indices) {
            meaning_.clear();
            const MmcRecord r = records_[i];
            source_(i, r, meaning_);
            in_.format(r, annotation_);
            cols.add(i, r, annotation_, meaningTable_.id(meaning_));
        }
        Blob b{cols.first(), cols.records(), deflateRaw(cols.take())};
        const uint64_t cost = base64Size(b.packed.size()) + meaningGrowth();
        if (used + cost > budget) return false;
        used += cost;
        into.push_back(std::move(b));
        listed_.insert(listed_.end(), indices.begin(), indices.end());
        return true;
    }

    // Bytes the meaning table grew by since the last call, as base64 of its
    // deflated form might take (a third of the JSON, a guess the last check
    // backs up).
    uint64_t meaningGrowth() {
        const uint64_t now = meaningTable_.rawBytes();
        const uint64_t grown = now - meaningCharged_;
        meaningCharged_ = now;
        return grown / 3;
    }

    // --- the waveform

    void waveform() {
        wanted_.clear();
        auto want = [&](uint64_t k) {
            const MmcRecord& r = records_[k];
            SpanWanted w;
            w.timestamp = r.timestamp;
            w.endsAtTimestamp = in_.viewDat;
            w.edges = in_.viewDat ? 8 : mmcIsLongResponse(r) ? 136 : 48;
            w.problem = problemOf_[k];
            wanted_.push_back(w);
        };
        if (in_.viewDat) {
            for (uint64_t k : listed_) want(k);
        } else {
            for (uint64_t k = 0; k < records_.size(); ++k) want(k);
        }
        WaveformLimits wl;
        // A class that has more than the page can hold takes no more.
        wl.classBytes = std::max<uint64_t>(budget_ * 3 / 4, 1);
        wl.interrupted = in_.interrupted;
        wave_ = readWaveform(*in_.changes, in_.ticksAreSamples, in_.ticksToHost, wanted_, wl);
    }

    uint64_t spanOf(uint64_t recordIndex, size_t listedPos) const {
        const size_t w = in_.viewDat ? listedPos : static_cast<size_t>(recordIndex);
        const int64_t s = w < wave_.spans.size() ? wave_.spans[w] : -1;
        return s < 0 ? 0 : static_cast<uint64_t>(s) + 1;
    }

    // The frames of the timeline without their text (frame mode), or the
    // runs of data bytes (a block each, as far as the bytes say).
    void light() {
        const uint64_t cap = budget_ / 10;
        if (!in_.viewDat) {
            uint64_t used = 0;
            for (uint64_t first = 0; first < records_.size(); first += kLightChunk) {
                const uint64_t end = std::min<uint64_t>(records_.size(), first + kLightChunk);
                Bytes time, kind, cmd, span;
                int64_t last = 0;
                for (uint64_t k = first; k < end; ++k) {
                    const MmcRecord& r = records_[k];
                    putSigned(time, r.timestamp - last);
                    last = r.timestamp;
                    kind.push_back(static_cast<uint8_t>(kindOf(r, false) | (problemOf_[k] ? 0x80 : 0)));
                    cmd.push_back(static_cast<uint8_t>(r.commandIndex));
                    putVarint(span, spanOf(k, 0));
                }
                Blob b{first, end - first, deflateRaw(joinColumns({time, kind, cmd, span}))};
                const uint64_t cost = base64Size(b.packed.size());
                if (used + cost > cap) break;
                used += cost;
                lightCount_ = end;
                light_.push_back(std::move(b));
            }
            return;
        }
        // Runs: consecutive bytes of one block (positions counting up by one,
        // the same command and argument).
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        uint64_t from = 0;
        MmcRecord before{};
        if (!records_.empty()) before = records_[0];
        for (uint64_t k = 1; k <= records_.size(); ++k) {
            bool same = false;
            if (k < records_.size()) {
                const MmcRecord r = records_[k];
                same = r.byteIndex == before.byteIndex + 1 && r.commandIndex == before.commandIndex &&
                       r.argument == before.argument;
                before = r;
            }
            if (same) continue;
            if (from < k) runs.emplace_back(from, k);
            from = k;
        }
        runCount_ = runs.size();
        for (size_t keep = runs.size(); keep > 0; keep /= 2) {
            Bytes first, countCol, time, length, cmd, arg;
            uint64_t lastFirst = 0;
            int64_t lastTime = 0;
            for (size_t k = 0; k < keep; ++k) {
                const MmcRecord a = records_[runs[k].first];
                const MmcRecord b = records_[runs[k].second - 1];
                putVarint(first, runs[k].first - lastFirst);
                lastFirst = runs[k].first;
                putVarint(countCol, runs[k].second - runs[k].first);
                putSigned(time, a.timestamp - lastTime);
                lastTime = a.timestamp;
                putSigned(length, b.timestamp - a.timestamp);
                cmd.push_back(static_cast<uint8_t>(a.commandIndex));
                putVarint(arg, static_cast<uint32_t>(a.argument));
            }
            Blob b{0, keep, deflateRaw(joinColumns({first, countCol, time, length, cmd, arg}))};
            if (base64Size(b.packed.size()) > cap) continue;
            lightCount_ = runs[keep - 1].second;
            keptRuns_ = keep;
            light_.push_back(std::move(b));
            break;
        }
    }

    // --- the page

    std::string timeText(int64_t hostUnits) const {
        if (!in_.display.toPicoseconds) return fmt::format("{} {}", hostUnits, in_.timeUnit);
        return decode::engineeringTime(in_.display.toPicoseconds->apply(hostUnits));
    }

    int64_t tickTime(int64_t tick) const { return in_.ticksToHost.apply(tick); }

    json channelJson(const std::optional<ChannelUse>& c) const {
        if (!c) return nullptr;
        return {{"name", c->name}, {"index", c->index}};
    }

    std::string assemble(ReportSummary& summary) {
        json j;
        j["version"] = 1;
        j["file"] = baseName(in_.capturePath);
        j["path"] = in_.capturePath;
        j["format"] = capture::formatName(in_.captureFormat);
        j["mode"] = in_.viewDat ? "bytes" : "frames";
        const std::optional<uint64_t> rate = in_.sampleRate;
        if (rate) j["sampleRate"] = *rate;
        else j["sampleRate"] = nullptr;
        j["unit"] = in_.timeUnit;
        j["tickToHost"] = {in_.ticksToHost.p(), in_.ticksToHost.q()};
        if (in_.display.toPicoseconds) j["hostToPs"] = {in_.display.toPicoseconds->p(), in_.display.toPicoseconds->q()};
        else j["hostToPs"] = nullptr;
        j["samples"] = in_.samples;
        j["examined"] = in_.samplesExamined;
        j["changes"] = wave_.changes;
        j["edges"] = wave_.acceptedEdges;
        j["firstTick"] = wave_.firstTick;
        j["endTick"] = wave_.endTick;
        j["start"] = tickTime(wave_.firstTick);
        j["end"] = tickTime(wave_.endTick);
        j["channels"] = {{"CLK", channelJson(in_.clk)}, {"CMD", channelJson(in_.cmd)}, {"DAT0", channelJson(in_.dat0)}};

        // Counts of the records.
        json counts = json::object();
        counts["records"] = records_.size();
        if (in_.viewDat) {
            counts["bytes"] = records_.size();
            counts["blocks"] = runCount_;
        } else {
            uint64_t commands = 0, responses = 0, longOnes = 0;
            for (uint64_t k = 0; k < records_.size(); ++k) {
                const MmcRecord r = records_[k];
                if (r.direction == 1) ++commands;
                else if (r.direction == 0) ++responses;
                if (mmcIsLongResponse(r)) ++longOnes;
            }
            counts["commands"] = commands;
            counts["responses"] = responses;
            counts["long"] = longOnes;
        }
        j["counts"] = counts;

        // Problems: the counts by code, and the records with one (index,
        // time, codes), as many as a twentieth of the page holds.
        json codeCounts = json::object();
        for (size_t c = 0; c < codes_.size(); ++c) codeCounts[codes_[c]] = codeCounts_[static_cast<uint32_t>(c)];
        j["problemCounts"] = codeCounts;
        j["problemCodes"] = codes_;
        for (size_t keep = problems_.size();; keep /= 2) {
            Bytes idx, time, codes;
            uint64_t lastIndex = 0;
            int64_t lastTime = 0;
            for (size_t k = 0; k < keep; ++k) {
                const auto& p = problems_[k];
                putVarint(idx, p.index - lastIndex);
                lastIndex = p.index;
                putSigned(time, p.timestamp - lastTime);
                lastTime = p.timestamp;
                putVarint(codes, p.codes.size());
                for (uint32_t c : p.codes) putVarint(codes, c);
            }
            const Bytes packed = deflateRaw(joinColumns({idx, time, codes}));
            if (keep > 0 && base64Size(packed.size()) > budget_ / 20) continue;
            j["problems"] = {{"count", keep}, {"all", problems_.size()}, {"data", base64(packed)}};
            problemsKept_ = keep;
            break;
        }
        j["meanings"] = base64(meaningTable_.packed());

        // The list.
        json chunks = json::array(), extras = json::array();
        for (const auto& b : chunks_) chunks.push_back(blobJson(b));
        for (const auto& b : extras_) extras.push_back(blobJson(b));
        {
            Bytes spans;
            for (size_t p = 0; p < listed_.size(); ++p) putVarint(spans, spanOf(listed_[p], p));
            j["list"] = {{"count", listed_.size()},
                         {"prefixEnd", prefixEnd_},
                         {"chunks", chunks},
                         {"extras", extras},
                         {"spans", base64(deflateRaw(spans))}};
        }
        json light = json::array();
        for (const auto& b : light_) light.push_back(blobJson(b));
        if (in_.viewDat) j["runs"] = {{"count", keptRuns_}, {"all", runCount_}, {"covers", lightCount_}, {"chunks", light}};
        else j["frames"] = {{"count", lightCount_}, {"chunks", light}};

        // The buckets, fewer (two into one) until they take an eighth of the page.
        for (;;) {
            Bytes packed = deflateRaw(wave_.buckets);
            if (wave_.buckets.size() > 1 && base64Size(packed.size()) > budget_ / 8) {
                Bytes halved((wave_.buckets.size() + 1) / 2, 0);
                for (size_t k = 0; k < wave_.buckets.size(); ++k) halved[k / 2] |= wave_.buckets[k];
                wave_.buckets = std::move(halved);
                wave_.bucketTicks *= 2;
                continue;
            }
            j["coarse"] = {{"bucketTicks", wave_.bucketTicks}, {"count", wave_.buckets.size()}, {"data", base64(packed)}};
            break;
        }

        // Detail: as much as the page still holds, problems first, then CMD,
        // then DAT0, each in time order.
        std::string head = dumpJson(j);
        uint64_t room = limits_.pageBytes;
        const uint64_t fixed = page::kHtml.size() + page::kCss.size() + page::kJs.size() + head.size() + 32 * 1024;
        if (fixed > limits_.pageBytes)
            throw ReportError(fmt::format("{} records do not fit a page of {} bytes, even without a waveform (raise "
                                          "--html-max-size)",
                                          count(records_.size()), limits_.pageBytes));
        room = room > fixed ? room - fixed : 0;
        json detail = json::array();
        std::array<bool, kDetailClasses> whole = wave_.complete;
        std::array<int64_t, kDetailClasses> keptTo{};
        std::array<int64_t, kDetailClasses>& kept = kept_;
        for (int c = 0; c < kDetailClasses; ++c) {
            for (const auto& ch : wave_.chunks[c]) {
                const uint64_t cost = base64Size(ch.packed.size()) + 160;
                if (cost > room) {
                    whole[c] = false;
                    break;
                }
                room -= cost;
                detail.push_back({{"cls", c},
                                  {"first", ch.firstTick},
                                  {"end", ch.endTick},
                                  {"pieces", ch.pieces},
                                  {"entries", ch.entries},
                                  {"raw", ch.rawBytes},
                                  {"data", base64(ch.packed)}});
                keptTo[c] = ch.endTick;
                ++kept[c];
            }
            if (!whole[c]) {
                // Later classes would only leave holes: nothing after a cut.
                for (int d = c + 1; d < kDetailClasses; ++d) whole[d] = wave_.chunks[d].empty() && wave_.complete[d];
                break;
            }
        }
        j["detail"] = {{"chunks", std::move(detail)}, {"whole", whole}};

        // Notes: what the page could not hold.
        std::vector<std::string> notes;
        if (in_.samplesExamined < in_.samples)
            notes.push_back(fmt::format("The decoder stopped near sample {} of {}: the rest is not decoded.",
                                        count(in_.samplesExamined), count(in_.samples)));
        const uint64_t extraListed = listed_.size() - std::min<uint64_t>(listed_.size(), prefixEnd_);
        if (listed_.size() < records_.size()) {
            std::string s = fmt::format("The list holds the first {} of {} records", count(prefixEnd_), count(records_.size()));
            if (prefixEnd_ > 0) s += fmt::format(" (to {})", timeText(records_[prefixEnd_ - 1].timestamp));
            if (extraListed > 0) s += fmt::format(" and {} later records with a problem", count(extraListed));
            s += fmt::format(", to keep the page within {}; mmc-decode{} --format jsonl gives them all.",
                             sizeText(limits_.pageBytes), in_.viewDat ? " --view-dat" : "");
            notes.push_back(s);
        }
        if (!in_.viewDat && lightCount_ < records_.size())
            notes.push_back(fmt::format("The timeline shows the first {} frames.", count(lightCount_)));
        if (problemsKept_ < problems_.size())
            notes.push_back(fmt::format("The timeline marks the first {} of the {} records with a problem.",
                                        count(problemsKept_), count(problems_.size())));
        if (in_.viewDat && lightCount_ < records_.size())
            notes.push_back(fmt::format("The timeline shows the blocks of the first {} data bytes.", count(lightCount_)));
        bool allDetail = true;
        for (bool w : whole) allDetail = allDetail && w;
        if (!allDetail) {
            static const char* what[] = {"records with a problem", "CMD frames", "DAT0 traffic"};
            std::vector<std::string> where, none;
            for (int c = 0; c < kDetailClasses; ++c) {
                if (wave_.chunks[c].empty() && wave_.complete[c]) continue; // nothing of the kind
                if (whole[c]) where.push_back(fmt::format("around all {}", what[c]));
                else if (kept_[c] > 0) where.push_back(fmt::format("around {} up to {}", what[c], timeText(tickTime(keptTo[c]))));
                else none.emplace_back(what[c]);
            }
            std::string s = "Every change of the lines is kept";
            for (size_t k = 0; k < where.size(); ++k) s += (k ? ", " : " ") + where[k];
            if (!none.empty()) {
                s += where.empty() ? " nowhere: not around " : ", not around ";
                for (size_t k = 0; k < none.size(); ++k) s += (k ? (k + 1 == none.size() ? " or " : ", ") : "") + none[k];
            }
            s += fmt::format("; elsewhere the waveform shows the lowest and highest level per {}.",
                             timeText(tickTime(wave_.firstTick + wave_.bucketTicks) - tickTime(wave_.firstTick)));
            notes.push_back(s);
        }
        // The page says first where the capture is damaged (the run says
        // that in its error).
        std::vector<std::string> shown = in_.notes;
        shown.insert(shown.end(), notes.begin(), notes.end());
        if (in_.damage)
            shown.insert(shown.begin(), fmt::format("The capture is damaged after its first {} samples, which are all "
                                                    "the page shows: {}",
                                                    count(in_.samples), *in_.damage));
        j["notes"] = shown;

        std::string data = dumpJson(j);
        std::string html;
        html.reserve(page::kHtml.size() + page::kCss.size() + page::kJs.size() + data.size());
        const std::string_view tpl = page::kHtml;
        const auto put = [&](std::string_view marker, std::string_view with, size_t& from) {
            const size_t at = tpl.find(marker, from);
            if (at == std::string_view::npos) throw ReportError("the page template lacks " + std::string(marker));
            html.append(tpl.substr(from, at - from));
            html.append(with);
            from = at + marker.size();
        };
        size_t from = 0;
        put("/*@STYLE@*/", page::kCss, from);
        put("@DATA@", data, from);
        put("/*@SCRIPT@*/", page::kJs, from);
        html.append(tpl.substr(from));

        summary.pageBytes = html.size();
        summary.records = records_.size();
        summary.listed = listed_.size();
        summary.problems = problems_.size();
        summary.waveformWhole = allDetail;
        summary.notes = notes;
        if (html.size() > limits_.pageBytes)
            throw ReportError(fmt::format("the page came to {} bytes, over its limit of {}", html.size(), limits_.pageBytes));
        return html;
    }

    const ReportInput& in_;
    const ReportLimits& limits_;
    store::Records records_;
    uint64_t budget_ = 0;

    MeaningSource source_;
    std::vector<bool> problemOf_;
    std::vector<ProblemRecord> problems_;
    std::map<std::string, uint32_t> codeIds_;
    std::vector<std::string> codes_;
    std::map<uint32_t, uint64_t> codeCounts_;
    MeaningTable meaningTable_;
    uint64_t meaningCharged_ = 0;

    std::vector<Blob> chunks_, extras_;
    std::vector<uint64_t> listed_; // record indices in the list, in order
    uint64_t prefixEnd_ = 0;

    std::vector<SpanWanted> wanted_;
    Waveform wave_;

    std::vector<Blob> light_;
    uint64_t lightCount_ = 0;
    uint64_t runCount_ = 0;
    uint64_t keptRuns_ = 0;
    uint64_t problemsKept_ = 0;
    std::array<int64_t, kDetailClasses> kept_{}; // detail chunks kept, by class
    RecordMeaning meaning_;
    decode::Annotation annotation_;
};

} // namespace

MeaningSource protocolMeaning(const store::Records& records, bool viewDat) {
    struct State {
        store::Records records;
        bool viewDat;
        protocol::Interpreter interpreter;
        protocol::Meaning meaning;
        uint64_t next = 0; // the record the interpreter takes next
        MmcRecord after{}; // records[next], once read
    };
    auto state = std::make_shared<State>(State{records, viewDat, protocol::Interpreter(viewDat), {}, 0, {}});
    return [state](uint64_t index, const MmcRecord&, RecordMeaning& out) {
        State& s = *state;
        if (index < s.next) {
            s.interpreter = protocol::Interpreter(s.viewDat);
            s.next = 0;
        }
        const auto n = s.records.size();
        if (s.next == 0 && n > 0) s.after = s.records[0];
        while (s.next <= index && s.next < n) {
            const MmcRecord r = s.after;
            if (s.next + 1 < n) s.after = s.records[s.next + 1];
            s.interpreter.interpret(r, s.next + 1 < n ? &s.after : nullptr, s.meaning);
            ++s.next;
        }
        const protocol::Meaning& m = s.meaning;
        if (m.command) out.command = m.command->text();
        if (!m.name.empty()) out.name = std::string(m.name);
        if (const auto r = protocol::responseName(m.response); !r.empty()) out.response = std::string(r);
        for (const auto& f : m.fields) {
            // A field as --explain writes it, "name=value": the value (bits
            // that are 0 and empty flag lists left out, as there).
            const std::string text = decode::fieldsText({f}, true);
            if (text.empty()) continue;
            out.fields.emplace_back(std::string(f.name), text.substr(std::min(text.size(), f.name.size() + 1)));
        }
        for (unsigned bit = 0; bit < protocol::kProblemKinds; ++bit)
            if (m.problems & (1u << bit)) out.problems.emplace_back(protocol::problemName(bit));
    };
}

std::string buildHtmlReport(const ReportInput& in, const ReportLimits& limits, ReportSummary* summary) {
    if (!in.format) throw ReportError("no formatter for the records");
    if (!in.changes) throw ReportError("no changes of the capture for the waveform");
    ReportSummary s;
    Builder b(in, limits);
    std::string page = b.build(s);
    if (summary) *summary = std::move(s);
    return page;
}

namespace {

// The page to `path` whole or not at all, or to standard output for "-".
void writePage(const std::string& path, const std::string& page) {
    if (path == "-") {
        if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0)
            throw ReportError(std::string("standard output: cannot write the page: ") + std::strerror(errno));
        return;
    }
    const std::string temp = path + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) throw ReportError(path + ": cannot write the page: " + std::strerror(errno));
    const bool written = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    const int err = errno;
    if (std::fclose(f) != 0 || !written) {
        std::remove(temp.c_str());
        throw ReportError(path + ": cannot write the page: " + std::strerror(written ? errno : err));
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        std::remove(temp.c_str());
        throw ReportError(path + ": cannot write the page: " + std::strerror(e));
    }
}

} // namespace

ReportSummary writeHtmlReport(const std::string& path, const ReportInput& in, const ReportLimits& limits) {
    ReportSummary s;
    writePage(path, buildHtmlReport(in, limits, &s));
    return s;
}

} // namespace mmc::report
