// The report's data, read back from the page as its script reads it and set
// against the capture itself: each record spans the clock edges the decoder
// counts, the waveform's detail is every change where it is kept and its
// buckets hold the levels each stretch took, and a page never passes its size
// limit and says what it left out. Then the --html option as users meet it.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <csignal>
#include <filesystem>
#include <libdeflate.h>
#include <map>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>
#include <nlohmann/json.hpp>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "channel_choice.h"
#include "change_store.h"
#include "crc16.h"
#include "data_walk.h"
#include "decode_host.h"
#include "html_report.h"
#include "mmc_bus.h"
#include "mmc_protocol.h"
#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"
#include "plugin_library.h"
#include "process.h"
#include "record_output.h"
#include "record_store.h"
#include "refused_write.h"
#include "recording_host.h"
#include "run_decode.h"
#include "scratch.h"
#include "waveform.h"

namespace {

namespace fs = std::filesystem;
using mmc::capture::TickScale;
using mmc::capture::TimeBase;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// ---- reading the page back

Bytes fromBase64(const std::string& s) {
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

Bytes inflate(const Bytes& packed) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes out(std::max<size_t>(packed.size() * 8, 4096));
    for (;;) {
        size_t got = 0;
        const auto rc = libdeflate_deflate_decompress(d, packed.data(), packed.size(), out.data(), out.size(), &got);
        if (rc == LIBDEFLATE_SUCCESS) {
            out.resize(got);
            break;
        }
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) {
            ADD_FAILURE() << "a blob that does not inflate";
            out.clear();
            break;
        }
        out.resize(out.size() * 4);
    }
    libdeflate_free_decompressor(d);
    return out;
}
Bytes inflate(const json& b64) { return inflate(fromBase64(b64.get<std::string>())); }

struct Reader {
    const Bytes* b;
    size_t p = 0;
    size_t end;
    explicit Reader(const Bytes& bytes, size_t from = 0, size_t to = SIZE_MAX)
        : b(&bytes), p(from), end(std::min(to, bytes.size())) {}
    bool done() const { return p >= end; }
    uint8_t byte() { return (*b)[p++]; }
    uint64_t u() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t c = (*b)[p++];
            v |= uint64_t{c & 0x7Fu} << shift;
            if (c < 0x80) return v;
        }
    }
    int64_t s() {
        const uint64_t v = u();
        return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
    }
};

std::vector<Reader> columns(const Bytes& b) {
    Reader r(b);
    const uint64_t n = r.u();
    std::vector<Reader> out;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t len = r.u();
        out.emplace_back(b, r.p, r.p + len);
        r.p += len;
    }
    return out;
}

struct Piece {
    int cls;
    int64_t start, end;
    std::vector<int64_t> ticks;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> upper; // where the waveform has DAT1 to DAT7: their levels (bit n - 1: DATn)
};

// The pieces of one deflated chunk, as the page's loadChunk reads them
// (`upper`: the waveform has DAT1 to DAT7 lines).
void readPieces(const Bytes& raw, int cls, int64_t first, std::vector<Piece>& out, bool upper = false) {
    Reader r(raw);
    int64_t lastEnd = first;
    while (!r.done()) {
        Piece p{cls, 0, 0, {}, {}, {}};
        p.start = lastEnd + r.s();
        p.end = p.start + static_cast<int64_t>(r.u());
        const uint64_t n = r.u();
        const uint64_t len = r.u();
        Reader body(raw, r.p, r.p + len);
        r.p += len;
        const uint64_t dtLen = body.u();
        Reader dts(raw, body.p, body.p + dtLen);
        const size_t flagsAt = body.p + dtLen;
        int64_t t = p.start;
        for (uint64_t i = 0; i < n; ++i) {
            t += static_cast<int64_t>(dts.u());
            p.ticks.push_back(t);
            const uint8_t packed = raw[flagsAt + i / 2];
            p.flags.push_back(static_cast<uint8_t>(i % 2 ? packed >> 4 : packed & 15));
            if (upper) p.upper.push_back(raw[flagsAt + (n + 1) / 2 + i]);
        }
        EXPECT_EQ(flagsAt + (n + 1) / 2 + (upper ? n : 0), body.end) << "a piece's body is its columns";
        lastEnd = p.end;
        out.push_back(std::move(p));
    }
}

struct Page {
    std::string html;
    json data;

    explicit Page(std::string page) : html(std::move(page)) {
        const std::string open = "<script type=\"application/json\" id=\"report-data\">";
        const size_t a = html.find(open);
        const size_t b = html.find("</script>", a);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << "no data in the page";
            return;
        }
        dataText = html.substr(a + open.size(), b - a - open.size());
        data = json::parse(dataText);
    }
    std::string dataText;

    struct Listed {
        uint64_t index;
        int64_t time;
        uint8_t kind;
        std::string text;
        int64_t span; // -1: not found
        uint64_t meaning; // 0: none, else 1 + its place in meanings()
        uint8_t crc;      // expected, or format::kCrcNone
        uint64_t answers; // records back to the command answered, 0: none
        uint64_t line;    // in mmc-decode --format jsonl
    };
    // The records of the list (or of "frameList", a page of data bytes' frames).
    std::vector<Listed> listed(const char* which = "list") const {
        namespace F = mmc::report::format;
        std::vector<Listed> out;
        json chunks = data[which]["chunks"];
        for (const auto& c : data[which]["extras"]) chunks.push_back(c);
        for (const auto& c : chunks) {
            const Bytes raw = inflate(c["data"]);
            auto cols = columns(raw);
            EXPECT_EQ(cols.size(), F::kListColumns);
            uint64_t idx = c["first"];
            int64_t t = 0;
            std::string last;
            for (uint64_t k = 0; k < c["count"].get<uint64_t>(); ++k) {
                const uint64_t d = cols[F::kListIndex].u();
                if (k > 0) idx += d + 1;
                t += cols[F::kListTime].s();
                Listed l{idx, t, cols[F::kListKind].byte(), "", -1, 0, 0, 0, 0};
                cols[F::kListCommand].byte();
                if (l.kind & F::kKindByte) {
                    cols[F::kListBits].byte();
                    cols[F::kListBits].u();
                } else {
                    cols[F::kListBits].p += (l.kind & F::kKindLong) ? 16 : 6;
                }
                Reader& text = cols[F::kListText];
                const uint64_t common = text.u(), rest = text.u();
                l.text = last.substr(0, common) + std::string(raw.begin() + static_cast<std::ptrdiff_t>(text.p),
                                                              raw.begin() + static_cast<std::ptrdiff_t>(text.p + rest));
                text.p += rest;
                last = l.text;
                for (uint64_t m = cols[F::kListMarks].u(); m > 0; --m) {
                    cols[F::kListMarks].u();
                    cols[F::kListMarks].u();
                }
                l.meaning = cols[F::kListMeaning].u();
                l.crc = cols[F::kListCrc].byte();
                l.answers = cols[F::kListAnswers].u();
                l.line = (k == 0 ? 0 : out.back().line + 1) + cols[F::kListLine].u();
                out.push_back(std::move(l));
            }
        }
        const Bytes spans = inflate(data[which]["spans"]);
        Reader r(spans);
        for (auto& l : out) l.span = static_cast<int64_t>(r.u()) - 1;
        return out;
    }

    std::vector<Piece> pieces() const {
        std::vector<Piece> out;
        for (const auto& c : data["detail"]["chunks"])
            readPieces(inflate(c["data"]), c["cls"], c["first"], out, data.contains("upper"));
        return out;
    }

    // A data block as the page carries it.
    struct Block {
        uint64_t number;
        int64_t start, end, command;
        uint64_t block, width, length;
        std::vector<uint64_t> crc16;
        uint8_t crcBad = 0;
        std::map<unsigned, uint64_t> expected; // of the lines whose CRC16 does not hold
        uint8_t status;
        std::optional<int64_t> tokenStart, tokenEnd, busy, busyStart;
        uint64_t meaning;
        std::string text;
    };
    std::vector<Block> blocks() const {
        namespace F = mmc::report::format;
        std::vector<Block> out;
        json chunks = data["blocks"]["chunks"];
        for (const auto& c : data["blocks"]["extras"]) chunks.push_back(c);
        for (const auto& c : chunks) {
            const Bytes raw = inflate(c["data"]);
            auto cols = columns(raw);
            EXPECT_EQ(cols.size(), F::kBlockColumns);
            uint64_t number = c["first"];
            int64_t t = 0, command = 0;
            std::string last;
            for (uint64_t k = 0; k < c["count"].get<uint64_t>(); ++k) {
                Block b{};
                const uint64_t gap = cols[F::kBlockIndex].u();
                if (k > 0) number += gap + 1;
                b.number = number;
                b.start = t += cols[F::kBlockTime].s();
                b.end = b.start + static_cast<int64_t>(cols[F::kBlockEnd].u());
                b.command = command += cols[F::kBlockCommand].s();
                b.block = cols[F::kBlockNumber].u();
                b.width = cols[F::kBlockWidth].byte();
                b.length = cols[F::kBlockLength].u();
                Reader& crc = cols[F::kBlockCrc];
                for (uint64_t l = crc.u(); l > 0; --l) b.crc16.push_back(crc.u());
                if (!b.crc16.empty()) {
                    b.crcBad = crc.byte();
                    for (unsigned l = 0; l < b.crc16.size(); ++l)
                        if (b.crcBad & (1u << l)) b.expected[l] = crc.u();
                }
                b.status = cols[F::kBlockStatus].byte();
                if (const uint64_t from = cols[F::kBlockToken].u()) {
                    b.tokenStart = b.end + static_cast<int64_t>(from) - 1;
                    b.tokenEnd = *b.tokenStart + static_cast<int64_t>(cols[F::kBlockToken].u());
                }
                if (const uint64_t busy = cols[F::kBlockBusy].u()) {
                    b.busy = static_cast<int64_t>(busy) - 1;
                    if (const uint64_t from = cols[F::kBlockBusy].u()) b.busyStart = b.end + static_cast<int64_t>(from);
                }
                b.meaning = cols[F::kBlockMeaning].u();
                Reader& text = cols[F::kBlockText];
                const uint64_t common = text.u(), rest = text.u();
                b.text = last.substr(0, common) + std::string(raw.begin() + static_cast<std::ptrdiff_t>(text.p),
                                                              raw.begin() + static_cast<std::ptrdiff_t>(text.p + rest));
                text.p += rest;
                last = b.text;
                out.push_back(std::move(b));
            }
            for (const auto& col : cols) EXPECT_TRUE(col.done()) << "a column with more than its blocks";
        }
        return out;
    }
    // The bytes of the blocks that have them, by number.
    std::map<uint64_t, Bytes> blockBytes() const {
        std::map<uint64_t, Bytes> out;
        for (const auto& c : data["blocks"]["bytes"]["chunks"]) {
            const Bytes raw = inflate(c["data"]);
            Reader r(raw);
            uint64_t number = c["first"];
            for (uint64_t k = 0; k < c["count"].get<uint64_t>(); ++k) {
                const uint64_t gap = r.u();
                if (k > 0) number += gap + 1;
                const uint64_t n = r.u();
                out[number] = Bytes(raw.begin() + static_cast<std::ptrdiff_t>(r.p), raw.begin() + static_cast<std::ptrdiff_t>(r.p + n));
                r.p += n;
            }
            EXPECT_TRUE(r.done());
        }
        return out;
    }
    // The busy after each R1b response: [frame, length (-1: the capture ends first), start].
    std::vector<std::tuple<uint64_t, int64_t, int64_t>> busies() const {
        namespace F = mmc::report::format;
        std::vector<std::tuple<uint64_t, int64_t, int64_t>> out;
        const Bytes raw = inflate(data["busies"]["data"]);
        auto cols = columns(raw);
        uint64_t index = 0;
        int64_t from = 0;
        for (uint64_t k = 0; k < data["busies"]["count"].get<uint64_t>(); ++k) {
            index += cols[F::kBusyRecord].u();
            const int64_t length = static_cast<int64_t>(cols[F::kBusyLength].u()) - 1;
            from += cols[F::kBusyFrom].s();
            out.emplace_back(index, length, from);
        }
        return out;
    }

    json meanings() const {
        const Bytes raw = inflate(data["meanings"]);
        return json::parse(std::string(raw.begin(), raw.end()));
    }

    std::vector<uint64_t> problemIndices() const {
        const Bytes raw = inflate(data["problems"]["data"]);
        auto cols = columns(raw);
        std::vector<uint64_t> out;
        uint64_t i = 0;
        for (uint64_t k = 0; k < data["problems"]["count"].get<uint64_t>(); ++k) out.push_back(i += cols[0].u());
        return out;
    }
};

// ---- decoding a capture file as mmc-decode does

struct Decoded {
    std::string path;
    std::unique_ptr<mmc::capture::CaptureReader> reader;
    std::unique_ptr<mmc::pluginhost::PluginLibrary> plugin;
    std::unique_ptr<mmc::decode::DecodeHost> host;
    std::unique_ptr<mmc::store::ChangeStore> changes; // the capture's, read once, as the command does
    mmc::decode::DecodeOutcome outcome;
    std::vector<MmcRecord> decoded;
    TickScale scale;
    mmc::capture::Selection selection;
    bool viewDat = false;
    std::string unit = "ps";
    TimeBase hostUnit = mmc::capture::kPicosecond;

    std::span<const MmcRecord> records() const { return decoded; }

    mmc::report::ReportInput input() const {
        mmc::report::ReportInput in;
        in.capturePath = path;
        in.viewDat = viewDat;
        in.timeUnit = unit;
        in.ticksToHost = scale;
        in.display.toPicoseconds = TickScale::between(hostUnit, mmc::capture::kPicosecond);
        in.clk = {"CLK", 0};
        in.cmd = {"CMD", 1};
        in.dat0 = mmc::report::ChannelUse{"DAT0", 2};
        // DAT1 to DAT7 as the command gives them: those chosen.
        in.dataPhase.lines = mmc::capture::datBit(0);
        for (unsigned n = 1; n < mmc::capture::kDatLines; ++n) {
            if (!selection.upperDat[n - 1]) continue;
            in.upperDat[n - 1] = mmc::report::ChannelUse{fmt::format("DAT{}", n), *selection.upperDat[n - 1]};
            in.dataPhase.lines |= mmc::capture::datBit(n);
        }
        in.samples = in.samplesExamined = outcome.samplesExamined;
        in.records = records();
        in.changes = changes.get();
        in.captureFormat = reader->format();
        in.sampleRate = reader->sampleRate();
        in.ticksAreSamples = reader->ticksAreSamples();
        auto* h = host.get();
        in.format = [h](const MmcRecord& r, mmc::decode::Annotation& a) { h->format(r, a); };
        return in;
    }
    std::string page(const mmc::report::ReportLimits& limits = {}, mmc::report::ReportSummary* s = nullptr) const {
        return mmc::report::buildHtmlReport(input(), limits, s);
    }
};

std::unique_ptr<Decoded> decodeFile(const std::string& path, bool viewDat, const std::string& unit = "ps") {
    using namespace mmc::capture;
    auto d = std::make_unique<Decoded>();
    d->path = path;
    d->viewDat = viewDat;
    d->unit = unit;
    d->hostUnit = unit == "ns" ? kNanosecond : kPicosecond;
    d->reader = openCapture(path);
    Selection sel;
    sel.clk = *findUsualChannel(d->reader->channels(), Role::Clk);
    sel.cmd = *findUsualChannel(d->reader->channels(), Role::Cmd);
    sel.dat0 = findUsualChannel(d->reader->channels(), Role::Dat0);
    // DAT1 to DAT7 where the capture has them, as the command chooses them.
    for (unsigned n = 1; n < mmc::capture::kDatLines; ++n)
        sel.upperDat[n - 1] = findUsualChannel(d->reader->channels(), datRole(n)).index;
    d->reader->select(sel);
    d->selection = sel;
    d->scale = *TickScale::between(d->reader->timeBase(), d->hostUnit);
    d->changes = std::make_unique<mmc::store::ChangeStore>();
    ChangeList list;
    while (d->reader->nextChanges(list)) d->changes->append(list);
    d->reader->rewind();
    d->plugin = std::make_unique<mmc::pluginhost::PluginLibrary>(mmc::testhost::builtPluginPath());
    d->host = std::make_unique<mmc::decode::DecodeHost>(viewDat);
    d->host->bind(d->plugin->entry());
    mmc::store::RecordStore store({uint64_t{1} << 24, size_t{64} << 20, size_t{1} << 20, {}});
    d->outcome = d->host->decodeInto(*mmc::decode::serveStore(*d->changes, d->scale, path), store, {});
    const mmc::store::Records rs(store);
    for (uint64_t k = 0; k < rs.size(); ++k) d->decoded.push_back(rs[k]);
    return d;
}

// ---- the capture itself, sample by sample, for comparison

struct Samples {
    std::vector<int64_t> ticks;
    std::vector<uint8_t> levels;
    std::vector<int64_t> hostTimes;
    std::vector<size_t> accepted; // samples at rising CLK edges after a low phase of more than 256 host units
};

Samples samplesOf(mmc::capture::CaptureReader& r, const TickScale& scale) {
    Samples s;
    r.rewind();
    mmc::capture::Chunk c;
    while (r.next(c))
        for (size_t k = 0; k < c.count; ++k) {
            s.ticks.push_back(c.tick(k));
            s.levels.push_back(c.levels[k] & 7);
            s.hostTimes.push_back(scale.apply(c.tick(k)));
        }
    r.rewind();
    int64_t lastFall = 0;
    for (size_t i = 1; i < s.levels.size(); ++i) {
        const bool was = s.levels[i - 1] & 1, is = s.levels[i] & 1;
        if (was && !is) lastFall = s.hostTimes[i];
        if (!was && is && s.hostTimes[i] - lastFall > 256) s.accepted.push_back(i);
    }
    return s;
}

// What a record spans, from the accepted edges: a frame from the edge at its
// timestamp over `edges` of them, a byte over the 8 that end at its timestamp.
int64_t expectedSpan(const Samples& s, const MmcRecord& r, bool viewDat) {
    size_t e = 0;
    while (e < s.accepted.size() && s.hostTimes[s.accepted[e]] < r.timestamp) ++e;
    if (e == s.accepted.size() || s.hostTimes[s.accepted[e]] != r.timestamp) return -1;
    if (viewDat) return r.timestamp - s.hostTimes[s.accepted[e >= 7 ? e - 7 : 0]];
    const bool longOne = r.direction == 0 && (r.commandIndex == 2 || r.commandIndex == 9 || r.commandIndex == 10);
    const size_t last = e + (longOne ? 135 : 47);
    return last < s.accepted.size() ? s.hostTimes[s.accepted[last]] - r.timestamp : -1;
}

class ReportTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The script as a capture file (.sr or .vcd by the name); its frames.
    std::vector<mmc::synth::FrameRecord> synth(const std::string& name, const std::string& script,
                                               const mmc::synth::Options& o = {}) {
        mmc::synth::Summary ignored;
        return synth(name, script, o, ignored);
    }
    std::vector<mmc::synth::FrameRecord> synth(const std::string& name, const std::string& script,
                                               const mmc::synth::Options& o, mmc::synth::Summary& summary) {
        using namespace mmc::synth;
        struct Frames : RecordSink {
            std::vector<FrameRecord> frames;
            void frame(const FrameRecord& f) override { frames.push_back(f); }
        } sink;
        const Script s = Script::parse(script, name);
        if (name.ends_with(".vcd")) {
            VcdWriter w(path(name));
            summary = synthesize(s, w, &sink, o);
        } else {
            SrWriter w(path(name), SrOptions{200000, 1});
            summary = synthesize(s, w, &sink, o);
        }
        return sink.frames;
    }
    mmc::testing::ScratchDir scratch_{"report"};
    std::string dir_ = scratch_.dir();
};

// ---- spans

// A fine grid for the clock filter: 32 ps a sample and some 31 samples a
// cycle, so that every low phase is longer than 256 ps and glitches of 1 to 8
// samples are 32 to 256 ps.
const std::string kFine = "samplerate 31250M\nclock 1G\n";
const std::string kTraffic = "idle 20\ncmd 0 0\ncmd 8 0x1AA\nr7\ncmd 2 0\nr2 cid\ncmd 9 0xAAAA0000\nr2 csd\n"
                             "cmd 17 0x1000\nr1 state=tran ready_for_data\nblock random\ncmd 13 0xAAAA0000\n"
                             "r1 state=tran\nidle 20\n";

TEST_F(ReportTest, EachRecordSpansTheClockEdgesTheDecoderCounts) {
    struct Case {
        const char* name;
        const char* file;
        std::string script;
        bool viewDat;
        const char* unit;
        bool framesAsSent; // the decoder finds the frames the script sent
    };
    const Case cases[] = {
        {"demo", "demo.sr", "include demo\n", false, "ps", true},
        {"demo, bytes", "demo.sr", "include demo\n", true, "ps", true},
        {"demo as VCD", "demo.vcd", "include demo\n", false, "ps", true},
        {"demo in ns: only the 400 kHz part decodes", "demo.sr", "include demo\n", false, "ns", false},
        // 32 ps a sample: glitches up to 256 ps are no clock edges, longer ones are.
        {"jitter and short glitches", "short.sr", kFine + "jitter 3%\nglitches width=32ps..256ps chance=0.4\n" + kTraffic,
         false, "ps", true},
        {"jitter and short glitches, bytes", "short.sr",
         kFine + "jitter 3%\nglitches width=32ps..256ps chance=0.4\n" + kTraffic, true, "ps", true},
        {"glitches the decoder takes for edges", "long.sr",
         kFine + "glitches width=288ps..400ps chance=0.01\n" + kTraffic, false, "ps", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mmc::synth::Summary made;
        const auto sent = synth(c.file, c.script, {}, made);
        const auto d = decodeFile(path(c.file), c.viewDat, c.unit);
        ASSERT_GT(d->outcome.count, 0u);
        const Page page(d->page());
        const auto listed = page.listed();
        ASSERT_EQ(listed.size(), d->outcome.count);
        const Samples s = samplesOf(*d->reader, d->scale);
        if (made.glitches > 0) {
            // The glitches are there, and counted as edges or not as they should be.
            EXPECT_GT(made.glitches, 10u);
            if (c.framesAsSent) EXPECT_EQ(s.accepted.size(), made.cycles);
            else EXPECT_GT(s.accepted.size(), made.cycles);
        }
        for (size_t k = 0; k < listed.size(); ++k) {
            const MmcRecord& r = d->records()[k];
            ASSERT_EQ(listed[k].index, k);
            ASSERT_EQ(listed[k].time, r.timestamp);
            const int64_t want = expectedSpan(s, r, c.viewDat);
            ASSERT_NE(want, -1) << "record " << k;
            ASSERT_EQ(listed[k].span, want) << "record " << k;
        }
        // And by the synthesizer's own account (no code of the decoder's):
        // a frame lasts from the edge of its start bit to that of its last.
        if (c.framesAsSent && !c.viewDat) {
            std::vector<const mmc::synth::FrameRecord*> complete;
            for (const auto& f : sent)
                if (f.complete) complete.push_back(&f);
            ASSERT_EQ(complete.size(), listed.size());
            for (size_t k = 0; k < listed.size(); ++k)
                ASSERT_EQ(listed[k].span, complete[k]->endTimestamp - complete[k]->timestamp) << "frame " << k;
        }
    }
}

// ---- the waveform

TEST_F(ReportTest, TheWaveformIsTheCaptureWhereKeptAndItsLevelsElsewhere) {
    synth("demo.sr", "include demo\n");
    synth("demo.vcd", "include demo\n");
    synth("glitches.sr", kFine + "jitter 3%\nglitches width=32ps..320ps chance=0.4\n" + kTraffic);
    struct Limits {
        uint64_t buckets;
        size_t pieceEntries, chunkBytes;
    };
    const Limits limits[] = {{1, 8192, size_t{256} << 10}, {7, 37, 300}, {1000, 500, 4096}, {uint64_t{1} << 20, 8192, 1 << 18}};
    for (const char* file : {"demo.sr", "demo.vcd", "glitches.sr"}) {
        const auto d = decodeFile(path(file), false);
        const Samples s = samplesOf(*d->reader, d->scale);
        std::vector<mmc::report::SpanWanted> wanted;
        std::vector<bool> problem;
        for (size_t k = 0; k < d->outcome.count; ++k) {
            const MmcRecord& r = d->records()[k];
            mmc::report::SpanWanted w;
            w.timestamp = r.timestamp;
            w.edges = mmcIsLongResponse(r) ? mmc::kLongFrameBits : mmc::kShortFrameBits;
            w.problem = k % 5 == 3; // some, to see them first
            wanted.push_back(w);
        }
        for (const auto& l : limits) {
            SCOPED_TRACE(std::string(file) + ", " + std::to_string(l.buckets) + " buckets, pieces of " +
                         std::to_string(l.pieceEntries));
            mmc::report::WaveformLimits wl;
            wl.maxBuckets = l.buckets;
            wl.pieceEntries = l.pieceEntries;
            wl.chunkBytes = l.chunkBytes;
            const auto w = mmc::report::readWaveform(*d->changes, d->reader->ticksAreSamples(), d->scale, wanted, wl);
            ASSERT_EQ(w.samples, s.ticks.size());
            EXPECT_EQ(w.firstTick, s.ticks.front());
            EXPECT_EQ(w.endTick, s.ticks.back() + 1);
            EXPECT_EQ(w.acceptedEdges, s.accepted.size());

            // Buckets: the levels each stretch of ticks took, a level holding
            // from its sample to the next.
            std::vector<uint8_t> buckets(w.buckets.size(), 0);
            auto bucket = [&](int64_t tick) {
                return std::min<size_t>(static_cast<size_t>((tick - w.firstTick) / w.bucketTicks), buckets.size() - 1);
            };
            for (size_t i = 0; i < s.ticks.size(); ++i) {
                const uint8_t lv = s.levels[i];
                const uint8_t bits = static_cast<uint8_t>(((lv & 1) ? 2 : 1) | ((lv & 2) ? 8 : 4) | ((lv & 4) ? 32 : 16));
                const int64_t until = i + 1 < s.ticks.size() ? s.ticks[i + 1] - 1 : w.endTick - 1;
                for (size_t b = bucket(s.ticks[i]); b <= bucket(std::max(until, s.ticks[i])); ++b) buckets[b] |= bits;
            }
            EXPECT_EQ(w.buckets, buckets);
            EXPECT_LE(w.buckets.size(), l.buckets);

            // Detail: exactly the changes of the capture within each piece,
            // accepted edges marked; no two pieces overlap.
            std::vector<Piece> pieces;
            for (int cls = 0; cls < mmc::report::format::kDetailClasses; ++cls) {
                EXPECT_TRUE(w.complete[cls]);
                for (const auto& c : w.chunks[cls]) readPieces(inflate(c.packed), cls, c.firstTick, pieces);
            }
            std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
            ASSERT_FALSE(pieces.empty());
            std::vector<bool> accepted(s.ticks.size(), false);
            for (size_t e : s.accepted) accepted[e] = true;
            int64_t lastEnd = INT64_MIN;
            for (const auto& p : pieces) {
                ASSERT_GE(p.start, lastEnd);
                ASSERT_LT(p.start, p.end);
                lastEnd = p.end;
                auto i = static_cast<size_t>(std::lower_bound(s.ticks.begin(), s.ticks.end(), p.start) - s.ticks.begin());
                ASSERT_EQ(s.ticks[i], p.start);
                size_t e = 0;
                bool cmdMoved = false;
                for (; i < s.ticks.size() && s.ticks[i] < p.end; ++i) {
                    const bool changed = e == 0 || s.levels[i] != s.levels[i - 1];
                    if (!changed) continue;
                    if (e > 0 && ((s.levels[i] ^ s.levels[i - 1]) & 2)) cmdMoved = true;
                    ASSERT_LT(e, p.ticks.size());
                    ASSERT_EQ(p.ticks[e], s.ticks[i]);
                    ASSERT_EQ(p.flags[e] & 7, s.levels[i]);
                    ASSERT_EQ((p.flags[e] & 8) != 0, accepted[i]) << "sample " << i;
                    ++e;
                }
                ASSERT_EQ(e, p.ticks.size());
                // A piece in which CMD moves is never kept last.
                if (cmdMoved) {
                    EXPECT_LT(p.cls, mmc::report::format::kDetailDat0);
                }
            }
            // Every record lies in kept detail, and a record with a problem in
            // detail of the first class.
            for (size_t k = 0; k < wanted.size(); ++k) {
                ASSERT_GE(w.spans[k], 0);
                const int64_t a = wanted[k].timestamp, b = a + w.spans[k];
                for (const auto& p : pieces) {
                    const int64_t pa = d->scale.apply(p.start), pb = d->scale.apply(p.end);
                    if (pb <= a || pa > b) continue;
                    if (wanted[k].problem) EXPECT_EQ(p.cls, mmc::report::format::kDetailProblem) << "record " << k;
                    else EXPECT_LE(p.cls, mmc::report::format::kDetailCmd) << "record " << k;
                }
                auto covered = [&](int64_t t) {
                    return std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) {
                        return d->scale.apply(p.start) <= t && t < d->scale.apply(p.end);
                    });
                };
                EXPECT_TRUE(covered(a) && covered(b)) << "record " << k;
            }
        }
    }
}

// ---- the size limit

TEST_F(ReportTest, APageKeepsToItsLimitAndSaysWhatItLeftOut) {
    // Traffic with a bad CRC7 now and then, and frames that all have one,
    // long enough that a small page cannot hold them.
    mmc::synth::Options o;
    o.sampleLimit = 20000000;
    synth("traffic.sr", "include traffic\ncmd 13 0xAAAA0000 crc=0x00\nr1 state=tran\n", o);
    synth("bad.sr", "samplerate 100M\nclock 25M\ncmd 13 0xAAAA0000 crc=0x00\nr1 state=tran crc=0x00\n", o);
    struct Case {
        const char* file;
        bool viewDat;
    };
    for (const Case& c : {Case{"traffic.sr", false}, Case{"traffic.sr", true}, Case{"bad.sr", false}}) {
        const bool viewDat = c.viewDat;
        const auto d = decodeFile(path(c.file), viewDat);
        for (const uint64_t limit : {uint64_t{20000000}, uint64_t{2000000}, uint64_t{600000}, uint64_t{200000}}) {
            SCOPED_TRACE(std::string(c.file) + (viewDat ? ", bytes, " : ", frames, ") + std::to_string(limit));
            mmc::report::ReportLimits l;
            l.pageBytes = limit;
            mmc::report::ReportSummary summary;
            const Page page(d->page(l, &summary));
            EXPECT_LE(page.html.size(), limit);
            EXPECT_EQ(summary.pageBytes, page.html.size());
            EXPECT_EQ(page.dataText.find('<'), std::string::npos);

            const auto listed = page.listed();
            const auto problems = page.problemIndices();
            EXPECT_EQ(summary.listed, listed.size());
            EXPECT_EQ(summary.problems, page.data["problems"]["all"].get<size_t>());
            EXPECT_LE(problems.size(), summary.problems);
            if (!viewDat) {
                EXPECT_GT(summary.problems, 5u);
            }
            // A prefix of the records, then only records with a problem.
            const uint64_t prefix = page.data["list"]["prefixEnd"];
            for (size_t k = 0; k < listed.size(); ++k) {
                if (k < prefix) {
                    ASSERT_EQ(listed[k].index, k);
                } else {
                    ASSERT_TRUE(std::binary_search(problems.begin(), problems.end(), listed[k].index)) << k;
                }
            }
            // Detail: problems first, then CMD, then DAT0; nothing after a cut.
            int lastClass = 0;
            for (const auto& ch : page.data["detail"]["chunks"]) {
                EXPECT_GE(ch["cls"].get<int>(), lastClass);
                lastClass = ch["cls"];
            }
            const auto& whole = page.data["detail"]["whole"];
            for (int cls = 0; cls < 3; ++cls) {
                if (whole[cls].get<bool>()) continue;
                for (const auto& ch : page.data["detail"]["chunks"]) EXPECT_LE(ch["cls"].get<int>(), cls);
            }
            // The notes say so exactly when something is left out.
            const bool everything = listed.size() == d->outcome.count && summary.waveformWhole &&
                                    problems.size() == summary.problems &&
                                    (viewDat ? page.data["runs"]["count"] == page.data["runs"]["all"]
                                             : page.data["frames"]["count"].get<uint64_t>() == d->outcome.count);
            EXPECT_EQ(summary.notes.empty(), everything) << (summary.notes.empty() ? "" : summary.notes[0]);
            EXPECT_EQ(page.data["notes"].size(), summary.notes.size());
            if (limit == 20000000) {
                EXPECT_TRUE(everything);
            }
            // Problem frames keep their waveform before anything else does.
            if (!viewDat && limit >= 600000 && std::string(c.file) == "traffic.sr") {
                EXPECT_TRUE(whole[0].get<bool>());
                for (uint64_t p : problems) EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.index == p; }));
            }
        }
    }
}

// Where the decode chose no channel for DAT1, the page's lanes are CLK, CMD
// and DAT0: a change of DAT1 alone (here between the clock's edges) is no
// change of the page's waveform: no entry of detail, not counted, and the
// page's waveform is that of the capture without it. Where it did, DAT1 is
// a lane of its own, each change of it an entry.
TEST_F(ReportTest, TheOtherDataLinesAreInTheWaveformOnlyWhereChosen) {
    std::string vcd = "$timescale 1ns $end\n$scope module tb $end\n$var wire 1 ! clk $end\n$var wire 1 \" cmd $end\n"
                      "$var wire 1 # dat0 $end\n$var wire 1 $ dat1 $end\n$upscope $end\n$enddefinitions $end\n"
                      "#0\n0!\n1\"\n1#\n1$\n";
    uint64_t laneChanges = 1; // the first sample
    uint64_t dat1Changes = 0;
    for (int k = 1, dat1 = 1; k <= 400; ++k) {
        vcd += fmt::format("#{}\n{}!\n", 10 * k, k % 2);
        ++laneChanges;
        if (k % 3 != 0) continue;
        vcd += fmt::format("#{}\n{}$\n", 10 * k + 3, (k / 3) % 2);
        dat1Changes += (k / 3) % 2 != dat1;
        dat1 = (k / 3) % 2;
    }
    vcd += "#4010\n";
    mmc::fixtures::writeFile(path("wide.vcd"), vcd);
    const auto d = decodeFile(path("wide.vcd"), false);
    ASSERT_TRUE(d->selection.upperDat[0]);
    auto alone = d->input();
    alone.upperDat = {};
    const Page page(mmc::report::buildHtmlReport(alone, {}));
    uint64_t entries = 0;
    for (const auto& p : page.pieces()) {
        for (size_t k = 1; k < p.flags.size(); ++k)
            EXPECT_NE(p.flags[k] & 7, p.flags[k - 1] & 7) << "a change of no lane at tick " << p.ticks[k];
        EXPECT_TRUE(p.upper.empty());
        entries += p.flags.size();
    }
    EXPECT_GT(entries, 10u);
    EXPECT_EQ(page.data["changes"].get<uint64_t>(), laneChanges);
    EXPECT_FALSE(page.data.contains("upper"));
    EXPECT_FALSE(page.data["coarse"].contains("upper"));
    EXPECT_FALSE(page.data["channels"].contains("DAT1"));
    // The same capture without DAT1: the same waveform, byte for byte.
    std::string narrow;
    std::istringstream lines(vcd);
    for (std::string l; std::getline(lines, l);)
        if (l.find("dat1") == std::string::npos && (l.empty() || l.back() != '$')) narrow += l + "\n";
    mmc::fixtures::writeFile(path("narrow.vcd"), narrow);
    const auto n = decodeFile(path("narrow.vcd"), false);
    ASSERT_FALSE(n->selection.upperDat[0]);
    const Page without(n->page());
    for (const char* key : {"coarse", "detail", "changes", "edges", "frames"}) EXPECT_EQ(page.data[key], without.data[key]) << key;

    // DAT1 chosen: a lane; every change of it an entry.
    const Page wide(d->page());
    EXPECT_EQ(wide.data["upper"], json({1}));
    EXPECT_EQ(wide.data["channels"]["DAT1"]["index"], 3);
    EXPECT_EQ(wide.data["changes"].get<uint64_t>(), laneChanges + dat1Changes);
    for (const auto& p : wide.pieces()) {
        ASSERT_EQ(p.upper.size(), p.flags.size());
        for (size_t k = 1; k < p.flags.size(); ++k)
            EXPECT_TRUE((p.flags[k] & 7) != (p.flags[k - 1] & 7) || p.upper[k] != p.upper[k - 1]) << p.ticks[k];
    }
}

// The upper lines' waveform is the capture's: on four and on eight lines,
// each entry's DAT1 to DAT7 levels those of its sample, and each bucket's
// bits the levels those lines took in it.
TEST_F(ReportTest, TheUpperLinesWaveformIsTheCapturesToo) {
    for (const char* preset : {"sd-4bit", "emmc-8bit"}) {
        SCOPED_TRACE(preset);
        const std::string file = std::string(preset) + ".sr";
        synth(file, std::string("include ") + preset + "\n");
        const auto d = decodeFile(path(file), false);
        const auto in = d->input();
        mmc::capture::Levels upper = 0;
        for (unsigned n = 1; n < mmc::capture::kDatLines; ++n)
            if (in.upperDat[n - 1]) upper = static_cast<mmc::capture::Levels>(upper | mmc::capture::datBit(n));
        ASSERT_EQ(upper, std::string(preset) == "sd-4bit" ? 0x38 : 0x3F8);
        // The capture sample by sample, every line.
        std::vector<int64_t> ticks;
        std::vector<uint16_t> levels;
        d->reader->rewind();
        mmc::capture::Chunk c;
        while (d->reader->next(c))
            for (size_t k = 0; k < c.count; ++k) {
                ticks.push_back(c.tick(k));
                levels.push_back(c.levels[k]);
            }
        d->reader->rewind();
        for (const uint64_t buckets : {uint64_t{1} << 20, uint64_t{977}}) {
            mmc::report::WaveformLimits wl;
            wl.maxBuckets = buckets;
            const auto w = mmc::report::readWaveform(*d->changes, true, d->scale, {}, wl, upper);
            ASSERT_EQ(w.upperBytes, std::string(preset) == "sd-4bit" ? 1u : 2u);
            ASSERT_EQ(w.upperBuckets.size(), w.buckets.size() * w.upperBytes);
            std::vector<uint8_t> want(w.upperBuckets.size(), 0);
            auto bucket = [&](int64_t tick) {
                return std::min<size_t>(static_cast<size_t>((tick - w.firstTick) / w.bucketTicks), w.buckets.size() - 1);
            };
            for (size_t i = 0; i < ticks.size(); ++i) {
                unsigned bits = 0;
                for (unsigned n = 1; n < mmc::capture::kDatLines; ++n)
                    if (upper & mmc::capture::datBit(n)) bits |= ((levels[i] & mmc::capture::datBit(n)) ? 2u : 1u) << (2 * (n - 1));
                const int64_t until = i + 1 < ticks.size() ? ticks[i + 1] - 1 : w.endTick - 1;
                for (size_t b = bucket(ticks[i]); b <= bucket(std::max(until, ticks[i])); ++b)
                    for (unsigned k = 0; k < w.upperBytes; ++k) want[b * w.upperBytes + k] |= static_cast<uint8_t>(bits >> (8 * k));
            }
            EXPECT_EQ(w.upperBuckets, want);
            // Each entry of detail: the sample's levels, every line drawn.
            std::vector<Piece> pieces;
            for (int cls = 0; cls < mmc::report::format::kDetailClasses; ++cls)
                for (const auto& ch : w.chunks[cls]) readPieces(inflate(ch.packed), cls, ch.firstTick, pieces, true);
            ASSERT_FALSE(pieces.empty());
            size_t entries = 0;
            for (const auto& p : pieces)
                for (size_t e = 0; e < p.ticks.size(); ++e, ++entries) {
                    const size_t i = static_cast<size_t>(std::lower_bound(ticks.begin(), ticks.end(), p.ticks[e]) - ticks.begin());
                    ASSERT_EQ(ticks[i], p.ticks[e]);
                    ASSERT_EQ(p.flags[e] & 7, levels[i] & 7);
                    ASSERT_EQ(p.upper[e], (levels[i] & upper) >> 3) << "tick " << p.ticks[e];
                }
            EXPECT_GT(entries, 1000u);
        }
    }
}

// ---- the data phase

// The data blocks of a page of frames are the data phase's, as its decoder
// finds them: each block's facts, bytes, meaning and text; and what the data
// phase adds to the frames (a command's no_data, an R1b's busy, the frames'
// lines in mmc-decode's JSON lines, as mmc-decode writes them).
TEST_F(ReportTest, TheDataBlocksAreTheDataPhasesBlocks) {
    namespace dp = mmc::dataphase;
    struct Case {
        const char* file;
        std::string script;
    };
    const Case cases[] = {{"sd4.sr", "include sd-4bit\n"}, {"emmc8.sr", "include emmc-8bit\n"}, {"refused.sr", mmc::reporttest::kRefusedWrite},
                          {"demo.sr", "include demo\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        synth(c.file, c.script);
        const auto d = decodeFile(path(c.file), false);
        const auto in = d->input();
        // The walk, records and blocks interleaved as mmc-decode writes them.
        dp::DataPhaseWalk walk(*d->changes, d->scale, in.records, in.dataPhase);
        std::vector<dp::DataBlock> blocks;
        std::vector<std::pair<uint64_t, dp::FrameNote>> notes;
        const uint64_t n = d->records().size();
        for (uint64_t k = 0; k <= n; ++k) {
            ASSERT_TRUE(walk.advanceTo(k));
            dp::DataBlock b;
            while (walk.takeBlock(k < n ? std::optional(d->records()[k].timestamp) : std::nullopt, b)) blocks.push_back(std::move(b));
            if (k == n) break;
            const dp::FrameNote note = walk.takeNote(k);
            if (note.problems || note.r1b) notes.emplace_back(k, note);
        }
        ASSERT_FALSE(blocks.empty());
        const Page page(d->page());
        EXPECT_EQ(page.data["counts"]["dataBlocks"], blocks.size());
        EXPECT_EQ(page.data["blocks"]["all"], blocks.size());
        const auto got = page.blocks();
        const auto bytes = page.blockBytes();
        const json meanings = page.meanings();
        ASSERT_EQ(got.size(), blocks.size());
        EXPECT_EQ(bytes.size(), blocks.size());
        size_t bad = 0, written = 0;
        for (size_t k = 0; k < blocks.size(); ++k) {
            SCOPED_TRACE(k);
            const dp::DataBlock& b = blocks[k];
            const auto& g = got[k];
            EXPECT_EQ(g.number, k);
            EXPECT_EQ(g.start, b.start);
            EXPECT_EQ(g.end, b.end);
            EXPECT_EQ(static_cast<uint64_t>(g.command), b.commandRecord);
            EXPECT_EQ(g.block, b.block);
            EXPECT_EQ(g.width, b.width);
            EXPECT_EQ(g.length, b.bytes.size());
            ASSERT_EQ(g.crc16.size(), b.crcLines);
            for (unsigned l = 0; l < b.crcLines; ++l) {
                EXPECT_EQ(g.crc16[l], b.crc16[l]);
                // What each line should carry: its own where it holds.
                const uint16_t should = dp::lineCrc16(b.bytes, b.width, l);
                EXPECT_EQ((g.crcBad >> l) & 1u, should != b.crc16[l] ? 1u : 0u);
                if (should != b.crc16[l]) {
                    EXPECT_EQ(g.expected.at(l), should);
                }
            }
            EXPECT_EQ(g.crcBad, b.crcBad);
            EXPECT_EQ(g.status, !b.crcStatus                                  ? mmc::report::format::kStatusNone
                                : *b.crcStatus == dp::CrcStatus::Accepted   ? mmc::report::format::kStatusAccepted
                                : *b.crcStatus == dp::CrcStatus::CrcError   ? mmc::report::format::kStatusCrcError
                                                                            : mmc::report::format::kStatusWriteError);
            EXPECT_EQ(g.tokenStart, b.tokenStart);
            EXPECT_EQ(g.tokenEnd, b.tokenEnd);
            EXPECT_EQ(g.busy, b.busy);
            EXPECT_EQ(g.busyStart, b.busyStart);
            if (b.written()) {
                ++written;
                EXPECT_TRUE(b.tokenStart && b.tokenEnd && b.busy);
                EXPECT_LT(b.end, *b.tokenStart);
                EXPECT_GT(*b.tokenEnd, *b.tokenStart);
            }
            EXPECT_EQ(bytes.at(k), b.bytes);
            EXPECT_EQ(g.text, mmc::decode::blockText(b, in.display));
            ASSERT_GT(g.meaning, 0u);
            const json& m = meanings.at(g.meaning - 1);
            EXPECT_EQ(m["c"], b.command.text());
            EXPECT_EQ(m.value("n", ""), std::string(b.name));
            std::vector<std::string> problems;
            for (unsigned bit = 0; bit < dp::kDataProblemKinds; ++bit)
                if (b.problems & (1u << bit)) problems.emplace_back(dp::dataProblemName(bit));
            EXPECT_EQ(m.value("p", std::vector<std::string>{}), problems);
            bad += !problems.empty();
            const json fields = m.value("f", json::array());
            ASSERT_EQ(fields.size(), b.fields.size());
            for (size_t f = 0; f < fields.size(); ++f)
                EXPECT_EQ(fields[f][0].get<std::string>() + "=" + fields[f][1].get<std::string>(),
                          mmc::decode::fieldsText({b.fields[f]}, false));
        }
        // The frames: the busy after each R1b response, a data command's
        // no_data among its problems, each listed frame's line.
        std::vector<std::tuple<uint64_t, int64_t, int64_t>> busies;
        for (const auto& [k, note] : notes) {
            if (!note.r1b) continue;
            const MmcRecord& r = d->records()[k];
            const int64_t end = r.timestamp + page.listed()[k].span;
            busies.emplace_back(k, note.busy ? *note.busy : -1, note.busyStart ? *note.busyStart : end);
        }
        EXPECT_EQ(page.busies(), busies);
        EXPECT_FALSE(busies.empty());
        const auto listed = page.listed();
        ASSERT_EQ(listed.size(), n);
        for (const auto& [k, note] : notes) {
            if (!(note.problems & dp::kDataNoData)) continue;
            const auto p = meanings.at(listed[k].meaning - 1).value("p", std::vector<std::string>{});
            EXPECT_EQ(p.back(), "no_data") << k;
            ++bad;
        }
        // mmc-decode's own lines.
        const auto out = mmc::reporttest::runDecode({"--format", "jsonl", path(c.file)}, dir_);
        ASSERT_EQ(out.exitCode, 0) << out.err;
        std::istringstream lines(out.out);
        uint64_t line = 0, frame = 0, blocksSeen = 0;
        for (std::string l; std::getline(lines, l); ++line) {
            if (l.rfind("{\"kind\":\"data_block\"", 0) == 0) {
                ++blocksSeen;
                continue;
            }
            ASSERT_LT(frame, n);
            EXPECT_EQ(listed[frame].line, line) << "frame " << frame;
            ++frame;
        }
        EXPECT_EQ(frame, n);
        EXPECT_EQ(blocksSeen, blocks.size());
        uint64_t counted = 0;
        for (const auto& [code, count] : page.data["problemCounts"].items()) counted += count.get<uint64_t>();
        EXPECT_GE(counted, bad);
        if (std::string(c.file) == "refused.sr") {
            EXPECT_EQ(page.data["problemCounts"], json({{"crc16", 1}, {"crc_status", 1}, {"no_data", 1}}));
            EXPECT_EQ(written, 2u);
        }
    }
}

// A page of data bytes with the frames of the same capture beside it: the
// frames listed with their text, on the timeline with their spans and their
// problems, as the frames' own page has them; the data bytes as on a page
// without the frames.
TEST_F(ReportTest, APageOfDataBytesCarriesTheFramesBesideThem) {
    synth("mixed.sr", "samplerate 100M\nclock 25M\ncmd 9 0\nr2 csd sd2\ncmd 13 0xAAAA0000 crc=0x00\nr1 state=tran\n"
                      "cmd 17 0x1000\nr1 state=tran address_error\nblock random\ncmd 13 0\ncmd 24 0x2000\nr1 state=tran\n"
                      "block inc busy=20\n");
    const auto bytes = decodeFile(path("mixed.sr"), true), frames = decodeFile(path("mixed.sr"), false);
    auto in = bytes->input();
    auto* h = frames->host.get();
    in.frames = mmc::report::FrameView{frames->records(), [h](const MmcRecord& r, mmc::decode::Annotation& a) { h->format(r, a); }, {}};
    const Page both(mmc::report::buildHtmlReport(in, {}));
    const Page framePage(frames->page()), bytePage(bytes->page());
    auto rows = [](const std::vector<Page::Listed>& l) {
        std::vector<std::tuple<uint64_t, int64_t, std::string, int64_t, uint8_t, uint64_t>> out;
        for (const auto& r : l) out.emplace_back(r.index, r.time, r.text, r.span, r.crc, r.answers);
        return out;
    };
    const auto listedFrames = rows(both.listed("frameList"));
    ASSERT_EQ(listedFrames.size(), frames->records().size());
    EXPECT_EQ(listedFrames, rows(framePage.listed()));
    for (const auto& f : listedFrames) EXPECT_GE(std::get<3>(f), 0);
    EXPECT_EQ(both.data["frames"], framePage.data["frames"]);
    EXPECT_EQ(both.data["problems"], framePage.data["problems"]);
    EXPECT_EQ(both.data["problemCounts"], framePage.data["problemCounts"]);
    EXPECT_EQ(both.data["problemCounts"]["crc7"], 1);
    EXPECT_EQ(both.data["problemCounts"]["no_response"], 1);
    EXPECT_EQ(both.data["counts"]["frames"], frames->records().size());
    EXPECT_EQ(both.data["counts"]["commands"], framePage.data["counts"]["commands"]);
    // The data bytes as without the frames.
    EXPECT_EQ(rows(both.listed()), rows(bytePage.listed()));
    EXPECT_EQ(both.data["runs"], bytePage.data["runs"]);
    EXPECT_TRUE(bytePage.data["problemCounts"].empty());
    EXPECT_FALSE(bytePage.data.contains("frameList"));
}

// The kind of a field in the page's meanings, by how the JSON output types it.
int kindOf(mmc::protocol::Field::Kind k) {
    namespace F = mmc::report::format;
    using K = mmc::protocol::Field::Kind;
    switch (k) {
    case K::Dec: return F::kFieldDec;
    case K::Hex: return F::kFieldHex;
    case K::Bool: return F::kFieldBool;
    case K::Text: return F::kFieldText;
    case K::Chars: return F::kFieldChars;
    case K::Names: return F::kFieldNames;
    }
    return -1;
}

// With the protocol view, each listed record carries its command, name,
// response type, fields and problems as the interpreter gives them, also
// where the page lists only some records (the view is asked twice).
TEST_F(ReportTest, TheProtocolViewGivesEachRecordItsMeaning) {
    // Commands with arguments of their own (text that does not repeat, so
    // that a small page lists only some), now and then a bad CRC7, a command
    // left unanswered, an error in the status; and a data block.
    std::string script = "samplerate 100M\nclock 25M\ncmd 41 0x40FF8000\nr3 ready ccs 0x00FF8000\ncmd 9 0\n"
                         "r2 csd sd2\ncmd 10 0\nr2 cid mid=3 crc=0x11\ncmd 17 0x1000\nr1 state=tran\nblock random\n";
    for (int k = 0; k < 2000; ++k) {
        script += fmt::format("cmd 13 0x{:08X}{}\n", static_cast<uint32_t>(k) * 2654435761u, k % 50 == 7 ? " crc=0x00" : "");
        if (k % 70 == 3) continue;
        script += k % 90 == 5 ? "r1 state=tran address_error\n" : "r1 state=tran\n";
    }
    synth("unique.sr", script);
    for (const bool viewDat : {false, true}) {
        const auto d = decodeFile(path("unique.sr"), viewDat);
        const auto want = mmc::protocol::interpretAll(d->records(), viewDat);
        for (const uint64_t limit : {uint64_t{20000000}, uint64_t{250000}}) {
            SCOPED_TRACE((viewDat ? "bytes, " : "frames, ") + std::to_string(limit));
            auto in = d->input();
            in.meaning = mmc::report::protocolMeaning(d->records(), viewDat);
            mmc::report::ReportLimits l;
            l.pageBytes = limit;
            const Page page(mmc::report::buildHtmlReport(in, l));
            const json meanings = page.meanings();
            const auto listed = page.listed();
            ASSERT_FALSE(listed.empty());
            if (limit < 1000000 && !viewDat) {
                EXPECT_LT(page.data["list"]["prefixEnd"].get<uint64_t>(), d->outcome.count);
                EXPECT_GT(listed.size(), page.data["list"]["prefixEnd"].get<uint64_t>()); // and problems after it
            }
            for (const auto& r : listed) {
                const auto& m = want[r.index];
                ASSERT_GT(r.meaning, 0u) << r.index;
                const json& got = meanings.at(r.meaning - 1);
                EXPECT_EQ(got.value("c", ""), m.command ? m.command->text() : "") << r.index;
                EXPECT_EQ(got.value("n", ""), std::string(m.name)) << r.index;
                EXPECT_EQ(got.value("r", ""), std::string(mmc::protocol::responseName(m.response))) << r.index;
                std::vector<std::string> problems;
                for (unsigned b = 0; b < mmc::protocol::kProblemKinds; ++b)
                    if (m.problems & (1u << b)) problems.emplace_back(mmc::protocol::problemName(b));
                EXPECT_EQ(got.value("p", std::vector<std::string>{}), problems) << r.index;
                // Every field as --explain shows it (a bit as 0 or 1), with
                // the kind that says how the JSON output types it.
                const json fields = got.value("f", json::array());
                ASSERT_EQ(fields.size(), m.fields.size()) << r.index;
                for (size_t f = 0; f < fields.size(); ++f) {
                    const auto& field = m.fields[f];
                    EXPECT_EQ(fields[f][0], std::string(field.name)) << r.index;
                    EXPECT_EQ(std::string(field.name) + "=" + fields[f][1].get<std::string>(),
                              mmc::decode::fieldsText({field}, false)) << r.index;
                    EXPECT_EQ(fields[f][2].get<int>(), kindOf(field.kind)) << r.index << " " << field.name;
                }
                // The CRC7 expected, where the interpreter checks one: the
                // frame's own where it holds, another where it does not.
                const MmcRecord rec = d->records()[r.index];
                if (m.crc7Ok) EXPECT_EQ(r.crc == mmcCrc7View(rec), *m.crc7Ok) << r.index;
                else EXPECT_EQ(r.crc, mmc::report::format::kCrcNone) << r.index;
                EXPECT_EQ(r.answers, m.answers ? r.index - *m.answers : 0) << r.index;
            }
            // Every record with a problem is among the page's, by its code.
            std::vector<uint64_t> bad;
            std::map<std::string, uint64_t> counts;
            for (size_t k = 0; k < want.size(); ++k) {
                if (!want[k].problems) continue;
                bad.push_back(k);
                for (unsigned b = 0; b < mmc::protocol::kProblemKinds; ++b)
                    if (want[k].problems & (1u << b)) ++counts[std::string(mmc::protocol::problemName(b))];
            }
            EXPECT_EQ(page.problemIndices(), bad);
            for (const auto& [code, n] : counts) EXPECT_EQ(page.data["problemCounts"][code].get<uint64_t>(), n) << code;
            if (!viewDat) {
                EXPECT_GT(counts["crc7"], 0u);
                EXPECT_GT(counts["no_response"], 0u);
                EXPECT_GT(counts["status_error"], 0u);
            }
        }
    }
}

// Ctrl-C while the page is made: no page, and nothing half written.
TEST_F(ReportTest, AnInterruptedReportWritesNothing) {
    synth("demo.sr", "include demo\n");
    const auto d = decodeFile(path("demo.sr"), false);
    mmc::common::InterruptFlag stop{1};
    auto in = d->input();
    in.interrupted = &stop;
    EXPECT_THROW(mmc::report::writeHtmlReport(path("x.html"), in), mmc::report::Interrupted);
    EXPECT_FALSE(fs::exists(path("x.html")));
    EXPECT_FALSE(fs::exists(path("x.html.part")));
    stop = 0;
    EXPECT_NO_THROW(mmc::report::writeHtmlReport(path("x.html"), in));
    EXPECT_TRUE(fs::exists(path("x.html")));
}

// ---- the option, as users meet it

TEST_F(ReportTest, TheHtmlOptionWritesThePageOrSaysWhyNot) {
    synth("demo.sr", "include demo\n");
    const std::string capture = path("demo.sr");
    mmc::fixtures::writeFile(path("bad.sr"), "PK\x03\x04 not a zip");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string page; // written, or "" for none
        const char* says; // in stderr
    };
    const Case cases[] = {
        {"frames", {"--html", path("f.html"), capture}, 0, path("f.html"), ""},
        {"data bytes", {"--view-dat", "--html", path("b.html"), capture}, 0, path("b.html"), ""},
        {"to stdout", {"--html", "-", capture}, 0, "-", ""},
        {"a directory that is not there", {"--html", path("none/x.html"), capture}, 1, "", "none/x.html"},
        {"with --format", {"--html", path("x.html"), "--format", "jsonl", capture}, 2, "", "--format"},
        {"a damaged capture", {"--html", path("x.html"), path("bad.sr")}, 2, "", "bad.sr"},
        {"a limit too small", {"--html", path("x.html"), "--html-max-size", "100kB", capture}, 2, "", "--html-max-size"},
        {"the capture itself", {"--html", capture, capture}, 2, "", "is the capture itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = mmc::reporttest::runDecode(c.args, dir_);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.page != "-") {
            EXPECT_EQ(r.out, "");
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err, "");
            const std::string html = c.page == "-" ? r.out : mmc::fixtures::readFile(c.page);
            EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
            EXPECT_NE(html.find("</html>"), std::string::npos);
        } else {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(path("x.html")));
        }
        for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
}

// The page goes to an exclusive temporary file in the target's folder (a
// name of its own, nothing there followed or opened) and replaces the
// target at the end: a link, a file or a FIFO named after the target is
// left alone, two runs on one path both write it, a write that fails leaves
// the old page and nothing else; a page never replaces its capture, by any
// name. A signal that ends the program mid-write leaves nothing either.
TEST_F(ReportTest, ThePageIsWrittenThroughAnExclusiveTemporaryFile) {
    synth("demo.sr", "include demo\n");
    const std::string capture = path("demo.sr"), target = path("r.html"), part = target + ".part";
    const std::string before = mmc::fixtures::readFile(capture);
    auto run = [&](std::vector<std::string> args) { return mmc::reporttest::runDecode(args, dir_); };
    auto temporaries = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind(".r.html.", 0) == 0;
        return n;
    };
    auto isPage = [](const std::string& file) {
        const std::string html = mmc::fixtures::readFile(file);
        return html.rfind("<!doctype html>", 0) == 0 && html.find("</html>") != std::string::npos;
    };

    // A link where the old writer put its part: what it points to stays.
    mmc::fixtures::writeFile(path("victim"), "not a page");
    fs::create_symlink(path("victim"), part);
    auto r = run({"--html", target, capture});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(mmc::fixtures::readFile(path("victim")), "not a page");
    EXPECT_TRUE(fs::is_symlink(part));
    EXPECT_TRUE(isPage(target));
    fs::remove(part);
    // A file of the user's own by that name stays as it is.
    mmc::fixtures::writeFile(part, "mine");
    r = run({"--html", target, capture});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(mmc::fixtures::readFile(part), "mine");
    fs::remove(part);
    // A FIFO there is not opened (it would wait for a reader for ever).
    ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    r = run({"--html", target, capture});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_fifo(part));
    fs::remove(part);
    EXPECT_EQ(temporaries(), 0);

    // Two runs on one path at once: each writes a whole page.
    {
        const std::string a = path("run-a"), b = path("run-b");
        fs::create_directories(a);
        fs::create_directories(b);
        mmc::testing::RunOptions oa, ob;
        oa.dir = a;
        ob.dir = b;
        const pid_t pa = mmc::testing::startProgram({MMC_DECODE_EXE, "--html", target, capture}, oa);
        const pid_t pb = mmc::testing::startProgram({MMC_DECODE_EXE, "--view-dat", "--html", target, capture}, ob);
        EXPECT_EQ(mmc::testing::waitProgram(pa, oa).exitCode, 0);
        EXPECT_EQ(mmc::testing::waitProgram(pb, ob).exitCode, 0);
        EXPECT_TRUE(isPage(target));
        EXPECT_EQ(temporaries(), 0);
    }

    // A write that fails (a file size limit): the old page stays, nothing else.
    const std::string old = mmc::fixtures::readFile(target);
    mmc::testing::RunOptions o;
    o.dir = dir_;
    r = mmc::testing::runProgram({"/bin/sh", "-c", "ulimit -f 40; exec \"$0\" \"$@\"", MMC_DECODE_EXE, "--html", target, capture}, o);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("r.html"), std::string::npos) << r.err;
    EXPECT_EQ(mmc::fixtures::readFile(target), old);
    EXPECT_EQ(temporaries(), 0);

    // Never over the capture: by its name, another name for it, a link to it.
    fs::create_hard_link(capture, path("same.sr"));
    fs::create_symlink(capture, path("link.sr"));
    for (const std::string& page : {capture, path("same.sr"), path("link.sr"), path("./demo.sr")}) {
        SCOPED_TRACE(page);
        r = run({"--html", page, capture});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("is the capture itself"), std::string::npos) << r.err;
        EXPECT_EQ(mmc::fixtures::readFile(capture), before);
    }
    EXPECT_TRUE(fs::is_symlink(path("link.sr")));

    // A signal that ends the program while the page is written (here
    // SIGXFSZ, at a file size limit, as any of SIGINT, SIGTERM, SIGHUP,
    // SIGQUIT, SIGPIPE would): the old page stays, and no temporary file.
    const auto d = decodeFile(capture, false);
    const auto in = d->input();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            mmc::report::writeHtmlReport(target, in);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(mmc::fixtures::readFile(target), old);
    EXPECT_EQ(temporaries(), 0);
}

} // namespace
