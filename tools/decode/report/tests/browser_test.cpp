// The report page in a real browser (headless Chromium, through the DevTools
// protocol): pages made by mmc-decode --html open from disk without a console
// error, show the decode's figures and records, and the timeline follows the
// wheel, drags, keys, buttons and clicks. Without Chromium the tests skip
// (locally) or fail (CI=true).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <filesystem>
#include <memory>
#include <sstream>
#include <tuple>

#include "mmc_common/numbers.h"
#include "packing.h"
#include "page_fixture.h"

namespace {

using namespace mmc::pagetest;

// The demo capture's page: the header's figures and every row of the list
// (the records, and the data blocks among them) against mmc-decode's own
// text output.
TEST_F(ReportPage, TheDemoPageShowsTheDecodeAsTheTextDoes) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const std::string file = page("demo.html", demo);
    const auto want = listLines(demo);
    ASSERT_EQ(want.size(), 37u + 4u);
    open(file);
    expectNoProblems();

    EXPECT_EQ(fact("records"), "37");
    EXPECT_EQ(fact("commands"), "19");
    EXPECT_EQ(fact("responses"), "18 (2 of 136 bits)");
    EXPECT_EQ(fact("samples"), "426,465");
    EXPECT_EQ(fact("rate"), "100 MHz");
    EXPECT_EQ(fact("duration"), "4.264650 ms"); // 426465 samples at 100 MHz
    EXPECT_EQ(fact("clk"), "CLK (0)");
    EXPECT_EQ(fact("dat0"), "DAT0 (2)");
    EXPECT_EQ(fact("dataBlocks"), "4");
    EXPECT_EQ(fact("problems"), "cut: 1"); // CMD18's second block, cut by the stop
    EXPECT_EQ(eval("document.getElementById('shown').textContent"), "37 records, 4 data blocks");
    EXPECT_EQ(eval("document.getElementById('title').textContent"), "sd-init-read-write.sr");

    // Every row, a screenful at a time, as the text output has it.
    size_t seen = 0;
    for (int screen = 0; screen < 10 && seen < want.size(); ++screen) {
        eval("document.getElementById('list').scrollTop = " + std::to_string(seen * 22) + "; " +
             "document.getElementById('list').dispatchEvent(new Event('scroll'))");
        for (const auto& r : rows()) {
            const size_t k = r[4].get<size_t>();
            ASSERT_LT(k, want.size());
            if (k < seen) continue;
            // The same instant: the text's column has one unit throughout.
            EXPECT_EQ(mmc::common::parseTime(r[1].get<std::string>()), mmc::common::parseTime(want[k].time))
                << "row " << k << ": " << r[1].get<std::string>() << ", " << want[k].time;
            EXPECT_EQ(r[2].get<std::string>(), want[k].text) << "row " << k;
            seen = k + 1;
        }
    }
    EXPECT_EQ(seen, want.size());
}

// The page's own readers of its bytes (the bytes module), on what the
// writer's packing makes: varints at every length up to 2^53, signed ones
// both ways round zero to 2^52, columns (an empty one too), deflate and base64 of
// every padding.
TEST_F(ReportPage, TheScriptReadsVarintsAndColumnsAsTheWriterPacksThem) {
    namespace r = mmc::report;
    const std::vector<uint64_t> unsignedValues{0, 1, 127, 128, 255, 300, 16383, 16384, (1ull << 21) - 1, 1ull << 21,
                                               1ull << 31, 1ull << 32, (1ull << 35) + 5, (1ull << 53) - 1};
    const std::vector<int64_t> signedValues{0, -1, 1, -2, 63, -64, 64, -65, -(1ll << 31), 1ll << 31,
                                            -(1ll << 52), (1ll << 52) - 1};
    r::Bytes u, s, raw;
    for (uint64_t v : unsignedValues) r::putVarint(u, v);
    for (int64_t v : signedValues) r::putSigned(s, v);
    for (int k = 0; k < 256; ++k) raw.push_back(static_cast<uint8_t>(k));
    const r::Bytes joined = r::joinColumns({u, s, {}, raw});
    open(page("demo.html", MMC_DEMO_CAPTURE));
    const json got = eval("(async () => { const { inflate, columns, fromBase64 } = mmcReport.modules.use('bytes');"
                          "  const cols = columns(await inflate('" + r::base64(r::deflateRaw(joined)) + "'));"
                          "  const u = [], s = [];"
                          "  while (!cols[0].done) u.push(cols[0].u());"
                          "  while (!cols[1].done) s.push(cols[1].s());"
                          "  const plain = columns(fromBase64('" + r::base64(joined) + "'));"
                          "  return { n: cols.length, u, s, empty: cols[2].b.length, raw: [...cols[3].bytes(256)],"
                          "           rawDone: cols[3].done, plain: plain.map((c) => c.b.length),"
                          "           pads: ['" + r::base64(r::Bytes{1}) + "', '" + r::base64(r::Bytes{1, 2}) + "', '" +
                          r::base64(r::Bytes{1, 2, 3}) + "'].map((b) => [...fromBase64(b)]) }; })()");
    EXPECT_EQ(got["n"], 4);
    EXPECT_EQ(got["u"].get<std::vector<uint64_t>>(), unsignedValues);
    EXPECT_EQ(got["s"].get<std::vector<int64_t>>(), signedValues);
    EXPECT_EQ(got["empty"], 0);
    EXPECT_EQ(got["raw"].get<r::Bytes>(), raw);
    EXPECT_EQ(got["rawDone"], true);
    EXPECT_EQ(got["plain"], json({u.size(), s.size(), 0, 256}));
    EXPECT_EQ(got["pads"], json({{1}, {1, 2}, {1, 2, 3}}));
    expectNoProblems();
}

TEST_F(ReportPage, WheelDragKeysAndButtonsMoveTheWindow) {
    open(page("demo.html", MMC_DEMO_CAPTURE));
    const double y = yOf("CLK");
    const View whole = view();
    const double x0 = xOf(whole.t0), x1 = xOf(whole.t1);
    const double px = x1 - x0; // the plot's width
    ASSERT_GT(px, 1000);

    // The wheel zooms about the pointer: the time under it stays put. (Mouse
    // events come at whole pixels.)
    const double x = std::round(x0 + px * 0.3);
    const double under = timeAt(x);
    EXPECT_NEAR(under, whole.t0 + (x - x0) / px * whole.span(), whole.span() * 1e-9);
    browser().mouseWheel(x, y, -300);
    View v = view();
    EXPECT_LT(v.span(), whole.span() * 0.7);
    EXPECT_NEAR(timeAt(x), under, whole.span() * 1e-9);

    // A drag to the left shows what comes later, by as much as it moved.
    const View before = view();
    browser().mouseDrag(std::round(x0) + 650, y, std::round(x0) + 450, y);
    v = view();
    EXPECT_NEAR(v.t0 - before.t0, 200 / px * before.span(), before.span() * 1e-6);
    EXPECT_NEAR(v.span(), before.span(), before.span() * 1e-9);

    // Keys and buttons, each from where the last left the view.
    struct Step {
        const char* what;
        double spanFactor; // new span / old span
        double shift;      // new start - old start, in old spans
    };
    const Step steps[] = {{"+", 0.5, 0.25}, {"-", 2, -0.5}, {"ArrowRight", 1, 0.25}, {"ArrowLeft", 1, -0.25},
                          {"#zoom-in", 0.5, 0.25}, {"#zoom-out", 2, -0.5}, {"#pan-right", 1, 0.25}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const View a = view();
        if (s.what[0] == '#') {
            const Rect b = rect(s.what);
            browser().click(b.x + b.w / 2, b.y + b.h / 2);
        } else {
            browser().key(s.what);
        }
        const View b = view();
        EXPECT_NEAR(b.span(), a.span() * s.spanFactor, a.span() * 1e-9);
        EXPECT_NEAR(b.t0 - a.t0, s.shift * a.span(), a.span() * 1e-9);
    }
    // The page opens on its records, from the first one's start to the last
    // one's end (Fit, f), not on the idle stretches around them; 0 (All)
    // shows the whole capture.
    const json first = eval("mmcReport.recordBox(0)"), last = eval("mmcReport.recordBox(mmcReport.listed() - 1)");
    const double capture = eval("mmcReport.data.end - mmcReport.data.start").get<double>();
    EXPECT_LT(whole.t0, first[0].get<double>());
    EXPECT_GT(whole.t1, last[1].get<double>());
    EXPECT_LT(whole.span(), (last[1].get<double>() - first[0].get<double>()) * 1.1);
    browser().key("0");
    EXPECT_NEAR(view().span(), capture * 1.02, capture * 1e-9);
    const Rect fit = rect("#zoom-fit");
    browser().click(fit.x + fit.w / 2, fit.y + fit.h / 2);
    EXPECT_NEAR(view().t0, whole.t0, whole.span() * 1e-9);
    EXPECT_NEAR(view().t1, whole.t1, whole.span() * 1e-9);
    browser().key("+");
    const Rect all = rect("#zoom-all");
    browser().click(all.x + all.w / 2, all.y + all.h / 2);
    EXPECT_NEAR(view().span(), capture * 1.02, capture * 1e-9);
    browser().key("f");
    EXPECT_NEAR(view().span(), whole.span(), whole.span() * 1e-9);
    expectNoProblems();
}

TEST_F(ReportPage, ARecordClickedInTheListIsCentredAndABoxClickedSelectsItsRow) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const auto want = textLines(text(demo));
    open(page("demo.html", demo));
    // Record 26 is far down the list: scroll to it as a user would, click it.
    size_t target = 0;
    while (target < want.size() && want[target].text.rfind("CMD17", 0) != 0) ++target;
    ASSERT_LT(target, want.size());
    eval("document.getElementById('list').scrollTop = " + std::to_string(target * 22 - 100));
    eval("new Promise(r => requestAnimationFrame(() => r(1)))");
    const std::string row = "#rows .row[data-record=\"" + std::to_string(target) + "\"]";
    const Rect r = rect(row);
    browser().click(r.x + 200, r.y + r.h / 2);
    EXPECT_EQ(eval("mmcReport.selected()").get<size_t>(), target);
    EXPECT_NE(eval("document.querySelector('" + row + "').className").get<std::string>().find("sel"),
              std::string::npos);
    const json box = eval("mmcReport.recordBox(" + std::to_string(target) + ")");
    const double a = box[0].get<double>(), b = box[1].get<double>();
    View v = view();
    EXPECT_NEAR(v.mid(), (a + b) / 2, v.span() * 1e-6);
    EXPECT_LT(v.t0, a);
    EXPECT_GT(v.t1, b);
    EXPECT_LT(v.span(), (b - a) * 10); // near enough to read it

    // The response after it is on the timeline too: a click on its box
    // selects its row.
    const size_t next = target + 1;
    const json nb = eval("mmcReport.recordBox(" + std::to_string(next) + ")");
    const double mid = (nb[0].get<double>() + nb[1].get<double>()) / 2;
    ASSERT_GT(mid, v.t0);
    ASSERT_LT(mid, v.t1);
    browser().click(xOf(mid), yOf("frames"));
    EXPECT_EQ(eval("mmcReport.selected()").get<size_t>(), next);
    EXPECT_NE(eval("document.querySelector('#rows .row.sel').dataset.record").get<std::string>(), "");
    EXPECT_EQ(eval("+document.querySelector('#rows .row.sel').dataset.record").get<size_t>(), next);
    expectNoProblems();
}

TEST_F(ReportPage, TheFilterKeepsTheRowsWithEveryWordTyped) {
    open(page("demo.html", MMC_DEMO_CAPTURE));
    // What each row shows (records and data blocks), in all its cells, a screenful at a time.
    std::vector<std::string> shown;
    const size_t total = eval("mmcReport.rowCount()");
    ASSERT_EQ(total, 41u);
    while (shown.size() < total) {
        eval("document.getElementById('list').scrollTop = " + std::to_string(shown.size() * 22) + "; " +
             "document.getElementById('list').dispatchEvent(new Event('scroll'))");
        const json texts = eval("[...document.querySelectorAll('#rows .row')].map(r => [+r.dataset.row, "
                                "[...r.children].map(c => c.textContent).join(' ')])");
        const size_t before = shown.size();
        for (const auto& t : texts)
            if (t[0].get<size_t>() == shown.size()) shown.push_back(lower(t[1].get<std::string>()));
        ASSERT_GT(shown.size(), before);
    }
    const Rect input = rect("#filter");
    browser().click(input.x + 20, input.y + input.h / 2);
    for (const char* typed : {"CMD17", "resp", "idle 0x00ff8000", "tran READ", "ALL_SEND_CID mid=", "nothing like this"}) {
        SCOPED_TRACE(typed);
        eval("document.getElementById('filter').value = ''");
        browser().type(typed);
        std::istringstream words(lower(typed));
        const std::vector<std::string> terms{std::istream_iterator<std::string>(words), {}};
        auto matches = [&](const std::string& row) {
            return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return row.find(t) != std::string::npos; });
        };
        const size_t expected = static_cast<size_t>(std::count_if(shown.begin(), shown.end(), matches));
        EXPECT_EQ(eval("mmcReport.shownRows()").get<size_t>(), expected);
        EXPECT_EQ(eval("document.getElementById('shown').textContent").get<std::string>(),
                  std::to_string(expected) + " of 41 rows");
        for (const auto& r : rows()) EXPECT_TRUE(matches(shown.at(r[4].get<size_t>()))) << r[4];
    }
    // "read_single_block" keeps the command, the response that answers it and its data block.
    eval("document.getElementById('filter').value = ''");
    browser().type("read_single_block");
    EXPECT_EQ(eval("mmcReport.shownRows()").get<size_t>(), 3u);
    EXPECT_EQ(eval("mmcReport.filteredRows().length").get<size_t>(), 2u);
    EXPECT_EQ(eval("mmcReport.filteredBlocks().length").get<size_t>(), 1u);
    expectNoProblems();
}

TEST_F(ReportPage, DataBytePagesListEveryByte) {
    const std::string demo = MMC_DEMO_CAPTURE;
    const auto want = textLines(text(demo, {"--view-dat"}));
    ASSERT_EQ(want.size(), 3 * 512u);
    open(page("demo-bytes.html", demo, {"--view-dat"}));
    expectNoProblems();
    EXPECT_EQ(fact("bytes"), "1,536");
    EXPECT_EQ(fact("blocks"), "3");
    EXPECT_EQ(eval("mmcReport.listed()").get<size_t>(), want.size());
    const json first = rows()[0];
    EXPECT_EQ(first[1].get<std::string>(), want[0].time);
    EXPECT_EQ(first[2].get<std::string>(), want[0].text);
    // Zoomed in on the first byte: its box, then the next one, are selectable.
    eval("mmcReport.select(0, true)");
    const json box = eval("mmcReport.recordBox(1)");
    browser().click(xOf((box[0].get<double>() + box[1].get<double>()) / 2), yOf("bytes"));
    EXPECT_EQ(eval("mmcReport.selected()").get<size_t>(), 1u);
    expectNoProblems();
}

TEST_F(ReportPage, RealCapturesOpenInBothModes) {
    const fs::path shared = MMC_SHARED_CAPTURES;
    if (!fs::is_directory(shared)) {
        if (underCi()) FAIL() << "no real captures at " << shared;
        GTEST_SKIP() << "no real captures at " << shared;
    }
    for (const char* name : {"imx6_quad/working_snippet.sr", "card_reader/cmd2_r2.sr", "rcar-h2/cmd23_cmd18.sr"}) {
        SCOPED_TRACE(name);
        const std::string capture = (shared / name).string();
        for (const bool bytes : {false, true}) {
            std::vector<std::string> options;
            if (bytes) options.push_back("--view-dat");
            const auto want = textLines(text(capture, options));
            open(page("real.html", capture, options));
            expectNoProblems();
            EXPECT_EQ(eval("mmcReport.listed()").get<size_t>(), want.size());
            if (!want.empty()) {
                EXPECT_EQ(rows()[0][2].get<std::string>(), want[0].text);
            }
        }
    }
}

#if MMC_HAVE_SYNTH
// A capture too big for the page's limit: what fits is shown, and the page
// says what it left out.
TEST_F(ReportPage, APageAtItsSizeLimitSaysWhatItLeavesOut) {
    using namespace mmc::synth;
    const std::string capture = path("traffic.sr");
    {
        SrWriter w(capture);
        Options o;
        o.sampleLimit = 20000000;
        synthesize(Script::preset("traffic"), w, nullptr, o);
    }
    for (const bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "bytes" : "frames");
        std::vector<std::string> options{"--html-max-size", "400kB"};
        if (bytes) options.push_back("--view-dat");
        const std::string file = page("limited.html", capture, options);
        EXPECT_LE(fs::file_size(file), 400000u);
        open(file);
        expectNoProblems();
        EXPECT_GE(eval("document.querySelectorAll('#notes li').length").get<int>(), 1);
        // Zoomed in where the waveform is kept change by change (inside its
        // first chunk of detail), and where it is not (in the widest gap
        // between the chunks kept): the view goes where it is sent, and the
        // lanes show the changes there and the buckets' levels here.
        const json kept = eval("(() => { const d = mmcReport.data, k = d.tickToHost[0] / d.tickToHost[1];"
                               "  const c = [...d.detail.chunks].sort((x, y) => x.first - y.first);"
                               "  let gap = [0, 0], end = c[0].end;"
                               "  for (const x of c.concat([{ first: d.endTick, end: d.endTick }])) {"
                               "    if (x.first - end > gap[1] - gap[0]) gap = [end, x.first];"
                               "    end = Math.max(end, x.end); }"
                               "  return [c[0].first * k, c[0].end * k, gap[0] * k, gap[1] * k]; })()");
        const double keptFrom = kept[0], keptTo = kept[1], gapFrom = kept[2], gapTo = kept[3];
        ASSERT_GT(gapTo - gapFrom, 0); // the limit left the detail out somewhere
        const double width = std::min((keptTo - keptFrom) / 10, (gapTo - gapFrom) / 4);
        const double a = keptFrom + (keptTo - keptFrom) * 0.4, b = a + width;
        const double c = (gapFrom + gapTo) / 2 - width / 2, d = c + width;
        for (const auto& [t0, t1, detail] : {std::tuple{a, b, true}, std::tuple{c, d, false}}) {
            SCOPED_TRACE(detail ? "where the detail is kept" : "where it is not");
            eval("mmcReport.setView(" + std::to_string(t0) + ", " + std::to_string(t1) + ")");
            eval("mmcReport.settled()");
            const View v = view();
            EXPECT_NEAR(v.t0, t0, (t1 - t0) * 1e-9);
            EXPECT_NEAR(v.t1, t1, (t1 - t0) * 1e-9);
            const json clk = eval("mmcReport.drawn().CLK");
            double changeByChange = 0, summarized = 0;
            for (const auto& s : clk["detail"]) changeByChange += s[1].get<double>() - s[0].get<double>();
            for (const auto& s : clk["summary"]) summarized += s[1].get<double>() - s[0].get<double>();
            const double px = changeByChange + summarized;
            EXPECT_GT(px, 1000);
            if (detail) {
                EXPECT_EQ(summarized, 0);
                EXPECT_GT(clk["changes"].get<int>(), 10);
                EXPECT_GE(eval("mmcReport.detailChunksLoaded()").get<int>(), 1);
            } else {
                EXPECT_EQ(changeByChange, 0);
                EXPECT_EQ(clk["changes"].get<int>(), 0);
            }
        }
        expectNoProblems();
    }
}
#endif

// What a capture says about itself (its name, its channels' names, the text
// of its records) is shown as text, never run as part of the page.
TEST_F(ReportPage, NamesFromTheCaptureStayText) {
    // (No slash in a file name.)
    const std::string hostile = "<img src=x onerror=\"console.error('ran')\">";
    const std::string script = "</script><script>console.error('ran')</script>";
    const std::string capture = path(hostile + ".csv");
    std::string csv = "Time [s],CLK,CMD" + hostile + script + ",DAT0\n";
    for (int k = 0; k < 200; ++k) csv += std::to_string(k) + "e-6," + std::to_string(k % 2) + ",1,1\n";
    mmc::fixtures::writeFile(capture, csv);
    open(page("hostile.html", capture, {"--cmd", "1"}));
    expectNoProblems();
    EXPECT_EQ(eval("document.getElementById('title').textContent").get<std::string>(), hostile + ".csv");
    EXPECT_EQ(fact("cmd"), "CMD" + hostile + script + " (1)");
    EXPECT_EQ(eval("document.querySelectorAll('img, #head script').length").get<int>(), 0);
}

// The page at the fixed size, as the README shows it: the timeline and the
// list have something in them.
TEST_F(ReportPage, AScreenshotAtAFixedSizeHasContent) {
    open(page("demo.html", MMC_DEMO_CAPTURE));
    eval("mmcReport.select(26, true)");
    eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
    const auto img = mmc::browser::decodePng(browser().screenshot());
    ASSERT_EQ(img.width, kWidth);
    ASSERT_EQ(img.height, kHeight);
    // Pixels of a colour in a rectangle of the page.
    auto count = [&](const Rect& r, auto&& pred) {
        size_t n = 0;
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h) && y < img.height; ++y)
            for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w) && x < img.width; ++x)
                if (pred(img.at(x, y))) ++n;
        return n;
    };
    auto near = [](int r, int g, int b) {
        return [=](const uint8_t* p) { return std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) < 40; };
    };
    const Rect wave = rect("#wave");
    auto lane = [&](const char* row) {
        return Rect{wave.x, eval(std::string("mmcReport.rowTop('") + row + "')").get<double>(), wave.w,
                    eval(std::string("mmcReport.rowHeight('") + row + "')").get<double>()};
    };
    EXPECT_GT(count(lane("CLK"), near(0x44, 0x54, 0x6a)), 300u);
    EXPECT_GT(count(lane("CMD"), near(0xb4, 0x56, 0x0a)), 100u);
    EXPECT_GT(count(lane("frames"), near(0xdb, 0xe9, 0xf7)), 1000u); // a command's box
    const Rect list = rect("#list");
    EXPECT_GT(count(list, [](const uint8_t* p) { return p[0] + p[1] + p[2] < 350; }), 2000u); // text
    EXPECT_GT(count(list, near(0xff, 0xf1, 0xb8)), 5000u);                                 // the selected row
    expectNoProblems();
}

} // namespace
