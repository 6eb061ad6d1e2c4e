// Data blocks on 1, 4 and 8 lines, read back from the samples by a sampler
// and an unpacking of their own, as the SD and eMMC standards lay a wide
// bus out: the bytes, each line's CRC16 and end bit, the CRC status token
// and busy on DAT0, and the records the synthesizer reports for them.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmc_synth/records_json.h"
#include "mmc_synth/synth.h"

namespace mmc::synth {
namespace {

// CRC16 (x^16 + x^12 + x^5 + 1, from 0) of one line's bits, bit by bit.
uint16_t referenceCrc16(const std::vector<int>& bits) {
    uint16_t crc = 0;
    for (int b : bits) {
        const bool feedback = ((crc >> 15) & 1) != (b & 1);
        crc = static_cast<uint16_t>(crc << 1);
        if (feedback) crc ^= 0x1021;
    }
    return crc;
}

// Every line's level at each rising CLK edge (bit 0 CLK, 1 CMD, 2.. DAT0..).
struct Edges {
    std::vector<uint16_t> at;    // levels at each rising edge
    std::vector<int64_t> time;   // its timestamp
    int dat(size_t k, unsigned line) const { return (at[k] >> (2 + line)) & 1; }
};

Edges edgesOf(const Synthesis& s) {
    const std::vector<uint16_t> v = s.capture.expandLines();
    Edges e;
    for (size_t i = 1; i < v.size(); ++i)
        if (!(v[i - 1] & kClk) && (v[i] & kClk)) {
            e.at.push_back(v[i]);
            e.time.push_back(s.capture.timestamp(i));
        }
    return e;
}

// The first edge from `from` at which DAT0 .. DAT(width-1) are all low.
size_t startBit(const Edges& e, size_t from, unsigned width) {
    for (size_t k = from; k < e.at.size(); ++k) {
        bool low = true;
        for (unsigned l = 0; l < width; ++l) low = low && e.dat(k, l) == 0;
        if (low) return k;
    }
    return e.at.size();
}

struct Unpacked {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> crcSent, crcOfBits;
    std::vector<int> endBits;
    size_t endEdge = 0;
};

// The block at `start`, unpacked as the standards spread bytes over lines.
Unpacked unpack(const Edges& e, size_t start, unsigned width, size_t bytes) {
    Unpacked u;
    std::vector<std::vector<int>> lineBits(width);
    size_t k = start + 1;
    for (size_t b = 0; b < bytes; ++b) {
        unsigned byte = 0;
        if (width == 1) {
            for (int i = 0; i < 8; ++i) byte = byte << 1 | static_cast<unsigned>(e.dat(k++, 0));
        } else if (width == 4) {
            for (int half = 0; half < 2; ++half, ++k) // high nibble first, DAT3 its top bit
                byte = byte << 4 | static_cast<unsigned>(e.dat(k, 3) << 3 | e.dat(k, 2) << 2 | e.dat(k, 1) << 1 | e.dat(k, 0));
        } else {
            for (int l = 7; l >= 0; --l) byte = byte << 1 | static_cast<unsigned>(e.dat(k, static_cast<unsigned>(l)));
            ++k;
        }
        u.bytes.push_back(static_cast<uint8_t>(byte));
    }
    for (size_t j = start + 1; j < k; ++j)
        for (unsigned l = 0; l < width; ++l) lineBits[l].push_back(e.dat(j, l));
    u.crcSent.assign(width, 0);
    for (int i = 0; i < 16; ++i, ++k)
        for (unsigned l = 0; l < width; ++l) u.crcSent[l] = static_cast<uint16_t>(u.crcSent[l] << 1 | e.dat(k, l));
    for (unsigned l = 0; l < width; ++l) {
        u.crcOfBits.push_back(referenceCrc16(lineBits[l]));
        u.endBits.push_back(e.dat(k, l));
    }
    u.endEdge = k;
    return u;
}

std::string text(const std::string& body, unsigned width) {
    return "samplerate 100M\nclock 10M\nbuswidth " + std::to_string(width) + "\n" + body;
}

// A written block on each width: its bytes, a CRC16 a line, the end bits,
// the lines beyond the block high, then on DAT0 alone the CRC status token
// and busy; and the data block record says the same.
TEST(DataLines, WrittenBlocksOnEveryWidth) {
    const std::string bytes = "00FF0123456789ABCDEFA55A3CC3F00F";
    for (const unsigned width : {1u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(width) + " lines");
        const Synthesis s = synthesizeInMemory(Script::parse(
            text("cmd 25 0x100\nr1 state=tran\nblock hex " + bytes + " size=32 busy=5 token=crc_error\nidle 4\n",
                 width),
            "w"));
        EXPECT_EQ(s.capture.dataLines(), width);
        const Edges e = edgesOf(s);
        const size_t start = startBit(e, 0, width); // DAT is high while the frames go
        ASSERT_LT(start, e.at.size());
        const Unpacked u = unpack(e, start, width, 32);
        std::vector<uint8_t> want;
        for (int r = 0; r < 2; ++r)
            for (size_t i = 0; i < bytes.size(); i += 2) want.push_back(static_cast<uint8_t>(std::stoul(bytes.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(u.bytes, want);
        EXPECT_EQ(u.crcSent, u.crcOfBits);
        EXPECT_EQ(u.endBits, std::vector<int>(width, 1));
        // Token on DAT0, two cycles after the end bit: start, 101, end; the
        // other lines high; then DAT0 low for the busy, then high.
        const std::vector<int> dat0 = {1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 1};
        for (size_t i = 0; i < dat0.size(); ++i) {
            const size_t k = u.endEdge + 1 + i;
            EXPECT_EQ(e.dat(k, 0), dat0[i]) << "cycle " << i << " after the end bit";
            for (unsigned l = 1; l < width; ++l) EXPECT_EQ(e.dat(k, l), 1) << "DAT" << l;
        }
        ASSERT_EQ(s.dataBlocks.size(), 1u);
        const DataBlockRecord& r = s.dataBlocks[0];
        EXPECT_EQ(r.command(), "CMD25");
        EXPECT_EQ(r.width, width);
        EXPECT_EQ(r.length, 32u);
        EXPECT_EQ(r.data, want);
        EXPECT_EQ(r.crc16, u.crcOfBits);
        EXPECT_EQ(r.crc16Ok, true);
        EXPECT_EQ(r.token, 0b101);
        EXPECT_EQ(r.timestamp, e.time[start]);
        EXPECT_EQ(r.endTimestamp, e.time[u.endEdge]);
        EXPECT_EQ(r.busy, 5 * 100'000); // 5 cycles of 100 ns, in ps
        // On 1 line the block is also the plug-in's DAT0 block.
        EXPECT_EQ(s.blocks.size(), width == 1 ? 1u : 0u);
        EXPECT_EQ(s.bytes.size(), width == 1 ? 32u : 0u);
        EXPECT_EQ(s.summary.bytes, 32u);
    }
}

// One line spoiled at a time: a CRC16 inverted, one given, an end bit low;
// the others stay right.
TEST(DataLines, OneLineSpoiled) {
    const Synthesis s = synthesizeInMemory(Script::parse(
        text("cmd 18 0\nblock inc size=64 badcrc=2 crc=1:0x1234 badend=3\nblock inc size=64\n", 4), "s"));
    const Edges e = edgesOf(s);
    const size_t start = startBit(e, 0, 4); // DAT is high while the command goes
    const Unpacked u = unpack(e, start, 4, 64);
    EXPECT_EQ(u.crcSent[0], u.crcOfBits[0]);
    EXPECT_EQ(u.crcSent[1], 0x1234);
    EXPECT_EQ(u.crcSent[2], static_cast<uint16_t>(~u.crcOfBits[2]));
    EXPECT_EQ(u.crcSent[3], u.crcOfBits[3]);
    EXPECT_EQ(u.endBits, (std::vector<int>{1, 1, 1, 0}));
    ASSERT_EQ(s.dataBlocks.size(), 2u);
    EXPECT_EQ(s.dataBlocks[0].crc16, u.crcSent);
    EXPECT_EQ(s.dataBlocks[0].crc16Ok, false);
    EXPECT_EQ(s.dataBlocks[1].crc16Ok, true);
    EXPECT_EQ(s.dataBlocks[1].block, 1u);
    EXPECT_EQ(s.dataBlocks[1].crc16, u.crcOfBits); // the same bytes, sent right
}

// The width where each block stands, as the script sets it or the commands
// it follows set it (ACMD6; MMC CMD6 SWITCH of BUS_WIDTH writing, setting or
// clearing bits, its DDR values as 4 and 8; CMD0 back to 1); the capture
// has the widest.
TEST(DataLines, WidthFollowsTheScript) {
    struct Case {
        const char* script;
        std::vector<unsigned> widths;
        unsigned lines;
    };
    const Case cases[] = {
        {"block inc size=4", {1}, 1},
        {"buswidth 8\nblock inc size=4", {8}, 8},
        {"buswidth 4\nblock inc size=4\nbuswidth 1\nblock inc size=4", {4, 1}, 4},
        {"buswidth follow\ncmd 55\ncmd 6 2\nblock inc size=4\ncmd 0\nblock inc size=4", {4, 1}, 4},
        {"buswidth follow\ncmd 55\ncmd 6 2\ncmd 55\ncmd 6 0\nblock inc size=4", {1}, 4},
        {"buswidth follow\ncmd 6 0x03B70200\nblock inc size=4\ncmd 6 0x03B70100\nblock inc size=4", {8, 4}, 8},
        {"buswidth follow\ncmd 6 0x01B70200\nblock inc size=4\ncmd 6 0x02B70200\nblock inc size=4", {8, 1}, 8},
        {"buswidth follow\ncmd 6 0x03B70600\nblock inc size=4\ncmd 6 0x03B70500\nblock inc size=4", {8, 4}, 8},
        {"buswidth follow\ncmd 6 0x03B90100\nblock inc size=4", {1}, 1},   // HS_TIMING, not BUS_WIDTH
        {"buswidth follow\ncmd 6 0x80FFFFF1\nblock inc size=4", {1}, 1},   // SD SWITCH_FUNC
        {"buswidth follow\ncmd 6 2\nblock inc size=4", {1}, 1},            // CMD6 without CMD55
        {"cmd 55\ncmd 6 2\nblock inc size=4", {1}, 1},                     // not followed unless asked
        {"buswidth follow\ncmd 55\ncmd 6 2 cut=20\nblock inc size=4", {1}, 1}, // a cut command is not taken
        {"buswidth follow\ncmd 55\ncmd 6 2\nbuswidth 8\nblock inc size=4\ncmd 0\nblock inc size=4", {8, 8}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const Script script = Script::parse(std::string("samplerate 50M\nclock 5M\n") + c.script + "\n", "w");
        EXPECT_EQ(script.dataLines(), c.lines);
        const Synthesis s = synthesizeInMemory(script);
        std::vector<unsigned> widths;
        for (const auto& d : s.dataBlocks) widths.push_back(d.width);
        EXPECT_EQ(widths, c.widths);
    }
    const std::pair<const char*, const char*> bad[] = {
        {"buswidth 2", "w:1: buswidth: '2' is not 1, 4, 8 or follow"},
        {"buswidth", "w:1: buswidth: needs 1, 4, 8 or follow"},
        {"buswidth 4\nblock inc crc=4:0x12", "w:2: block crc: DAT4 is not a line of this 4-line block"},
        {"block inc badcrc=1", "w:1: block badcrc: DAT1 is not a line of this 1-line block"},
        {"buswidth 8\nblock inc size=4 cut=22", "w:2: block cut: 22 is larger than 21"},
        {"block scr size=8", "w:1: block size: a register or tuning block has the length its command gives it"},
        {"block scr bogus=1", "w:1: block: the SCR has no field 'bogus' (fields: scr_structure, sd_spec, "},
        {"block ext_csd sec_count=0x100000000", "w:1: block: EXT_CSD field sec_count: '0x100000000' does not fit in 32 bits"},
        {"block tuning x=1", "w:1: block tuning: the tuning pattern has no fields"},
        {"block inc token=sideways busy=2", "w:1: block token (accepted, crc_error, write_error or 3 bits): 'sideways'"},
    };
    for (const auto& [script, want] : bad) {
        try {
            Script::parse(script, "w");
            ADD_FAILURE() << "accepted: " << script;
        } catch (const ScriptError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(want).size()), want) << e.what();
        }
    }
}

// The registers that travel on DAT: each its command's length, its fields
// where the standards put them, by name.
TEST(DataLines, RegisterBlocks) {
    const auto block = [](const std::string& item, unsigned width = 1) {
        const Synthesis s = synthesizeInMemory(
            Script::parse("samplerate 50M\nclock 5M\nbuswidth " + std::to_string(width) + "\n" + item + "\n", "r"));
        EXPECT_EQ(s.dataBlocks.size(), 1u);
        return s.dataBlocks.empty() ? std::vector<uint8_t>{} : s.dataBlocks[0].data;
    };
    const auto scr = block("block scr sd_spec=2 sd_bus_widths=5 sd_security=3 sd_spec3=1 cmd_support=0x3");
    EXPECT_EQ(scr, (std::vector<uint8_t>{0x02, 0x35, 0x80, 0x03, 0, 0, 0, 0}));
    const auto status = block("block sd_status dat_bus_width=2 speed_class=4 au_size=9 uhs_speed_grade=1", 4);
    ASSERT_EQ(status.size(), 64u);
    EXPECT_EQ(status[0] >> 6, 2);   // bits 511:510
    EXPECT_EQ(status[8], 4);        // bits 447:440
    EXPECT_EQ(status[10] >> 4, 9);  // bits 431:428
    EXPECT_EQ(status[14] >> 4, 1);  // bits 399:396
    const auto sw = block("block switch_status max_current=200 group1_support=0x8003 group1_selected=1", 4);
    ASSERT_EQ(sw.size(), 64u);
    EXPECT_EQ(sw[0] << 8 | sw[1], 200);
    EXPECT_EQ(sw[12] << 8 | sw[13], 0x8003); // bits 415:400
    EXPECT_EQ(sw[16] & 0x0F, 1);             // bits 379:376
    EXPECT_EQ(sw[17], 1);                    // the data structure version
    const auto ext = block("block ext_csd sec_count=0x01020304 bus_width=2 ext_csd_rev=8", 8);
    ASSERT_EQ(ext.size(), 512u);
    EXPECT_EQ((std::vector<uint8_t>(ext.begin() + 212, ext.begin() + 216)), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(ext[183], 2);
    EXPECT_EQ(ext[192], 8);
    EXPECT_EQ(ext[504], 1); // s_cmd_set, by default
    EXPECT_EQ(block("block tuning", 4).size(), 64u);
    const auto tuning8 = block("block tuning", 8);
    ASSERT_EQ(tuning8.size(), 128u);
    EXPECT_EQ((std::vector<uint8_t>(tuning8.begin(), tuning8.begin() + 4)), (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0xFF}));
}

// A multi-block read stopped by CMD12: the blocks numbered in their
// transfer, the one the stop cuts reported cut, with the bytes it sent
// whole; the names follow the command each answers.
TEST(DataLines, MultiBlockTransfersAndTheStop) {
    const Synthesis s = synthesizeInMemory(Script::parse(
        "samplerate 100M\nclock 10M\nbuswidth follow\ncmd 55\ncmd 51\nblock scr\ncmd 55\ncmd 6 2\n"
        "cmd 18 0x800\nr1 state=tran\nblock random\nblock random\nblock random cut=300 async\nidle 240\ncmd 12\n"
        "r1b state=data busy=10\ncmd 13\nr1\n",
        "m"));
    ASSERT_EQ(s.dataBlocks.size(), 4u);
    std::vector<std::string> names;
    for (const auto& d : s.dataBlocks) names.push_back(d.command() + "#" + std::to_string(d.block));
    EXPECT_EQ(names, (std::vector<std::string>{"ACMD51#0", "CMD18#0", "CMD18#1", "CMD18#2"}));
    EXPECT_EQ(s.dataBlocks[0].width, 1u);
    const DataBlockRecord& cut = s.dataBlocks[3];
    EXPECT_EQ(cut.width, 4u);
    EXPECT_EQ(cut.cutCycles, 300);
    EXPECT_EQ(cut.data.size(), 299u * 4 / 8);
    EXPECT_TRUE(cut.crc16.empty());
    EXPECT_FALSE(cut.crc16Ok);
    // The stop's end bit comes before the last cycle the cut block sends.
    const FrameRecord* stop = nullptr;
    for (const auto& f : s.frames)
        if (f.direction == 1 && f.commandIndex == 12) stop = &f;
    ASSERT_NE(stop, nullptr);
    EXPECT_LT(stop->endTimestamp, cut.endTimestamp);
    EXPECT_GT(stop->timestamp, cut.timestamp);
}

// A cut block sends its first N cycles and then leaves the lines high (its
// span once ran on past the cut, with DAT0 low for cycles it never sent).
TEST(DataLines, ACutBlockEndsAtTheCut) {
    for (const unsigned width : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(width) + " lines");
        const Synthesis s = synthesizeInMemory(
            Script::parse(text("cmd 17 0\nblock fill 0x00 cut=5 async\nidle 30\n", width), "c"));
        const Edges e = edgesOf(s);
        const size_t start = startBit(e, 0, width);
        ASSERT_LT(start + 20, e.at.size());
        for (size_t k = start + 1; k < start + 5; ++k) EXPECT_EQ(e.dat(k, 0), 0) << "cycle " << k - start;
        for (size_t k = start + 5; k < start + 20; ++k)
            for (unsigned l = 0; l < width; ++l) EXPECT_EQ(e.dat(k, l), 1) << "cycle " << k - start << " DAT" << l;
    }
}

// The record as --records writes it.
TEST(DataLines, JsonLine) {
    DataBlockRecord r;
    r.timestamp = 3'575'710'000;
    r.endTimestamp = 3'740'230'000;
    r.commandIndex = 51;
    r.appCommand = true;
    r.width = 4;
    r.length = 2;
    r.data = {0x0A, 0xF1};
    r.crc16 = {1, 2, 3, 65535};
    r.crc16Ok = false;
    r.token = 0b010;
    r.busy = 12'000'000;
    r.line = 7;
    EXPECT_EQ(jsonLine(r),
              "{\"kind\":\"data_block\",\"time_s\":0.00357571,\"end_s\":0.00374023,\"command\":\"ACMD51\",\"block\":0,"
              "\"width\":4,\"length\":2,\"data\":\"0af1\",\"crc16\":[1,2,3,65535],\"crc16_ok\":false,"
              "\"crc_status\":\"accepted\",\"busy_s\":0.000012,\"line\":7}\n");
    DataBlockRecord read;
    read.cutCycles = 5;
    read.data = {};
    EXPECT_EQ(jsonLine(read), "{\"kind\":\"data_block\",\"time_s\":0.0,\"end_s\":0.0,\"command\":null,\"block\":0,"
                              "\"width\":1,\"length\":0,\"data\":\"\",\"crc16\":null,\"crc16_ok\":null,"
                              "\"crc_status\":null,\"busy_s\":null,\"line\":0,\"cut\":5}\n");
}

// A write whose busy lasts past the end of the capture: its busy is unknown.
TEST(DataLines, BusyPastTheEnd) {
    const Synthesis s = synthesizeInMemory(Script::parse("samplerate 50M\nclock 5M\ncmd 24\nblock inc size=4 busy=20\n", "b"));
    ASSERT_EQ(s.dataBlocks.size(), 1u);
    EXPECT_EQ(s.dataBlocks[0].token, 0b010);
    EXPECT_FALSE(s.dataBlocks[0].busy);
    Options limited;
    limited.sampleLimit = 2000;
    const Synthesis cut = synthesizeInMemory(Script::parse("samplerate 50M\nclock 5M\ncmd 24\nblock inc size=4 busy=2000\n", "b"), limited);
    ASSERT_EQ(cut.dataBlocks.size(), 1u);
    EXPECT_FALSE(cut.dataBlocks[0].busy);
}

} // namespace
} // namespace mmc::synth
