#include "html_report.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "mmc_bus.h"
#include "mmc_protocol.h"
#include "packing.h"
#include "page_columns.h"
#include "report_page.h"
#include "time_text.h"

namespace mmc::report {

namespace {

using nlohmann::json;

// ---- the page's budget

// The parts of the page's data that have a share of its room: the room is
// the page's size limit less its HTML, style and script and some slack, and
// each part takes at most its share of it. The waveform's detail takes what
// the others leave.
enum Part : size_t {
    kListPart,          // the list: records from the start
    kLaterProblemsPart, // the list: later records with a problem
    kTimelinePart,      // the timeline's frames (without their text), or its blocks of data bytes
    kProblemsPart,      // the records with a problem, for the timeline's marks
    kBucketsPart,       // the waveform's coarse buckets (halved until they fit)
    kDetailReadPart,    // the waveform's detail gathered of one class, at most (memory stays bounded)
    kParts
};
// Thousandths of the room, by part.
constexpr std::array<uint64_t, kParts> kShares{450, 50, 100, 50, 125, 750};

// Room left in the page for the JSON around the blobs and for what the
// estimates miss; the last check makes sure.
constexpr uint64_t kSlack = 32 * 1024;
// JSON around one detail chunk.
constexpr uint64_t kDetailChunkJson = 160;

// Records whose text goes into one deflated chunk of the list, and the
// fewest a chunk is cut down to where the page has little room left.
constexpr size_t kListChunk = 4096;
constexpr size_t kSmallestChunk = 64;
// Frames of the timeline's light list, and data-byte runs, a chunk.
constexpr size_t kLightChunk = 65536;
// Bit cells of a data byte on the bus.
constexpr uint32_t kByteBits = 8;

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

// "a, b or c".
std::string orList(const std::vector<std::string>& items) {
    std::string s;
    for (size_t k = 0; k < items.size(); ++k) s += (k ? (k + 1 == items.size() ? " or " : ", ") : "") + items[k];
    return s;
}

struct ProblemRecord {
    uint64_t index;
    int64_t timestamp;
    std::vector<uint32_t> codes;
};

// Consecutive data bytes of one block: records [first, end).
struct Run {
    uint64_t first, end;
};

class Builder {
public:
    // The waveform and the capture's facts come from the input's change store.
    Builder(const ReportInput& in, const ReportLimits& limits) : in_(in), limits_(limits), records_(in.records) {
        const uint64_t fixed = page::kHtml.size() + page::kCss.size() + page::kJs.size() + kSlack;
        room_ = limits.pageBytes > fixed ? limits.pageBytes - fixed : 0;
    }

    std::string build(ReportSummary& summary) {
        scanMeanings();
        packList();
        readWave();
        if (in_.viewDat) packRuns();
        else packFrames();
        json j;
        factsSection(j);
        problemsSection(j);
        listSection(j);
        bucketsSection(j);
        detailSection(j);
        notesSection(j);
        return page(j, summary);
    }

private:
    uint64_t share(Part p) const { return room_ * kShares[p] / 1000; }

    void checkInterrupt() const {
        if (in_.interrupted && *in_.interrupted) throw Interrupted{};
    }

    // --- the records: their meanings, and which have a problem

    void scanMeanings() {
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

    // --- the list: records in capture order while they fit, then the
    // records with a problem that come after. A chunk that does not fit is
    // tried again in halves, so that the list fills what it may.

    void packList() {
        std::vector<uint64_t> indices;
        uint64_t used = 0, k = 0;
        for (size_t size = kListChunk; k < records_.size() && size >= kSmallestChunk;) {
            const uint64_t end = std::min<uint64_t>(records_.size(), k + size);
            indices.clear();
            for (uint64_t i = k; i < end; ++i) indices.push_back(i);
            if (pack(indices, used, share(kListPart), chunks_)) k = end;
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
            if (pack(indices, used, share(kLaterProblemsPart), extras_)) at = end;
            else size /= 2;
        }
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

    // --- the waveform, and the spans of the records (of every frame; of the
    // listed data bytes)

    void readWave() {
        std::vector<SpanWanted> wanted;
        auto want = [&](uint64_t k) {
            const MmcRecord& r = records_[k];
            SpanWanted w;
            w.timestamp = r.timestamp;
            w.endsAtTimestamp = in_.viewDat;
            w.edges = in_.viewDat ? kByteBits : mmcIsLongResponse(r) ? kLongFrameBits : kShortFrameBits;
            w.problem = problemOf_[k];
            wanted.push_back(w);
        };
        if (in_.viewDat) {
            for (uint64_t k : listed_) want(k);
        } else {
            for (uint64_t k = 0; k < records_.size(); ++k) want(k);
        }
        WaveformLimits wl;
        // A class that has more than the page can hold takes no more.
        wl.classBytes = std::max<uint64_t>(share(kDetailReadPart), 1);
        wl.interrupted = in_.interrupted;
        wave_ = readWaveform(*in_.changes, in_.ticksAreSamples, in_.ticksToHost, wanted, wl);
    }

    uint64_t spanOf(uint64_t recordIndex, size_t listedPos) const {
        const size_t w = in_.viewDat ? listedPos : static_cast<size_t>(recordIndex);
        const int64_t s = w < wave_.spans.size() ? wave_.spans[w] : -1;
        return s < 0 ? 0 : static_cast<uint64_t>(s) + 1;
    }

    // --- the timeline's records: the frames without their text, as many
    // chunks as fit (frame mode)

    void packFrames() {
        uint64_t used = 0;
        for (uint64_t first = 0; first < records_.size(); first += kLightChunk) {
            const uint64_t end = std::min<uint64_t>(records_.size(), first + kLightChunk);
            std::vector<Bytes> cols(format::kFrameColumns);
            int64_t last = 0;
            for (uint64_t k = first; k < end; ++k) {
                const MmcRecord& r = records_[k];
                putSigned(cols[format::kFrameTime], r.timestamp - last);
                last = r.timestamp;
                cols[format::kFrameKind].push_back(
                    static_cast<uint8_t>(kindOf(r, false) | (problemOf_[k] ? format::kFrameProblem : 0)));
                cols[format::kFrameCommand].push_back(static_cast<uint8_t>(r.commandIndex));
                putVarint(cols[format::kFrameSpan], spanOf(k, 0));
            }
            Blob b{first, end - first, deflateRaw(joinColumns(cols))};
            const uint64_t cost = base64Size(b.packed.size());
            if (used + cost > share(kTimelinePart)) break;
            used += cost;
            lightCount_ = end;
            light_.push_back(std::move(b));
        }
    }

    // ... or the runs of data bytes (a block each, as far as the bytes say),
    // as many from the start as fit (byte mode).

    // Consecutive bytes of one block: positions counting up by one, the same
    // command and argument.
    std::vector<Run> findRuns() const {
        std::vector<Run> runs;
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
            if (from < k) runs.push_back({from, k});
            from = k;
        }
        return runs;
    }

    void packRuns() {
        const std::vector<Run> runs = findRuns();
        runCount_ = runs.size();
        for (size_t keep = runs.size(); keep > 0; keep /= 2) {
            std::vector<Bytes> cols(format::kRunColumns);
            uint64_t lastFirst = 0;
            int64_t lastTime = 0;
            for (size_t k = 0; k < keep; ++k) {
                const MmcRecord a = records_[runs[k].first];
                const MmcRecord b = records_[runs[k].end - 1];
                putVarint(cols[format::kRunFirst], runs[k].first - lastFirst);
                lastFirst = runs[k].first;
                putVarint(cols[format::kRunCount], runs[k].end - runs[k].first);
                putSigned(cols[format::kRunTime], a.timestamp - lastTime);
                lastTime = a.timestamp;
                putSigned(cols[format::kRunLength], b.timestamp - a.timestamp);
                cols[format::kRunCommand].push_back(static_cast<uint8_t>(a.commandIndex));
                putVarint(cols[format::kRunArgument], static_cast<uint32_t>(a.argument));
            }
            Blob b{0, keep, deflateRaw(joinColumns(cols))};
            if (base64Size(b.packed.size()) > share(kTimelinePart)) continue;
            lightCount_ = runs[keep - 1].end;
            keptRuns_ = keep;
            light_.push_back(std::move(b));
            break;
        }
    }

    // --- the sections of the page's data

    std::string timeText(int64_t hostUnits) const {
        if (!in_.display.toPicoseconds) return fmt::format("{} {}", hostUnits, in_.timeUnit);
        return decode::engineeringTime(in_.display.toPicoseconds->apply(hostUnits));
    }

    int64_t tickTime(int64_t tick) const { return in_.ticksToHost.apply(tick); }

    static json channelJson(const std::optional<ChannelUse>& c) {
        if (!c) return nullptr;
        return {{"name", c->name}, {"index", c->index}};
    }

    // The capture's facts, its extent and the counts of its records.
    void factsSection(json& j) const {
        j["version"] = format::kFormatVersion;
        j["file"] = baseName(in_.capturePath);
        j["path"] = in_.capturePath;
        j["format"] = capture::formatName(in_.captureFormat);
        j["mode"] = in_.viewDat ? "bytes" : "frames";
        if (in_.sampleRate) j["sampleRate"] = *in_.sampleRate;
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
    }

    // The problems: the counts by code, and the records with one (index,
    // time, codes), as many from the start as their share holds.
    void problemsSection(json& j) {
        json codeCounts = json::object();
        for (size_t c = 0; c < codes_.size(); ++c) codeCounts[codes_[c]] = codeCounts_[static_cast<uint32_t>(c)];
        j["problemCounts"] = codeCounts;
        j["problemCodes"] = codes_;
        for (size_t keep = problems_.size();; keep /= 2) {
            std::vector<Bytes> cols(format::kProblemColumns);
            uint64_t lastIndex = 0;
            int64_t lastTime = 0;
            for (size_t k = 0; k < keep; ++k) {
                const auto& p = problems_[k];
                putVarint(cols[format::kProblemIndex], p.index - lastIndex);
                lastIndex = p.index;
                putSigned(cols[format::kProblemTime], p.timestamp - lastTime);
                lastTime = p.timestamp;
                putVarint(cols[format::kProblemCodes], p.codes.size());
                for (uint32_t c : p.codes) putVarint(cols[format::kProblemCodes], c);
            }
            const Bytes packed = deflateRaw(joinColumns(cols));
            if (keep > 0 && base64Size(packed.size()) > share(kProblemsPart)) continue;
            j["problems"] = {{"count", keep}, {"all", problems_.size()}, {"data", base64(packed)}};
            problemsKept_ = keep;
            break;
        }
    }

    // The meanings, the list and the timeline's records.
    void listSection(json& j) const {
        j["meanings"] = base64(meaningTable_.packed());
        json chunks = json::array(), extras = json::array();
        for (const auto& b : chunks_) chunks.push_back(blobJson(b));
        for (const auto& b : extras_) extras.push_back(blobJson(b));
        Bytes spans;
        for (size_t p = 0; p < listed_.size(); ++p) putVarint(spans, spanOf(listed_[p], p));
        j["list"] = {{"count", listed_.size()},
                     {"prefixEnd", prefixEnd_},
                     {"chunks", chunks},
                     {"extras", extras},
                     {"spans", base64(deflateRaw(spans))}};
        json light = json::array();
        for (const auto& b : light_) light.push_back(blobJson(b));
        if (in_.viewDat) j["runs"] = {{"count", keptRuns_}, {"all", runCount_}, {"covers", lightCount_}, {"chunks", light}};
        else j["frames"] = {{"count", lightCount_}, {"chunks", light}};
    }

    // The buckets, fewer (two into one) until they fit their share.
    void bucketsSection(json& j) {
        for (;;) {
            Bytes packed = deflateRaw(wave_.buckets);
            if (wave_.buckets.size() > 1 && base64Size(packed.size()) > share(kBucketsPart)) {
                Bytes halved((wave_.buckets.size() + 1) / 2, 0);
                for (size_t k = 0; k < wave_.buckets.size(); ++k) halved[k / 2] |= wave_.buckets[k];
                wave_.buckets = std::move(halved);
                wave_.bucketTicks *= 2;
                continue;
            }
            j["coarse"] = {{"bucketTicks", wave_.bucketTicks}, {"count", wave_.buckets.size()}, {"data", base64(packed)}};
            break;
        }
    }

    // Detail: as much as the page still holds once the rest is in, problems
    // first, then CMD, then DAT0, each in time order.
    void detailSection(json& j) {
        const std::string head = dumpJson(j);
        const uint64_t fixed = page::kHtml.size() + page::kCss.size() + page::kJs.size() + head.size() + kSlack;
        if (fixed > limits_.pageBytes)
            throw ReportError(fmt::format("{} records do not fit a page of {} bytes, even without a waveform (raise "
                                          "--html-max-size)",
                                          count(records_.size()), limits_.pageBytes));
        uint64_t room = limits_.pageBytes - fixed;
        json detail = json::array();
        whole_ = wave_.complete;
        for (int c = 0; c < format::kDetailClasses; ++c) {
            for (const auto& ch : wave_.chunks[c]) {
                const uint64_t cost = base64Size(ch.packed.size()) + kDetailChunkJson;
                if (cost > room) {
                    whole_[c] = false;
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
                keptTo_[c] = ch.endTick;
                ++kept_[c];
            }
            if (!whole_[c]) {
                // Later classes would only leave holes: nothing after a cut.
                for (int d = c + 1; d < format::kDetailClasses; ++d)
                    whole_[d] = wave_.chunks[d].empty() && wave_.complete[d];
                break;
            }
        }
        j["detail"] = {{"chunks", std::move(detail)}, {"whole", whole_}};
    }

    bool allDetail() const {
        return std::all_of(whole_.begin(), whole_.end(), [](bool w) { return w; });
    }

    // What the page could not hold (and, first on the page, where the
    // capture is damaged: the run says that in its error).
    void notesSection(json& j) {
        if (in_.samplesExamined < in_.samples)
            notes_.push_back(fmt::format("The decoder stopped near sample {} of {}: the rest is not decoded.",
                                         count(in_.samplesExamined), count(in_.samples)));
        if (listed_.size() < records_.size()) notes_.push_back(listNote());
        if (!in_.viewDat && lightCount_ < records_.size())
            notes_.push_back(fmt::format("The timeline shows the first {} frames.", count(lightCount_)));
        if (problemsKept_ < problems_.size())
            notes_.push_back(fmt::format("The timeline marks the first {} of the {} records with a problem.",
                                         count(problemsKept_), count(problems_.size())));
        if (in_.viewDat && lightCount_ < records_.size())
            notes_.push_back(fmt::format("The timeline shows the blocks of the first {} data bytes.", count(lightCount_)));
        if (!allDetail()) notes_.push_back(detailNote());
        std::vector<std::string> shown = in_.notes;
        shown.insert(shown.end(), notes_.begin(), notes_.end());
        if (in_.damage)
            shown.insert(shown.begin(), fmt::format("The capture is damaged after its first {} samples, which are all "
                                                    "the page shows: {}",
                                                    count(in_.samples), *in_.damage));
        j["notes"] = shown;
    }

    std::string listNote() const {
        const uint64_t extraListed = listed_.size() - std::min<uint64_t>(listed_.size(), prefixEnd_);
        std::string s = fmt::format("The list holds the first {} of {} records", count(prefixEnd_), count(records_.size()));
        if (prefixEnd_ > 0) s += fmt::format(" (to {})", timeText(records_[prefixEnd_ - 1].timestamp));
        if (extraListed > 0) s += fmt::format(" and {} later records with a problem", count(extraListed));
        s += fmt::format(", to keep the page within {}; mmc-decode{} --format jsonl gives them all.",
                         sizeText(limits_.pageBytes), in_.viewDat ? " --view-dat" : "");
        return s;
    }

    std::string detailNote() const {
        static const char* what[] = {"records with a problem", "CMD frames", "DAT0 traffic"};
        std::vector<std::string> where, none;
        for (int c = 0; c < format::kDetailClasses; ++c) {
            if (wave_.chunks[c].empty() && wave_.complete[c]) continue; // nothing of the kind
            if (whole_[c]) where.push_back(fmt::format("around all {}", what[c]));
            else if (kept_[c] > 0) where.push_back(fmt::format("around {} up to {}", what[c], timeText(tickTime(keptTo_[c]))));
            else none.emplace_back(what[c]);
        }
        std::string s = "Every change of the lines is kept";
        for (size_t k = 0; k < where.size(); ++k) s += (k ? ", " : " ") + where[k];
        if (!none.empty()) s += (where.empty() ? " nowhere: not around " : ", not around ") + orList(none);
        s += fmt::format("; elsewhere the waveform shows the lowest and highest level per {}.",
                         timeText(tickTime(wave_.firstTick + wave_.bucketTicks) - tickTime(wave_.firstTick)));
        return s;
    }

    // The page: its template with the style, the data and the script put in.
    std::string page(const json& j, ReportSummary& summary) const {
        const std::string data = dumpJson(j);
        std::string html;
        html.reserve(page::kHtml.size() + page::kCss.size() + page::kJs.size() + data.size());
        const std::string_view tpl = page::kHtml;
        size_t from = 0;
        const auto put = [&](std::string_view marker, std::string_view with) {
            const size_t at = tpl.find(marker, from);
            if (at == std::string_view::npos) throw ReportError("the page template lacks " + std::string(marker));
            html.append(tpl.substr(from, at - from));
            html.append(with);
            from = at + marker.size();
        };
        put("/*@STYLE@*/", page::kCss);
        put("@DATA@", data);
        put("/*@SCRIPT@*/", page::kJs);
        html.append(tpl.substr(from));

        summary.pageBytes = html.size();
        summary.records = records_.size();
        summary.listed = listed_.size();
        summary.problems = problems_.size();
        summary.waveformWhole = allDetail();
        summary.notes = notes_;
        if (html.size() > limits_.pageBytes)
            throw ReportError(fmt::format("the page came to {} bytes, over its limit of {}", html.size(), limits_.pageBytes));
        return html;
    }

    const ReportInput& in_;
    const ReportLimits& limits_;
    store::Records records_;
    uint64_t room_ = 0; // for the page's data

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

    Waveform wave_;

    std::vector<Blob> light_;
    uint64_t lightCount_ = 0;
    uint64_t runCount_ = 0;
    uint64_t keptRuns_ = 0;
    uint64_t problemsKept_ = 0;
    std::array<bool, format::kDetailClasses> whole_{};
    std::array<int64_t, format::kDetailClasses> kept_{};   // detail chunks kept, by class
    std::array<int64_t, format::kDetailClasses> keptTo_{}; // and the end of the last
    std::vector<std::string> notes_;
    RecordMeaning meaning_;
    decode::Annotation annotation_;
};

} // namespace

MeaningSource protocolMeaning(const store::Records& records, bool viewDat, protocol::CardRules card) {
    struct State {
        store::Records records;
        bool viewDat;
        protocol::CardRules card;
        protocol::Interpreter interpreter;
        protocol::Meaning meaning;
        uint64_t next = 0; // the record the interpreter takes next
        MmcRecord after{}; // records[next], once read
    };
    auto state = std::make_shared<State>(State{records, viewDat, card, protocol::Interpreter(viewDat, card), {}, 0, {}});
    return [state](uint64_t index, const MmcRecord&, RecordMeaning& out) {
        State& s = *state;
        if (index < s.next) {
            s.interpreter = protocol::Interpreter(s.viewDat, s.card);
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
