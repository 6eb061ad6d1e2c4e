#include "change_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace mmc::store {

namespace cc = capture::changecode;

ChangeStore::ChangeStore(ChangeStoreOptions options)
    : options_(std::move(options)), file_(options_.tempDir, "the change list") {
    options_.blockBytes = std::max<size_t>(options_.blockBytes, 4096);
}

ChangeStore::~ChangeStore() = default;

// Room for `bytes` more in the block being filled; a full block is closed
// first (and goes to the file when memory is spent).
uint8_t* ChangeStore::room(size_t bytes) {
    if (!blocks_.empty()) {
        Block& b = blocks_.back();
        if (b.capacity - b.bytes >= bytes) return b.memory.get() + b.bytes;
    }
    std::unique_ptr<uint8_t[]> reuse;
    size_t reuseCapacity = 0;
    if (!blocks_.empty()) {
        Block& b = blocks_.back();
        if (spilling_ || inMemory_ + std::max(options_.blockBytes, bytes) > options_.memoryBudget) {
            // Over the budget: this block goes to the file, and its memory
            // takes the next one.
            file_.write(spilled_, b.memory.get(), b.bytes);
            b.fileOffset = spilled_;
            spilled_ += b.bytes;
            spilling_ = true;
            reuse = std::move(b.memory);
            reuseCapacity = b.capacity;
            inMemory_ -= b.capacity;
        }
    }
    Block next;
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
        const size_t rest = static_cast<size_t>(end - p);
        uint8_t* const out = room(cc::kMaxEntryBytes + rest);
        uint8_t* o = ticked_ ? cc::putTicked(out, sample - lastChange_, levels, lastLevels_,
                                             cc::tickStep(lastChangeTick_, tick))
                             : cc::put(out, sample - lastChange_, levels, lastLevels_);
        std::memcpy(o, p, rest);
        o += rest;
        Block& b = blocks_.back();
        const auto written = static_cast<size_t>(o - out);
        b.bytes += written;
        b.entries += entries;
        codeBytes_ += written;
        changes_ += entries;
        lastChange_ = list.lastEntry;
        lastChangeTick_ = list.lastEntryTick;
        lastLevels_ = list.lastLevels;
    }
    samples_ += list.samples;
    lastTick_ = list.lastTick;
}

ChangeStore::Cursor ChangeStore::cursor() const { return Cursor(*this); }

// --- the cursor

ChangeStore::Cursor::Cursor(const ChangeStore& store) : store_(&store), ticked_(store.ticked_) {}

ChangeStore::Cursor::Cursor(Cursor&& o) noexcept
    : store_(o.store_), ticked_(o.ticked_), p_(o.p_), end_(o.end_), block_(o.block_), sample_(o.sample_),
      tick_(o.tick_), upper_(o.upper_), map_(o.map_), mapBytes_(o.mapBytes_) {
    o.map_ = nullptr;
    o.p_ = o.end_ = nullptr;
}

ChangeStore::Cursor& ChangeStore::Cursor::operator=(Cursor&& o) noexcept {
    if (this != &o) {
        unmap();
        store_ = o.store_;
        ticked_ = o.ticked_;
        p_ = o.p_;
        end_ = o.end_;
        block_ = o.block_;
        sample_ = o.sample_;
        tick_ = o.tick_;
        upper_ = o.upper_;
        map_ = o.map_;
        mapBytes_ = o.mapBytes_;
        o.map_ = nullptr;
        o.p_ = o.end_ = nullptr;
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
    p_ = end_ = nullptr;
    block_ = 0;
    sample_ = UINT64_MAX;
    tick_ = 0;
    upper_ = 0;
}

bool ChangeStore::Cursor::enter(size_t k) {
    unmap();
    const Block& b = store_->blocks_[k];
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
    end_ = p_ + b.bytes;
    return true;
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
        if (block_ >= store_->blocks_.size()) return false;
        enter(block_++);
    }
}

} // namespace mmc::store
