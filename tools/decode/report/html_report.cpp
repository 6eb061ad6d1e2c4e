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
#include <sys/stat.h>
#include <unistd.h>

#include "crc16.h"
#include "data_walk.h"
#include "mmc_bus.h"
#include "mmc_common/printable.h"
#include "mmc_common/temp_file.h"
#include "mmc_protocol.h"
#include "packing.h"
#include "page_columns.h"
#include "record_output.h"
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
    kTimelinePart,      // the timeline's frames (without their text), and its blocks of data bytes (each)
    kProblemsPart,      // the records with a problem, for the timeline's marks
    kBucketsPart,       // the waveform's coarse buckets (halved until they fit)
    kDetailReadPart,    // the waveform's detail gathered of one class, at most (memory stays bounded)
    kFrameListPart,     // the frames beside a page of data bytes, with their text
    kBlocksPart,        // the data blocks from the first (a page of frames), without their bytes
    kLaterBlocksPart,   // later data blocks with a problem
    kBlockBytesPart,    // the bytes of data blocks from the first
    kProblemBytesPart,  // the bytes of the data blocks with a problem, before any other's
    kBusyPart,          // the busy after each R1b response
    kParts
};
// Thousandths of the room, by part. The parts of a page of frames, or of one
// of data bytes, come to at most 1000; the detail takes what they leave.
constexpr std::array<uint64_t, kParts> kShares{450, 50, 100, 50, 125, 750, 100, 40, 10, 140, 25, 10};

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
// Data blocks a chunk of the block buffer, and the bytes (about) of a chunk
// of their bytes.
constexpr size_t kBlockChunk = 1024;
constexpr size_t kBlockBytesChunk = 65536;
// Held while the data phase is walked, for the page to choose from: rows
// of blocks, and their bytes, each as many as so many times their share
// (of bytes: the page's bytes of base64) could hold packed.
constexpr uint64_t kRowsPerShareByte = 8;   // a row takes more than 8 bytes of the page
constexpr uint64_t kHeldBytesPerShareByte = 4;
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

// How --format jsonl types a field, by protocol::Field::Kind.
constexpr uint8_t kFieldKinds[] = {format::kFieldDec,  format::kFieldHex,   format::kFieldBool,
                                   format::kFieldText, format::kFieldChars, format::kFieldNames};
static_assert(std::size(kFieldKinds) == static_cast<size_t>(protocol::Field::Kind::Names) + 1);

// A decoded field as the page carries it: its value as --explain writes it.
RecordMeaning::Field pageField(const protocol::Field& f) {
    // "name=value": the value.
    const std::string text = decode::fieldsText({f}, false);
    return {std::string(f.name), text.substr(std::min(text.size(), f.name.size() + 1)),
            kFieldKinds[static_cast<size_t>(f.kind)]};
}

// The data phase's problem codes of bits `problems` (dataphase::DataProblem).
void dataProblems(uint32_t problems, std::vector<std::string>& out) {
    for (unsigned bit = 0; bit < dataphase::kDataProblemKinds; ++bit)
        if (problems & (1u << bit)) out.emplace_back(dataphase::dataProblemName(bit));
}

uint8_t statusCode(const std::optional<dataphase::CrcStatus>& s) {
    if (!s) return format::kStatusNone;
    switch (*s) {
    case dataphase::CrcStatus::Accepted: return format::kStatusAccepted;
    case dataphase::CrcStatus::CrcError: return format::kStatusCrcError;
    case dataphase::CrcStatus::WriteError: return format::kStatusWriteError;
    }
    return format::kStatusNone;
}

// The CRC7 a frame's bits should carry in its CRC7 field: that of its bits
// 47 to 8 (mmc_record.h), or of the register a long response carries.
uint8_t expectedCrc7(const MmcRecord& r) {
    if (mmcIsLongResponse(r)) return static_cast<uint8_t>(protocol::registerCrc7(r.frameBits));
    return static_cast<uint8_t>(mmcCrc7(mmcFrame48View(r) >> 8, kShortFrameBits - 8));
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

// One decode's records as the page holds them: the page's own, or the
// frames beside a page of data bytes.
struct RecordSet {
    store::Records records;
    bool bytes = false; // data bytes ("<viewDAT>")
    MeaningSource meaning;
    Formatter format;
    std::vector<bool> problemOf;
    // Of the CMD line alone (the data phase's no_data aside): the records
    // whose waveform the page keeps first.
    std::vector<bool> waveProblemOf;
    // The frames: what the data phase adds to them (by index, in order), and
    // for each data block the frames before it in mmc-decode's JSON lines.
    std::vector<std::pair<uint64_t, dataphase::FrameNote>> notes;
    std::vector<uint64_t> blockFrames;
    bool walked = false;
    // The list: chunks of records from the start up to prefixEnd, extras
    // with a problem after it; the record indices listed, in order.
    std::vector<Blob> chunks, extras;
    std::vector<uint64_t> listed;
    uint64_t prefixEnd = 0;
    // Host units from the first to the last accepted edge of each frame, or
    // of each listed data byte; -1 where not found.
    std::vector<int64_t> spans;

    uint64_t size() const { return records.size(); }
    // Record k's line in mmc-decode --format jsonl: frames with the data
    // blocks among them, data bytes alone.
    uint64_t lineOf(uint64_t k) const {
        return k + static_cast<uint64_t>(std::upper_bound(blockFrames.begin(), blockFrames.end(), k) - blockFrames.begin());
    }
    const dataphase::FrameNote* noteOf(uint64_t k) const {
        const auto it = std::lower_bound(notes.begin(), notes.end(), k,
                                         [](const auto& n, uint64_t key) { return n.first < key; });
        return it != notes.end() && it->first == k ? &it->second : nullptr;
    }
    // Record k's meaning, with the data phase's problem (no_data) after its own.
    void meaningOf(uint64_t k, const MmcRecord& r, RecordMeaning& m) const {
        meaning(k, r, m);
        if (const auto* n = noteOf(k)) dataProblems(n->problems, m.problems);
    }
    uint64_t spanOf(uint64_t recordIndex, size_t listedPos) const {
        const size_t w = bytes ? listedPos : static_cast<size_t>(recordIndex);
        const int64_t s = w < spans.size() ? spans[w] : -1;
        return s < 0 ? 0 : static_cast<uint64_t>(s) + 1;
    }
};

class Builder {
public:
    // The waveform and the capture's facts come from the input's change store.
    Builder(const ReportInput& in, const ReportLimits& limits) : in_(in), limits_(limits) {
        const uint64_t fixed = page::kHtml.size() + page::kCss.size() + page::kJs.size() + kSlack;
        room_ = limits.pageBytes > fixed ? limits.pageBytes - fixed : 0;
        own_.records = in.records;
        own_.bytes = in.viewDat;
        own_.meaning = in.meaning ? in.meaning : protocolMeaning(in.records, in.viewDat);
        own_.format = in.format;
        if (in.viewDat && in.frames) {
            frames_.emplace();
            frames_->records = in.frames->records;
            frames_->meaning = in.frames->meaning ? in.frames->meaning : protocolMeaning(in.frames->records, false);
            frames_->format = in.frames->format;
        }
    }

    std::string build(ReportSummary& summary) {
        walkDataPhase();
        scanMeanings(own_, !frames_);
        if (frames_) scanMeanings(*frames_, true);
        countBlockProblems();
        packList(own_, share(kListPart), share(kLaterProblemsPart));
        if (frames_) packList(*frames_, share(kFrameListPart), 0);
        readWave();
        if (in_.viewDat) packRuns();
        if (RecordSet* f = frameSet()) packFrames(*f);
        packBlocks();
        json j;
        factsSection(j);
        problemsSection(j);
        listSection(j);
        blocksSection(j);
        bucketsSection(j);
        detailSection(j);
        notesSection(j);
        return page(j, summary);
    }

private:
    uint64_t share(Part p) const { return room_ * kShares[p] / 1000; }

    // The frames: the page's own records, or those beside its data bytes.
    RecordSet* frameSet() { return !own_.bytes ? &own_ : frames_ ? &*frames_ : nullptr; }
    const RecordSet* frameSet() const { return !own_.bytes ? &own_ : frames_ ? &*frames_ : nullptr; }

    void checkInterrupt() const {
        if (in_.interrupted && *in_.interrupted) throw Interrupted{};
    }

    // --- the records: their meanings, which have a problem, and (of the
    // frames, or of the page's own records where it has none) the codes

    void scanMeanings(RecordSet& set, bool countProblems) {
        RecordMeaning m;
        set.problemOf.assign(set.size(), false);
        set.waveProblemOf.assign(set.size(), false);
        for (uint64_t k = 0; k < set.size(); ++k) {
            if ((k & 0xFFFF) == 0) checkInterrupt();
            m.clear();
            const MmcRecord r = set.records[k];
            set.meaning(k, r, m);
            set.waveProblemOf[k] = !m.problems.empty();
            if (const auto* n = set.noteOf(k)) dataProblems(n->problems, m.problems);
            if (m.problems.empty()) continue;
            set.problemOf[k] = true;
            if (!countProblems) continue;
            ProblemRecord p{k, r.timestamp, {}};
            for (const auto& code : m.problems) {
                auto [it, fresh] = codeIds_.try_emplace(code, static_cast<uint32_t>(codes_.size()));
                if (fresh) codes_.push_back(code);
                ++codeCounts_[it->second];
                p.codes.push_back(it->second);
            }
            problems_.push_back(std::move(p));
        }
    }

    // --- a list: records in capture order while they fit, then the
    // records with a problem that come after. A chunk that does not fit is
    // tried again in halves, so that the list fills what it may.

    void packList(RecordSet& set, uint64_t budget, uint64_t laterBudget) {
        std::vector<uint64_t> indices;
        uint64_t used = 0, k = 0;
        for (size_t size = kListChunk; k < set.size() && size >= kSmallestChunk;) {
            const uint64_t end = std::min<uint64_t>(set.size(), k + size);
            indices.clear();
            for (uint64_t i = k; i < end; ++i) indices.push_back(i);
            if (pack(set, indices, used, budget, set.chunks)) k = end;
            else size /= 2;
        }
        set.prefixEnd = k;
        used = 0;
        std::vector<uint64_t> later;
        for (uint64_t i = set.prefixEnd; i < set.size(); ++i)
            if (set.problemOf[i]) later.push_back(i);
        size_t at = 0;
        for (size_t size = kListChunk; at < later.size() && size >= kSmallestChunk;) {
            const size_t end = std::min(later.size(), at + size);
            indices.assign(later.begin() + static_cast<std::ptrdiff_t>(at), later.begin() + static_cast<std::ptrdiff_t>(end));
            if (pack(set, indices, used, laterBudget, set.extras)) at = end;
            else size /= 2;
        }
    }

    // One chunk of a list, if it fits in what is left of `budget`.
    bool pack(RecordSet& set, const std::vector<uint64_t>& indices, uint64_t& used, uint64_t budget,
              std::vector<Blob>& into) {
        checkInterrupt();
        RecordColumns cols(set.bytes);
        for (uint64_t i : indices) {
            meaning_.clear();
            const MmcRecord r = set.records[i];
            set.meaningOf(i, r, meaning_);
            set.format(r, annotation_);
            cols.add(i, r, annotation_, meaningTable_.id(meaning_), meaning_, set.lineOf(i));
        }
        Blob b{cols.first(), cols.records(), deflateRaw(cols.take())};
        const uint64_t cost = base64Size(b.packed.size()) + meaningGrowth();
        if (used + cost > budget) return false;
        used += cost;
        into.push_back(std::move(b));
        set.listed.insert(set.listed.end(), indices.begin(), indices.end());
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
    // listed data bytes), all found in one walk: the records wanted in the
    // order of their timestamps

    void readWave() {
        struct Want {
            SpanWanted span;
            RecordSet* set;
            size_t slot;
        };
        std::vector<Want> own, other;
        auto want = [](RecordSet& set, uint64_t k, size_t slot, std::vector<Want>& into) {
            const MmcRecord& r = set.records[k];
            SpanWanted w;
            w.timestamp = r.timestamp;
            w.endsAtTimestamp = set.bytes;
            w.edges = set.bytes ? kByteBits : mmcIsLongResponse(r) ? kLongFrameBits : kShortFrameBits;
            w.problem = set.waveProblemOf[k];
            into.push_back({w, &set, slot});
        };
        auto wantAll = [&](RecordSet& set, std::vector<Want>& into) {
            if (set.bytes) {
                for (size_t p = 0; p < set.listed.size(); ++p) want(set, set.listed[p], p, into);
                set.spans.assign(set.listed.size(), -1);
            } else {
                for (uint64_t k = 0; k < set.size(); ++k) want(set, k, k, into);
                set.spans.assign(set.size(), -1);
            }
        };
        wantAll(own_, own);
        if (frames_) wantAll(*frames_, other);
        std::vector<Want> all;
        all.reserve(own.size() + other.size());
        std::merge(own.begin(), own.end(), other.begin(), other.end(), std::back_inserter(all),
                   [](const Want& a, const Want& b) { return a.span.timestamp < b.span.timestamp; });
        std::vector<SpanWanted> wanted;
        wanted.reserve(all.size());
        for (const auto& w : all) wanted.push_back(w.span);
        WaveformLimits wl;
        // A class that has more than the page can hold takes no more.
        wl.classBytes = std::max<uint64_t>(share(kDetailReadPart), 1);
        wl.interrupted = in_.interrupted;
        wave_ = readWaveform(*in_.changes, in_.ticksAreSamples, in_.ticksToHost, wanted, wl, upperLines());
        for (size_t k = 0; k < all.size(); ++k) all[k].set->spans[all[k].slot] = wave_.spans[k];
    }

    // --- the timeline's frames without their text, as many chunks as fit

    void packFrames(const RecordSet& set) {
        uint64_t used = 0;
        for (uint64_t first = 0; first < set.size(); first += kLightChunk) {
            const uint64_t end = std::min<uint64_t>(set.size(), first + kLightChunk);
            std::vector<Bytes> cols(format::kFrameColumns);
            int64_t last = 0;
            for (uint64_t k = first; k < end; ++k) {
                const MmcRecord& r = set.records[k];
                putSigned(cols[format::kFrameTime], r.timestamp - last);
                last = r.timestamp;
                cols[format::kFrameKind].push_back(
                    static_cast<uint8_t>(kindOf(r, false) | (set.problemOf[k] ? format::kFrameProblem : 0)));
                cols[format::kFrameCommand].push_back(static_cast<uint8_t>(r.commandIndex));
                putVarint(cols[format::kFrameSpan], set.spanOf(k, 0));
            }
            Blob b{first, end - first, deflateRaw(joinColumns(cols))};
            const uint64_t cost = base64Size(b.packed.size());
            if (used + cost > share(kTimelinePart)) break;
            used += cost;
            framesShown_ = end;
            frameChunks_.push_back(std::move(b));
        }
    }

    // ... and the runs of data bytes (a block each, as far as the bytes
    // say), as many from the start as fit (byte mode).

    // Consecutive bytes of one block: positions counting up by one, the same
    // command and argument.
    std::vector<Run> findRuns() const {
        const store::Records& records = own_.records;
        std::vector<Run> runs;
        uint64_t from = 0;
        MmcRecord before{};
        if (!records.empty()) before = records[0];
        for (uint64_t k = 1; k <= records.size(); ++k) {
            bool same = false;
            if (k < records.size()) {
                const MmcRecord r = records[k];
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
                const MmcRecord a = own_.records[runs[k].first];
                const MmcRecord b = own_.records[runs[k].end - 1];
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
            bytesInRuns_ = runs[keep - 1].end;
            keptRuns_ = keep;
            runChunks_.push_back(std::move(b));
            break;
        }
    }

    // --- the data phase: walked over the changes beside the frames, for
    // what it adds to them (a command's no_data, an R1b's busy, the lines of
    // mmc-decode's JSON lines) and, on a page of frames, the data blocks

    capture::Levels upperLines() const {
        capture::Levels lines = 0;
        for (unsigned n = 1; n < capture::kDatLines; ++n)
            if (in_.upperDat[n - 1]) lines = static_cast<capture::Levels>(lines | capture::datBit(n));
        return lines;
    }

    void walkDataPhase() {
        RecordSet* f = frameSet();
        if (!f || !in_.dat0) return;
        f->walked = true;
        dataphase::DataPhaseWalk walk(*in_.changes, in_.ticksToHost, f->records, in_.dataPhase);
        walk.stopWhen(in_.interrupted);
        const bool keep = !in_.viewDat; // the blocks are a page of frames'
        const uint64_t n = f->size();
        dataphase::DataBlock b;
        for (uint64_t k = 0; k <= n; ++k) {
            if (!walk.advanceTo(k)) throw Interrupted{};
            const std::optional<int64_t> before = k < n ? std::optional(f->records[k].timestamp) : std::nullopt;
            while (walk.takeBlock(before, b)) {
                f->blockFrames.push_back(k);
                if (keep) takeBlock(std::move(b));
            }
            if (k == n) break;
            dataphase::FrameNote note = walk.takeNote(k);
            if (note.problems || note.r1b) f->notes.emplace_back(k, note);
        }
        if (walk.interrupted()) throw Interrupted{};
        blocksAll_ = keep ? f->blockFrames.size() : 0;
    }

    // A block of the walk: counted, and held for the page while there is room
    // (from the first; beyond that, the blocks with a problem).
    void takeBlock(dataphase::DataBlock&& b) {
        BlockRow row;
        row.number = blocksSeen_++;
        row.meaning.command = b.command.text();
        if (!b.name.empty()) row.meaning.name = std::string(b.name);
        dataProblems(b.problems, row.meaning.problems);
        for (const auto& code : row.meaning.problems) ++blockCodeCounts_[code];
        const bool first = heldRows_ == row.number && heldRows_ < rowCap(kBlocksPart);
        if (!first && !(row.problem() && heldLaterRows_ < rowCap(kLaterBlocksPart))) return;
        ++(first ? heldRows_ : heldLaterRows_);
        for (const auto& field : b.fields) row.meaning.fields.push_back(pageField(field));
        row.start = b.start;
        row.end = b.end;
        row.commandRecord = b.commandRecord;
        row.block = b.block;
        row.width = b.width;
        row.length = static_cast<uint32_t>(b.bytes.size());
        row.crcLines = b.crcLines;
        row.crcBad = b.crcBad;
        row.crc16 = b.crc16;
        for (unsigned n = 0; n < b.crcLines; ++n)
            if (b.crcBad & (1u << n)) row.crcExpected[n] = dataphase::lineCrc16(b.bytes, b.width, n);
        row.status = statusCode(b.crcStatus);
        row.tokenStart = b.tokenStart;
        row.tokenEnd = b.tokenEnd;
        row.busy = b.busy;
        row.busyStart = b.busyStart;
        row.text = decode::blockText(b, in_.display);
        // Its bytes, while the room they may take holds them: those of a
        // block with a problem first, in a room of their own.
        const uint64_t size = b.bytes.size();
        if (row.problem() && problemBytesHeld_ + size <= share(kProblemBytesPart) * kHeldBytesPerShareByte) {
            problemBytesHeld_ += size;
            row.bytes = std::move(b.bytes);
        } else if (bytesHeld_ + size <= share(kBlockBytesPart) * kHeldBytesPerShareByte) {
            bytesHeld_ += size;
            row.bytes = std::move(b.bytes);
        }
        rows_.push_back(std::move(row));
    }
    uint64_t rowCap(Part p) const { return std::max<uint64_t>(share(p) / kRowsPerShareByte, kBlockChunk); }

    // The blocks' problems among the page's, by code.
    void countBlockProblems() {
        for (const auto& [code, n] : blockCodeCounts_) {
            auto [it, fresh] = codeIds_.try_emplace(code, static_cast<uint32_t>(codes_.size()));
            if (fresh) codes_.push_back(code);
            codeCounts_[it->second] += n;
        }
    }

    // The blocks held: from the first while they fit, then the later ones
    // with a problem, each a chunk at a time (halved where it does not fit).
    // Then their bytes: those of the blocks with a problem first.
    void packBlocks() {
        std::vector<BlockRow*> prefix, later;
        for (auto& r : rows_) (r.number == prefix.size() ? prefix : later).push_back(&r);
        const size_t at = packRows(prefix, share(kBlocksPart), blockChunks_);
        blocksPrefixEnd_ = at;
        std::vector<BlockRow*> rest;
        for (size_t k = at; k < prefix.size(); ++k)
            if (prefix[k]->problem()) rest.push_back(prefix[k]);
        prefix.resize(at);
        for (BlockRow* r : later)
            if (r->problem()) rest.push_back(r);
        rest.resize(packRows(rest, share(kLaterBlocksPart), blockExtras_));
        std::vector<BlockRow*> kept = prefix;
        kept.insert(kept.end(), rest.begin(), rest.end());
        blocksListed_ = kept.size();
        std::vector<BlockRow*> problems, others;
        for (BlockRow* r : kept)
            if (r->problem()) problems.push_back(r);
        packBytes(problems, share(kProblemBytesPart));
        for (BlockRow* r : kept)
            if (!r->bytesIn) others.push_back(r);
        packBytes(others, share(kBlockBytesPart));
    }

    // Rows into chunks within `budget`, from the first, halving a chunk that
    // does not fit: how many went in.
    size_t packRows(const std::vector<BlockRow*>& rows, uint64_t budget, std::vector<Blob>& into) {
        uint64_t used = 0;
        size_t k = 0;
        for (size_t size = kBlockChunk; k < rows.size();) {
            checkInterrupt();
            const size_t end = std::min(rows.size(), k + size);
            BlockColumns cols;
            for (size_t i = k; i < end; ++i) cols.add(*rows[i], meaningTable_.id(rows[i]->meaning));
            Blob b{cols.first(), end - k, deflateRaw(cols.take())};
            const uint64_t cost = base64Size(b.packed.size()) + meaningGrowth();
            if (used + cost > budget) {
                if (size == 1) break;
                size /= 2;
                continue;
            }
            used += cost;
            into.push_back(std::move(b));
            k = end;
        }
        return k;
    }

    // The bytes of the blocks held into chunks within `budget`, in order,
    // halving a chunk that does not fit, until one block does not.
    void packBytes(const std::vector<BlockRow*>& rows, uint64_t budget) {
        std::vector<BlockRow*> held;
        for (BlockRow* r : rows)
            if (r->bytes.size() == r->length && !r->bytesIn) held.push_back(r);
        uint64_t used = 0;
        size_t k = 0, count = SIZE_MAX; // blocks a chunk, at most
        while (k < held.size()) {
            checkInterrupt();
            size_t end = k, raw = 0;
            while (end < held.size() && end - k < count && (end == k || raw + held[end]->length <= kBlockBytesChunk))
                raw += held[end++]->length;
            Bytes buf;
            buf.reserve(raw + 8 * (end - k));
            uint64_t last = 0;
            for (size_t i = k; i < end; ++i) {
                putVarint(buf, held[i]->number - (i == k ? held[k]->number : last + 1));
                putVarint(buf, held[i]->length);
                putBytes(buf, held[i]->bytes);
                last = held[i]->number;
            }
            Blob b{held[k]->number, end - k, deflateRaw(buf)};
            const uint64_t cost = base64Size(b.packed.size()) + kDetailChunkJson;
            if (used + cost > budget) {
                if (end - k == 1) break;
                count = (end - k) / 2;
                continue;
            }
            used += cost;
            for (size_t i = k; i < end; ++i) held[i]->bytesIn = true;
            blockBytesKept_ += end - k;
            byteChunks_.push_back(std::move(b));
            k = end;
            count = SIZE_MAX;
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

    static void countFrames(const store::Records& records, json& counts) {
        uint64_t commands = 0, responses = 0, longOnes = 0;
        for (uint64_t k = 0; k < records.size(); ++k) {
            const MmcRecord r = records[k];
            if (r.direction == 1) ++commands;
            else if (r.direction == 0) ++responses;
            if (mmcIsLongResponse(r)) ++longOnes;
        }
        counts["commands"] = commands;
        counts["responses"] = responses;
        counts["long"] = longOnes;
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
        json upper = json::array();
        for (unsigned n = 1; n < capture::kDatLines; ++n) {
            if (!in_.upperDat[n - 1]) continue;
            j["channels"][fmt::format("DAT{}", n)] = channelJson(in_.upperDat[n - 1]);
            upper.push_back(n);
        }
        if (!upper.empty()) j["upper"] = upper;
        json counts = json::object();
        counts["records"] = own_.size();
        if (in_.viewDat) {
            counts["bytes"] = own_.size();
            counts["blocks"] = runCount_;
            if (frames_) {
                counts["frames"] = frames_->size();
                countFrames(frames_->records, counts);
            }
        } else {
            countFrames(own_.records, counts);
            counts["dataBlocks"] = blocksAll_;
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

    static json listJson(const RecordSet& set) {
        json chunks = json::array(), extras = json::array();
        for (const auto& b : set.chunks) chunks.push_back(blobJson(b));
        for (const auto& b : set.extras) extras.push_back(blobJson(b));
        Bytes spans;
        for (size_t p = 0; p < set.listed.size(); ++p) putVarint(spans, set.spanOf(set.listed[p], p));
        return {{"count", set.listed.size()},
                {"prefixEnd", set.prefixEnd},
                {"chunks", chunks},
                {"extras", extras},
                {"spans", base64(deflateRaw(spans))}};
    }

    static json blobsJson(const std::vector<Blob>& blobs) {
        json out = json::array();
        for (const auto& b : blobs) out.push_back(blobJson(b));
        return out;
    }

    // The meanings, the lists and the timeline's records.
    void listSection(json& j) {
        j["meanings"] = base64(meaningTable_.packed());
        j["list"] = listJson(own_);
        if (frames_) j["frameList"] = listJson(*frames_);
        if (in_.viewDat)
            j["runs"] = {{"count", keptRuns_}, {"all", runCount_}, {"covers", bytesInRuns_}, {"chunks", blobsJson(runChunks_)}};
        if (frameSet()) j["frames"] = {{"count", framesShown_}, {"chunks", blobsJson(frameChunks_)}};
        if (const RecordSet* f = frameSet()) busiesSection(*f, j);
    }

    // The busy after each R1b response, as many from the start as fit.
    void busiesSection(const RecordSet& f, json& j) {
        std::vector<const std::pair<uint64_t, dataphase::FrameNote>*> r1b;
        for (const auto& n : f.notes)
            if (n.second.r1b) r1b.push_back(&n);
        for (size_t keep = r1b.size();; keep /= 2) {
            std::vector<Bytes> cols(format::kBusyColumns);
            uint64_t last = 0;
            int64_t lastFrom = 0;
            for (size_t k = 0; k < keep; ++k) {
                const auto& [index, note] = *r1b[k];
                putVarint(cols[format::kBusyRecord], index - last);
                last = index;
                putVarint(cols[format::kBusyLength], note.busy ? static_cast<uint64_t>(std::max<int64_t>(*note.busy, 0)) + 1 : 0);
                // Where DAT0 did not go low: the response's end bit (its timestamp and span).
                const int64_t from = note.busyStart ? *note.busyStart
                                                    : f.records[index].timestamp +
                                                          std::max<int64_t>(static_cast<int64_t>(f.spanOf(index, 0)) - 1, 0);
                putSigned(cols[format::kBusyFrom], from - lastFrom);
                lastFrom = from;
            }
            const Bytes packed = deflateRaw(joinColumns(cols));
            if (keep > 0 && base64Size(packed.size()) > share(kBusyPart)) continue;
            j["busies"] = {{"count", keep}, {"data", base64(packed)}};
            busiesKept_ = keep;
            busiesAll_ = r1b.size();
            break;
        }
    }

    // The data blocks (a page of frames): their rows, and the bytes of those kept.
    void blocksSection(json& j) const {
        if (in_.viewDat) return;
        j["blocks"] = {{"count", blocksListed_},
                       {"all", blocksAll_},
                       {"prefixEnd", blocksPrefixEnd_},
                       {"chunks", blobsJson(blockChunks_)},
                       {"extras", blobsJson(blockExtras_)},
                       {"bytes", {{"count", blockBytesKept_}, {"chunks", blobsJson(byteChunks_)}}}};
    }

    // The buckets, fewer (two into one) until they fit their share.
    void bucketsSection(json& j) {
        const size_t w = wave_.upperBytes; // bytes of the upper lines a bucket
        for (;;) {
            Bytes packed = deflateRaw(wave_.buckets);
            Bytes upper = w ? deflateRaw(wave_.upperBuckets) : Bytes{};
            const uint64_t cost = base64Size(packed.size()) + (w ? base64Size(upper.size()) : 0);
            if (wave_.buckets.size() > 1 && cost > share(kBucketsPart)) {
                Bytes halved((wave_.buckets.size() + 1) / 2, 0);
                for (size_t k = 0; k < wave_.buckets.size(); ++k) halved[k / 2] |= wave_.buckets[k];
                wave_.buckets = std::move(halved);
                if (w) {
                    Bytes u(wave_.buckets.size() * w, 0);
                    for (size_t k = 0; k < wave_.upperBuckets.size(); ++k) u[(k / w) / 2 * w + k % w] |= wave_.upperBuckets[k];
                    wave_.upperBuckets = std::move(u);
                }
                wave_.bucketTicks *= 2;
                continue;
            }
            j["coarse"] = {{"bucketTicks", wave_.bucketTicks}, {"count", wave_.buckets.size()}, {"data", base64(packed)}};
            if (w) j["coarse"]["upper"] = base64(upper);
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
                                          count(own_.size()), limits_.pageBytes));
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
        if (own_.listed.size() < own_.size()) notes_.push_back(listNote(own_, ""));
        if (frames_ && frames_->listed.size() < frames_->size())
            notes_.push_back(listNote(*frames_, "The frames' detail holds"));
        if (const RecordSet* f = frameSet(); f && framesShown_ < f->size())
            notes_.push_back(fmt::format("The timeline shows the first {} frames.", count(framesShown_)));
        if (problemsKept_ < problems_.size())
            notes_.push_back(fmt::format("The timeline marks the first {} of the {} records with a problem.",
                                         count(problemsKept_), count(problems_.size())));
        if (in_.viewDat && bytesInRuns_ < own_.size())
            notes_.push_back(fmt::format("The timeline shows the blocks of the first {} data bytes.", count(bytesInRuns_)));
        if (blocksListed_ < blocksAll_) notes_.push_back(blocksNote());
        if (blockBytesKept_ < blocksListed_)
            notes_.push_back(fmt::format("The page holds the bytes of {} of the {} data blocks it shows (those with a "
                                         "problem first), to keep within {}.",
                                         count(blockBytesKept_), count(blocksListed_), sizeText(limits_.pageBytes)));
        if (busiesKept_ < busiesAll_)
            notes_.push_back(fmt::format("The timeline shows the busy after the first {} of the {} R1b responses.",
                                         count(busiesKept_), count(busiesAll_)));
        if (!allDetail()) notes_.push_back(detailNote());
        std::vector<std::string> shown = in_.notes;
        shown.insert(shown.end(), notes_.begin(), notes_.end());
        if (in_.damage)
            shown.insert(shown.begin(), fmt::format("The capture is damaged after its first {} samples, which are all "
                                                    "the page shows: {}",
                                                    count(in_.samples), *in_.damage));
        j["notes"] = shown;
    }

    // What a list left out: "The list holds the first ..." (or, with `what`,
    // "The frames' detail holds the first ...").
    std::string listNote(const RecordSet& set, const char* what) const {
        const uint64_t extraListed = set.listed.size() - std::min<uint64_t>(set.listed.size(), set.prefixEnd);
        std::string s = fmt::format("{} the first {} of {} {}", *what ? what : "The list holds", count(set.prefixEnd),
                                    count(set.size()), *what ? "frames" : "records");
        if (set.prefixEnd > 0) s += fmt::format(" (to {})", timeText(set.records[set.prefixEnd - 1].timestamp));
        if (extraListed > 0) s += fmt::format(" and {} later records with a problem", count(extraListed));
        s += fmt::format(", to keep the page within {}; mmc-decode{} --format jsonl gives them all.",
                         sizeText(limits_.pageBytes), set.bytes ? " --view-dat" : "");
        return s;
    }

    std::string blocksNote() const {
        std::string s = fmt::format("The list and the timeline hold the first {} of {} data blocks", count(blocksPrefixEnd_),
                                    count(blocksAll_));
        if (blocksPrefixEnd_ > 0 && !rows_.empty()) {
            for (const auto& r : rows_)
                if (r.number + 1 == blocksPrefixEnd_) s += fmt::format(" (to {})", timeText(r.start));
        }
        if (blocksListed_ > blocksPrefixEnd_)
            s += fmt::format(" and {} later blocks with a problem", count(blocksListed_ - blocksPrefixEnd_));
        return s + fmt::format(", to keep the page within {}; mmc-decode --format jsonl gives them all.",
                               sizeText(limits_.pageBytes));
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
        summary.records = own_.size();
        summary.listed = own_.listed.size();
        summary.problems = problems_.size();
        summary.blocks = blocksAll_;
        summary.blocksListed = blocksListed_;
        summary.blockBytes = blockBytesKept_;
        summary.waveformWhole = allDetail();
        summary.notes = notes_;
        if (html.size() > limits_.pageBytes)
            throw ReportError(fmt::format("the page came to {} bytes, over its limit of {}", html.size(), limits_.pageBytes));
        return html;
    }

    const ReportInput& in_;
    const ReportLimits& limits_;
    uint64_t room_ = 0; // for the page's data

    RecordSet own_;
    std::optional<RecordSet> frames_; // beside a page of data bytes

    // The problems of the frames (of the page's own records, without frames).
    std::vector<ProblemRecord> problems_;
    std::map<std::string, uint32_t> codeIds_;
    std::vector<std::string> codes_;
    std::map<uint32_t, uint64_t> codeCounts_;
    uint64_t problemsKept_ = 0;

    MeaningTable meaningTable_;
    uint64_t meaningCharged_ = 0;

    Waveform wave_;

    std::vector<Blob> frameChunks_, runChunks_;
    // The data blocks: held while walked (rows_), then packed.
    std::vector<BlockRow> rows_;
    uint64_t blocksSeen_ = 0, blocksAll_ = 0, heldRows_ = 0, heldLaterRows_ = 0;
    uint64_t bytesHeld_ = 0, problemBytesHeld_ = 0;
    std::map<std::string, uint64_t> blockCodeCounts_;
    std::vector<Blob> blockChunks_, blockExtras_, byteChunks_;
    uint64_t blocksPrefixEnd_ = 0, blocksListed_ = 0, blockBytesKept_ = 0;
    uint64_t busiesKept_ = 0, busiesAll_ = 0;
    uint64_t framesShown_ = 0;
    uint64_t runCount_ = 0, keptRuns_ = 0, bytesInRuns_ = 0;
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
    return [state](uint64_t index, const MmcRecord& record, RecordMeaning& out) {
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
        for (const auto& f : m.fields) out.fields.push_back(pageField(f));
        if (m.crc7Ok) out.crcExpected = expectedCrc7(record);
        out.answers = m.answers;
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

// The page to `path` whole or not at all (a new temporary file beside it,
// made exclusively and renamed over it at the end, removed on an error or a
// signal that ends the program), or to standard output for "-".
void writePage(const std::string& path, const std::string& page) {
    if (path == "-") {
        if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0)
            throw ReportError(std::string("standard output: cannot write the page: ") + std::strerror(errno));
        return;
    }
    try {
        common::ReplacingFile file(path);
        if (std::fwrite(page.data(), 1, page.size(), file.stream()) != page.size())
            throw ReportError(common::printable(path) + ": cannot write the page: " + std::strerror(errno));
        file.commit();
    } catch (const common::TempFileError& e) {
        throw ReportError(e.what());
    }
}

} // namespace

bool pageWouldReplace(const std::string& page, const std::string& capture) {
    if (page == "-" || capture == "-") return false;
    if (page == capture) return true;
    struct stat a {}, b {};
    return ::stat(page.c_str(), &a) == 0 && ::stat(capture.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

ReportSummary writeHtmlReport(const std::string& path, const ReportInput& in, const ReportLimits& limits) {
    if (pageWouldReplace(path, in.capturePath))
        throw ReportError(common::printable(path) + ": is the capture itself; the page would replace it");
    ReportSummary s;
    writePage(path, buildHtmlReport(in, limits, &s));
    return s;
}

} // namespace mmc::report
