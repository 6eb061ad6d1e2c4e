// The capture files: .sr read back with libzip (as the readers of session
// files do), VCD read back by a small parser here.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"
#include "scratch.h"

namespace mmc::synth {
namespace {

// Checks that the .sr and VCD writers put into a file exactly the samples the synthesizer makes. A
// typical test sends a parsed script through a writer, runs the same script again in memory, and
// compares that capture with the file as decoded by readZip or readVcd. This relies on synthesis
// being repeatable, since scripts with random blocks are run once for the file and once for the
// reference. Other tests pin the rate text, the refusals and the error messages. Files go under a
// ScratchDir and are removed once compared.
struct Member {
    std::string name, data;
    uint16_t method;
};

// Returns the archive's entries in their stored order, decompressed, which the tests rely on when
// they index version, metadata and chunks by position. The checks are EXPECT and not ASSERT
// because a gtest ASSERT cannot be used in a function that returns a value. If the archive does
// not open, the result is empty and the caller's own check on the member count ends the test.
std::vector<Member> readZip(const std::string& path) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip apply stricter consistency checks on opening, so an archive whose
    // directory disagrees with its entries fails here and not later as odd data.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(z, nullptr) << path << ": libzip error " << err;
    if (!z) return {};
    std::vector<Member> out;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        EXPECT_NE(f, nullptr);
        // st.size is the uncompressed size, so one read of that length has to return the whole
        // member; a short read means the entry does not match its directory record.
        std::string data(static_cast<size_t>(st.size), '\0');
        EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        // The name is copied into the Member while the archive is still open, because st.name
        // points to memory that belongs to it. The method is kept since the decompressed data no
        // longer shows how it was stored.
        out.push_back({st.name, std::move(data), st.comp_method});
    }
    zip_close(z);
    return out;
}

// The same script into memory and into a file.
template <class Writer>
std::vector<uint8_t> both(const Script& script, const Options& options, Writer& writer) {
    // The tests read the file while the writer object is still alive, so the file has to be
    // complete when synthesize returns, not when the writer is destroyed.
    synthesize(script, writer, nullptr, options);
    return synthesizeInMemory(script, options).capture.expand();
}

TEST(SrWriter, SamplesMetadataAndChunksReadBack) {
    const mmc::testing::ScratchDir scratch("synth-writers");
    const Script script = Script::preset("demo");
    // Level 0 must store the chunks and levels 1 and 9 must deflate them; the samples read back
    // have to be the same for all three.
    for (int level : {0, 1, 9}) {
        const std::string path = scratch.path("demo" + std::to_string(level) + ".sr");
        SrWriter writer(path, SrOptions{100'000, level});
        const std::vector<uint8_t> want = both<SrWriter>(script, {}, writer);
        const auto members = readZip(path);
        ASSERT_GE(members.size(), 3u);
        EXPECT_EQ(members[0].name, "version");
        EXPECT_EQ(members[0].data, "2");
        EXPECT_EQ(members[1].name, "metadata");
        // The metadata is compared as a whole, so a change in key order, spacing or probe names
        // fails here even if the values stay the same.
        EXPECT_EQ(members[1].data,
                  "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=3\n"
                  "samplerate=100 MHz\ntotal analog=0\nprobe1=CLK\nprobe2=CMD\nprobe3=DAT0\nunitsize=1\n");
        std::string samples;
        // Members 0 and 1 are version and metadata, so the first chunk is member 2, and its name
        // counts from 1: logic-1-1.
        for (size_t i = 2; i < members.size(); ++i) {
            EXPECT_EQ(members[i].name, "logic-1-" + std::to_string(i - 1));
            // Only the last chunk may be shorter than the requested 100,000 bytes; one sample is
            // one byte here.
            if (i + 1 < members.size()) {
                EXPECT_EQ(members[i].data.size(), 100'000u);
            }
            EXPECT_EQ(members[i].method, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << members[i].name;
            samples += members[i].data;
        }
        ASSERT_EQ(samples.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(samples.data())));
        // bytesWritten counts the finished archive, compressed data and zip directory included,
        // not the samples.
        EXPECT_EQ(static_cast<uint64_t>(std::filesystem::file_size(path)), writer.bytesWritten());
        std::filesystem::remove(path);
    }
}

TEST(SrWriter, LongCapturesStreamExactly) {
    const mmc::testing::ScratchDir scratch("synth-writers");
    // More chunks than fit in memory at once would not show a problem here;
    // what shows is that chunk boundaries and the sample limit fall exactly.
    Options o;
    // With chunks of 1,048,576 bytes this limit gives two full chunks (2,097,152 samples) and a
    // last one of 902,849, so an error of a single sample at a boundary or at the limit changes a
    // size checked below.
    o.sampleLimit = 3'000'001;
    const std::string path = scratch.path("traffic.sr");
    SrWriter writer(path, SrOptions{1u << 20, 1});
    const std::vector<uint8_t> want = both<SrWriter>(Script::preset("traffic"), o, writer);
    const auto members = readZip(path);
    ASSERT_EQ(members.size(), 2u + 3u);
    EXPECT_EQ(members.back().data.size(), 3'000'001u - 2u * (1u << 20));
    std::string samples;
    for (size_t i = 2; i < members.size(); ++i) samples += members[i].data;
    ASSERT_EQ(samples.size(), 3'000'001u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(samples.data())));
    std::filesystem::remove(path);
}

// Wide analysers: samples of several bytes, the bus on bits 0 to 2, DAT1 to
// DAT3 high, every other input low; members of whole samples.
TEST(SrWriter, WideSamplesReadBack) {
    const mmc::testing::ScratchDir scratch("synth-writers");
    const Script transfer =
        Script::parse("samplerate 50M\nclock 5M\ncmd 17 0x1000\nr1 state=tran\nblock random\n", "transfer");
    const Script shortIdle = Script::parse("samplerate 50M\nclock 10M\nidle 4\ncmd 0\n", "short");
    // A unitSize of 0 leaves the choice to the writer, which must take the fewest whole bytes that
    // hold the channels: 5 channels fit in 1 byte, 34 need 5. A given unitSize is kept even when
    // larger than needed, as with 4 channels in 4 bytes.
    struct Case {
        unsigned channels, unitSize, wantUnit;
        size_t chunkBytes;
        const Script& script;
        std::string probesAfterDat0;
    };
    // Probes are numbered from 1 but those past DAT3 are named after their bit, counted from 0,
    // hence probe7=6.
    const Case cases[] = {
        {16, 0, 2, 10'001, transfer,
         "probe4=DAT1\nprobe5=DAT2\nprobe6=DAT3\nprobe7=6\nprobe8=7\nprobe9=8\nprobe10=9\nprobe11=10\n"
         "probe12=11\nprobe13=12\nprobe14=13\nprobe15=14\nprobe16=15\n"},
        {4, 4, 4, 65'536, transfer, "probe4=DAT1\n"},
        {5, 0, 1, 4'096, transfer, "probe4=DAT1\nprobe5=DAT2\n"},
        {34, 0, 5, 9'999, transfer, ""}, // odd unit size, as one real analyser writes
        {3, 8, 8, 7, shortIdle, ""},     // a chunk smaller than a sample holds one
        {64, 0, 8, 1 << 20, transfer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, unit " + std::to_string(c.unitSize));
        const std::vector<uint8_t> levels = synthesizeInMemory(c.script).capture.expand();
        const std::string path = scratch.path("wide.sr");
        SrWriter writer(path, SrOptions{c.chunkBytes, 1, c.channels, c.unitSize});
        synthesize(c.script, writer);
        const auto members = readZip(path);
        ASSERT_GE(members.size(), 3u);
        const std::string& meta = members[1].data;
        EXPECT_NE(meta.find("total probes=" + std::to_string(c.channels) + "\n"), std::string::npos) << meta;
        EXPECT_NE(meta.find("unitsize=" + std::to_string(c.wantUnit) + "\n"), std::string::npos) << meta;
        EXPECT_NE(meta.find("probe3=DAT0\n" + c.probesAfterDat0), std::string::npos) << meta;
        // The last probe must be listed and the one after it must not. The equals sign in the
        // search keeps probe1 from matching probe16.
        EXPECT_NE(meta.find("probe" + std::to_string(c.channels) + "="), std::string::npos) << meta;
        EXPECT_EQ(meta.find("probe" + std::to_string(c.channels + 1) + "="), std::string::npos) << meta;
        std::string samples;
        // A chunk is rounded down to whole samples, but never below one: 10,001 bytes at 2 a
        // sample gives 10,000, 9,999 at 5 gives 9,995, and 7 at 8 gives 8.
        const size_t memberBytes = std::max<size_t>(c.chunkBytes / c.wantUnit, 1) * c.wantUnit;
        for (size_t i = 2; i < members.size(); ++i) {
            if (i + 1 < members.size()) {
                EXPECT_EQ(members[i].data.size(), memberBytes) << members[i].name;
            }
            samples += members[i].data;
        }
        ASSERT_EQ(samples.size(), levels.size() * c.wantUnit);
        // DAT1 to DAT3 are bits 3 to 5 and idle high, but only as far as the channels reach: 0x38
        // for six or more, 0x18 for five, 0x08 for four, none for three.
        const unsigned high = c.channels >= 6 ? 0x38u : c.channels == 5 ? 0x18u : c.channels == 4 ? 0x08u : 0u;
        size_t wrong = 0;
        // Byte 0 carries the bus and the lines held high, and each further byte must be zero.
        // Mismatches are counted so that a bad file gives one failure and not one for every
        // sample.
        for (size_t k = 0; k < levels.size(); ++k) {
            const auto* s = reinterpret_cast<const uint8_t*>(samples.data()) + k * c.wantUnit;
            wrong += s[0] != (levels[k] | high);
            for (unsigned b = 1; b < c.wantUnit; ++b) wrong += s[b] != 0;
        }
        EXPECT_EQ(wrong, 0u);
        std::filesystem::remove(path);
    }
    // What cannot be recorded is refused before a file is made.
    const SrOptions bad[] = {{1 << 20, 1, 17, 2}, {1 << 20, 1, 2, 0}, {1 << 20, 1, 65, 0}, {1 << 20, 1, 3, 9}};
    for (const SrOptions& o : bad) EXPECT_THROW(SrWriter(scratch.path("bad.sr"), o), std::invalid_argument);
}

// A wide bus: the capture's DAT lines are probes of their own, named DAT1
// to DAT7 after DAT0, in as many bytes a sample as they need; the samples
// are every line's levels; a 1-line script still writes 3 probes.
TEST(SrWriter, WideBusReadsBack) {
    const mmc::testing::ScratchDir scratch("synth-writers");
    struct Case {
        unsigned lines, channels, wantChannels, wantUnit;
        std::string probes; // after probe3=DAT0
    };
    // With channels at 0 the writer takes CLK, CMD and the DAT lines: 4 lines make 6 probes in 1
    // byte, 8 lines make 10 in 2. Each expected text runs on into unitsize, so it also proves that
    // no further probe follows.
    const Case cases[] = {
        {4, 0, 6, 1, "probe4=DAT1\nprobe5=DAT2\nprobe6=DAT3\nunitsize=1\n"},
        {8, 0, 10, 2, "probe4=DAT1\nprobe5=DAT2\nprobe6=DAT3\nprobe7=DAT4\nprobe8=DAT5\nprobe9=DAT6\nprobe10=DAT7\nunitsize=2\n"},
        {8, 12, 12, 2, "probe10=DAT7\nprobe11=10\nprobe12=11\nunitsize=2\n"},
        {4, 8, 8, 1, "probe6=DAT3\nprobe7=6\nprobe8=7\nunitsize=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.channels) + " channels");
        const Script script = Script::parse("samplerate 50M\nclock 5M\nbuswidth " + std::to_string(c.lines) +
                                                "\ncmd 18 0x1000\nr1 state=tran\nblock random size=64\nblock inc size=64\n",
                                            "wide");
        // The levels need 16 bits a sample here, since 8 DAT lines with CLK and CMD take 10.
        const std::vector<uint16_t> levels = synthesizeInMemory(script).capture.expandLines();
        const std::string path = scratch.path("lines.sr");
        SrWriter writer(path, SrOptions{10'000, 1, c.channels, 0});
        synthesize(script, writer);
        const auto members = readZip(path);
        ASSERT_GE(members.size(), 3u);
        const std::string& meta = members[1].data;
        EXPECT_NE(meta.find("total probes=" + std::to_string(c.wantChannels) + "\n"), std::string::npos) << meta;
        EXPECT_NE(meta.find(c.probes), std::string::npos) << meta;
        std::string samples;
        for (size_t i = 2; i < members.size(); ++i) samples += members[i].data;
        ASSERT_EQ(samples.size(), levels.size() * c.wantUnit);
        size_t wrong = 0;
        for (size_t k = 0; k < levels.size(); ++k) {
            const auto* p = reinterpret_cast<const uint8_t*>(samples.data()) + k * c.wantUnit;
            // Two-byte samples are little-endian: DAT7 is bit 9, so it appears as 0x02 in the
            // second byte.
            const unsigned got = c.wantUnit == 2 ? p[0] | p[1] << 8 : p[0];
            wrong += got != levels[k];
        }
        EXPECT_EQ(wrong, 0u);
        std::filesystem::remove(path);
    }
    // Too few channels for the lines: refused when the capture begins.
    SrWriter narrow(scratch.path("narrow.sr"), SrOptions{1 << 20, 1, 5, 0});
    // The constructor accepts 5 channels because it does not yet know the bus; only begin learns
    // of the 4 lines, which need 6 channels. The check has to come before the file is created, as
    // the next line verifies.
    EXPECT_THROW(narrow.begin(CaptureFormat{50'000'000, 4}), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(scratch.path("narrow.sr")));
}

TEST(SrWriter, RateText) {
    EXPECT_EQ(sigrokRateText(50'000'000), "50 MHz");
    EXPECT_EQ(sigrokRateText(2'000'000'000), "2 GHz");
    EXPECT_EQ(sigrokRateText(12'500'000), "12500 kHz");
    EXPECT_EQ(sigrokRateText(33'333'333), "33333333 Hz");
    EXPECT_EQ(sigrokRateText(400'000), "400 kHz");
}

TEST(Writers, UnwritablePathsAreNamed) {
    const std::string path = "/nonexistent-dir/x";
    // The writers are built outside the try blocks because constructing one must not touch the
    // path; the file is first created in begin, where the error is expected.
    SrWriter sr(path + ".sr");
    try {
        sr.begin({50'000'000});
        FAIL();
    } catch (const WriteError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.sr: cannot create"), std::string::npos) << e.what();
    }
    VcdWriter vcd(path + ".vcd");
    try {
        vcd.begin({50'000'000});
        FAIL();
    } catch (const WriteError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.vcd: cannot create"), std::string::npos) << e.what();
    }
}

// Reads a VCD back into the levels of each sample: the wire with identifier
// '!' + n in bit n (CLK, CMD, DAT0, DAT1, ...).
std::vector<uint16_t> readVcd(const std::string& path, uint64_t unitsPerSample, std::string& timescale) {
    std::ifstream in(path);
    std::string line;
    std::vector<uint16_t> out;
    uint16_t levels = 0;
    uint64_t at = 0;
    // Up to the end of the definitions only the timescale is kept; after that, lines are
    // timestamps or value changes.
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            if (line.rfind("$timescale", 0) == 0) timescale = line;
            if (line == "$enddefinitions $end") header = false;
            continue;
        }
        // Skips keyword lines in the body, such as those that open or close a dump block; the
        // value changes between them are still read.
        if (line.empty() || line[0] == '$') continue;
        if (line[0] == '#') {
            const uint64_t t = std::stoull(line.substr(1));
            EXPECT_EQ(t % unitsPerSample, 0u) << line;
            const uint64_t index = t / unitsPerSample;
            EXPECT_GE(index, at);
            // A timestamp closes the span before it: the new samples get the levels in force until
            // now, and the changes that follow apply from this index on. At 20,000 units a sample,
            // #40000 fills samples 0 and 1. The last levels are added only if a final timestamp
            // follows them, so the file must end with one for the lengths to match.
            out.resize(static_cast<size_t>(index), levels);
            at = index;
            continue;
        }
        // The first character is the value and the second the wire: '!' is bit 0, '"' bit 1 and
        // '#' bit 2. A DAT0 change such as 1# is not mistaken for a timestamp, since that needs
        // the # first.
        const auto bit = static_cast<uint16_t>(1u << (line[1] - '!'));
        levels = static_cast<uint16_t>(line[0] == '1' ? (levels | bit) : (levels & ~bit));
    }
    return out;
}

TEST(VcdWriter, ValueChangesReadBack) {
    const mmc::testing::ScratchDir scratch("synth-writers");
    const std::string path = scratch.path("read.vcd");
    VcdWriter writer(path);
    const Script script = Script::parse("samplerate 50M\nclock 5M\ncmd 17 0x1000\nr1 state=tran\nblock random\n", "v");
    const std::vector<uint8_t> want = both<VcdWriter>(script, {}, writer);
    std::string timescale;
    const std::vector<uint16_t> got = readVcd(path, 20'000, timescale); // 20 ns per sample, in ps
    EXPECT_EQ(timescale, "$timescale 1 ps $end");
    // The in-memory capture has one byte a sample, so it is widened to the 16-bit levels that
    // readVcd returns.
    EXPECT_EQ(got, std::vector<uint16_t>(want.begin(), want.end()));
    std::filesystem::remove(path);
    // A sample period that is no whole number of picoseconds: femtoseconds.
    VcdWriter odd(path);
    // At 3 MHz a period is 333,333.3 ps. It is not whole in femtoseconds either, so readVcd with
    // its fixed units per sample cannot be used, and only the timescale is checked.
    synthesize(Script::parse("samplerate 3M\nclock 1M\nidle 3\n", "v"), odd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("$timescale 1 fs $end"), std::string::npos);
    std::filesystem::remove(path);
}

// A wide bus: a wire a DAT line, read back as every line's levels.
TEST(VcdWriter, WideBusReadsBack) {
    const mmc::testing::ScratchDir scratch("synth-writers");
    for (const unsigned lines : {4u, 8u}) {
        const std::string path = scratch.path("wide.vcd");
        const Script script = Script::parse("samplerate 50M\nclock 5M\nbuswidth " + std::to_string(lines) +
                                                "\ncmd 25 0x1000\nr1 state=tran\nblock random size=32 busy=4\n",
                                            "v");
        {
            VcdWriter writer(path);
            synthesize(script, writer);
        }
        std::string timescale;
        EXPECT_EQ(readVcd(path, 20'000, timescale), synthesizeInMemory(script).capture.expandLines()) << lines;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // The last wire's identifier follows from its bit: for 4 lines DAT3 is bit 5, '&'; for 8
        // lines DAT7 is bit 9, '*'. Having $upscope right after it shows that no wire beyond the
        // last line is declared.
        const std::string last = "$var wire 1 " + std::string(1, static_cast<char>('!' + 2 + lines - 1)) + " DAT" +
                                 std::to_string(lines - 1) + " $end\n$upscope";
        EXPECT_NE(text.str().find(last), std::string::npos) << text.str().substr(0, 400);
        std::filesystem::remove(path);
    }
}

// To an open stream (standard output, for mmc-synth -o -): the bytes a file
// gets, and the stream is left open for its owner.
TEST(VcdWriter, ToAnOpenStream) {
    const mmc::testing::ScratchDir scratch("synth-writers");
    const Script script = Script::parse("samplerate 50M\nclock 5M\ncmd 17 0x1000\nr1 state=tran\n", "v");
    const std::string path = scratch.path("file.vcd"), streamed = scratch.path("stream.vcd");
    {
        VcdWriter w(path);
        synthesize(script, w);
    }
    std::FILE* stream = std::fopen(streamed.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    {
        VcdWriter w(stream, "standard output");
        synthesize(script, w);
    }
    // This write comes after the writer is gone, so it shows that the destructor did not close the
    // stream, and the comparison below shows that the text landed behind all of the writer's
    // output.
    ASSERT_GE(std::fputs("after\n", stream), 0); // still open
    ASSERT_EQ(std::fclose(stream), 0);
    const auto text = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream t;
        t << in.rdbuf();
        return t.str();
    };
    EXPECT_EQ(text(streamed), text(path) + "after\n");
    // A stream that takes no writing: the error names it.
    std::FILE* readOnly = std::fopen(path.c_str(), "rb");
    ASSERT_NE(readOnly, nullptr);
    try {
        VcdWriter w(readOnly, "standard output");
        synthesize(script, w);
        ADD_FAILURE() << "wrote to a read-only stream";
    } catch (const WriteError& e) {
        // Searching backwards from position 0 can match only at the start, so the message must
        // begin with the name given to the writer.
        EXPECT_EQ(std::string(e.what()).rfind("standard output: cannot write", 0), 0u) << e.what();
    }
    // The writer never owns a stream passed to it, so the test closes it, also after the failed
    // write.
    std::fclose(readOnly);
    std::filesystem::remove(path);
    std::filesystem::remove(streamed);
}

} // namespace
} // namespace mmc::synth
