// The report page as an instrument, in headless Chromium: times exact at
// any zoom with cursors and a zero, problems that can be found and stepped
// through, the chosen record in detail, a waveform that never draws a
// summary as signal, and the page's keys, colours and loading line. Each
// test drives the page as a user does and reads back what it shows.
#include "page_fixture.h"

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using namespace mmc::pagetest;

// An exact time as the page writes it ("2.399000120 s", "-40 ps", "+1.5 ns")
// in picoseconds.
int64_t exactPs(std::string text) {
    int sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.erase(0, 1);
    }
    const size_t space = text.find(' ');
    const std::string number = text.substr(0, space), unit = text.substr(space + 1);
    static const std::map<std::string, int> digits{{"s", 12}, {"ms", 9}, {"us", 6}, {"ns", 3}, {"ps", 0}};
    const auto d = digits.find(unit);
    if (d == digits.end()) {
        ADD_FAILURE() << "not a time: " << text;
        return 0;
    }
    const size_t dot = number.find('.');
    std::string whole = number.substr(0, dot), frac = dot == std::string::npos ? "" : number.substr(dot + 1);
    if (static_cast<int>(frac.size()) > d->second) ADD_FAILURE() << "finer than a picosecond: " << text;
    frac.resize(static_cast<size_t>(d->second), '0');
    return sign * std::stoll(whole + frac);
}

class Instrument : public ReportPage {
protected:
#if MMC_HAVE_SYNTH
    // A capture made from a synthesizer script, in the suite's folder.
    std::string synthesized(const std::string& name, const std::string& script) {
        using namespace mmc::synth;
        const std::string file = path(name);
        const Script s = Script::parse(script, name);
        if (name.ends_with(".vcd")) {
            VcdWriter w(file);
            synthesize(s, w, nullptr, Options{});
        } else {
            SrWriter w(file);
            synthesize(s, w, nullptr, Options{});
        }
        return file;
    }
#endif
    void settle() { eval("mmcReport.settled()"); }
    // The page as wide and high as given, until the guard goes.
    struct Viewport {
        Instrument& t;
        Viewport(Instrument& test, int w, int h) : t(test) { size(w, h); }
        ~Viewport() { size(kWidth, kHeight); }
        void size(int w, int h) {
            t.browser().call("Emulation.setDeviceMetricsOverride",
                             {{"width", w}, {"height", h}, {"deviceScaleFactor", 1}, {"mobile", false}});
            t.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
        }
    };
};

#if MMC_HAVE_SYNTH
// A capture with a problem of each common kind: a command with a bad CRC7,
// one left unanswered, an error in a card status; and a data block, a CSD.
const char* const kProblemScript = "samplerate 100M\nclock 25M\n"
                                   "cmd 0 0\ncmd 8 0x1AA\nr7\n"
                                   "cmd 13 0xAAAA0000 crc=0x00\nr1 state=stby\n"
                                   "cmd 55 0\nr1 state=idle app_cmd\ncmd 41 0x40FF8000\nr3 ready ccs 0x00FF8000\n"
                                   "cmd 13 0xAAAA0000\n"
                                   "cmd 9 0xAAAA0000\nr2 csd sd2\n"
                                   "cmd 17 0x1000\nr1 state=tran address_error\nblock random\n"
                                   "cmd 13 0xAAAA0000\nr1 state=tran\n";

// The page of data bytes carries the frames' problems (it said "none
// found"), draws the CMD frames' boxes, and steps to them.
TEST_F(Instrument, TheDataBytePageCarriesTheFramesAndTheirProblems) {
    const std::string capture = synthesized("problems.sr", kProblemScript);
    open(page("problems-bytes.html", capture, {"--view-dat"}));
    expectNoProblems();
    const std::string problems = fact("problems");
    for (const char* code : {"crc7", "no_response", "status_error"})
        EXPECT_NE(problems.find(code), std::string::npos) << problems;
    EXPECT_EQ(fact("bytes"), "512");
    // The frames' boxes under CMD, named.
    eval("mmcReport.fit()");
    settle();
    const json boxes = eval("mmcReport.boxes()");
    int frames = 0;
    for (const auto& b : boxes) frames += b["ref"]["kind"] == "frame";
    EXPECT_EQ(frames, eval("mmcReport.data.counts.frames").get<int>()); // every frame
    EXPECT_EQ(frames, 16);
    // The first problem: the command with the bad CRC7, in the detail pane.
    browser().key("n");
    EXPECT_EQ(eval("mmcReport.selection().kind"), "frame");
    EXPECT_EQ(eval("mmcReport.problemCount()")["k"], 1);
    EXPECT_NE(eval("document.getElementById('detail-body').textContent").get<std::string>().find("crc7"), std::string::npos);
    expectNoProblems();
}

// Problems found by field, the problems-only view, previous and next with
// "k of n" that stop at the ends, the problem named on its box and across
// its whole row; the filter dims on the timeline what it hides, and a
// click on such a box keeps the filter.
TEST_F(Instrument, ProblemsAreFoundByFieldSteppedThroughAndNamedOnTheirBoxes) {
    const std::string capture = synthesized("problems.sr", kProblemScript);
    open(page("problems.html", capture));
    const json counts = eval("mmcReport.data.problemCounts");
    ASSERT_EQ(counts["crc7"], 1);
    ASSERT_EQ(counts["no_response"], 1);
    ASSERT_EQ(counts["status_error"], 1);
    const Rect input = rect("#filter");
    browser().click(input.x + 20, input.y + input.h / 2);
    auto filter = [&](const std::string& typed) {
        eval("document.getElementById('filter').value = ''");
        browser().type(typed);
        eval("mmcReport.filtered()");
        return eval("mmcReport.filteredRows()");
    };
    // Plain words match the text: every command's shows its CRC7 field.
    EXPECT_GT(filter("crc7").size(), 5u);
    const json bad = filter("problem:crc7");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(filter("problem:").size(), 3u);
    EXPECT_EQ(filter("cmd:ACMD41").size(), 2u); // the command and its R3
    EXPECT_EQ(filter("cmd:acmd41 resp:R3").size(), 2u); // a command's response type is the one it expects
    EXPECT_EQ(filter("cmd:acmd41 resp:R1").size(), 0u);
    EXPECT_EQ(filter("name:read").size(), 2u);  // READ_SINGLE_BLOCK and its R1
    EXPECT_EQ(filter("state:tran").size(), 2u);
    EXPECT_EQ(filter("text:ARG(0x00001000)").size(), 1u);
    // The problems-only view, with nothing typed.
    filter("");
    const Rect only = rect("#problems-only");
    browser().click(only.x + only.w / 2, only.y + only.h / 2);
    eval("mmcReport.filtered()");
    const json rows = eval("mmcReport.filteredRows()");
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& r : eval("[...document.querySelectorAll('#rows .row')].map(r => r.className)"))
        EXPECT_NE(r.get<std::string>().find("problem"), std::string::npos);
    // The whole row of a problem says so, not only its problems cell.
    const json colours = eval("[...document.querySelector('#rows .row.problem').children].map(c => getComputedStyle(c).color)");
    for (const auto& c : colours) EXPECT_EQ(c, colours[3]) << colours;

    // The timeline dims what the filter hides; a click on such a box
    // chooses it and keeps the filter.
    eval("mmcReport.fit()");
    settle();
    const json boxes = eval("mmcReport.boxes()");
    int dim = 0, lit = 0;
    json hidden;
    for (const auto& b : boxes) {
        if (b["dim"].get<bool>()) {
            ++dim;
            if (hidden.is_null() && b["x1"].get<double>() - b["x0"].get<double>() > 6) hidden = b;
        } else {
            ++lit;
        }
    }
    EXPECT_EQ(lit, 3);
    EXPECT_EQ(dim, static_cast<int>(boxes.size()) - 3);
    ASSERT_FALSE(hidden.is_null());
    browser().click(rect("#wave").x + (hidden["x0"].get<double>() + hidden["x1"].get<double>()) / 2 + 1, yOf("frames"));
    EXPECT_EQ(eval("mmcReport.selection().pos"), hidden["ref"]["pos"]);
    EXPECT_EQ(eval("document.getElementById('problems-only').getAttribute('aria-pressed')"), "true");
    EXPECT_EQ(eval("mmcReport.shownRows()"), 3);
    EXPECT_NE(eval("document.getElementById('shown').textContent").get<std::string>().find("hidden by the filter"),
              std::string::npos);

    // Next and previous, k of n, no wrapping: from the start, through all
    // three, and back.
    browser().click(only.x + only.w / 2, only.y + only.h / 2); // all records again
    eval("mmcReport.filtered()");
    eval("mmcReport.select(0, true)");
    std::vector<int> seen;
    for (int k = 1; k <= 3; ++k) {
        browser().key("n");
        const json c = eval("mmcReport.problemCount()");
        EXPECT_EQ(c["k"], k);
        EXPECT_EQ(c["n"], 3);
        EXPECT_EQ(eval("document.getElementById('problem-count').textContent"), "problem " + std::to_string(k) + " of 3");
        seen.push_back(eval("mmcReport.selected()").get<int>());
    }
    EXPECT_EQ(seen, (std::vector<int>{bad[0].get<int>(), seen[1], seen[2]}));
    EXPECT_LT(seen[0], seen[1]);
    EXPECT_LT(seen[1], seen[2]);
    browser().key("n"); // the last: it stays, and says so
    EXPECT_EQ(eval("mmcReport.selected()"), seen[2]);
    EXPECT_EQ(eval("document.getElementById('status').textContent"), "No later problem.");
    browser().key("N");
    EXPECT_EQ(eval("mmcReport.selected()"), seen[1]);
    const Rect prev = rect("#prev-problem");
    browser().click(prev.x + prev.w / 2, prev.y + prev.h / 2);
    EXPECT_EQ(eval("mmcReport.selected()"), seen[0]);

    // A box with a problem names it, wide or narrow.
    for (const double factor : {0.5, 3.0}) {
        const json box = eval("mmcReport.recordBox(" + std::to_string(seen[2]) + ")");
        const double a = box[0], b = box[1];
        eval("mmcReport.setView(" + std::to_string(a - (b - a) * factor) + ", " + std::to_string(b + (b - a) * factor) + ")");
        settle();
        bool named = false;
        for (const auto& bx : eval("mmcReport.boxes()")) {
            if (bx["ref"]["pos"] != seen[2] || bx["ref"]["kind"] != "list") continue;
            ASSERT_TRUE(bx["label"].is_string()) << factor;
            EXPECT_EQ(bx["label"].get<std::string>().rfind("status_error", 0), 0u) << bx["label"];
            named = true;
        }
        EXPECT_TRUE(named) << factor;
    }
    expectNoProblems();
}

// The problems column fits what it shows, at 1024 and at 1920 pixels.
TEST_F(Instrument, TheProblemsColumnIsNeverClipped) {
    const std::string capture = synthesized("problems.sr", kProblemScript);
    open(page("problems.html", capture));
    for (const int width : {1024, 1920}) {
        SCOPED_TRACE(width);
        Viewport v(*this, width, 800);
        for (const bool detailOpen : {false, true}) {
            eval(detailOpen ? "mmcReport.select(2, false)" : "document.getElementById('detail').hidden = true");
            eval("new Promise(r => requestAnimationFrame(() => r(1)))");
            const json cells = eval("[...document.querySelectorAll('#rows .row.problem .c-p')]"
                                    ".map(c => [c.scrollWidth, c.clientWidth, c.textContent])");
            ASSERT_FALSE(cells.empty());
            for (const auto& c : cells) EXPECT_LE(c[0].get<int>(), c[1].get<int>()) << c[2] << (detailOpen ? " with the detail" : "");
        }
    }
}
#endif

// The chosen record in detail: every field (a CSD's 24 and its capacity),
// the frame's bits by field with the CRC7 received and expected (a long
// response's first eight read from the waveform), links to the command and
// response, copies as JSON with mmc-decode's keys and values (data blocks
// and an R1b's busy too), and a link in the page's address.
TEST_F(Instrument, TheDetailPaneShowsEverythingOfTheChosenRecord) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const auto lines = jsonLines(demo);
    const std::string file = page("demo.html", demo);
    open(file);
    ASSERT_EQ(lines.size(), 37u + 4u);
    // Every row, copied as JSON, is mmc-decode's own line.
    for (size_t k = 0; k < lines.size(); ++k) {
        eval("mmcReport.selectRow(" + std::to_string(k) + ", false)");
        const json got = eval("mmcReport.recordJson()");
        json want = lines[k];
        want.erase("frameBits"); // the page keeps the frame's own bits, not the older ones
        EXPECT_EQ(got, want) << k;
    }
    // The CSD: every field, the bits by field. (Its list position: the data
    // blocks are rows of the list, not records.)
    size_t line = 0;
    while (line < lines.size() && lines[line]["fields"].value("csd_structure", -1) < 0) ++line;
    ASSERT_LT(line, lines.size());
    eval("mmcReport.selectRow(" + std::to_string(line) + ", true)");
    settle();
    const size_t csd = eval("mmcReport.selected()");
    const json want = lines[line]["fields"];
    const json fields = eval("[...document.querySelectorAll('#detail table.fields tr')].map(r => r.cells[0].textContent)");
    EXPECT_EQ(fields.size(), want.size());
    EXPECT_GE(fields.size(), 24u);
    EXPECT_NE(std::find(fields.begin(), fields.end(), "capacity"), fields.end());
    const json bits = eval("Object.fromEntries([...document.querySelectorAll('#detail table.bits tr')]"
                           ".map(r => [r.dataset.field, [r.cells[1].textContent, r.cells[2].textContent]]))");
    EXPECT_EQ(bits["start"][0], "0");
    EXPECT_EQ(bits["transmission"][0], "0");
    EXPECT_EQ(bits["reserved"], json({"111111", "from the waveform"}));
    EXPECT_EQ(bits["end"][0], "1");
    const std::string crc = bits["CRC7"][1];
    EXPECT_EQ(crc.substr(0, crc.find(" received")), crc.substr(crc.find(", ") + 2, 4)); // received = expected
    // The response's link to its command, and back.
    const std::string answers = eval("[...document.querySelectorAll('#detail .links a')].map(a => a.textContent)[0]");
    EXPECT_EQ(answers, "answers #" + std::to_string(csd - 1));
    eval("document.querySelector('#detail .links a').click()");
    EXPECT_EQ(eval("mmcReport.selected()"), csd - 1);
    EXPECT_EQ(eval("[...document.querySelectorAll('#detail .links a')].map(a => a.textContent)[0]"),
              "answered by #" + std::to_string(csd));
    // Copies: the text names the record; the address links to it.
    const Rect copy = rect("#copy-text");
    browser().click(copy.x + copy.w / 2, copy.y + copy.h / 2);
    EXPECT_EQ(eval("mmcReport.lastCopy()").get<std::string>().rfind("#" + std::to_string(csd - 1) + " command", 0), 0u);
    EXPECT_EQ(eval("location.hash"), "#r=" + std::to_string(csd - 1));
    browser().open(page("demo-link.html", demo), "#r=26");
    browser().evaluate("mmcReport.ready");
    EXPECT_EQ(eval("mmcReport.selected()"), 26);
    EXPECT_FALSE(eval("document.getElementById('detail').hidden").get<bool>());
    eval("location.hash = '#r=3'");
    eval("new Promise(r => setTimeout(r, 0))");
    EXPECT_EQ(eval("mmcReport.selected()"), 3);
    expectNoProblems();
}

#if MMC_HAVE_SYNTH
// A CRC7 that does not hold: both values, and the row of the bits marked.
TEST_F(Instrument, ABadCrc7ShowsWhatWasReceivedAndWhatWasExpected) {
    const std::string capture = synthesized("problems.sr", kProblemScript);
    const auto lines = jsonLines(capture);
    open(page("problems.html", capture));
    size_t k = 0;
    while (k < lines.size() && lines[k]["crc7_ok"] != false) ++k;
    ASSERT_LT(k, lines.size());
    eval("mmcReport.selectRow(" + std::to_string(k) + ", false)");
    const json row = eval("(() => { const r = document.querySelector('#detail table.bits tr[data-field=\"CRC7\"]');"
                          "  return [r.className, r.cells[1].textContent, r.cells[2].textContent]; })()");
    EXPECT_EQ(row[0], "bad");
    EXPECT_EQ(row[1], "0000000");
    EXPECT_EQ(row[2].get<std::string>().rfind("0x00 received, 0x", 0), 0u) << row[2];
    EXPECT_EQ(eval("mmcReport.recordJson()"), [&] { json j = lines[k]; j.erase("frameBits"); return j; }());
    // A data byte: its block as a hex dump, the byte marked, and its command.
    open(page("problems-bytes.html", capture, {"--view-dat"}));
    const auto bytes = jsonLines(capture, {"--view-dat"});
    eval("mmcReport.select(37, false)");
    const json dump = eval("[...document.querySelectorAll('#detail pre.hexdump > div')].map(d => d.textContent)");
    EXPECT_EQ(dump.size(), 32u);
    const int value = bytes[37]["byte"];
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", value);
    EXPECT_EQ(eval("document.querySelector('#detail pre.hexdump .here').textContent"), hex);
    EXPECT_EQ(dump[2].get<std::string>().substr(0, 4), "0020");
    EXPECT_NE(eval("document.querySelector('#detail .links a').textContent").get<std::string>().find("CMD17"),
              std::string::npos);
    EXPECT_EQ(eval("mmcReport.recordJson()"), bytes[37]);
    expectNoProblems();
}

// Time read exactly where a capture is long: 40 ns across at 2.4 s, the
// ruler's ticks relative to a base written once, the range, the pointer,
// two cursors with the span between them and its inverse, and a zero.
TEST_F(Instrument, TimesAreExactAtAnyZoomWithCursorsAndAZero) {
    const std::string capture = synthesized("late.vcd", "samplerate 100M\nclock 25M\nidle 2.399s stopped\n"
                                                         "cmd 17 0x1000\nr1 state=tran\n");
    open(page("late.html", capture));
    const json box = eval("mmcReport.recordBox(0)");
    const double t0 = std::floor(box[0].get<double>() + 123456), t1 = t0 + 40000; // ps
    // Times shown are those of whole ticks (here the VCD's own unit).
    const json ratio = eval("mmcReport.data.tickToHost");
    const int64_t tickPs = ratio[0].get<int64_t>() / ratio[1].get<int64_t>();
    auto sampleAt = [&](double x) { return std::llround(timeAt(x) / static_cast<double>(tickPs)) * tickPs; };
    ASSERT_GT(t0, 2.399e12);
    eval("mmcReport.setView(" + std::to_string(t0) + ", " + std::to_string(t1) + ")");
    settle();
    // Every tick says its own time: from the base written once where the
    // ticks need many digits (here), else by itself; `zero` is subtracted.
    auto ticksSayTheirTimes = [&](const json& axis, int64_t zero) {
        std::set<std::string> labels;
        const double pxPs = (t1 - t0) / (xOf(t1) - xOf(t0));
        EXPECT_GE(axis["ticks"].size(), 4u);
        const bool relative = axis["base"].is_string();
        const int64_t base = relative ? exactPs(axis["base"]) : 0;
        for (const auto& tick : axis["ticks"]) {
            const std::string label = tick["text"];
            EXPECT_TRUE(labels.insert(label).second) << "twice: " << label;
            const int64_t at = !relative ? exactPs(label) : label == axis["base"] ? base : base + exactPs(label);
            EXPECT_NEAR(timeAt(tick["clientX"].get<double>()) - static_cast<double>(zero), static_cast<double>(at), pxPs)
                << label;
        }
        return relative;
    };
    EXPECT_TRUE(ticksSayTheirTimes(eval("mmcReport.axis()"), 0));
    // The range: the ticks at its ends, to the picosecond.
    const std::string range = eval("document.getElementById('range').textContent");
    const int64_t from = exactPs(range.substr(0, range.find(" – ")));
    EXPECT_EQ(from, std::llround(t0 / static_cast<double>(tickPs)) * tickPs) << range;
    EXPECT_NE(range.find("(40.000 ns across)"), std::string::npos) << range;

    // The pointer, cursors A and B (keys at the pointer), the span and 1/span.
    const double y = yOf("CMD");
    const double xa = std::round(xOf(t0 + 7000)), xb = std::round(xOf(t0 + 33000));
    browser().mouseMove(xa, y);
    json r = eval("mmcReport.readout()");
    EXPECT_EQ(exactPs(r["pointer"]), sampleAt(xa));
    browser().key("a");
    browser().mouseMove(xb, y);
    browser().key("b");
    r = eval("mmcReport.readout()");
    EXPECT_EQ(exactPs(r["a"]), sampleAt(xa));
    EXPECT_EQ(exactPs(r["b"]), sampleAt(xb));
    const int64_t delta = sampleAt(xb) - sampleAt(xa);
    EXPECT_EQ(exactPs(r["delta"]), delta);
    const std::string hz = r["frequency"];
    const double scale = hz.ends_with(" MHz") ? 1e6 : hz.ends_with(" GHz") ? 1e9 : hz.ends_with(" kHz") ? 1e3 : 1;
    EXPECT_NEAR(std::stod(hz) * scale, 1e12 / static_cast<double>(delta), 1e12 / static_cast<double>(delta) * 1e-5) << hz;
    // The zero at A: A reads 0, B the span, the ruler counts from there.
    browser().mouseMove(xa, y);
    browser().key("z");
    settle();
    r = eval("mmcReport.readout()");
    EXPECT_EQ(r["a"], "0 ps");
    EXPECT_EQ(exactPs(r["b"]), delta);
    EXPECT_EQ(exactPs(r["zero"]), sampleAt(xa));
    EXPECT_FALSE(ticksSayTheirTimes(eval("mmcReport.axis()"), sampleAt(xa))); // a few digits from the zero
    browser().key("Z");
    EXPECT_TRUE(eval("mmcReport.readout()")["zero"].is_null());
    // A click on the ruler sets A; with Shift, B.
    const double xc = std::round(xOf(t0 + 20000));
    browser().click(xc, yOf("axis"));
    EXPECT_EQ(exactPs(eval("mmcReport.readout()")["a"]), sampleAt(xc));
    browser().click(xc + 40, yOf("axis"), 8);
    EXPECT_EQ(exactPs(eval("mmcReport.readout()")["b"]), sampleAt(xc + 40));
    browser().key("Escape");
    EXPECT_TRUE(eval("mmcReport.readout()")["a"].is_null());
    expectNoProblems();
}

// Beyond the detail the page keeps, the lanes show the buckets' levels as a
// summary, labelled, with no edge drawn; a data byte's box stays (with its
// bits and the selection) when the view is narrower than the byte.
TEST_F(Instrument, SummariesAreDrawnAsSummariesAndAByteStaysWhenZoomedIntoIt) {
    using namespace mmc::synth;
    const std::string capture = path("traffic.sr");
    {
        SrWriter w(capture);
        Options o;
        o.sampleLimit = 20000000;
        synthesize(Script::preset("traffic"), w, nullptr, o);
    }
    open(page("limited.html", capture, {"--html-max-size", "400kB"}));
    // Where the detail is not kept, zoomed in past a bucket a pixel.
    const json gap = eval("(() => { const d = mmcReport.data, k = d.tickToHost[0] / d.tickToHost[1];"
                          "  const c = [...d.detail.chunks].sort((x, y) => x.first - y.first);"
                          "  let gap = [0, 0], end = c[0].end;"
                          "  for (const x of c) { if (x.first - end > gap[1] - gap[0]) gap = [end, x.first]; end = Math.max(end, x.end); }"
                          "  return [gap[0] * k, gap[1] * k, d.coarse.bucketTicks * k]; })()");
    const double a = gap[0], b = gap[1], bucket = gap[2];
    ASSERT_GT(b - a, bucket * 400);
    const double mid = (a + b) / 2 - bucket * 150;
    eval("mmcReport.setView(" + std::to_string(mid) + ", " + std::to_string(mid + bucket * 300) + ")");
    settle();
    for (const char* lane : {"CLK", "DAT0"}) {
        SCOPED_TRACE(lane);
        const json drawn = eval(std::string("mmcReport.drawn().") + lane);
        EXPECT_TRUE(drawn["detail"].empty());
        EXPECT_EQ(drawn["changes"], 0);
        ASSERT_EQ(drawn["labels"].size(), 1u);
        EXPECT_EQ(drawn["labels"][0]["text"].get<std::string>().rfind("summary: ", 0), 0u);
    }
    // No vertical stroke of a lane's colour in a summarized lane: nothing
    // that reads as an edge.
    const auto img = mmc::browser::decodePng(browser().screenshot());
    const Rect wave = rect("#wave");
    const double top = eval("mmcReport.rowTop('CLK')").get<double>(), h = eval("mmcReport.rowHeight('CLK')").get<double>();
    int columnsWithLine = 0;
    for (int x = static_cast<int>(wave.x + 200); x < static_cast<int>(wave.x + wave.w - 20); ++x) {
        int run = 0;
        for (int yy = static_cast<int>(top + 8); yy < static_cast<int>(top + h - 8); ++yy) {
            const uint8_t* p = img.at(x, yy);
            const bool clk = std::abs(p[0] - 0x44) + std::abs(p[1] - 0x54) + std::abs(p[2] - 0x6a) < 24;
            run = clk ? run + 1 : 0;
            if (run > 8) {
                ++columnsWithLine;
                break;
            }
        }
    }
    EXPECT_EQ(columnsWithLine, 0);

    // A byte zoomed into: a quarter of a byte across, on the byte chosen.
    open(page("bytes.html", MMC_DEMO_CAPTURE, {"--view-dat"}));
    eval("mmcReport.select(100, true)");
    const json box = eval("mmcReport.recordBox(100)");
    const double c = (box[0].get<double>() + box[1].get<double>()) / 2, quarter = (box[1].get<double>() - box[0].get<double>()) / 4;
    eval("mmcReport.setView(" + std::to_string(c - quarter / 2) + ", " + std::to_string(c + quarter / 2) + ")");
    settle();
    bool there = false;
    for (const auto& bx : eval("mmcReport.boxes()"))
        if (bx["ref"]["kind"] == "list" && bx["ref"]["pos"] == 100) there = bx["bits"].get<bool>();
    EXPECT_TRUE(there);
    EXPECT_EQ(eval("mmcReport.selected()"), 100);
    expectNoProblems();
}
#endif

// Labels say what tells boxes apart (never the part they share cut short),
// + and - keep the chosen record in view, the keys' help shows on ?, the
// page follows the system's dark or light preference, and a loading line
// shows until the data is read.
TEST_F(Instrument, LabelsZoomKeysHelpColoursAndTheLoadingLine) {
    const std::string file = page("demo.html", MMC_DEMO_CAPTURE);
    open(file);
    // Boxes about 40 pixels wide: each label whole, and telling them apart.
    const json box = eval("mmcReport.recordBox(25)");
    const double w = box[1].get<double>() - box[0].get<double>();
    const double width = rect("#wave").w - 60;
    eval("mmcReport.setView(" + std::to_string(box[0].get<double>() - w * 4) + ", " +
         std::to_string(box[0].get<double>() - w * 4 + w * width / 40) + ")");
    settle();
    int labelled = 0;
    for (const auto& b : eval("mmcReport.boxes()")) {
        if (!b["label"].is_string()) continue;
        const std::string label = b["label"];
        EXPECT_EQ(label.find("…"), std::string::npos) << label;
        ++labelled;
    }
    EXPECT_GT(labelled, 3);
    const json labels = eval("mmcReport.boxes().filter(b => b.label).map(b => b.label)");
    EXPECT_NE(std::find(labels.begin(), labels.end(), "CMD17"), labels.end()) << labels;

    // + and - about the chosen record: it stays in view.
    eval("mmcReport.select(25, true)");
    for (int k = 0; k < 4; ++k) browser().key("+");
    const json v = eval("mmcReport.view()");
    const json b25 = eval("mmcReport.recordBox(25)");
    const double mid = (b25[0].get<double>() + b25[1].get<double>()) / 2;
    EXPECT_GT(mid, v["t0"].get<double>());
    EXPECT_LT(mid, v["t1"].get<double>());
    EXPECT_EQ(eval("mmcReport.selected()"), 25);

    // The keys' help.
    EXPECT_TRUE(eval("document.getElementById('help').hidden").get<bool>());
    browser().key("?");
    EXPECT_FALSE(eval("document.getElementById('help').hidden").get<bool>());
    EXPECT_GT(eval("document.querySelectorAll('#help td.key').length").get<int>(), 10);
    browser().key("Escape");
    EXPECT_TRUE(eval("document.getElementById('help').hidden").get<bool>());

    // Dark or light, as the system prefers: the page and the timeline.
    auto brightness = [&](const std::string& js) {
        const json c = eval("(() => { const m = " + js + ".match(/\\d+/g).map(Number); return m[0] + m[1] + m[2]; })()");
        return c.get<int>();
    };
    for (const char* scheme : {"dark", "light"}) {
        SCOPED_TRACE(scheme);
        browser().call("Emulation.setEmulatedMedia", {{"features", {{{"name", "prefers-color-scheme"}, {"value", scheme}}}}});
        eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
        const int body = brightness("getComputedStyle(document.body).backgroundColor");
        const auto img = mmc::browser::decodePng(browser().screenshot());
        const Rect wv = rect("#wave");
        const uint8_t* p = img.at(static_cast<int>(wv.x + 30), static_cast<int>(wv.y + 5));
        const int canvas = p[0] + p[1] + p[2];
        if (std::string(scheme) == "dark") {
            EXPECT_LT(body, 150);
            EXPECT_LT(canvas, 150);
        } else {
            EXPECT_GT(body, 600);
            EXPECT_GT(canvas, 600);
        }
    }
    browser().call("Emulation.setEmulatedMedia", {{"features", json::array()}});

    // The loading line is in the page as it arrives, and goes once it is read.
    const std::string html = mmc::fixtures::readFile(file);
    const size_t loading = html.find("<div id=\"loading\"");
    ASSERT_NE(loading, std::string::npos);
    EXPECT_LT(loading, html.find("id=\"report-data\""));
    EXPECT_EQ(html.substr(loading, html.find('>', loading) - loading).find("hidden"), std::string::npos);
    EXPECT_TRUE(eval("document.getElementById('loading').hidden").get<bool>());
    expectNoProblems();
}

#if MMC_HAVE_SYNTH
// On a list of hundreds of thousands of rows, what is typed is matched a
// slice at a time (no keystroke waits for the whole list), and the rows
// found in the end are those that match.
TEST_F(Instrument, TheFilterOfALongListWorksASliceAtATime) {
    using namespace mmc::synth;
    const std::string capture = path("long.sr");
    {
        SrWriter w(capture);
        Options o;
        o.sampleLimit = 8000000;
        synthesize(Script::preset("traffic"), w, nullptr, o);
    }
    open(page("long.html", capture, {"--view-dat"}));
    const int listed = eval("mmcReport.listed()").get<int>();
    ASSERT_GT(listed, 100000);
    const Rect input = rect("#filter");
    browser().click(input.x + 20, input.y + input.h / 2);
    browser().type("0x3f");
    // Right after the keystroke: a first slice, not the whole list.
    EXPECT_LE(eval("mmcReport.modules.use('search').status.lastSlice").get<int>(), 32768);
    const int found = eval("mmcReport.filtered()").get<int>();
    EXPECT_LE(eval("mmcReport.modules.use('search').status.lastSlice").get<int>(), 32768);
    // The rows whose text says 0x3F (the byte, its argument or its place).
    const auto lines = textLines(text(capture, {"--view-dat"}));
    ASSERT_GE(lines.size(), static_cast<size_t>(listed));
    int want = 0;
    for (int k = 0; k < listed; ++k) want += lower(lines[static_cast<size_t>(k)].text).find("0x3f") != std::string::npos;
    EXPECT_GT(found, 100);
    EXPECT_EQ(found, want);
    EXPECT_EQ(eval("mmcReport.shownRows()"), found);
    expectNoProblems();
}
#endif

} // namespace
