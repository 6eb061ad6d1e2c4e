// The report page's tests in headless Chromium: the fixture (one browser
// for the suite, pages made by mmc-decode --html in a folder of its own) and
// what the tests share. Without Chromium the tests skip (locally) or fail
// (CI=true).
#ifndef MMC_REPORT_TESTS_PAGE_FIXTURE_H
#define MMC_REPORT_TESTS_PAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "browser.h"
#include "capture_fixtures.h"
#include "run_decode.h"
#include "scratch.h"
#if MMC_HAVE_SYNTH
#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"
#endif

namespace mmc::pagetest {


namespace fs = std::filesystem;
using mmc::browser::Browser;
using mmc::browser::json;
using mmc::reporttest::Outcome;
using mmc::reporttest::runDecode;

constexpr int kWidth = 1280, kHeight = 800;

using mmc::testing::underCi;

// One line of mmc-decode's text output: the time and the annotation (without
// the problem marker the output adds after it, "  ! crc7").
struct TextLine {
    std::string time, text;
};
inline std::vector<TextLine> textLines(const std::string& out) {
    std::vector<TextLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t number = line.find_first_not_of(' ');
        const size_t unit = line.find(' ', number);
        const size_t text = line.find(' ', unit + 1);
        std::string annotation = line.substr(text + 2);
        if (const size_t marker = annotation.rfind("  ! "); marker != std::string::npos) annotation.resize(marker);
        lines.push_back({line.substr(number, text - number), annotation});
    }
    return lines;
}

inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class ReportPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        exe_ = mmc::browser::findChromium();
        if (!exe_) return;
        scratch_ = new mmc::testing::ScratchDir("report-page");
        browser_ = new Browser(*exe_, kWidth, kHeight);
    }
    static void TearDownTestSuite() {
        delete browser_;
        browser_ = nullptr;
        delete scratch_; // and the folder with it
        scratch_ = nullptr;
    }

    void SetUp() override {
        if (!exe_) {
            if (underCi()) FAIL() << "no Chromium: install it (scripts/install-deps) or set MMC_CHROMIUM";
            GTEST_SKIP() << "no Chromium on PATH (nor MMC_CHROMIUM): the page is not tried in a browser";
        }
    }

    Browser& browser() { return *browser_; }
    std::string path(const std::string& name) const { return scratch_->path(name); }

    // A page of `capture` by mmc-decode --html, with these options too.
    std::string page(const std::string& name, const std::string& capture, std::vector<std::string> options = {}) {
        const std::string out = path(name);
        options.insert(options.end(), {"--html", out, capture});
        const Outcome r = runDecode(options, scratch_->dir());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return out;
    }
    // mmc-decode's text of the plug-in's annotations, which the page lists.
    std::string text(const std::string& capture, std::vector<std::string> options = {}) {
        options.insert(options.begin(), "--plugin-text");
        options.push_back(capture);
        const Outcome r = runDecode(options, scratch_->dir());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    // Opens the page and waits until it has drawn; the time it took, in ms
    // from the navigation's start (shown, never checked against a figure).
    double open(const std::string& file) {
        browser().open(file);
        const double ms = browser().evaluate("mmcReport.ready").get<double>();
        std::printf("      %s opened in %.0f ms (%.1f MB)\n", fs::path(file).filename().c_str(), ms,
                    static_cast<double>(fs::file_size(file)) / 1e6);
        return ms;
    }
    void expectNoProblems() {
        for (const auto& p : browser().problems()) ADD_FAILURE() << "in the browser: " << p;
    }
    json eval(const std::string& js) { return browser().evaluate(js); }
    std::string fact(const std::string& key) {
        return eval("document.querySelector('[data-key=\"" + key + "\"]').textContent").get<std::string>();
    }
    struct View {
        double t0, t1;
        double span() const { return t1 - t0; }
        double mid() const { return (t0 + t1) / 2; }
    };
    View view() {
        const json v = eval("mmcReport.view()");
        return {v["t0"].get<double>(), v["t1"].get<double>()};
    }
    struct Rect {
        double x, y, w, h;
    };
    Rect rect(const std::string& selector) {
        const json r = eval("(() => { const r = document.querySelector('" + selector +
                            "').getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()");
        return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
    }
    // Where host time t is on the timeline, and the middle of one of its rows
    // ("CLK", "CMD", "DAT0", "frames", "bytes"), in the page's pixels.
    double xOf(double t) { return eval("mmcReport.clientX(" + std::to_string(t) + ")").get<double>(); }
    double yOf(const std::string& row) {
        return eval("mmcReport.rowTop('" + row + "') + mmcReport.rowHeight('" + row + "') / 2").get<double>();
    }
    double timeAt(double x) { return eval("mmcReport.timeAt(" + std::to_string(x) + ")").get<double>(); }
    // The rows the list shows now: [record index (-1: a data block), time,
    // annotation, classes, row].
    json rows() {
        return eval("[...document.querySelectorAll('#rows .row')].map(r => [r.dataset.record === undefined ? -1 : "
                    "+r.dataset.record, r.querySelector('.c-t').textContent, r.querySelector('.c-x').textContent, "
                    "r.className, +r.dataset.row])");
    }
    // mmc-decode's JSON lines of a capture: the records, and in frame mode the
    // data blocks among them, in the order of the page's list.
    std::vector<json> jsonLines(const std::string& capture, std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--format", "jsonl", capture});
        const Outcome r = runDecode(options, scratch_->dir());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::istringstream in(r.out);
        std::vector<json> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
        return lines;
    }
    // What the list shows of each of them: the plug-in's text of a record,
    // the text output's line of a data block.
    std::vector<TextLine> listLines(const std::string& capture, std::vector<std::string> options = {}) {
        const auto plugin = textLines(text(capture, options));
        const Outcome r = runDecode([&] { auto o = options; o.push_back(capture); return o; }(), scratch_->dir());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<TextLine> out;
        size_t k = 0;
        for (const auto& l : textLines(r.out)) {
            if (l.text.rfind("DATA ", 0) == 0) out.push_back(l);
            else if (k < plugin.size()) out.push_back(plugin[k++]);
        }
        return out;
    }

    static inline std::optional<std::string> exe_;
    static inline mmc::testing::ScratchDir* scratch_ = nullptr; // the suite's, for its pages
    static inline Browser* browser_ = nullptr;
};

} // namespace mmc::pagetest

#endif
