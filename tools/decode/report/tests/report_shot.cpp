// mmc_report_shot PAGE OUT.png [--select N] [--eval JS]... [--print JS]... [--dark] [--width W] [--height H]
//
// A PNG of a report page as headless Chromium shows it, once it has drawn;
// with --select, record N chosen (its row, its detail and the timeline on
// it); each --eval run in the page after that, in order (a promise is
// awaited: mmcReport's calls, cursors set, the view moved); --dark as a
// system that prefers dark colours shows it; each --print's value written
// to standard output, after the screenshot (figures for a note: the page's
// draw times). Makes the README's picture (scripts/report-screenshot).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "browser.h"

int main(int argc, char** argv) {
    std::string page, out;
    int width = 1280, height = 800;
    long select = -1;
    bool dark = false;
    std::vector<std::string> evals, prints;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto value = [&]() -> std::string {
            if (k + 1 >= argc) {
                std::fprintf(stderr, "mmc_report_shot: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++k];
        };
        if (a == "--select") select = std::strtol(value().c_str(), nullptr, 10);
        else if (a == "--eval") evals.push_back(value());
        else if (a == "--print") prints.push_back(value());
        else if (a == "--dark") dark = true;
        else if (a == "--width") width = std::atoi(value().c_str());
        else if (a == "--height") height = std::atoi(value().c_str());
        else if (page.empty()) page = a;
        else if (out.empty()) out = a;
        else {
            std::fprintf(stderr, "usage: mmc_report_shot PAGE OUT.png [--select N] [--eval JS]... [--print JS]... [--dark] [--width W] [--height H]\n");
            return 2;
        }
    }
    if (page.empty() || out.empty() || width < 200 || height < 200) {
        std::fprintf(stderr, "usage: mmc_report_shot PAGE OUT.png [--select N] [--eval JS]... [--print JS]... [--dark] [--width W] [--height H]\n");
        return 2;
    }
    const auto exe = mmc::browser::findChromium();
    if (!exe) {
        std::fprintf(stderr, "mmc_report_shot: no chromium on PATH (or set MMC_CHROMIUM)\n");
        return 1;
    }
    try {
        mmc::browser::Browser browser(*exe, width, height);
        if (dark)
            browser.call("Emulation.setEmulatedMedia",
                         {{"features", {{{"name", "prefers-color-scheme"}, {"value", "dark"}}}}});
        browser.open(page);
        const double ms = browser.evaluate("mmcReport.ready").get<double>();
        if (select >= 0) browser.evaluate("mmcReport.select(" + std::to_string(select) + ", true)");
        for (const auto& js : evals) browser.evaluate(js);
        browser.evaluate("mmcReport.settled()");
        // Two frames: the timeline and the list have drawn what the last step asked.
        browser.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
        for (const auto& p : browser.problems()) std::fprintf(stderr, "mmc_report_shot: %s: %s\n", page.c_str(), p.c_str());
        if (!browser.problems().empty()) return 1;
        const std::string png = browser.screenshot();
        std::ofstream f(out, std::ios::binary);
        f.write(png.data(), static_cast<std::streamsize>(png.size()));
        if (!f.flush()) {
            std::fprintf(stderr, "mmc_report_shot: cannot write %s\n", out.c_str());
            return 1;
        }
        // The time the page took to open and draw, from its navigation's start.
        std::printf("%s: ready %.0f ms after it was opened, no console error\n", page.c_str(), ms);
        for (const auto& js : prints) std::printf("%s\n", browser.evaluate(js).dump().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mmc_report_shot: %s\n", e.what());
        return 1;
    }
    return 0;
}
