// The change store: the change instants of a whole capture, as the readers
// deliver them (capture::ChangeList, in the change code of change_code.h),
// joined into one list and counted as they come, so that a decoder can be
// told how many samples it will be served before it starts. The code is held
// in memory up to a budget and goes to a temporary file beyond it (written
// block by block, read back through a mapping of one block at a time).
//
// Use: append() every list in capture order; then walk the changes with a
// Cursor, as many times as needed. When a read fails part way, the store
// still holds every change before the failure: samples() and changes() say
// how far it goes.
//
// A decode that goes on while the capture is read walks the store as it
// grows: a cursor that has read every change so far goes on with those
// appended after it. Where a cursor stands is a ChangePosition, from which
// another cursor can start; appendRun() copies the changes between two
// positions of one store into another (a segment of the capture, for one
// decoder call); release() lets go of what lies before a position, so that
// an endless capture takes bounded memory and disk.
#ifndef MMC_STORE_CHANGE_STORE_H
#define MMC_STORE_CHANGE_STORE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "change_code.h"
#include "spill_file.h"

namespace mmc::store {

struct ChangeStoreOptions {
    size_t memoryBudget = size_t{16} << 20; // bytes of code held in memory
    size_t blockBytes = size_t{1} << 20;    // code moves to the file in blocks of about this size
    std::string tempDir;                    // empty: $TMPDIR, else /tmp
};

// One change instant: the sample, its tick (the sample index when the
// capture does not time its samples) and the new levels (capture::Levels:
// CLK, CMD, DAT0, then DAT1 to DAT7).
struct Change {
    uint64_t sample = 0;
    int64_t tick = 0;
    capture::Levels levels = 0;
    bool operator==(const Change&) const = default;
};

// Where a walk of a store stands: after a change, or before the first. It
// names a block of the store (counted from the store's first, released ones
// included) and the bytes of it read, so it stays valid while the store
// grows.
struct ChangePosition {
    uint64_t block = 0;
    size_t offset = 0;
    uint64_t sample = UINT64_MAX; // of the change last read (UINT64_MAX: none)
    int64_t tick = 0;             // its tick (0: none)
    capture::Levels upper = 0;    // its DAT1 to DAT7
};

class ChangeStore {
public:
    explicit ChangeStore(ChangeStoreOptions options = {});
    ~ChangeStore();
    ChangeStore(const ChangeStore&) = delete;
    ChangeStore& operator=(const ChangeStore&) = delete;

    // The next run's list: it must start where the last one ended, and
    // carry ticks if the first did. StoreError if the file cannot take it;
    // std::logic_error for a list out of order.
    void append(const capture::ChangeList& list);

    // Appends `count` changes of `from`: `first`, then those between
    // `after` (the position right after `first`) and `end`, the last of
    // them `last`; their code is copied as it is. So a store can hold a
    // selection of a capture's changes, runs of them with gaps between,
    // each change at its own sample and tick. A run's first change is kept
    // even where it repeats the levels before it. Both stores have ticks or
    // neither; `first` comes after the changes already here
    // (std::logic_error otherwise). StoreError as for append.
    void appendRun(const ChangeStore& from, const Change& first, const ChangePosition& after,
                   const ChangePosition& end, uint64_t count, const Change& last);

    // Appends every change of `from` (a run of its own, as appendRun).
    void appendAll(const ChangeStore& from);
    // The position after the last change.
    ChangePosition end() const;

    // Lets go of the changes before `position`, to the start of the block it
    // is in: their memory, and their room in the file. Cursors and positions
    // before it are no longer valid.
    void release(const ChangePosition& position);

    uint64_t samples() const { return samples_; }  // covered so far
    uint64_t changes() const { return changes_; }  // sample 0 and each change after it
    bool ticked() const { return ticked_; }
    int64_t lastTick() const { return lastTick_; } // of the last sample covered
    uint64_t codeBytes() const { return codeBytes_; }
    uint64_t spilledBytes() const { return spilled_; }  // written to the file, in all
    uint64_t memoryBytes() const { return inMemory_; }   // held in memory now
    uint64_t fileBytes() const { return spilled_ - discarded_; } // held in the file now

    class Cursor;
    // Walks the changes from the first, or from a position; valid while the
    // store is alive. A cursor may go on after changes were appended only if
    // it had read all there were (appending may move a block it is still
    // reading to the file).
    Cursor cursor() const;
    Cursor cursor(const ChangePosition& from) const;

private:
    struct Block {
        std::unique_ptr<uint8_t[]> memory; // null once in the file
        size_t capacity = 0;
        size_t bytes = 0;
        uint64_t fileOffset = 0;
    };
    uint8_t* room(size_t bytes);
    const Block& block(uint64_t k) const { return blocks_[static_cast<size_t>(k - releasedBlocks_)]; }
    uint64_t blockCount() const { return releasedBlocks_ + blocks_.size(); }
    // Puts the first entry of a run, against the last change before it.
    void putFirst(uint64_t sample, int64_t tick, capture::Levels levels, size_t rest);

    ChangeStoreOptions options_;
    SpillFile file_;
    std::deque<Block> blocks_;
    uint64_t releasedBlocks_ = 0; // blocks let go of, before blocks_[0]
    // The memory of blocks let go of, for the blocks to come (memory new to
    // the process costs a page fault a page).
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, size_t>> spare_;
    size_t inMemory_ = 0; // bytes of block capacity held
    uint64_t spilled_ = 0;
    uint64_t discarded_ = 0; // of the file's, let go of

    uint64_t samples_ = 0;
    uint64_t changes_ = 0;
    uint64_t codeBytes_ = 0;
    bool ticked_ = false;
    int64_t lastTick_ = 0;
    uint64_t lastChange_ = UINT64_MAX; // the entry before the first is at -1, tick 0
    int64_t lastChangeTick_ = 0;
    capture::Levels lastLevels_ = 0;
};

// Reads the store's changes in order. next() and nextShort() are a few
// operations for an entry of one byte; the rest goes out of line.
class ChangeStore::Cursor {
public:
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    Cursor(Cursor&&) noexcept;
    Cursor& operator=(Cursor&&) noexcept;
    ~Cursor();

    // The next change; false after the last. StoreError if the file cannot
    // be read back.
    bool next(Change& c) {
        if (p_ < end_ && !ticked_) [[likely]] {
            const uint8_t b = *p_;
            if (b >> capture::changecode::kGapShift) [[likely]] {
                ++p_;
                sample_ += b >> capture::changecode::kGapShift;
                c.sample = sample_;
                c.tick = static_cast<int64_t>(sample_);
                c.levels = static_cast<capture::Levels>(upper_ | (b & capture::changecode::kLevelsMask));
                return true;
            }
        }
        return nextSlow(c);
    }
    // The next change when it takes one byte of code in a store without
    // ticks, as nearly all do: the serving fast path, which keeps nothing but
    // the sample and the plug-in's lines (CLK, CMD, DAT0; the tick is the
    // sample). False: call next().
    bool nextShort(uint64_t& sample, uint8_t& levels) {
        if (p_ >= end_ || ticked_) return false;
        const uint8_t b = *p_;
        if ((b >> capture::changecode::kGapShift) == 0) return false;
        ++p_;
        sample_ += b >> capture::changecode::kGapShift;
        sample = sample_;
        levels = b & capture::changecode::kLevelsMask;
        return true;
    }
    // The fast path of a walk, as nextShort() but in a loop over the block
    // in hand: calls f(sample, levels) for each change that follows coded in
    // one byte, as long as f returns true. Where it stops (f said false, or
    // the next change is not one byte, or the block ends) the cursor stands
    // right after the last change given. Returns false when it gave none.
    template <class F>
    bool shortRun(F&& f) {
        if (ticked_) return false;
        const uint8_t* p = p_;
        const uint8_t* const end = end_;
        uint64_t sample = sample_;
        bool any = false;
        while (p < end) {
            const uint8_t b = *p;
            const unsigned gap = b >> capture::changecode::kGapShift;
            if (gap == 0) break;
            ++p;
            sample += gap;
            any = true;
            if (!f(sample, static_cast<uint8_t>(b & capture::changecode::kLevelsMask))) break;
        }
        p_ = p;
        sample_ = sample;
        return any;
    }
    // What skipQuiet() took.
    struct QuietRun {
        uint64_t changes = 0;      // changes taken
        uint64_t rises = 0;        // rising CLK edges among them
        bool fell = false;         // a falling CLK edge among them, the last at
        uint64_t lastFall = 0;     // this sample
        bool sampleAfterSample = false; // a change a sample after the one before
        uint8_t levels = 0;        // CLK, CMD and DAT0 of the last taken
    };
    // The fast path of a walk that waits for a rising CLK edge with CMD low:
    // takes the changes coded in one byte that follow in the block in hand,
    // eight at a time, and stops before the first rising CLK edge with CMD
    // low, before the `rises`-th rising edge, before a change of more bytes
    // (or with ticks), at the block's end and before more than `most`
    // changes. `levels`: CLK, CMD and DAT0 of the change before. The cursor
    // stands after the last change taken.
    QuietRun skipQuiet(uint8_t levels, uint64_t rises, uint64_t most);
    // What skipBefore() took.
    struct SkippedRun {
        uint64_t changes = 0;       // changes taken
        bool fell = false;          // a falling CLK edge among them, the last at
        int64_t lastFall = 0;       // this tick
        int64_t lastTick = 0;       // of the last taken
        capture::Levels levels = 0; // every line, as the last taken left them
    };
    // The fast path of a walk that has nothing to do before a tick: takes
    // the changes that follow in the block in hand while their tick is below
    // `bound`, eight at a time where it can, keeping only the levels and the
    // last falling CLK edge. `levels`: those of the change before (every
    // line). It stops before the first change at `bound` or after, and at the
    // block's end; the cursor stands after the last change taken. Not before
    // the first change.
    SkippedRun skipBefore(int64_t bound, capture::Levels levels);
    // What takeRises() took.
    struct RisesRun {
        uint64_t changes = 0;  // changes taken
        uint32_t rises = 0;    // rising CLK edges among them, given
        bool fell = false;     // a falling CLK edge among them, the last at
        uint64_t lastFall = 0; // this sample
        uint8_t levels = 0;    // CLK, CMD and DAT0 of the last taken
    };
    // The fast path of a walk that takes every rising CLK edge by its
    // levels: takes the changes coded in one byte that follow in the block
    // in hand, eight at a time, writing the levels of each rising edge among
    // them into out[] (upper | its CLK, CMD and DAT0). It stops before eight
    // that hold a change at sample `bound` or after, a change of more bytes
    // (or with ticks), more than `most` rising edges, or (`cmdLowStops`) a
    // rising edge with CMD low, and at the block's end. `levels`: CLK, CMD
    // and DAT0 of the change before.
    RisesRun takeRises(uint8_t levels, uint64_t bound, bool cmdLowStops, uint32_t most, uint32_t* out);
    // Takes the changes that follow in the block in hand while
    // take(sample, levels) says so (asked before each is taken: false
    // leaves it unread), in a store without ticks; levels: every line.
    // Not before the first change. Returns the changes taken.
    template <class F>
    uint64_t takeWhile(F&& take) {
        namespace cc = capture::changecode;
        if (ticked_ || sample_ == UINT64_MAX) return 0;
        const uint8_t* p = p_;
        const uint8_t* const end = end_;
        uint64_t sample = sample_;
        capture::Levels upper = upper_;
        uint64_t n = 0;
        while (p < end) {
            const uint8_t b = *p;
            if (const unsigned gap = b >> cc::kGapShift; gap != 0) [[likely]] {
                if (!take(sample + gap, static_cast<capture::Levels>(upper | (b & cc::kLevelsMask)))) break;
                ++p;
                sample += gap;
            } else {
                cc::Entry e;
                e.levels = upper;
                const uint8_t* const after = cc::get(p, false, e);
                if (!take(sample + e.gap, e.levels)) break;
                p = after;
                sample += e.gap;
                upper = e.levels & capture::kUpperDatLines;
            }
            ++n;
        }
        p_ = p;
        sample_ = sample;
        upper_ = upper;
        if (n > 0) tick_ = static_cast<int64_t>(sample);
        return n;
    }
    // Starts again from the first change.
    void rewind();
    // The sample of the change last given (UINT64_MAX before the first).
    uint64_t lastSample() const { return sample_; }
    // DAT1 to DAT7 as the change last given left them (what shortRun()'s
    // changes, which move only the plug-in's lines, keep).
    capture::Levels upper() const { return upper_; }
    // Where it stands: right after the change last given.
    ChangePosition position() const;

private:
    friend class ChangeStore;
    explicit Cursor(const ChangeStore& store);
    bool nextSlow(Change& c);
    void enter(uint64_t block);
    void unmap();

    const ChangeStore* store_;
    bool ticked_ = false;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* base_ = nullptr; // the first byte of the block in hand
    uint64_t block_ = 0; // the block after the one in hand
    uint64_t sample_ = UINT64_MAX;
    int64_t tick_ = 0;
    capture::Levels upper_ = 0; // DAT1 to DAT7 as the last change left them
    void* map_ = nullptr; // the spilled block in hand, mapped
    size_t mapBytes_ = 0;
};

} // namespace mmc::store

#endif
