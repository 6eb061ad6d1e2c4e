// The record store: the buffer a decode writes its records into, in bounded
// memory. It is one stretch of address space of `capacity` slots, as the
// decoder needs it, of which only the pages written take memory. While the
// decode runs, release() is called now and then: once more than the budget
// is held, the pages well behind the highest page written so far (the
// decoder writes its slots in order) go to a temporary file and leave
// memory. After the decode, the records are read back in order, from the
// file and then from memory.
//
// A decoder writes the slot it fills and, while a frame is received, the
// slot that frame started in, a few hundred slots back at most (with
// "<viewDAT>" on, the slot the last frame started in, a block of 512 byte
// records back at most); pages are released only a margin of many thousand
// slots behind the highest written. A frame-mode decoder also keeps its DAT0
// register in slot 0 until it returns: the first page never leaves memory.
// finish() checks that no released page was touched again.
#ifndef MMC_STORE_RECORD_STORE_H
#define MMC_STORE_RECORD_STORE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mmc_record.h"
#include "spill_file.h"

namespace mmc::store {

struct RecordStoreOptions {
    uint64_t capacity = uint64_t{1} << 20;  // slots
    size_t memoryBudget = size_t{32} << 20; // bytes of records held in memory
    size_t margin = size_t{1} << 20;        // bytes kept behind the highest page written
    std::string tempDir;                    // empty: $TMPDIR, else /tmp
};

class RecordStore {
public:
    // StoreError if the address space cannot be had.
    explicit RecordStore(RecordStoreOptions options);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // The slots, zeroed, for the decoder.
    MmcRecord* slots() { return slots_; }
    uint64_t capacity() const { return options_.capacity; }
    size_t memoryBudget() const { return options_.memoryBudget; }
    size_t margin() const { return options_.margin; }
    const std::string& tempDir() const { return options_.tempDir; }

    // While the decoder runs (on its thread, between its writes): moves the
    // pages well behind its writing to the file once more than the budget
    // is held. Cheap when there is nothing to do. StoreError if the file
    // cannot take them.
    void release();
    // After the decode: slots 0 to count - 1 hold the records. StoreError
    // if a released page was touched again, which would have lost records.
    void finish(uint64_t count);

    // Makes every slot zero again, for another decode: the first `touched`
    // slots are all the last one wrote.
    void reset(uint64_t touched);

    uint64_t count() const { return count_; }
    uint64_t releasedBytes() const { return released_ > page_ ? released_ - page_ : 0; }
    uint64_t spilledBytes() const { return file_.size(); }

    // After finish(): records first to first + n - 1 (of the count) into
    // `out`, from the file and from memory. StoreError if the file cannot
    // be read back.
    void copy(uint64_t first, uint64_t n, MmcRecord* out) const;
    // Whether record k lies wholly in memory: slots()[k] holds it.
    bool inMemory(uint64_t k) const { return inMemory(k, 1); }
    // Whether records k to k + n - 1 all do.
    bool inMemory(uint64_t k, uint64_t n) const {
        const uint64_t at = k * sizeof(MmcRecord);
        return at >= released_ || at + n * sizeof(MmcRecord) <= page_;
    }

    // Streams the records in order, a batch at a time, after finish().
    class Reader {
    public:
        // The next batch; an empty span after the last.
        std::span<const MmcRecord> next();

    private:
        friend class RecordStore;
        explicit Reader(const RecordStore& store);
        const RecordStore* store_;
        uint64_t next_ = 0; // record
        std::vector<MmcRecord> batch_;
    };
    Reader reader() const { return Reader(*this); }

private:
    friend class Records;
    size_t highestTouched();

    RecordStoreOptions options_;
    SpillFile file_;
    MmcRecord* slots_ = nullptr;
    size_t bytes_ = 0;    // of the mapping
    size_t page_ = 4096;
    size_t high_ = 0;     // bytes up to the end of the highest page seen written
    // The end of the pages moved to the file and out of memory, from the
    // second page on (0: none). The first page always stays: a frame-mode
    // decoder keeps its DAT0 register in slot 0 for the whole decode and
    // writes it back when it returns.
    size_t released_ = 0;
    uint64_t count_ = 0;
    std::vector<unsigned char> residency_;
};

// Records by their index: an array in memory, or a finished record store,
// whose records in its file are read back a window at a time, so that a
// walk through them all, forward or back, takes a window of memory. A record
// comes by value; each copy of a Records has its own window.
class Records {
public:
    Records() = default;
    Records(std::span<const MmcRecord> records) : memory_(records), size_(records.size()) {}
    explicit Records(const RecordStore& store) : store_(&store), size_(store.count()) {}

    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Record k < size(). StoreError if the store's file cannot be read back.
    MmcRecord operator[](uint64_t k) const {
        if (!store_) return memory_[k];
        if (k - windowFirst_ < window_.size()) return window_[k - windowFirst_];
        return fetch(k);
    }

private:
    MmcRecord fetch(uint64_t k) const;

    std::span<const MmcRecord> memory_;
    const RecordStore* store_ = nullptr;
    uint64_t size_ = 0;
    mutable std::vector<MmcRecord> window_; // records from windowFirst_, read from the store
    mutable uint64_t windowFirst_ = 0;
};

} // namespace mmc::store

#endif
