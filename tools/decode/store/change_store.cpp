#include "change_store.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace mmc::store {

namespace cc = capture::changecode;

namespace {

// Blocks' memory kept for the blocks to come, at most.
constexpr size_t kSpareBlocks = 4;

} // namespace

ChangeStore::ChangeStore(ChangeStoreOptions options)
    : options_(std::move(options)), file_(options_.tempDir, "the change list") {
    options_.blockBytes = std::max<size_t>(options_.blockBytes, 4096);
}

ChangeStore::~ChangeStore() = default;

// Room for `bytes` more in the block being filled; a full block is closed
// first, and goes to the file when memory is spent.
uint8_t* ChangeStore::room(size_t bytes) {
    if (!blocks_.empty()) {
        Block& b = blocks_.back();
        if (b.capacity - b.bytes >= bytes) return b.memory.get() + b.bytes;
    }
    std::unique_ptr<uint8_t[]> reuse;
    size_t reuseCapacity = 0;
    if (!blocks_.empty()) {
        Block& b = blocks_.back();
        if (b.memory && inMemory_ + std::max(options_.blockBytes, bytes) > options_.memoryBudget) {
            // Over the budget: this block goes to the file, and its memory
            // takes the next one.
            file_.write(spilled_, b.memory.get(), b.bytes);
            b.fileOffset = spilled_;
            spilled_ += b.bytes;
            reuse = std::move(b.memory);
            reuseCapacity = b.capacity;
            inMemory_ -= b.capacity;
        }
    }
    Block next;
    if (!reuse && !spare_.empty() && spare_.back().second >= bytes) {
        reuse = std::move(spare_.back().first);
        reuseCapacity = spare_.back().second;
        spare_.pop_back();
    }
    if (reuse && reuseCapacity >= bytes) {
        next.memory = std::move(reuse);
        next.capacity = reuseCapacity;
    } else {
        next.capacity = std::max(options_.blockBytes, bytes);
        next.memory.reset(new uint8_t[next.capacity]);
    }
    inMemory_ += next.capacity;
    blocks_.push_back(std::move(next));
    return blocks_.back().memory.get();
}

void ChangeStore::putFirst(uint64_t sample, int64_t tick, capture::Levels levels, size_t rest) {
    uint8_t* const out = room(cc::kMaxEntryBytes + rest);
    uint8_t* const o = ticked_ ? cc::putTicked(out, sample - lastChange_, levels, lastLevels_,
                                               cc::tickStep(lastChangeTick_, tick))
                               : cc::put(out, sample - lastChange_, levels, lastLevels_);
    const auto written = static_cast<size_t>(o - out);
    blocks_.back().bytes += written;
    codeBytes_ += written;
}

void ChangeStore::append(const capture::ChangeList& list) {
    if (list.first != samples_ || list.samples == 0 || list.entries == 0 || list.code.empty())
        throw std::logic_error("change lists go into the store in capture order, each with its first sample");
    if (samples_ == 0) ticked_ = list.ticked;
    else if (list.ticked != ticked_) throw std::logic_error("change lists with and without ticks in one store");

    const uint8_t* p = list.code.data();
    const uint8_t* const end = p + list.code.size();
    cc::Entry e; // before the list's first: upper lines 0
    p = cc::get(p, ticked_, e); // the run's first sample
    uint64_t sample = list.first + e.gap - 1;
    int64_t tick = ticked_ ? cc::tickAfter(0, e.step) : static_cast<int64_t>(sample);
    capture::Levels levels = e.levels;
    uint64_t entries = list.entries;
    if (changes_ > 0 && levels == lastLevels_) {
        // It repeats the levels before it: no change after all.
        if (--entries > 0) {
            p = cc::get(p, ticked_, e);
            sample += e.gap;
            tick = ticked_ ? cc::tickAfter(tick, e.step) : static_cast<int64_t>(sample);
            levels = e.levels;
        }
    }
    if (entries > 0) {
        // The first entry kept, against the last change before it; the rest
        // as it is (each against the one before, within the list, whose
        // levels are now those the store holds).
        // In the same block.
        const size_t rest = static_cast<size_t>(end - p);
        putFirst(sample, tick, levels, rest);
        Block& b = blocks_.back();
        std::memcpy(b.memory.get() + b.bytes, p, rest);
        b.bytes += rest;
        codeBytes_ += rest;
        changes_ += entries;
        lastChange_ = list.lastEntry;
        lastChangeTick_ = list.lastEntryTick;
        lastLevels_ = list.lastLevels;
    }
    samples_ += list.samples;
    lastTick_ = list.lastTick;
}

void ChangeStore::appendRun(const ChangeStore& from, const Change& first, const ChangePosition& after,
                            const ChangePosition& end, uint64_t count, const Change& last) {
    if (changes_ == 0) ticked_ = from.ticked_;
    else if (from.ticked_ != ticked_) throw std::logic_error("runs with and without ticks in one store");
    if (count == 0 || (changes_ > 0 && first.sample <= lastChange_) || last.sample < first.sample)
        throw std::logic_error("runs go into a store in capture order");
    putFirst(first.sample, first.tick, first.levels, 0);
    // The code between the two positions, block by block of `from`: from
    // its memory, or read back from its file. Each entry is coded against
    // the one before it, `first` for the first of them, here as there.
    for (uint64_t k = after.block; k <= end.block && k < from.blockCount(); ++k) {
        const Block& src = from.block(k);
        const size_t begin = k == after.block ? after.offset : 0;
        const size_t stop = k == end.block ? end.offset : src.bytes;
        if (stop <= begin) continue;
        const size_t n = stop - begin;
        uint8_t* const dst = room(n);
        if (src.memory) std::memcpy(dst, src.memory.get() + begin, n);
        else from.file_.read(src.fileOffset + begin, dst, n);
        blocks_.back().bytes += n;
        codeBytes_ += n;
    }
    changes_ += count;
    samples_ = last.sample + 1;
    lastTick_ = last.tick;
    lastChange_ = last.sample;
    lastChangeTick_ = last.tick;
    lastLevels_ = last.levels;
}

void ChangeStore::appendAll(const ChangeStore& from) {
    if (from.changes_ == 0) return;
    Cursor c = from.cursor();
    Change first;
    c.next(first);
    appendRun(from, first, c.position(), from.end(), from.changes_,
              {from.lastChange_, from.lastChangeTick_, from.lastLevels_});
}

ChangePosition ChangeStore::end() const {
    const capture::Levels upper = lastLevels_ & capture::kUpperDatLines;
    if (blocks_.empty()) return {releasedBlocks_, 0, lastChange_, lastChangeTick_, upper};
    return {blockCount() - 1, blocks_.back().bytes, lastChange_, lastChangeTick_, upper};
}

void ChangeStore::release(const ChangePosition& position) {
    while (releasedBlocks_ < position.block && blocks_.size() > 1) {
        Block& b = blocks_.front();
        if (b.memory) {
            inMemory_ -= b.capacity;
            if (spare_.size() < kSpareBlocks) spare_.emplace_back(std::move(b.memory), b.capacity);
        } else {
            file_.discard(b.fileOffset, b.bytes);
            discarded_ += b.bytes;
        }
        blocks_.pop_front();
        ++releasedBlocks_;
    }
}

ChangeStore::Cursor ChangeStore::cursor() const { return Cursor(*this); }

ChangeStore::Cursor ChangeStore::cursor(const ChangePosition& from) const {
    Cursor c(*this);
    if (from.block < blockCount()) {
        c.enter(from.block);
        c.block_ = from.block + 1;
        c.p_ = c.base_ + from.offset;
    }
    c.sample_ = from.sample;
    c.tick_ = from.tick;
    c.upper_ = from.upper;
    return c;
}

// --- the cursor

ChangeStore::Cursor::Cursor(const ChangeStore& store)
    : store_(&store), ticked_(store.ticked_), block_(store.releasedBlocks_) {}

ChangeStore::Cursor::Cursor(Cursor&& o) noexcept
    : store_(o.store_), ticked_(o.ticked_), p_(o.p_), end_(o.end_), base_(o.base_), block_(o.block_),
      sample_(o.sample_), tick_(o.tick_), upper_(o.upper_), map_(o.map_), mapBytes_(o.mapBytes_) {
    o.map_ = nullptr;
    o.p_ = o.end_ = o.base_ = nullptr;
}

ChangeStore::Cursor& ChangeStore::Cursor::operator=(Cursor&& o) noexcept {
    if (this != &o) {
        unmap();
        store_ = o.store_;
        ticked_ = o.ticked_;
        p_ = o.p_;
        end_ = o.end_;
        base_ = o.base_;
        block_ = o.block_;
        sample_ = o.sample_;
        tick_ = o.tick_;
        upper_ = o.upper_;
        map_ = o.map_;
        mapBytes_ = o.mapBytes_;
        o.map_ = nullptr;
        o.p_ = o.end_ = o.base_ = nullptr;
    }
    return *this;
}

ChangeStore::Cursor::~Cursor() { unmap(); }

void ChangeStore::Cursor::unmap() {
    if (map_) ::munmap(map_, mapBytes_);
    map_ = nullptr;
}

void ChangeStore::Cursor::rewind() {
    unmap();
    p_ = end_ = base_ = nullptr;
    block_ = store_->releasedBlocks_;
    sample_ = UINT64_MAX;
    tick_ = 0;
    upper_ = 0;
}

void ChangeStore::Cursor::enter(uint64_t k) {
    unmap();
    ticked_ = store_->ticked_;
    const Block& b = store_->block(k);
    if (b.memory) {
        p_ = b.memory.get();
    } else {
        // A spilled block, mapped from the page it starts in: what is read
        // stays in the page cache, not in this process, once unmapped.
        const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t start = b.fileOffset / page * page;
        mapBytes_ = static_cast<size_t>(b.fileOffset - start) + b.bytes;
        map_ = ::mmap(nullptr, mapBytes_, PROT_READ, MAP_SHARED, store_->file_.fd(), static_cast<off_t>(start));
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            throw StoreError(std::string("cannot read back the change list from its temporary file in ") +
                             store_->file_.dir() + " (" + std::strerror(errno) + ")");
        }
        ::madvise(map_, mapBytes_, MADV_SEQUENTIAL);
        p_ = static_cast<const uint8_t*>(map_) + (b.fileOffset - start);
    }
    base_ = p_;
    end_ = p_ + b.bytes;
}

ChangeStore::Cursor::QuietRun ChangeStore::Cursor::skipQuiet(uint8_t levels, uint64_t rises, uint64_t most) {
    QuietRun q;
    q.levels = levels;
    if (ticked_ || rises <= 1) return q;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint8_t kClk = capture::kClkBit, kCmd = capture::kCmdBit;
    static_assert(kClk == 1 && kCmd == 2, "CLK is bit 0 of an entry, CMD bit 1");
    const uint8_t* p = p_;
    uint64_t sample = sample_;
    // The last eight with a falling edge: their falls, their gaps and the
    // sample before them (the last fall's sample is worked out once, at
    // the end).
    uint64_t fallen = 0, fallenGaps = 0, fallenFrom = 0;
    uint64_t oneApart = 0;
    // Eight changes at a time, each bit 0 of its byte.
    while (end_ - p >= 8 && q.changes + 8 <= most) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t gaps = (w >> cc::kGapShift) & (kOnes * 0x1F);
        // A byte whose gap is 0 starts an entry of more bytes.
        if (((gaps - kOnes) & ~gaps & (kOnes * 0x80)) != 0) break;
        const uint64_t clk = w & kOnes;
        const uint64_t before = (clk << 8) | (levels & kClk);
        const uint64_t rise = clk & ~before;
        const uint64_t cmdLow = ~(w >> 1) & kOnes;
        // One bit a byte: their count, summed by the multiplication.
        const uint64_t risen = (rise * kOnes) >> 56;
        if ((rise & cmdLow) != 0 || q.rises + risen >= rises) break;
        if (const uint64_t fall = ~clk & before & kOnes; fall != 0) {
            fallen = fall;
            fallenGaps = gaps;
            fallenFrom = sample;
        }
        const uint64_t ones = gaps ^ kOnes; // a gap of 1: a byte of 0
        oneApart |= (ones - kOnes) & ~ones & (kOnes * 0x80);
        sample += (gaps * kOnes) >> 56;
        q.rises += risen;
        q.changes += 8;
        levels = static_cast<uint8_t>((w >> 56) & cc::kLevelsMask);
        p += 8;
    }
    if (fallen != 0) {
        // The last fall's sample: the gaps up to and including its byte.
        const auto at = static_cast<unsigned>(63 - std::countl_zero(fallen)); // bit 8k
        const uint64_t upTo = at >= 56 ? fallenGaps : fallenGaps & ((uint64_t{1} << (at + 8)) - 1);
        q.lastFall = fallenFrom + ((upTo * kOnes) >> 56);
        q.fell = true;
    }
    q.sampleAfterSample = oneApart != 0;
    p_ = p;
    sample_ = sample;
    q.levels = levels;
    return q;
}

ChangeStore::Cursor::RisesRun ChangeStore::Cursor::takeRises(uint8_t levels, uint64_t bound, bool cmdLowStops,
                                                            uint32_t most, uint32_t* out) {
    RisesRun r;
    r.levels = levels;
    if (ticked_ || sample_ == UINT64_MAX) return r;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint8_t kClk = capture::kClkBit;
    static_assert(kClk == 1 && capture::kCmdBit == 2, "CLK is bit 0 of an entry, CMD bit 1");
    const uint8_t* p = p_;
    uint64_t sample = sample_;
    const uint32_t upper = upper_;
    while (end_ - p >= 8 && sample < bound) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t gaps = (w >> cc::kGapShift) & (kOnes * 0x1F);
        // A byte whose gap is 0 starts an entry of more bytes.
        if (((gaps - kOnes) & ~gaps & (kOnes * 0x80)) != 0) break;
        const uint64_t sum = (gaps * kOnes) >> 56;
        if (sum >= bound - sample) break; // the last of them at the bound or after
        const uint64_t clk = w & kOnes;
        const uint64_t before = (clk << 8) | (levels & kClk);
        uint64_t rise = clk & ~before;
        if (cmdLowStops && (rise & ~(w >> 1) & kOnes) != 0) break;
        const uint32_t risen = static_cast<uint32_t>((rise * kOnes) >> 56);
        if (risen > most - r.rises) break;
        for (; rise != 0; rise &= rise - 1) {
            const unsigned at = static_cast<unsigned>(std::countr_zero(rise)); // bit 8k
            out[r.rises++] = upper | static_cast<uint32_t>((w >> at) & cc::kLevelsMask);
        }
        const uint64_t fall = ~clk & before & kOnes;
        if (fall) {
            // The last fall's sample: the gaps up to and including its byte.
            const unsigned at = 63 - static_cast<unsigned>(std::countl_zero(fall)); // bit 8k
            const uint64_t upTo = at >= 56 ? gaps : gaps & ((uint64_t{1} << (at + 8)) - 1);
            r.lastFall = sample + ((upTo * kOnes) >> 56);
            r.fell = true;
        }
        sample += sum;
        r.changes += 8;
        levels = static_cast<uint8_t>((w >> 56) & cc::kLevelsMask);
        p += 8;
    }
    p_ = p;
    sample_ = sample;
    r.levels = levels;
    return r;
}

ChangeStore::Cursor::SkippedRun ChangeStore::Cursor::skipBefore(int64_t bound, capture::Levels levels) {
    SkippedRun r;
    r.levels = levels;
    if (sample_ == UINT64_MAX) return r;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint8_t kClk = capture::kClkBit;
    static_assert(kClk == 1, "CLK is bit 0 of an entry");
    const uint8_t* p = p_;
    uint64_t sample = sample_;
    int64_t tick = ticked_ ? tick_ : static_cast<int64_t>(sample_);
    capture::Levels upper = upper_;
    uint8_t low = static_cast<uint8_t>(levels & cc::kLevelsMask);
    bool fell = false;
    int64_t lastFall = 0;
    const auto fallAt = [&](uint8_t now, int64_t at) {
        if ((low & kClk) != 0 && (now & kClk) == 0) {
            fell = true;
            lastFall = at;
        }
        low = now;
    };
    if (!ticked_) {
        // Without ticks a change's tick is its sample.
        const uint64_t limit = bound <= 0 ? 0 : static_cast<uint64_t>(bound);
        while (p < end_ && sample < limit) {
            // Eight changes of one byte at a time, each bit 0 of its byte.
            while (end_ - p >= 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                const uint64_t gaps = (w >> cc::kGapShift) & (kOnes * 0x1F);
                // A byte whose gap is 0 starts an entry of more bytes.
                if (((gaps - kOnes) & ~gaps & (kOnes * 0x80)) != 0) break;
                const uint64_t sum = (gaps * kOnes) >> 56;
                if (sum >= limit - sample) break; // the last of them at the bound or after
                const uint64_t clk = w & kOnes;
                const uint64_t fall = ~clk & ((clk << 8) | (low & kClk)) & kOnes;
                if (fall) {
                    // The last fall's sample: the gaps up to and including its byte.
                    const unsigned at = 63 - static_cast<unsigned>(std::countl_zero(fall)); // bit 8k
                    const uint64_t upTo = at >= 56 ? gaps : gaps & ((uint64_t{1} << (at + 8)) - 1);
                    lastFall = static_cast<int64_t>(sample + ((upTo * kOnes) >> 56));
                    fell = true;
                }
                sample += sum;
                low = static_cast<uint8_t>((w >> 56) & cc::kLevelsMask);
                r.changes += 8;
                p += 8;
            }
            if (p >= end_) break;
            cc::Entry e;
            e.levels = upper | low;
            const uint8_t* const after = cc::get(p, false, e);
            if (e.gap >= limit - sample) break;
            p = after;
            sample += e.gap;
            upper = e.levels & capture::kUpperDatLines;
            fallAt(static_cast<uint8_t>(e.levels & cc::kLevelsMask), static_cast<int64_t>(sample));
            ++r.changes;
        }
        tick = static_cast<int64_t>(sample);
    } else {
        while (p < end_) {
            cc::Entry e;
            e.levels = upper | low;
            const uint8_t* const after = cc::get(p, true, e);
            const int64_t t = cc::tickAfter(tick, e.step);
            if (t >= bound) break;
            p = after;
            sample += e.gap;
            tick = t;
            upper = e.levels & capture::kUpperDatLines;
            fallAt(static_cast<uint8_t>(e.levels & cc::kLevelsMask), t);
            ++r.changes;
        }
    }
    if (r.changes == 0) return r;
    p_ = p;
    sample_ = sample;
    tick_ = tick;
    upper_ = upper;
    r.fell = fell;
    r.lastFall = lastFall;
    r.lastTick = tick;
    r.levels = static_cast<capture::Levels>(upper | low);
    return r;
}

ChangePosition ChangeStore::Cursor::position() const {
    if (!base_) return {block_, 0, sample_, tick_, upper_};
    return {block_ - 1, static_cast<size_t>(p_ - base_), sample_, tick_, upper_};
}

bool ChangeStore::Cursor::nextSlow(Change& c) {
    for (;;) {
        if (p_ < end_) {
            cc::Entry e;
            e.levels = upper_;
            p_ = cc::get(p_, ticked_, e);
            sample_ += e.gap;
            tick_ = ticked_ ? cc::tickAfter(tick_, e.step) : static_cast<int64_t>(sample_);
            c.sample = sample_;
            c.tick = tick_;
            c.levels = e.levels;
            upper_ = e.levels & capture::kUpperDatLines;
            return true;
        }
        // The block in hand may have grown since it was entered.
        if (base_ && block_ - 1 >= store_->releasedBlocks_) {
            const Block& b = store_->block(block_ - 1);
            if (b.memory && b.memory.get() == base_ && base_ + b.bytes > end_) {
                end_ = base_ + b.bytes;
                continue;
            }
        }
        if (block_ >= store_->blockCount()) return false;
        enter(block_++);
    }
}

} // namespace mmc::store
