// The data phase on the page, in headless Chromium: the lanes of DAT1 to
// DAT7 where the capture has them, each data block a box on its row (its
// bytes when zoomed in, its CRC16 and end bit, a write's CRC status token and
// busy as boxes of their own, an R1b's busy), a row of the list per block
// with its detail and its command, and the data phase's problems found by
// field and stepped through. Each against mmc-decode's own JSON lines.
#include "page_fixture.h"
#include "refused_write.h"

#include <set>

namespace {

using namespace mmc::pagetest;

#if MMC_HAVE_SYNTH
class DataBlocks : public ReportPage {
protected:
    // A capture of a preset or a script, in the suite's folder.
    std::string capture(const std::string& name, const mmc::synth::Script& script) {
        const std::string file = path(name);
        mmc::synth::SrWriter w(file);
        mmc::synth::synthesize(script, w, nullptr, mmc::synth::Options{});
        return file;
    }
    void settle() { eval("mmcReport.settled()"); }
    void setView(double t0, double t1) {
        eval("mmcReport.setView(" + std::to_string(t0) + ", " + std::to_string(t1) + ")");
        settle();
    }
    // The boxes drawn now on the data blocks' row, with the host times of
    // their edges (`t0`, `t1`) as the timeline's pixels say them.
    json blockBoxes() {
        return eval("(() => { const w = document.getElementById('wave'), o = w.getBoundingClientRect().left + w.clientLeft;"
                    " return mmcReport.boxes().filter(b => b.part !== null)"
                    ".map(b => ({ ...b, t0: mmcReport.timeAt(o + b.x0), t1: mmcReport.timeAt(o + b.x1) })); })()");
    }
    double pxHost() { return view().span() / eval("mmcReport.modules.use('layout').plot().width").get<double>(); }
    // The box of one part drawn now for the block at `pos` (null: none).
    json boxOf(size_t pos, const std::string& part) {
        for (const auto& b : blockBoxes())
            if (b["part"] == part && b["ref"]["pos"] == pos) return b;
        return nullptr;
    }
    // Each block's box where mmc-decode's line says it is: from its start
    // bit to its end bit, half a bit cell either side (each end seen zoomed
    // in on it); a written block's token named by its CRC status just after
    // it, then its busy as long as busy_s; and each R1b response's busy as
    // long as that line's busy_s.
    void expectBoxesAtTheirTimes(const std::vector<json>& lines) {
        size_t pos = 0, frame = 0;
        for (const auto& line : lines) {
            if (line["kind"] != "data_block" && ++frame && line.contains("busy_s")) {
                // From the response's end bit on.
                const json r = eval("mmcReport.boxOf(mmcReport.frameRef(" + std::to_string(frame - 1) + "))");
                const double end = r[1].get<double>() - r[2].get<double>() / 2, busy = line["busy_s"].get<double>() * 1e12;
                setView(end - 4 * busy, end + 4 * busy);
                json box = nullptr;
                for (const auto& b : blockBoxes())
                    if (b["part"] == "r1b-busy" && b["ref"]["pos"] == frame - 1) box = b;
                ASSERT_FALSE(box.is_null()) << line;
                EXPECT_NEAR(box["t1"].get<double>() - box["t0"].get<double>(), busy, pxHost() + busy * 1e-6) << line;
                EXPECT_GE(box["t0"].get<double>(), end - pxHost()) << line;
            }
            if (line["kind"] != "data_block") continue;
            SCOPED_TRACE(line["command"].get<std::string>() + " block " + std::to_string(pos));
            const double start = line["timestamp"], end = std::round(line["end_s"].get<double>() * 1e12);
            const double period = eval("mmcReport.blockBox(" + std::to_string(pos) + ")[2]");
            const unsigned width = line["width"], length = line["length"];
            ASSERT_GT(period, 0);
            EXPECT_LT(period * 8 * length / width, end - start + 1) << "a bit cell longer than the block's";
            setView(start - 20 * period, start + 200 * period);
            json box = boxOf(pos, "data");
            ASSERT_FALSE(box.is_null());
            EXPECT_NEAR(box["t0"].get<double>(), start - period / 2, pxHost() + period * 1e-3);
            setView(end - 200 * period, end + 20 * period);
            box = boxOf(pos, "data");
            ASSERT_FALSE(box.is_null());
            EXPECT_NEAR(box["t1"].get<double>(), end + period / 2, pxHost() + period * 1e-3);
            if (line["crc_status"].is_null()) {
                EXPECT_TRUE(boxOf(pos, "token").is_null());
                EXPECT_TRUE(boxOf(pos, "busy").is_null());
            } else {
                setView(end, end + 40 * period);
                const json token = boxOf(pos, "token");
                ASSERT_FALSE(token.is_null());
                EXPECT_EQ(token["label"], line["crc_status"]);
                EXPECT_GT(token["t0"].get<double>(), end);
                EXPECT_LT(token["t1"].get<double>(), end + 12 * period);
                const double busy = line["busy_s"].get<double>() * 1e12;
                setView(end, end + 3 * busy);
                const json b = boxOf(pos, "busy");
                ASSERT_FALSE(b.is_null());
                EXPECT_NEAR(b["t1"].get<double>() - b["t0"].get<double>(), busy, pxHost() + busy * 1e-6);
                EXPECT_GE(b["t0"].get<double>(), token["t1"].get<double>() - pxHost());
            }
            ++pos;
        }
    }
    // Every row of the list, copied as JSON, is mmc-decode's own line.
    void everyRowIsItsLine(const std::vector<json>& lines) {
        ASSERT_EQ(eval("mmcReport.rowCount()").get<size_t>(), lines.size());
        for (size_t k = 0; k < lines.size(); ++k) {
            eval("mmcReport.selectRow(" + std::to_string(k) + ", false)");
            json want = lines[k];
            want.erase("frameBits"); // the page keeps the frame's own bits
            EXPECT_EQ(eval("mmcReport.recordJson()"), want) << "row " << k;
        }
    }
    // The positions among the page's blocks of those mmc-decode writes, in order.
    static std::vector<size_t> blockLines(const std::vector<json>& lines) {
        std::vector<size_t> out;
        for (size_t k = 0; k < lines.size(); ++k)
            if (lines[k]["kind"] == "data_block") out.push_back(k);
        return out;
    }
};

// The lanes drawn are those of the lines the decode chose, no others: on
// four lines, eight, four with one left out by an option, and DAT0 alone;
// each chosen one named with its channel in the facts.
TEST_F(DataBlocks, TheLanesAreThoseOfTheLinesTheDecodeChose) {
    struct Case {
        const char* preset;
        std::vector<std::string> options;
        std::vector<int> upper; // the DAT lines beyond DAT0 drawn
    };
    const Case cases[] = {{"sd-4bit", {}, {1, 2, 3}},
                          {"sd-4bit", {"--dat2", "none"}, {1, 3}},
                          {"sd-4bit", {"--dat-lines", "DAT0"}, {}},
                          {"emmc-8bit", {}, {1, 2, 3, 4, 5, 6, 7}}};
    for (const auto& c : cases) {
        const std::string name = std::string(c.preset) + "-" + std::to_string(c.upper.size());
        SCOPED_TRACE(name);
        const std::string sr = capture(name + ".sr", mmc::synth::Script::preset(c.preset));
        open(page(name + ".html", sr, c.options));
        eval("mmcReport.fit()");
        settle();
        json lanes = json::array({"CLK", "CMD", "DAT0"});
        for (const int n : c.upper) lanes.push_back("DAT" + std::to_string(n));
        const json stats = eval("mmcReport.drawn()");
        json drawn = json::array();
        for (const auto& [lane, s] : stats.items()) drawn.push_back(lane);
        EXPECT_EQ(drawn, lanes);
        EXPECT_EQ(eval("mmcReport.data.upper ?? []"), json(c.upper));
        for (int n = 1; n < 8; ++n) {
            const bool chosen = std::find(c.upper.begin(), c.upper.end(), n) != c.upper.end();
            const std::string key = "dat" + std::to_string(n);
            if (!chosen) {
                EXPECT_FALSE(eval("!!document.querySelector('[data-key=\"" + key + "\"]')").get<bool>()) << key;
                continue;
            }
            // A synthesized capture's channels: CLK, CMD, DAT0, DAT1 ...
            EXPECT_EQ(fact(key), "DAT" + std::to_string(n) + " (" + std::to_string(n + 2) + ")");
            EXPECT_GT(eval("(d => d.detail.length + d.summary.length)(mmcReport.drawn().DAT" + std::to_string(n) + ")").get<int>(), 0) << key;
        }
        EXPECT_GT(eval("mmcReport.rowHeight('blocks')").get<double>(), 0);
        expectNoProblems();
    }
}

// An SD card on four lines: each block a box where mmc-decode's line puts it,
// with its bytes when zoomed in, the register blocks' fields, the cut block
// of the stopped read named, found and stepped to, the written blocks'
// tokens and busies, the R1b busies; every row's copy is mmc-decode's line.
TEST_F(DataBlocks, AFourLineSdCaptureShowsItsBlocksOnTheirLanes) {
    const std::string sr = capture("sd4.sr", mmc::synth::Script::preset("sd-4bit"));
    const auto lines = jsonLines(sr);
    const auto blocks = blockLines(lines);
    ASSERT_EQ(blocks.size(), 8u);
    open(page("sd4.html", sr));
    expectNoProblems();
    EXPECT_EQ(fact("dataBlocks"), "8");
    EXPECT_EQ(fact("problems"), "cut: 1");
    EXPECT_EQ(eval("document.getElementById('shown').textContent"), "49 records, 8 data blocks");

    // Fit: a box for each block on its row, labelled, the written ones with
    // their token and busy; the R1b busies after CMD7 and the CMD12s.
    eval("mmcReport.fit()");
    settle();
    std::map<std::string, int> parts;
    std::set<int> seen;
    for (const auto& b : blockBoxes()) {
        ++parts[b["part"].get<std::string>()];
        if (b["part"] == "data") seen.insert(b["ref"]["pos"].get<int>());
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(parts["token"], 2);
    EXPECT_EQ(parts["busy"], 2);
    EXPECT_EQ(parts["r1b-busy"], 3);

    // Zoomed in on a 4-line block of random bytes: its bytes in their
    // cells; the lanes of DAT1 to DAT3 change by change there.
    const size_t read = 3; // CMD18's first
    ASSERT_EQ(lines[blocks[read]]["command"], "CMD18");
    ASSERT_EQ(lines[blocks[read]]["width"], 4);
    const json box = eval("mmcReport.blockBox(" + std::to_string(read) + ")");
    const double a = box[0], b = box[1];
    eval("mmcReport.setView(" + std::to_string(a) + ", " + std::to_string(a + (b - a) / 20) + ")");
    settle();
    EXPECT_EQ(boxOf(read, "data")["bits"], true);
    for (const char* lane : {"DAT1", "DAT2", "DAT3"}) {
        const json drawn = eval(std::string("mmcReport.drawn().") + lane);
        EXPECT_GT(drawn["changes"].get<int>(), 4) << lane;
        EXPECT_TRUE(drawn["summary"].empty()) << lane;
    }
    const size_t sdStatus = 1; // ACMD13's 64 bytes, the first block on 4 lines
    ASSERT_EQ(lines[blocks[sdStatus]]["command"], "ACMD13");
    ASSERT_EQ(lines[blocks[sdStatus]]["width"], 4);
    // Its detail: the fields of the SD status, the CRC16 of each line, the
    // bytes' dump, the command, as mmc-decode has them.
    eval("mmcReport.selectBlock(" + std::to_string(sdStatus) + ", false)");
    const json fields = eval("Object.fromEntries([...document.querySelectorAll('#detail table.fields tr')]"
                             ".map(r => [r.cells[0].textContent, r.cells[1].textContent]))");
    const json& want = lines[blocks[sdStatus]];
    EXPECT_EQ(fields.size(), want["fields"].size());
    EXPECT_EQ(fields["dat_bus_width"], want["fields"]["dat_bus_width"].dump()); // 4 lines
    EXPECT_EQ(fields["speed_class"], want["fields"]["speed_class"].dump());
    const json crc = eval("[...document.querySelectorAll('#detail table.crc16 tr')].map(r => [r.className, r.cells[1].textContent])");
    ASSERT_EQ(crc.size(), 4u);
    for (size_t l = 0; l < 4; ++l) {
        char text[64];
        const unsigned v = want["crc16"][l];
        std::snprintf(text, sizeof text, "0x%04X received, 0x%04X expected", v, v);
        EXPECT_EQ(crc[l][1], text);
        EXPECT_EQ(crc[l][0], "");
    }
    std::string dumped;
    for (const auto& line : eval("[...document.querySelectorAll('#detail pre.hexdump > div')].map(d => d.textContent)")) {
        std::istringstream words(line.get<std::string>());
        std::string offset, byte;
        words >> offset;
        for (int k = 0; k < 16 && words >> byte && byte.size() == 2; ++k) dumped += lower(byte);
    }
    EXPECT_EQ(dumped, want["data"]);
    // The block's link to its command, and the command's back to it.
    const json links = eval("[...document.querySelectorAll('#detail .links a')].map(a => a.textContent)");
    ASSERT_FALSE(links.empty());
    EXPECT_NE(links[0].get<std::string>().find("ACMD13"), std::string::npos) << links;
    eval("document.querySelector('#detail .links a').click()");
    EXPECT_EQ(eval("mmcReport.selection().kind"), "list");
    const json back = eval("[...document.querySelectorAll('#detail .links a')].map(a => a.textContent)");
    EXPECT_NE(std::find(back.begin(), back.end(), "data: B1 (64 B)"), back.end()) << back;

    // The cut block: named on its box and in its row, found by problem:cut,
    // the one problem to step to.
    const Rect input = rect("#filter");
    browser().click(input.x + 20, input.y + input.h / 2);
    browser().type("problem:cut");
    eval("mmcReport.filtered()");
    const json cut = eval("mmcReport.filteredBlocks()");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(lines[blocks[cut[0].get<size_t>()]]["problems"], json({"cut"}));
    EXPECT_TRUE(eval("mmcReport.filteredRows()").empty());
    const json row = eval("[...document.querySelectorAll('#rows .row')].map(r => [r.className, r.querySelector('.c-p').textContent])");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_NE(row[0][0].get<std::string>().find("problem"), std::string::npos);
    EXPECT_EQ(row[0][1], "cut");
    eval("document.getElementById('filter').value = ''; document.getElementById('filter').dispatchEvent(new Event('input'))");
    eval("mmcReport.filtered()");
    eval("document.activeElement.blur()");
    eval("mmcReport.select(0, false)");
    browser().key("n");
    EXPECT_EQ(eval("mmcReport.selection()"), json({{"kind", "block"}, {"pos", cut[0]}}));
    EXPECT_EQ(eval("document.getElementById('problem-count').textContent"), "problem 1 of 1");
    settle();
    bool named = false;
    for (const auto& bx : blockBoxes())
        if (bx["part"] == "data" && bx["ref"]["pos"] == cut[0]) named = bx["label"].get<std::string>().rfind("cut", 0) == 0;
    EXPECT_TRUE(named);
    EXPECT_EQ(eval("location.hash"), "#b=" + std::to_string(cut[0].get<int>()));

    expectBoxesAtTheirTimes(lines);
    everyRowIsItsLine(lines);
    expectNoProblems();
}

// An eMMC on eight lines: its boxes where mmc-decode's lines put them, the
// EXT_CSD read on one line and again on eight with its fields, every row's
// copy mmc-decode's line; and a link to a block in the page's address.
TEST_F(DataBlocks, AnEightLineEmmcCaptureShowsItsBlocksOnEightLanes) {
    const std::string sr = capture("emmc8.sr", mmc::synth::Script::preset("emmc-8bit"));
    const auto lines = jsonLines(sr);
    const auto blocks = blockLines(lines);
    ASSERT_EQ(blocks.size(), 6u);
    const std::string file = page("emmc8.html", sr);
    open(file);
    expectNoProblems();
    // Both EXT_CSD blocks, on one line and on eight, with their fields.
    std::vector<size_t> extCsd;
    for (size_t k = 0; k < blocks.size(); ++k)
        if (lines[blocks[k]]["command"] == "CMD8") extCsd.push_back(k);
    ASSERT_EQ(extCsd.size(), 2u);
    EXPECT_EQ(lines[blocks[extCsd[0]]]["width"], 1);
    EXPECT_EQ(lines[blocks[extCsd[1]]]["width"], 8);
    eval("mmcReport.selectBlock(" + std::to_string(extCsd[1]) + ", true)");
    settle();
    const json fields = eval("Object.fromEntries([...document.querySelectorAll('#detail table.fields tr')]"
                             ".map(r => [r.cells[0].textContent, r.cells[1].textContent]))");
    EXPECT_EQ(fields.size(), lines[blocks[extCsd[1]]]["fields"].size());
    EXPECT_EQ(fields["bus_width"], "2");
    EXPECT_EQ(fields["hs_timing"], "0x01");
    EXPECT_EQ(fields["sec_count"], std::to_string(lines[blocks[extCsd[1]]]["fields"]["sec_count"].get<uint64_t>()));
    EXPECT_EQ(eval("document.querySelectorAll('#detail table.crc16 tr').length"), 8);
    // On eight lines a byte takes one clock: zoomed in on a block of random
    // bytes, their values show.
    const size_t read = extCsd[1] + 1;
    ASSERT_EQ(lines[blocks[read]]["command"], "CMD18");
    const json box = eval("mmcReport.blockBox(" + std::to_string(read) + ")");
    eval("mmcReport.setView(" + std::to_string(box[0].get<double>()) + ", " +
         std::to_string(box[0].get<double>() + (box[1].get<double>() - box[0].get<double>()) / 20) + ")");
    settle();
    EXPECT_EQ(boxOf(read, "data")["bits"], true);
    for (int n = 4; n <= 7; ++n) EXPECT_GT(eval("mmcReport.drawn().DAT" + std::to_string(n) + ".changes").get<int>(), 2) << n;
    expectBoxesAtTheirTimes(lines);
    everyRowIsItsLine(lines);
    // A block by its link: #b=N.
    browser().open(file, "#b=" + std::to_string(extCsd[0]));
    browser().evaluate("mmcReport.ready");
    EXPECT_EQ(eval("mmcReport.selection()"), json({{"kind", "block"}, {"pos", extCsd[0]}}));
    EXPECT_FALSE(eval("document.getElementById('detail').hidden").get<bool>());
    expectNoProblems();
}

// A write the card refuses (crc_error, the CRC16 of DAT1 spoiled) and a read
// no block answers: the problems named on the boxes and rows, counted in the
// facts, found by problem: and stepped through in order; the line whose
// CRC16 does not hold with what it should carry.
TEST_F(DataBlocks, ARefusedWriteAndAMissingBlockAreProblemsToFind) {
    const std::string sr = capture("refused.sr", mmc::synth::Script::parse(mmc::reporttest::kRefusedWrite, "refused.synth"));
    const auto lines = jsonLines(sr);
    const auto blocks = blockLines(lines);
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(lines[blocks[1]]["crc_status"], "crc_error");
    ASSERT_EQ(lines[blocks[1]]["problems"], json({"crc16", "crc_status"}));
    open(page("refused.html", sr));
    expectNoProblems();
    EXPECT_EQ(fact("problems"), "crc16: 1, crc_status: 1, no_data: 1");
    // The refused block: red and named on its box, and its token a problem
    // (the boxes' times and the token's name: below).
    setView(lines[blocks[0]]["timestamp"].get<double>() - 2e6, lines[blocks[1]]["timestamp"].get<double>() + 60e6);
    const json refused = boxOf(1, "data");
    ASSERT_FALSE(refused.is_null());
    EXPECT_EQ(refused["problems"], json({"crc16", "crc_status"}));
    EXPECT_EQ(refused["label"].get<std::string>().rfind("crc16 crc_status", 0), 0u) << refused;
    const json token = boxOf(1, "token");
    ASSERT_FALSE(token.is_null());
    EXPECT_EQ(token["problems"], json({"crc_status"}));
    const json accepted = boxOf(0, "token");
    ASSERT_FALSE(accepted.is_null());
    EXPECT_TRUE(accepted["problems"].is_null());
    // Found by its problems, each; the command no block answered by its own.
    const Rect input = rect("#filter");
    browser().click(input.x + 20, input.y + input.h / 2);
    auto filter = [&](const std::string& typed) {
        eval("document.getElementById('filter').value = ''; document.getElementById('filter').dispatchEvent(new Event('input'))");
        browser().type(typed);
        eval("mmcReport.filtered()");
        return std::pair(eval("mmcReport.filteredRows()"), eval("mmcReport.filteredBlocks()"));
    };
    EXPECT_EQ(filter("problem:crc16"), std::pair(json::array(), json({1})));
    EXPECT_EQ(filter("problem:crc_status"), std::pair(json::array(), json({1})));
    const auto [noData, none] = filter("problem:no_data");
    ASSERT_EQ(noData.size(), 1u);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(eval("mmcReport.recordIndex(" + std::to_string(noData[0].get<int>()) + ")"), 8); // CMD17
    EXPECT_EQ(filter("cmd:CMD25 problem:").second, json({1}));
    filter("");
    // Stepped through in time order, and no further.
    eval("document.activeElement.blur()");
    eval("mmcReport.select(0, false)");
    browser().key("n");
    EXPECT_EQ(eval("mmcReport.selection()"), json({{"kind", "block"}, {"pos", 1}}));
    EXPECT_EQ(eval("document.getElementById('problem-count').textContent"), "problem 1 of 2");
    // Its detail: DAT1's CRC16 against what it should carry; the problems in words.
    const json crc = eval("[...document.querySelectorAll('#detail table.crc16 tr')].map(r => [r.className, r.cells[1].textContent])");
    ASSERT_EQ(crc.size(), 4u);
    for (size_t l = 0; l < 4; ++l) {
        const std::string text = crc[l][1];
        const bool same = text.substr(0, 6) == text.substr(text.find(", ") + 2, 6);
        EXPECT_EQ(same, l != 1) << text;
        EXPECT_EQ(crc[l][0], l == 1 ? "bad" : "") << l;
        char received[8];
        std::snprintf(received, sizeof received, "0x%04X", lines[blocks[1]]["crc16"][l].get<unsigned>());
        EXPECT_EQ(text.substr(0, 6), received);
    }
    EXPECT_EQ(eval("[...document.querySelectorAll('#detail ul.problems li')].map(l => l.dataset.code)"),
              json({"crc16", "crc_status"}));
    EXPECT_EQ(eval("document.querySelector('#detail [data-key=\"CRC status\"]').textContent"), "crc_error");
    browser().key("n");
    EXPECT_EQ(eval("mmcReport.selected()"), noData[0]);
    EXPECT_EQ(eval("document.getElementById('problem-count').textContent"), "problem 2 of 2");
    EXPECT_NE(eval("document.querySelector('#detail ul.problems').textContent").get<std::string>().find("no_data"),
              std::string::npos);
    browser().key("n");
    EXPECT_EQ(eval("document.getElementById('status').textContent"), "No later problem.");
    browser().key("N");
    EXPECT_EQ(eval("mmcReport.selection()"), json({{"kind", "block"}, {"pos", 1}}));
    // The R1b response's busy in its detail, as mmc-decode has it.
    size_t r1b = 0;
    while (r1b < lines.size() && !(lines[r1b]["kind"] == "response" && lines[r1b].contains("busy_s"))) ++r1b;
    ASSERT_LT(r1b, lines.size());
    eval("mmcReport.selectRow(" + std::to_string(r1b) + ", false)");
    EXPECT_EQ(eval("document.querySelector('#detail [data-key=\"busy\"]').textContent").get<std::string>().rfind("12.000 us", 0), 0u);
    expectBoxesAtTheirTimes(lines);
    everyRowIsItsLine(lines);
    expectNoProblems();
}
#endif

} // namespace
