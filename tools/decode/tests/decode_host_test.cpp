// The decode host against the built plug-in, as mmc-decode runs it: the
// capture read once into a change store, the decoder served from it (or
// every sample from the capture) in one pass into a record store; a full
// store and an interrupt stop it, read errors surface, and text comes back
// as the plug-in printed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "capture_fixtures.h"
#include "capture_reader.h"
#include "channel_choice.h"
#include "change_store.h"
#include "clock_edges.h"
#include "decode_host.h"
#include "record_view.h"
#include "data_walk.h"
#include "mmc_protocol.h"
#include "plugin_library.h"
#include "record_output.h"
#include "record_store.h"
#include "scratch.h"
#include "segmented_decode.h"
#include "change_code.h"
#include "change_scan.h"
#include "recording_host.h"
#include "throwing_reader.h"
#include "throwing_services.h"
#if MMC_HAVE_SYNTH
#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"
#endif

namespace {

using namespace mmc;
using fixtures::Traffic;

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

// A decode's outcome and the record store it filled.
struct Decode {
    decode::DecodeOutcome outcome;
    std::unique_ptr<store::RecordStore> store;
    uint64_t count() const { return outcome.count; }
    MmcRecord operator[](uint64_t k) const { return store::Records(*store)[k]; }
    store::Records records() const { return store::Records(*store); }
};

class DecodeHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.open(testhost::builtPluginPath())) << plugin_.error();
    }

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

    // Served from the capture's change store, or every sample from the
    // capture itself.
    static std::unique_ptr<decode::SampleServer> serve(capture::CaptureReader& r, const store::ChangeStore& changes,
                                                       bool everySample) {
        const auto scale = *capture::TickScale::between(r.timeBase(), capture::kPicosecond);
        return everySample ? decode::serveEverySample(r, scale, changes.samples())
                           : decode::serveStore(changes, scale, r.name());
    }
    // A record store of n slots that spills past a few pages.
    store::RecordStoreOptions slots(uint64_t n) const { return {n, 128 << 10, 64 << 10, dir_}; }

    // The capture read into a change store and decoded from it (or served
    // every sample) into a record store of `capacity` slots.
    Decode decodeWith(decode::DecodeHost& host, capture::CaptureReader& r, const decode::DecodeSettings& settings = {},
                      bool everySample = false, uint64_t capacity = 100001) {
        const auto changes = storeOf(r, dir_);
        Decode d;
        d.store = std::make_unique<store::RecordStore>(slots(capacity));
        d.outcome = host.decodeInto(*serve(r, *changes, everySample), *d.store, settings);
        return d;
    }
    Decode run(capture::CaptureReader& r, const decode::DecodeSettings& settings = {}, bool viewDat = false,
               bool everySample = false, uint64_t capacity = 100001) {
        decode::DecodeHost host(viewDat);
        host.bind(plugin_.entry());
        return decodeWith(host, r, settings, everySample, capacity);
    }

    pluginhost::PluginLibrary plugin_;
    mmc::testing::ScratchDir scratch_{"host"};
    std::string dir_ = scratch_.dir();
    int files_ = 0;
};

// What `body` writes as JSONL to the target it is given.
std::string jsonlOf(const std::function<void(const decode::OutputTarget&)>& body) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* f = ::open_memstream(&buffer, &size);
    decode::OutputTarget target;
    target.out = f;
    target.format = decode::OutputFormat::Jsonl;
    target.time.toPicoseconds = capture::TickScale::between(capture::kPicosecond, capture::kPicosecond);
    target.time.secondsPerUnit = 1e-12;
    target.capture = "t.sr";
    body(target);
    std::fclose(f);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}

// The JSONL of the data phase walked beside records written as they are
// decoded: a walk made to grow, the changes appended a list at a time into
// a store that spills and lets go of what the walk passed, each frame added
// once the changes read reach `lag` host units (and two frames' time) past
// it, the writer pumped every `pumpEvery` lists.
std::string walkedAsItComes(capture::CaptureReader& r, const store::Records& frames, const capture::TickScale& scale,
                            const dataphase::DataPhaseSettings& settings, decode::DecodeHost& host,
                            const decode::ViewOptions& view, const std::string& dir, int64_t lag, unsigned pumpEvery) {
    return jsonlOf([&](const decode::OutputTarget& target) {
        store::ChangeStoreOptions so;
        so.memoryBudget = 4096;
        so.blockBytes = 1024;
        so.tempDir = dir;
        store::ChangeStore growing(so);
        dataphase::DataPhaseWalk walk(growing, scale, settings);
        decode::PhasedPresenter out(view, target, host, &walk);
        uint64_t added = 0, lists = 0;
        capture::ChangeList list;
        while (r.nextChanges(list)) {
            growing.append(list);
            walk.changesAppended();
            growing.release(walk.position());
            // The frames that ended some lists ago.
            const int64_t known = scale.apply(list.lastTick) - lag - 60 * 40000;
            for (; added < frames.size() && frames[added].timestamp < known; ++added) out.add(frames[added]);
            if (++lists % pumpEvery == 0) out.pump();
        }
        r.rewind();
        for (; added < frames.size(); ++added) out.add(frames[added]);
        out.finish();
    });
}

Traffic manyCommands(int n) {
    Traffic t(100000000, 2);
    t.idle(10);
    for (int k = 0; k < n; ++k) t.command(static_cast<unsigned>(k % 64), static_cast<uint32_t>(k) * 0x01010101u).idle(3);
    return t;
}

// In either way of serving: every sample, or only those that change; the
// record store moving its pages to its file as it fills.
TEST_F(DecodeHostTest, EveryRecordComesOutInOnePass) {
    for (const bool everySample : {false, true}) {
        SCOPED_TRACE(everySample ? "every sample" : "changes only");
        Traffic t = manyCommands(8000);
        t.hold(12000); // chunks without a change at the end
        fixtures::SrLayout layout;
        layout.chunkSamples = 5000;
        auto r = open(t, layout);
        const auto out = run(*r, {}, false, everySample, 9000);
        EXPECT_FALSE(out.outcome.tooMany);
        EXPECT_GT(out.store->releasedBytes(), 0u);
        EXPECT_EQ(out.outcome.samplesExamined, r->sampleCount()); // no early-stop note
        ASSERT_EQ(out.count(), 8000u);
        const store::Records rs = out.records();
        for (uint64_t k = 0; k < out.count(); ++k) {
            const MmcRecord rec = rs[k];
            EXPECT_EQ(rec.timestamp, static_cast<int64_t>(t.frameEdges[k] * 10000)) << k; // 10 ns a sample
            EXPECT_EQ(mmcCommandIndexView(rec), k % 64) << k;
            EXPECT_EQ(mmcArgumentView(rec), static_cast<uint32_t>(k) * 0x01010101u) << k;
        }
    }
}

// The fields the decoder writes, of a frame or of a data byte (a record
// buffer's other bytes are whatever it held).
bool sameRecord(const MmcRecord& a, const MmcRecord& b, bool viewDat) {
    if (a.timestamp != b.timestamp || a.commandIndex != b.commandIndex) return false;
    if (viewDat) return a.argument == b.argument && a.datBits == b.datBits && a.byteIndex == b.byteIndex;
    return a.direction == b.direction && std::equal(a.frameBits, a.frameBits + 4, b.frameBits);
}

// The first n records of both alike.
bool sameRecords(const store::Records& a, const store::Records& b, uint64_t n, bool viewDat) {
    if (a.size() < n || b.size() < n) return false;
    for (uint64_t k = 0; k < n; ++k)
        if (!sameRecord(a[k], b[k], viewDat)) return false;
    return true;
}

// Served from the change store and decoded in one pass into a record store,
// both spilling to their files: the records of serving every sample of the
// capture itself, in both modes; at a time scale of whole picoseconds and of
// fractions, from a sigrok file and from a VCD (whose changes carry ticks).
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
            const auto changes = storeOf(*r, dir_);
            ASSERT_GT(changes->spilledBytes(), 0u);
            const uint64_t expected = viewDat ? 16u * 512 : 32u;
            decode::DecodeHost host(viewDat);
            host.bind(plugin_.entry());
            store::RecordStore every(slots(expected + 1)), stored(slots(expected + 1));
            const auto e = host.decodeInto(*serve(*r, *changes, true), every, {});
            const auto s = host.decodeInto(*serve(*r, *changes, false), stored, {});
            ASSERT_EQ(e.count, expected);
            ASSERT_EQ(s.count, expected);
            EXPECT_FALSE(s.tooMany);
            EXPECT_EQ(s.samplesExamined, changes->samples());
            EXPECT_EQ(changes->samples(), e.samplesExamined);
            EXPECT_EQ(stored.releasedBytes() > 0, viewDat);
            EXPECT_TRUE(sameRecords(store::Records(stored), store::Records(every), expected, viewDat));
        }
    }
}

// A record store that fills holds the decoder's exact prefix: every slot
// a whole record, the outcome counting all but the last.
TEST_F(DecodeHostTest, AFullRecordStoreHoldsTheDecodersPrefix) {
    auto r = open(manyCommands(40));
    const auto all = run(*r);
    ASSERT_EQ(all.count(), 40u);
    for (const uint64_t allowed : {1u, 7u, 19u, 39u, 40u}) {
        SCOPED_TRACE(allowed);
        const auto out = run(*r, {}, false, false, allowed + 1);
        EXPECT_EQ(out.outcome.tooMany, allowed < 40);
        EXPECT_EQ(out.count(), allowed);
        EXPECT_TRUE(sameRecords(out.records(), all.records(), std::min<uint64_t>(allowed + 1, 40), false));
    }
}

TEST_F(DecodeHostTest, AnInterruptStopsTheDecode) {
    auto r = open(manyCommands(50));
    mmc::common::InterruptFlag flag{1};
    decode::DecodeSettings s;
    s.interrupted = &flag;
    for (const bool everySample : {false, true}) {
        SCOPED_TRACE(everySample ? "every sample" : "changes only");
        const auto out = run(*r, s, false, everySample);
        EXPECT_TRUE(out.outcome.interrupted);
        EXPECT_EQ(out.count(), 0u);
    }
}

// A damaged chunk: reading the capture into the change store stops there
// with the reader's error, after every sound chunk before it; served every
// sample, the decode stops there with it.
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
    store::ChangeStore changes;
    try {
        capture::ChangeList list;
        while (r->nextChanges(list)) changes.append(list);
        ADD_FAILURE() << "no error";
    } catch (const capture::CaptureError& e) {
        EXPECT_NE(std::string(e.what()).find("chunk logic-1-4"), std::string::npos) << e.what();
    }
    EXPECT_EQ(changes.samples(), 3u * 3000);
    r->rewind();
    decode::DecodeHost host(false);
    host.bind(plugin_.entry());
    store::RecordStore records(slots(1000));
    const auto scale = *capture::TickScale::between(r->timeBase(), capture::kPicosecond);
    try {
        host.decodeInto(*decode::serveEverySample(*r, scale, t.levels.size()), records, {});
        ADD_FAILURE() << "no error";
    } catch (const capture::CaptureError& e) {
        EXPECT_NE(std::string(e.what()).find("chunk logic-1-4"), std::string::npos) << e.what();
    }
}

// An input that goes on and on (a stream that is never cut), decoded as it
// comes into records handed on as they are decoded: what the change store
// holds, in memory and in its file, stays that of a few segments (of a
// store that would spill all of it past 256 kB if nothing were let go of),
// and every record comes, in order, in both modes.
TEST_F(DecodeHostTest, AnEndlessInputIsDecodedInBoundedRoom) {
    // One transaction, repeated: a command, its response, a block, idle.
    Traffic t(100000000, 2);
    std::array<uint8_t, 512> data{};
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + 3);
    t.idle(8).command(17, 0x800).idle(2).response(17, 0x900).idle(3).block(data).idle(40);
    const size_t n = t.levels.size();
    std::vector<capture::Levels> levels(t.levels.begin(), t.levels.end());
    std::vector<uint8_t> code(capture::changecode::maxBytes(n, true));
    const capture::ScanResult scan = capture::scanLevels(levels.data(), nullptr, n, code.data());
    const uint64_t repeats = 3000; // some 25M changes
    ASSERT_GT(scan.entries * repeats, uint64_t{20000000});
    const auto scale = *capture::TickScale::between(capture::TimeBase::perSecond(t.rate), capture::kPicosecond);
    for (const bool viewDat : {false, true}) {
        SCOPED_TRACE(viewDat ? "--view-dat" : "frames");
        store::ChangeStoreOptions room;
        room.memoryBudget = 256 << 10;
        room.blockBytes = 64 << 10;
        room.tempDir = dir_;
        auto changes = std::make_shared<store::ChangeStore>(room);
        uint64_t read = 0, most = 0;
        decode::ChangeReader reader = [&](capture::ChangeList& list) {
            most = std::max<uint64_t>(most, changes->memoryBytes() + changes->fileBytes());
            if (read == repeats) return false;
            list.first = read * n;
            list.samples = n;
            list.entries = scan.entries;
            list.code = {code.data(), scan.bytes};
            list.ticked = false;
            list.lastTick = static_cast<int64_t>(list.first + n - 1);
            list.lastEntry = list.first + scan.last;
            list.lastEntryTick = static_cast<int64_t>(list.lastEntry);
            list.lastLevels = levels[scan.last];
            ++read;
            return true;
        };
        struct Counting final : decode::RecordSink {
            bool viewDat = false;
            uint64_t count = 0;
            int64_t lastTime = -1;
            bool inOrder = true;
            void add(std::span<const MmcRecord> records) override {
                for (const MmcRecord& r : records) {
                    if (viewDat && r.byteIndex != static_cast<int32_t>(count % 512)) inOrder = false;
                    if (!viewDat && r.direction != static_cast<int8_t>(count % 2 == 0 ? 1 : 0)) inOrder = false;
                    inOrder = inOrder && r.timestamp > lastTime;
                    lastTime = r.timestamp;
                    ++count;
                }
            }
        } sink;
        sink.viewDat = viewDat;
        decode::SegmentedSettings settings;
        settings.plan.dataMode = viewDat;
        settings.plan.stores = room;
        settings.threads = 4;
        settings.live = true;
        settings.keepChanges = false;
        const decode::SegmentedOutcome out =
            decode::decodeSegmented(plugin_.entry(), changes, scale, "endless", reader, sink, settings);
        EXPECT_EQ(out.count, repeats * (viewDat ? 512 : 2));
        EXPECT_EQ(sink.count, out.count);
        EXPECT_TRUE(sink.inOrder);
        EXPECT_EQ(changes->changes(), scan.entries * repeats);
        // Kept, they take 25 MB.
        EXPECT_LT(most, uint64_t{4} << 20) << "bytes held, of " << changes->changes() << " changes";
    }
}

// Segments are decoded on the threads the system starts: where it starts
// only some, those decode every segment; where it starts none, the caller's
// thread does. The records are those of one call either way.
TEST_F(DecodeHostTest, SegmentsAreDecodedOnTheThreadsThereAre) {
    std::array<uint8_t, 512> block{};
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(k * 5 + 1);
    Traffic t(100000000, 2);
    t.idle(8);
    for (unsigned b = 0; b < 24; ++b) t.command(17, b).idle(2).response(17, 0x900).idle(2).block(block).idle(8);
    auto r = open(t);
    const auto scale = *capture::TickScale::between(r->timeBase(), capture::kPicosecond);
    const std::shared_ptr<store::ChangeStore> changes = storeOf(*r, dir_);
    for (const bool viewDat : {false, true}) {
        const auto whole = run(*r, {}, viewDat);
        ASSERT_EQ(whole.count(), viewDat ? 24u * 512 : 48u);
        for (const unsigned started : {0u, 2u, 4u}) {
            SCOPED_TRACE(std::string(viewDat ? "data mode, " : "frames, ") + std::to_string(started) + " threads started");
            decode::SegmentedSettings s;
            s.plan.dataMode = viewDat;
            s.plan.servedChanges = 2000; // many segments
            s.plan.stores.tempDir = dir_;
            s.threads = 4;
            unsigned calls = 0;
            s.startThread = [&](std::function<void(std::stop_token)> body) {
                if (calls++ >= started)
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                return std::jthread(std::move(body));
            };
            store::RecordStore records(slots(whole.count() + 1));
            const auto out = decode::decodeSegmented(plugin_.entry(), changes, scale, "t", records, s);
            // Given none, it asks once and decodes here; given some, as many
            // more as the work wants, which timing decides.
            if (started == 0) EXPECT_EQ(calls, 1u);
            else EXPECT_GE(calls, 1u);
            ASSERT_EQ(out.count, whole.count());
            EXPECT_TRUE(sameRecords(store::Records(records), whole.records(), whole.count(), viewDat));
        }
    }
}

TEST_F(DecodeHostTest, TimesAreExactAtAnyRate) {
    Traffic t(3000000, 2); // 333333.33 ps a sample
    t.idle(5).command(8, 0x1AA).idle(4).command(55, 0);
    auto r = open(t);
    const auto out = run(*r);
    ASSERT_EQ(out.count(), 2u);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(out[k].timestamp, static_cast<int64_t>(capture::mulDivFloor(t.frameEdges[k], 1000000000000ull, 3000000)));
}

TEST_F(DecodeHostTest, DataBytesWithTheOption) {
    const Traffic t = fixtures::sampleTraffic();
    auto r = open(t);
    const auto out = run(*r, {}, true);
    ASSERT_EQ(out.count(), 512u);
    const store::Records rs = out.records();
    for (uint64_t k = 0; k < out.count(); ++k) {
        const MmcRecord rec = rs[k];
        EXPECT_EQ(rec.byteIndex, static_cast<int32_t>(k));
        EXPECT_EQ(rec.commandIndex, 17);
        EXPECT_EQ(rec.argument, 0x800);
        EXPECT_EQ(rec.datBits & 0xFF, static_cast<int32_t>((k * 7 + 1) & 0xFF));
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
    const auto out = decodeWith(host, *r);
    ASSERT_EQ(out.count(), 2u);
    decode::Annotation a;
    host.format(out[1], a);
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
            const auto out = decodeWith(host, *r);
            ASSERT_EQ(out.count(), 200u);
            decode::Annotation a;
            host.format(out[0], a);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string("thrown in ") + service);
        }
        host.throwIn.clear();
        if (call == Call::Bind) host.bind(plugin_.entry());
        const auto out = decodeWith(host, *r);
        ASSERT_EQ(out.count(), 200u);
        decode::Annotation a;
        host.format(out[1], a);
        EXPECT_EQ(a.text, "CMD1  ARG(0x01010101) CRC7(0x52) , [47:0]: 0x4101010101A5  ");
        EXPECT_EQ(a.marks.size(), 1u);
    }
}

// A reader that throws in the middle of its read into the change store, or
// of serving every sample: that stops there and throws what the reader
// threw, as it was.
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
            SCOPED_TRACE(std::string(c.what) + (everySample ? ", every sample" : ", into the change store"));
            // Filling the change store reads every chunk once and asks once
            // more; serving every sample reads them again, and the fourth
            // read of that throws. Read into the store, its fourth read does.
            const unsigned throwAt = everySample ? chunks + 5 : 4;
            fixtures::ThrowingReader r(capture::openCapture(p), throwAt, c.fail);
            capture::Selection s;
            s.clk = 0;
            s.cmd = 1;
            r.select(s);
            std::exception_ptr thrown;
            std::unique_ptr<store::ChangeStore> changes;
            try {
                changes = storeOf(r, dir_);
            } catch (...) {
                thrown = std::current_exception();
            }
            if (everySample) {
                ASSERT_FALSE(thrown);
                ASSERT_EQ(r.reads(), chunks + 1);
                decode::DecodeHost host(false);
                host.bind(plugin_.entry());
                store::RecordStore records(slots(1000));
                try {
                    host.decodeInto(*serve(r, *changes, true), records, {});
                } catch (...) {
                    thrown = std::current_exception();
                }
            }
            ASSERT_TRUE(thrown) << "nothing thrown";
            c.expect(thrown);
            EXPECT_EQ(r.reads(), throwAt); // and not read on past it
        }
    }
}

// The clock-edge walker gives the same steps one at a time (next()) and
// many at once (walkClocked(): the accepted edges, and every change where
// asked), stopped and taken up again anywhere, the two mixed:
// on a capture without ticks and one with them (a VCD), in host units an
// integral number of ticks and not, with clock glitches the rule ignores.
TEST_F(DecodeHostTest, TheClockWalkerGivesTheSameStepsAtOnceAndOneByOne) {
    Traffic t(100000000, 30); // 300 ns low phases
    t.idle(16);
    for (unsigned k = 0; k < 6; ++k) t.command(13, k << 16).idle(2).response(13, 0x900).idle(8);
    unsigned highs = 0; // a dip of one sample (10 ns) in some high phases
    for (size_t i = 30; i + 1 < t.levels.size(); ++i)
        if ((t.levels[i] & 1) && !(t.levels[i - 1] & 1) && ++highs % 3 == 0) t.levels[i + 15] &= 0xFE;
    const std::string vcd = dir_ + "/t.vcd";
    fixtures::writeFile(vcd, fixtures::vcdText(t));
    std::vector<std::unique_ptr<capture::CaptureReader>> readers;
    readers.push_back(open(t));
    readers.push_back(capture::openCapture(vcd));
    {
        capture::Selection s;
        s.clk = *capture::findUsualChannel(readers[1]->channels(), capture::Role::Clk);
        s.cmd = *capture::findUsualChannel(readers[1]->channels(), capture::Role::Cmd);
        s.dat0 = capture::findUsualChannel(readers[1]->channels(), capture::Role::Dat0);
        readers[1]->select(s);
    }
    for (auto& r : readers) {
        const auto changes = storeOf(*r, dir_);
        // Nanoseconds: 10 a tick; 0.3 ns: 33.3 a tick. Both take the dips for glitches.
        for (const capture::TimeBase unit : {capture::kNanosecond, capture::TimeBase{3, 10000000000}}) {
            SCOPED_TRACE(unit.num);
            const auto scale = *capture::TickScale::between(r->timeBase(), unit);
            std::vector<decode::ClockStep> one;
            decode::ClockEdgeWalker a(*changes, scale);
            for (decode::ClockStep s; a.next(s);) one.push_back(s);
            uint64_t accepted = 0;
            for (const auto& s : one) accepted += s.accepted;
            ASSERT_GT(accepted, 100u);
            ASSERT_LT(accepted, one.size() / 2); // some rising edges ignored
            // In runs of 1 to 13 changes told, every fifth taken with
            // next(), every other run told every change, the rest the
            // accepted edges alone; what each run tells, from `one`.
            struct Told {
                int64_t time;
                uint32_t levels, before;
                bool accepted;
                bool operator==(const Told&) const = default;
            };
            const auto told = [](const decode::ClockStep& s) {
                return Told{s.time, s.change.levels, s.before, s.accepted};
            };
            decode::ClockEdgeWalker b(*changes, scale);
            std::vector<Told> got, expected;
            size_t at = 0; // in `one`: where b stands
            for (unsigned run = 0; at < one.size(); ++run) {
                if (run % 5 == 4) {
                    decode::ClockStep s;
                    ASSERT_TRUE(b.next(s));
                    got.push_back(told(s));
                    expected.push_back(told(one[at++]));
                    continue;
                }
                const bool every = run % 2 == 0;
                unsigned left = 1 + run % 13;
                struct Visitor {
                    std::vector<Told>& got;
                    bool all;
                    unsigned& left;
                    bool edge(int64_t t, uint32_t levels, uint32_t before) {
                        got.push_back({t, levels, before, true});
                        return --left > 0;
                    }
                    bool every() const { return all; }
                    bool change(int64_t t, uint32_t levels, uint32_t before) {
                        got.push_back({t, levels, before, false});
                        return --left > 0;
                    }
                } v{got, every, left};
                const bool more = b.walkClocked(v);
                for (unsigned n = 1 + run % 13; n > 0 && at < one.size(); ++at)
                    if (every || one[at].accepted) {
                        expected.push_back(told(one[at]));
                        --n;
                    }
                ASSERT_EQ(more, at < one.size() || left == 0) << run;
                if (!more) break;
            }
            ASSERT_GT(expected.size(), 200u);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t k = 0; k < got.size(); ++k) ASSERT_TRUE(got[k] == expected[k]) << k;
            // Where it stopped, it goes on: the changes left come one by one.
            decode::ClockStep s;
            EXPECT_FALSE(b.next(s));
        }
    }
}

TEST(RecordOutputTest, Crc7AsTheBusComputesIt) {
    // CMD0 (0x40 00000000) carries 0x4A; CMD8 with 0x1AA carries 0x43;
    // CMD17 with 0 carries 0x2A.
    EXPECT_EQ(mmcCrc7(0x4000000000ull, 40), 0x4Au);
    EXPECT_EQ(mmcCrc7(0x48000001AAull, 40), 0x43u);
    EXPECT_EQ(mmcCrc7(0x5100000000ull, 40), 0x2Au);
    // As the protocol view checks it: a command's own CRC7, and none for
    // the R3 that answers ACMD41 (0x7F stands where a CRC7 would be).
    std::vector<MmcRecord> r(5);
    r[0].direction = 1;
    r[0].frameBits[1] = 0x4000;
    r[0].frameBits[0] = 0x00000095; // CMD0, CRC7 0x4A, end bit
    r[1] = r[0];
    r[1].frameBits[0] = 0x00000097; // a wrong CRC7
    r[2].direction = 1;
    r[2].frameBits[1] = 0x7700; // CMD55, RCA 0
    r[2].frameBits[0] = mmcCrc7(0x7700000000ull, 40) << 1 | 1u;
    r[3].direction = 1;
    r[3].frameBits[1] = 0x6900; // ACMD41
    r[3].frameBits[0] = mmcCrc7(0x6900000000ull, 40) << 1 | 1u;
    r[4].direction = 0;
    r[4].commandIndex = 41;
    r[4].frameBits[1] = 0x3F00;
    r[4].frameBits[0] = 0xFF8000FF;
    const auto m = protocol::interpretAll(r);
    EXPECT_EQ(m[0].crc7Ok, true);
    EXPECT_EQ(m[1].crc7Ok, false);
    EXPECT_EQ(m[3].crc7Ok, true);
    EXPECT_EQ(m[4].response, protocol::Response::R3);
    EXPECT_EQ(m[4].crc7Ok, std::nullopt);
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

// A column of times: the unit of the capture's end, the decimals its step
// needs (in groups of three), every time in them; a time finer than the
// column shows every digit rather than a rounded one.
TEST(RecordOutputTest, TimeColumnsShowEveryTimeInOneUnitAndWidth) {
    const struct {
        int64_t lastPs;
        uint64_t stepPs;
        int64_t ps;
        const char* text;
    } cases[] = {
        {4264650000, 10000, 202500000, "0.202500 ms"},   // 100 MHz, 4.26 ms: ns in groups of three
        {4264650000, 10000, 4099750000, "4.099750 ms"},
        {4264650000, 10000, 4100000000, "4.100000 ms"},  // not "4.100 ms"
        {4264650000, 1000000, 202000000, "0.202 ms"},    // whole microseconds
        {4264650000, 1, 202500333, "0.202500333 ms"},    // a rate that does not divide a second
        {999999999, 8000, 74720000, "74.720 us"},
        {2000000000000, 10000, 40000, "0.000000040 s"},
        {500, 1, 180, "180 ps"},
        {4264650000, 10000, 202500001, "0.202500001 ms"}, // off the step: every digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode::columnTime(c.ps, decode::timeColumn(c.lastPs, c.stepPs)), c.text) << c.ps;
}

// The data phase walked beside records written as they are decoded (a walk
// made to grow: the changes appended a list at a time, into a store that
// spills to its file and lets go of what the walk passed, the frames added
// some lists after their changes, the writer pumped now and then) writes
// what the walk over the whole capture writes: blocks read and written,
// tokens, busy after a write and after R1b responses, a command no block
// answers, stops between blocks.
TEST_F(DecodeHostTest, TheDataPhaseWalkedAsTheCaptureComesIsTheOneWalkedOverItAll) {
    Traffic t(100000000, 2);
    std::array<uint8_t, 512> a{}, b{};
    for (size_t k = 0; k < 512; ++k) {
        a[k] = static_cast<uint8_t>(k * 7 + 3);
        b[k] = static_cast<uint8_t>(k ^ 0x5A);
    }
    const auto low = [&](unsigned clocks) {
        for (unsigned k = 0; k < clocks; ++k) t.clock(1, 0);
    };
    const auto token = [&](unsigned bits) { // after two clocks: start bit, three bits, end bit
        t.clock(1, 1).clock(1, 1).clock(1, 0);
        for (int k = 2; k >= 0; --k) t.clock(1, static_cast<int>((bits >> k) & 1u));
        t.clock(1, 1);
    };
    t.idle(10).command(0, 0).idle(8);
    for (unsigned round = 0; round < 3; ++round) {
        t.command(7, 0x12340000).idle(2).response(7, 0x700).idle(1);
        low(20 + round); // the R1b's busy
        t.idle(8);
        t.command(17, 0x800).idle(2).response(17, 0x900).idle(3).block(a).idle(8);
        t.command(17, 0x800).idle(2).response(17, 0x900).idle(8); // no block
        t.command(13, 0x12340000).idle(2).response(13, 0x900).idle(8);
        t.command(18, 0).idle(2).response(18, 0x900).idle(2).block(a).idle(2).block(b).idle(2);
        t.command(12, 0).idle(2).response(12, 0xB00).idle(1);
        low(10);
        t.idle(8);
        t.command(24, 0).idle(2).response(24, 0x900).idle(2).block(b);
        token(round == 1 ? 0b101 : 0b010);
        low(30 + round); // the write's busy
        t.idle(8);
    }
    t.command(13, 0x12340000).idle(2).response(13, 0x900).idle(8);
    fixtures::SrLayout layout;
    layout.chunkSamples = 997; // many lists
    const auto r = open(t, layout);
    const Decode frames = run(*r);
    ASSERT_GT(frames.count(), 40u);
    const auto scale = *capture::TickScale::between(r->timeBase(), capture::kPicosecond);
    decode::DecodeHost host(false);
    host.bind(plugin_.entry());
    decode::ViewOptions view;
    dataphase::DataPhaseSettings settings;
    const auto write = jsonlOf;
    // Over it all.
    const auto changes = storeOf(*r, dir_);
    const std::string whole = write([&](const decode::OutputTarget& target) {
        dataphase::DataPhaseWalk walk(*changes, scale, frames.records(), settings);
        ASSERT_TRUE(decode::present(view, target, frames.records(), host, {}, nullptr, UINT64_MAX, &walk));
    });
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), static_cast<long>(frames.count() + 3 * 4));
    EXPECT_NE(whole.find("\"crc_status\":\"crc_error\""), std::string::npos);
    EXPECT_NE(whole.find("\"busy_s\":0.0000008,"), std::string::npos); // the first R1b's 20 clocks
    EXPECT_NE(whole.find("no_data"), std::string::npos);
    // As it comes, in ways that lag differently.
    for (const unsigned lag : {0u, 1u, 3u, 40u}) {
        SCOPED_TRACE(lag);
        const std::string coming = walkedAsItComes(*r, frames.records(), scale, settings, host, view, dir_,
                                                   static_cast<int64_t>(lag) * 997 * 10000, lag + 1);
        EXPECT_EQ(coming, whole);
    }
}

#if MMC_HAVE_SYNTH
// The walk's fast paths (a block's data bits taken by their levels alone,
// the changes before the next frame left out where the decoder has nothing
// to do until it) change nothing it writes: over the whole capture and as it
// comes, what it writes is what the walk that steps the decoder through
// every change writes. On every preset (1, 4 and 8 lines, reads, writes and
// their busy, R1b busy, multi-block transfers cut by the stop), the tour,
// a sample rate whose period is no whole number of picoseconds, and a VCD
// (a store with ticks).
TEST_F(DecodeHostTest, TheDataPhaseFastPathsWriteWhatEveryChangeSteppedWrites) {
    using namespace mmc::synth;
    const std::string traffic(presetText("traffic"));
    struct Case {
        std::string name, script;
        bool vcd = false;
    };
    std::vector<Case> cases;
    for (const auto& name : presetNames()) cases.push_back({name, std::string(presetText(name))});
    cases.push_back({"tour", fixtures::readFile(MMC_SYNTH_TOUR)});
    cases.push_back({"30 MHz", "samplerate 30M\nclock 5M\n" + traffic.substr(traffic.find("gap 8"))});
    cases.push_back({"sd-4bit as VCD", std::string(presetText("sd-4bit")), true});
    size_t blocks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = dir_ + "/c" + std::to_string(files_++) + (c.vcd ? ".vcd" : ".sr");
        {
            Options o;
            o.sampleLimit = 2000000;
            std::unique_ptr<SampleSink> w;
            if (c.vcd) w = std::make_unique<VcdWriter>(f);
            else w = std::make_unique<SrWriter>(f);
            synthesize(Script::parse(c.script, c.name), *w, nullptr, o);
        }
        auto r = capture::openCapture(f);
        capture::Selection sel;
        sel.clk = *capture::findUsualChannel(r->channels(), capture::Role::Clk);
        sel.cmd = *capture::findUsualChannel(r->channels(), capture::Role::Cmd);
        dataphase::DataPhaseSettings settings;
        settings.lines = 0;
        for (unsigned n = 0; n < capture::kDatLines; ++n)
            if (const auto m = capture::findUsualChannel(r->channels(), capture::datRole(n))) {
                (n == 0 ? sel.dat0 : sel.upperDat[n - 1]) = *m;
                settings.lines |= dataphase::datBit(n);
            }
        r->select(sel);
        const Decode frames = run(*r);
        const auto scale = *capture::TickScale::between(r->timeBase(), capture::kPicosecond);
        decode::DecodeHost host(false);
        host.bind(plugin_.entry());
        const decode::ViewOptions view;
        const auto changes = storeOf(*r, dir_);
        const auto whole = [&](bool fast) {
            return jsonlOf([&](const decode::OutputTarget& target) {
                dataphase::DataPhaseWalk walk(*changes, scale, frames.records(), settings);
                walk.fastPaths(fast);
                ASSERT_TRUE(decode::present(view, target, frames.records(), host, {}, nullptr, UINT64_MAX, &walk));
            });
        };
        const std::string stepped = whole(false);
        EXPECT_EQ(whole(true), stepped);
        // As it comes: the frames added a list after their changes.
        const std::string coming = walkedAsItComes(*r, frames.records(), scale, settings, host, view, dir_, 0, 1);
        EXPECT_EQ(coming, stepped);
        for (size_t at = 0; (at = stepped.find("\"data_block\"", at)) != std::string::npos; ++at) ++blocks;
    }
    EXPECT_GT(blocks, 100u); // not vacuous
}
#endif

} // namespace
