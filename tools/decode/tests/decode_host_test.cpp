// The decode host against the built plug-in: the record buffer grows until
// every record fits, the bound and an interrupt stop it, read errors surface,
// and text comes back as the plug-in printed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "change_store.h"
#include "decode_host.h"
#include "plugin_library.h"
#include "record_output.h"
#include "recording_host.h"
#include "throwing_reader.h"
#include "throwing_services.h"

namespace {

using namespace mmc;
using fixtures::Traffic;

class DecodeHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.open(testhost::builtPluginPath())) << plugin_.error();
        dir_ = fixtures::tempDir("host");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<capture::CaptureReader> open(const Traffic& t, fixtures::SrLayout layout = {}) {
        const std::string p = dir_ + "/t" + std::to_string(files_++) + ".sr";
        fixtures::writeSr(p, t, layout);
        auto r = capture::openCapture(p);
        capture::Selection s;
        s.clk = *capture::findUsualChannel(r->channels(), capture::Role::Clk);
        s.cmd = *capture::findUsualChannel(r->channels(), capture::Role::Cmd);
        s.dat0 = capture::findUsualChannel(r->channels(), capture::Role::Dat0);
        r->select(s);
        return r;
    }

    // Serving every sample, or only the changes.
    static std::unique_ptr<decode::SampleServer> serve(capture::CaptureReader& r, bool everySample = false) {
        const auto scale = capture::TickScale::between(r.timeBase(), capture::kPicosecond);
        const auto counts = *decode::countSamples(r, r.sampleCount(), {});
        return everySample ? decode::serveEverySample(r, *scale, counts.samples) : decode::serveChanges(r, *scale, counts);
    }

    decode::DecodeOutcome run(capture::CaptureReader& r, decode::DecodeSettings settings, bool viewDat = false,
                              bool everySample = false) {
        decode::DecodeHost host(viewDat);
        host.bind(plugin_.entry());
        return host.decode(*serve(r, everySample), settings);
    }

    pluginhost::PluginLibrary plugin_;
    std::string dir_;
    int files_ = 0;
};

Traffic manyCommands(int n) {
    Traffic t(100000000, 2);
    t.idle(10);
    for (int k = 0; k < n; ++k) t.command(static_cast<unsigned>(k % 64), static_cast<uint32_t>(k) * 0x01010101u).idle(3);
    return t;
}

// In either way of serving: every sample, or only those that change.
TEST_F(DecodeHostTest, TheBufferGrowsUntilEveryRecordFits) {
    for (const bool everySample : {false, true}) {
        SCOPED_TRACE(everySample ? "every sample" : "changes only");
        Traffic t = manyCommands(300);
        t.hold(12000); // chunks without a change at the end
        fixtures::SrLayout layout;
        layout.chunkSamples = 5000;
        auto r = open(t, layout);
        decode::DecodeSettings small;
        small.initialCapacity = 2;
        const auto grown = run(*r, small, false, everySample);
        EXPECT_GT(grown.passes, 1u);
        EXPECT_EQ(grown.samplesExamined, r->sampleCount()); // no early-stop note
        ASSERT_EQ(grown.count, 300u);
        for (uint64_t k = 0; k < grown.count; ++k) {
            const MmcRecord& rec = grown.records[k];
            EXPECT_EQ(rec.timestamp, static_cast<int64_t>(t.frameEdges[k] * 10000)) << k; // 10 ns a sample
            EXPECT_EQ(mmcCommandIndexView(rec), k % 64) << k;
            EXPECT_EQ(mmcArgumentView(rec), static_cast<uint32_t>(k) * 0x01010101u) << k;
        }
        const auto once = run(*r, {}, false, everySample);
        EXPECT_EQ(once.passes, 1u);
        ASSERT_EQ(once.count, grown.count);
        for (uint64_t k = 0; k < once.count; ++k) {
            const MmcRecord &a = once.records[k], &b = grown.records[k];
            EXPECT_TRUE(a.timestamp == b.timestamp && a.direction == b.direction && a.commandIndex == b.commandIndex &&
                        std::equal(a.frameBits, a.frameBits + 4, b.frameBits))
                << k;
        }
    }
}

// The changes of a capture, read once into a change store that spills
// past a few kilobytes.
std::unique_ptr<store::ChangeStore> storeOf(capture::CaptureReader& r, const std::string& dir) {
    store::ChangeStoreOptions o;
    o.memoryBudget = 4096;
    o.blockBytes = 4096;
    o.tempDir = dir;
    auto s = std::make_unique<store::ChangeStore>(o);
    capture::ChangeList list;
    while (r.nextChanges(list)) s->append(list);
    r.rewind();
    return s;
}

// The fields the decoder writes, of a frame or of a data byte (a record
// buffer's other bytes are whatever it held).
bool sameRecord(const MmcRecord& a, const MmcRecord& b, bool viewDat) {
    if (a.timestamp != b.timestamp || a.commandIndex != b.commandIndex) return false;
    if (viewDat) return a.argument == b.argument && a.datBits == b.datBits && a.byteIndex == b.byteIndex;
    return a.direction == b.direction && std::equal(a.frameBits, a.frameBits + 4, b.frameBits);
}

bool sameRecords(const store::Records& a, const MmcRecord* b, uint64_t n, bool viewDat) {
    if (a.size() != n) return false;
    for (uint64_t k = 0; k < n; ++k)
        if (!sameRecord(a[k], b[k], viewDat)) return false;
    return true;
}

// Served from the change store and decoded in one pass into a record store,
// both spilling to their files: the records of serving the capture itself,
// every sample or its changes, in both modes; at a time scale of whole
// picoseconds and of fractions, from a sigrok file and from a VCD (whose
// changes carry ticks).
TEST_F(DecodeHostTest, TheStoresServeAndKeepWhatTheCaptureGives) {
    Traffic t(100000000, 2);
    t.idle(8);
    std::array<uint8_t, 512> block{};
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(k * 13 + 5);
    for (unsigned b = 0; b < 16; ++b) t.command(17, b * 512).idle(2).response(17, 0x900).idle(2).block(block).idle(8);
    Traffic slow(30000000, 2); // 33333.33 ps a sample
    slow.levels = t.levels;
    const std::string vcd = dir_ + "/t.vcd";
    fixtures::writeFile(vcd, fixtures::vcdText(t));
    struct Case {
        const char* name;
        std::function<std::unique_ptr<capture::CaptureReader>()> open;
    };
    fixtures::SrLayout chunks; // a change list each, for the change store to spill
    chunks.chunkSamples = 5000;
    const Case cases[] = {
        {"sigrok, 100 MHz", [&] { return open(t, chunks); }},
        {"sigrok, 30 MHz", [&] { return open(slow, chunks); }},
        {"VCD", [&] {
             auto r = capture::openCapture(vcd);
             capture::Selection s;
             s.clk = *capture::findUsualChannel(r->channels(), capture::Role::Clk);
             s.cmd = *capture::findUsualChannel(r->channels(), capture::Role::Cmd);
             s.dat0 = capture::findUsualChannel(r->channels(), capture::Role::Dat0);
             r->select(s);
             return r;
         }},
    };
    for (const auto& c : cases) {
        for (const bool viewDat : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (viewDat ? ", data mode" : ", frame mode"));
            auto r = c.open();
            const auto scale = *capture::TickScale::between(r->timeBase(), capture::kPicosecond);
            const auto changes = storeOf(*r, dir_);
            ASSERT_GT(changes->spilledBytes(), 0u);
            const auto every = run(*r, {}, viewDat, true);
            const auto served = run(*r, {}, viewDat, false);
            ASSERT_EQ(every.count, served.count);
            ASSERT_TRUE(sameRecords(store::Records({served.records.get(), served.count}), every.records.get(),
                                    every.count, viewDat));
            ASSERT_EQ(every.count, viewDat ? 16u * 512 : 32u);

            store::RecordStore records({every.count + 1, 64 << 10, 16 << 10, dir_});
            decode::DecodeHost host(viewDat);
            host.bind(plugin_.entry());
            const auto stored = host.decodeInto(*decode::serveStore(*changes, scale, "t"), records, {});
            EXPECT_FALSE(stored.tooMany);
            EXPECT_EQ(stored.samplesExamined, changes->samples());
            EXPECT_EQ(changes->samples(), every.samplesExamined);
            EXPECT_EQ(records.releasedBytes() > 0, viewDat);
            EXPECT_TRUE(sameRecords(store::Records(records), every.records.get(), every.count, viewDat));
        }
    }
}

// A record store that fills holds the decoder's exact prefix: every slot
// a whole record, the outcome counting all but the last.
TEST_F(DecodeHostTest, AFullRecordStoreHoldsTheDecodersPrefix) {
    auto r = open(manyCommands(40));
    const auto scale = *capture::TickScale::between(r->timeBase(), capture::kPicosecond);
    const auto changes = storeOf(*r, dir_);
    const auto all = run(*r, {});
    ASSERT_EQ(all.count, 40u);
    for (const uint64_t allowed : {1u, 7u, 39u, 40u}) {
        SCOPED_TRACE(allowed);
        store::RecordStore records({allowed + 1, 1 << 20, 1 << 20, dir_});
        decode::DecodeHost host(false);
        host.bind(plugin_.entry());
        const auto out = host.decodeInto(*decode::serveStore(*changes, scale, "t"), records, {});
        EXPECT_EQ(out.tooMany, allowed < 40);
        EXPECT_EQ(out.count, allowed);
        EXPECT_TRUE(sameRecords(store::Records(records), all.records.get(), std::min<uint64_t>(allowed + 1, 40), false));
    }
}

TEST_F(DecodeHostTest, MaxRecordsIsABoundWithAClearError) {
    auto r = open(manyCommands(20));
    decode::DecodeSettings s;
    s.initialCapacity = 4;
    s.maxRecords = 20; // exactly enough
    EXPECT_EQ(run(*r, s).count, 20u);
    s.maxRecords = 19;
    try {
        run(*r, s);
        ADD_FAILURE() << "no error";
    } catch (const decode::TooManyRecords& e) {
        EXPECT_STREQ(e.what(), "more than 19 records; raise --max-records");
    }
}

TEST_F(DecodeHostTest, AnInterruptStopsTheDecode) {
    auto r = open(manyCommands(50));
    volatile std::sig_atomic_t flag = 1;
    decode::DecodeSettings s;
    s.interrupted = &flag;
    const auto out = run(*r, s);
    EXPECT_TRUE(out.interrupted);
    EXPECT_EQ(out.count, 0u);
}

TEST_F(DecodeHostTest, AReadErrorMidwayIsReportedNotDecodedPast) {
    const Traffic t = manyCommands(200);
    fixtures::SrLayout layout;
    layout.chunkSamples = 3000;
    const std::string p = dir_ + "/bad.sr";
    fixtures::writeSr(p, t, layout);
    std::string bytes = fixtures::readFile(p);
    const size_t at = bytes.find("logic-1-4") + 9;
    ASSERT_NE(at, std::string::npos + 9);
    for (size_t k = at + 5; k < at + 60; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0xA5);
    fixtures::writeFile(p, bytes);
    auto r = capture::openCapture(p);
    capture::Selection s;
    s.clk = 0;
    s.cmd = 1;
    r->select(s);
    try {
        run(*r, {});
        ADD_FAILURE() << "no error";
    } catch (const capture::CaptureError& e) {
        EXPECT_NE(std::string(e.what()).find("chunk logic-1-4"), std::string::npos) << e.what();
    }
}

TEST_F(DecodeHostTest, TimesAreExactAtAnyRate) {
    Traffic t(3000000, 2); // 333333.33 ps a sample
    t.idle(5).command(8, 0x1AA).idle(4).command(55, 0);
    auto r = open(t);
    const auto out = run(*r, {});
    ASSERT_EQ(out.count, 2u);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(out.records[k].timestamp,
                  static_cast<int64_t>(capture::mulDivFloor(t.frameEdges[k], 1000000000000ull, 3000000)));
}

TEST_F(DecodeHostTest, DataBytesWithTheOption) {
    const Traffic t = fixtures::sampleTraffic();
    auto r = open(t);
    const auto out = run(*r, {}, true);
    ASSERT_EQ(out.count, 512u);
    for (uint64_t k = 0; k < out.count; ++k) {
        EXPECT_EQ(out.records[k].byteIndex, static_cast<int32_t>(k));
        EXPECT_EQ(out.records[k].commandIndex, 17);
        EXPECT_EQ(out.records[k].argument, 0x800);
        EXPECT_EQ(out.records[k].datBits & 0xFF, static_cast<int32_t>((k * 7 + 1) & 0xFF));
    }
}

TEST_F(DecodeHostTest, TextKeepsEmbeddedNulsAndAttributeMarks) {
    std::array<uint8_t, 16> cid{};
    cid[15] = 0x03;             // manufacturer
    cid[12] = 'S';              // product name, with a NUL in it
    cid[11] = 0;
    cid[10] = 'D';
    Traffic t(100000000, 2);
    t.idle(4).command(2, 0).idle(2).longResponse(cid).idle(4);
    auto r = open(t);
    decode::DecodeHost host(false);
    host.bind(plugin_.entry());
    const auto out = host.decode(*serve(*r), {});
    ASSERT_EQ(out.count, 2u);
    decode::Annotation a;
    host.format(out.records[1], a);
    const std::string name = std::string("Product name: S\0D", 17);
    EXPECT_NE(a.text.find(name), std::string::npos) << decode::escapeText(a.text);
    ASSERT_EQ(a.marks.size(), 7u);
    EXPECT_EQ(a.marks[0].code, TEXT_RESPONSE);
    EXPECT_EQ(a.marks[0].offset, 0u);
    EXPECT_EQ(a.marks[1].code, TEXT_DETAIL);
    EXPECT_EQ(a.text.substr(a.marks[1].offset, 16), "Manufacturer ID:");
    EXPECT_NE(decode::escapeText(a.text).find("Product name: S\\x00D"), std::string::npos);
}

// A decode host whose services throw where a test says, as a service of
// any host may (memory, a callback of the user's).
using ThrowingHost = pluginhost::ThrowingServices<decode::DecodeHost>;

// Whatever a service throws comes out of the call into the plug-in that
// made the plug-in call it (never through the plug-in), and leaves nothing
// behind: the same host works once the service does.
TEST_F(DecodeHostTest, AnExceptionInAnyServiceComesBackFromTheCallThatMadeIt) {
    auto r = open(manyCommands(200)); // some 20000 changes: isAborted is asked
    enum class Call { Bind, Decode, Format };
    const std::pair<const char*, Call> cases[] = {
        {"allocate", Call::Bind},           {"declareItem", Call::Bind},       {"registerDecoder", Call::Bind},
        {"registerFormatter", Call::Bind},  {"registerAuxHandler", Call::Bind}, {"endRegistration", Call::Bind},
        {"isAborted", Call::Decode},        {"printText", Call::Format},       {"setTextAttribute", Call::Format},
    };
    for (const auto& [service, call] : cases) {
        SCOPED_TRACE(service);
        ThrowingHost host(false);
        host.throwIn = service;
        try {
            host.bind(plugin_.entry());
            const auto out = host.decode(*serve(*r), {});
            ASSERT_EQ(out.count, 200u);
            decode::Annotation a;
            host.format(out.records[0], a);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string("thrown in ") + service);
        }
        host.throwIn.clear();
        if (call == Call::Bind) host.bind(plugin_.entry());
        const auto out = host.decode(*serve(*r), {});
        ASSERT_EQ(out.count, 200u);
        decode::Annotation a;
        host.format(out.records[1], a);
        EXPECT_EQ(a.text, "CMD1  ARG(0x01010101) CRC7(0x52) , [47:0]: 0x4101010101A5  ");
        EXPECT_EQ(a.marks.size(), 1u);
    }
}

// A reader that throws in the middle of a pass, in either way of serving:
// the decode stops there and throws what the reader threw, as it was.
TEST_F(DecodeHostTest, AReaderThatThrowsMidwayStopsTheDecodeWithWhatItThrew) {
    const Traffic t = manyCommands(200);
    fixtures::SrLayout layout;
    layout.chunkSamples = 3000;
    const std::string p = dir_ + "/throws.sr";
    fixtures::writeSr(p, t, layout);
    const unsigned chunks = static_cast<unsigned>((t.levels.size() + layout.chunkSamples - 1) / layout.chunkSamples);
    ASSERT_GT(chunks, 8u);

    struct Case {
        const char* what;
        std::function<void(const capture::CaptureReader&)> fail;
        std::function<void(const std::exception_ptr&)> expect;
    };
    const Case cases[] = {
        {"a read error", [](const capture::CaptureReader& r) { r.fail("chunk logic-1-4 is damaged"); },
         [&](const std::exception_ptr& e) {
             try {
                 std::rethrow_exception(e);
             } catch (const capture::CaptureError& error) {
                 EXPECT_EQ(error.what(), p + ": chunk logic-1-4 is damaged");
             }
         }},
        {"a thread that cannot start",
         [](const capture::CaptureReader&) {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                     "cannot start a thread");
         },
         [](const std::exception_ptr& e) {
             try {
                 std::rethrow_exception(e);
             } catch (const std::system_error& error) {
                 EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
             }
         }},
        {"no memory", [](const capture::CaptureReader&) { throw std::bad_alloc(); },
         [](const std::exception_ptr& e) { EXPECT_THROW(std::rethrow_exception(e), std::bad_alloc); }},
    };
    for (const auto& c : cases) {
        for (const bool everySample : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (everySample ? ", every sample" : ", changes only"));
            // Counting reads every chunk once and asks once more (a damaged
            // capture reports itself after its last sound sample); the
            // decode's fourth read throws.
            fixtures::ThrowingReader r(capture::openCapture(p), chunks + 5, c.fail);
            capture::Selection s;
            s.clk = 0;
            s.cmd = 1;
            r.select(s);
            const auto samples = serve(r, everySample);
            ASSERT_EQ(r.reads(), chunks + 1);
            decode::DecodeHost host(false);
            host.bind(plugin_.entry());
            std::exception_ptr thrown;
            try {
                host.decode(*samples, {});
            } catch (...) {
                thrown = std::current_exception();
            }
            ASSERT_TRUE(thrown) << "nothing thrown";
            c.expect(thrown);
            EXPECT_EQ(r.reads(), chunks + 5); // and not read on past it
        }
    }
}

TEST(RecordOutputTest, Crc7AsTheBusComputesIt) {
    // CMD0 (0x40 00000000) carries 0x4A; CMD8 with 0x1AA carries 0x43;
    // CMD17 with 0 carries 0x2A.
    EXPECT_EQ(mmcCrc7(0x4000000000ull, 40), 0x4Au);
    EXPECT_EQ(mmcCrc7(0x48000001AAull, 40), 0x43u);
    EXPECT_EQ(mmcCrc7(0x5100000000ull, 40), 0x2Au);
    MmcRecord r{};
    r.direction = 1;
    r.frameBits[1] = 0x4000;
    r.frameBits[0] = 0x00000095; // CMD0, CRC7 0x4A, end bit
    EXPECT_EQ(decode::frameCrc7Ok(r), true);
    r.frameBits[0] = 0x00000097;
    EXPECT_EQ(decode::frameCrc7Ok(r), false);
    r.direction = 0;
    r.commandIndex = 9; // a 136-bit CSD response: no CRC7 over 40 bits
    EXPECT_EQ(decode::frameCrc7Ok(r), std::nullopt);
    r.commandIndex = 41; // an OCR response: 0x7F where a CRC7 would be
    r.frameBits[1] = 0x3F00;
    r.frameBits[0] = 0xFF8000FF;
    EXPECT_EQ(decode::frameCrc7Ok(r), false);
}

TEST(RecordOutputTest, EngineeringTimeIsExact) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 ps"},
        {999, "999 ps"},
        {1000, "1.000 ns"},
        {440000, "440.000 ns"},
        {1234567008, "1.234567008 ms"},
        {1234560000, "1.234560 ms"},
        {12000000000000, "12.000 s"},
        {-2500, "-2.500 ns"},
    };
    for (const auto& [ps, text] : cases) EXPECT_EQ(decode::engineeringTime(ps), text) << ps;
    EXPECT_EQ(decode::escapeText(std::string("a\\b\x01\x7F\xE9\n", 7)), "a\\\\b\\x01\\x7F\\xE9\\x0A");
}

} // namespace
