/*
 * Judges a capture's three lines by their edges and by trial decodes. One walk counts each line's
 * rising edges and the low levels of CMD and DAT0 at clock edges; these counts serve the chip
 * select test and pick the exchanged orders worth a decode. Such an order is copied into a change
 * store of its own with the bits permuted, decoded in frame mode and scored by the frames whose
 * CRC7 holds. The name tests stand apart and compare a channel name's last scope with fixed lists.
 */
#include "line_roles.h"

#include <algorithm>
#include <cctype>

#include "change_code.h"
#include "clock_edges.h"
#include "decode_host.h"
#include "mmc_protocol.h"

namespace mmc::decode {

namespace {

constexpr uint8_t kBit[kLines] = {capture::kClkBit, capture::kCmdBit, capture::kDatBit};

// "bus.spi_mosi" gives "SPI_MOSI"; a name without a dot is taken whole. The cast to unsigned char
// is needed because toupper is undefined for negative values, which a plain char may hold.
std::string upperLastScope(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
    std::string u(name);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

template <size_t N>
bool inList(std::string_view u, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), u) != names.end();
}

// The name without an SPI_ or SPI prefix.
std::string_view unprefixed(std::string_view u) {
    // The longer prefix goes first, else "SPI_CS" would leave "_CS", which no list has. A bare
    // "SPI" stays as it is.
    if (u.rfind("SPI_", 0) == 0) return u.substr(4);
    if (u.rfind("SPI", 0) == 0 && u.size() > 3) return u.substr(3);
    return u;
}

constexpr std::array<std::string_view, 12> kSpiData = {"MOSI", "MISO", "SIMO", "SOMI", "COPI", "CIPO",
                                                               "PICO", "POCI", "SDI",  "SDO",  "DI",   "DO"};
constexpr std::array<std::string_view, 13> kSpiOther = {"SCK", "SCLK", "CS",  "CS#", "/CS", "NCS", "CSN",
                                                                "CS_N", "SS",   "SS#", "/SS", "NSS", "SSEL"};

// The first `limit` changes with the lines exchanged, into `out`: the
// plug-in's lines alone, each change of them once.
void exchange(const store::ChangeStore& changes, const LineOrder& from, uint64_t limit, store::ChangeStore& out) {
    namespace cc = capture::changecode;
    // Role k takes its level from line from[k]: with {1, 0, 2} a high CMD sets the CLK bit and a
    // high CLK the CMD bit. Bits of other lines drop out.
    auto mapped = [&](capture::Levels levels) {
        uint8_t m = 0;
        for (int k = 0; k < kLines; ++k)
            if (levels & kBit[from[k]]) m |= kBit[k];
        return m;
    };
    const bool ticked = changes.ticked();
    std::vector<uint8_t> code;
    code.reserve(size_t{1} << 16);
    capture::ChangeList list;
    list.ticked = ticked;
    auto cursor = changes.cursor();
    store::Change c;
    uint64_t lastSample = 0, n = 0;
    int64_t lastTick = 0;
    bool open = false, any = false;
    // A list ends before the sample `end`; its last sample's tick is known
    // where ticks count samples, else taken as its last change's.
    auto flush = [&](uint64_t end) {
        list.samples = end - list.first;
        list.code = code;
        list.lastTick = ticked ? lastTick : static_cast<int64_t>(end - 1);
        out.append(list);
        code.clear();
        open = false;
    };
    while (n < limit && cursor.next(c)) {
        // Counted before the skip below, so the limit is on changes read from the source, not on
        // those written.
        ++n;
        const uint8_t levels = mapped(c.levels);
        // Until a first change is written, lastLevels holds nothing to compare with, hence `any`.
        // A skipped change leaves lastSample and lastTick alone, so the next step is measured from
        // the last change written.
        if (any && levels == list.lastLevels) continue; // an upper line's change
        // Tested against the longest possible entry, so a list's code stays within 64 KiB. The
        // list ends just before this change's sample, where the next one starts: no gap, no
        // overlap.
        if (open && code.size() + cc::kMaxEntryBytes > (size_t{1} << 16)) flush(c.sample);
        const size_t before = code.size();
        code.resize(before + cc::kMaxEntryBytes);
        uint8_t* at = code.data() + before;
        if (!open) {
            list.first = c.sample;
            list.entries = 0;
            // A list's first entry stands on its own: a step of 1 and a tick counted from 0, not
            // from the list before.
            at = cc::put(at, 1, levels);
            if (ticked) at = cc::putVarint(at, cc::tickStep(0, c.tick));
            open = true;
        } else {
            at = cc::put(at, c.sample - lastSample, levels);
            if (ticked) at = cc::putVarint(at, cc::tickStep(lastTick, c.tick));
        }
        code.resize(static_cast<size_t>(at - code.data()));
        ++list.entries;
        list.lastEntry = c.sample;
        list.lastEntryTick = c.tick;
        list.lastLevels = levels;
        lastSample = c.sample;
        lastTick = c.tick;
        any = true;
    }
    if (open) flush(lastSample + 1);
}

} // namespace

LineActivity lineActivity(const store::ChangeStore& changes, const std::function<bool()>& stop) {
    LineActivity a;
    ClockEdgeWalker walk(changes, capture::TickScale{});
    ClockStep s;
    for (uint64_t n = 0; walk.next(s); ++n) {
        // Asks at the first step and then every 1048576; a stop returns the counts so far.
        if ((n & 0xFFFFF) == 0 && stop && stop()) break;
        const auto rose = static_cast<capture::Levels>(s.change.levels & ~s.before);
        for (int k = 0; k < kLines; ++k) a.rising[k] += (rose & kBit[k]) != 0;
        if (!s.rising) continue;
        for (int k = 1; k < kLines; ++k) a.lowAtClock[k] += (s.change.levels & kBit[k]) == 0;
    }
    return a;
}

bool framesTheClock(const LineActivity& a, int line) {
    // Whole numbers keep the ratios exact: 800 clock edges ask for at least 720 low ones and for 2
    // to 100 rises of the line.
    const uint64_t clock = a.rising[0];
    return clock >= 64 && a.lowAtClock[line] * 10 >= clock * 9 && a.rising[line] >= 2 && a.rising[line] * 8 <= clock;
}

bool isSpiName(std::string_view name) {
    const std::string u = upperLastScope(name);
    const std::string_view v = unprefixed(u);
    return inList(v, kSpiData) || inList(v, kSpiOther);
}

bool isSpiDataName(std::string_view name) {
    const std::string u = upperLastScope(name);
    return inList(unprefixed(u), kSpiData);
}

void SoundFrameCount::add(const MmcRecord& r, const MmcRecord* next) {
    interpreter_.interpret(r, next, meaning_);
    // A CRC7 that is absent counts no more than a wrong one. The record is interpreted before this
    // test, so the interpreter sees the whole sequence.
    if (meaning_.crc7Ok != true) return;
    ++counts_.frames;
    counts_.responses += r.direction == 0;
}

SoundFrames soundFrames(const store::Records& records, bool toFirstResponse) {
    SoundFrameCount count;
    const uint64_t n = records.size();
    MmcRecord r, next;
    if (n > 0) next = records[0];
    for (uint64_t k = 0; k < n; ++k) {
        r = next;
        if (k + 1 < n) next = records[k + 1];
        count.add(r, k + 1 < n ? &next : nullptr);
        if (toFirstResponse && count.counts().responses) break;
    }
    return count.counts();
}

std::optional<ExchangedRoles> findExchangedRoles(const store::ChangeStore& changes, const LineActivity& activity,
                                                 bool hasDat0, const capture::TickScale& ticksToHost,
                                                 ProtoInterfaceFn entry, const std::string& tempDir,
                                                 const std::function<bool()>& stop) {
    constexpr uint64_t kChanges = uint64_t{1} << 20;
    static constexpr LineOrder kOrders[] = {{1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}};
    std::optional<ExchangedRoles> best;
    for (const LineOrder& from : kOrders) {
        if (!hasDat0 && from[2] != 2) continue;
        const uint64_t clock = activity.rising[from[0]];
        // An order that keeps CLK in place, {0, 2, 1}, skips this test, as its clock count would
        // only be compared with itself.
        if (from[0] != 0 && (clock < 16 || clock <= activity.rising[0])) continue;
        if (stop && stop()) break;
        store::ChangeStoreOptions so;
        so.memoryBudget = size_t{4} << 20;
        so.blockBytes = size_t{1} << 20;
        so.tempDir = tempDir;
        store::ChangeStore exchanged(so);
        exchange(changes, from, kChanges, exchanged);
        store::RecordStoreOptions ro;
        // A frame takes 48 rising edges, two changes each at least.
        ro.capacity = exchanged.changes() / 96 + 2;
        ro.memoryBudget = size_t{1} << 20;
        ro.margin = size_t{64} << 10;
        ro.tempDir = tempDir;
        store::RecordStore records(ro);
        DecodeHost host(false);
        host.bind(entry);
        DecodeSettings settings;
        // One below the store's capacity: 1048576 changes give room for 10924 records and a limit
        // of 10923.
        settings.maxRecords = ro.capacity - 1;
        host.decodeInto(*serveStore(exchanged, ticksToHost, "the lines exchanged"), records, settings);
        const SoundFrames sound = soundFrames(store::Records(records));
        // A tie keeps the order tried first, since only a higher count replaces it.
        if (sound.frames >= 2 && (!best || sound.frames > best->sound.frames))
            best = ExchangedRoles{from, sound, exchanged.changes()};
    }
    return best;
}

} // namespace mmc::decode
