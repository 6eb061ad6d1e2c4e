#include "record_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace mmc::store {

namespace {

// Pages looked at per call of mincore when finding the highest written.
constexpr size_t kLookAheadPages = 2048;
constexpr size_t kBatchRecords = 16384;

} // namespace

RecordStore::RecordStore(RecordStoreOptions options)
    : options_(std::move(options)), file_(options_.tempDir, "the records") {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    options_.capacity = std::max<uint64_t>(options_.capacity, 1);
    options_.margin = (std::max(options_.margin, page_) + page_ - 1) / page_ * page_;
    options_.memoryBudget = std::max(options_.memoryBudget, 2 * options_.margin);
    if (options_.capacity > (SIZE_MAX - page_) / sizeof(MmcRecord))
        throw StoreError("cannot hold " + std::to_string(options_.capacity) + " records");
    bytes_ = (static_cast<size_t>(options_.capacity) * sizeof(MmcRecord) + page_ - 1) / page_ * page_;
    // Address space only: pages take memory when written.
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw StoreError("cannot reserve room for " + std::to_string(options_.capacity) + " records (" +
                         std::strerror(errno) + ")");
    // Small pages, so that residency tells the written ones exactly.
    ::madvise(p, bytes_, MADV_NOHUGEPAGE);
    slots_ = static_cast<MmcRecord*>(p);
}

RecordStore::~RecordStore() {
    if (slots_) ::munmap(slots_, bytes_);
}

// The end of the highest page written: pages come into memory when first
// written, in order, from the last one released on.
size_t RecordStore::highestTouched() {
    auto* base = reinterpret_cast<unsigned char*>(slots_);
    for (;;) {
        const size_t from = std::max(high_, released_);
        if (from >= bytes_) return high_;
        const size_t pages = std::min(kLookAheadPages, (bytes_ - from) / page_);
        residency_.resize(pages);
        if (::mincore(base + from, pages * page_, residency_.data()) != 0) return high_;
        size_t last = pages;
        for (size_t k = pages; k-- > 0;)
            if (residency_[k] & 1) {
                last = k;
                break;
            }
        if (last == pages) return high_;
        high_ = from + (last + 1) * page_;
        if (last + 1 < pages) return high_;
    }
}

void RecordStore::release() {
    const size_t high = highestTouched();
    const size_t from = std::max(released_, page_); // the first page stays
    if (high <= from || high - from <= options_.memoryBudget) return;
    const size_t to = (high - options_.margin) / page_ * page_;
    if (to <= from) return;
    auto* base = reinterpret_cast<unsigned char*>(slots_);
    file_.write(from, base + from, to - from);
    // The file has them now: the pages go back as untouched.
    ::madvise(base + from, to - from, MADV_DONTNEED);
    released_ = to;
}

void RecordStore::finish(uint64_t count) {
    count_ = std::min(count, options_.capacity);
    if (released_ == 0) return;
    auto* base = reinterpret_cast<unsigned char*>(slots_);
    residency_.resize((released_ - page_) / page_);
    if (::mincore(base + page_, released_ - page_, residency_.data()) != 0)
        throw StoreError(std::string("cannot check the record buffer (") + std::strerror(errno) + ")");
    for (size_t k = 0; k < residency_.size(); ++k)
        if (residency_[k] & 1)
            throw StoreError("the decoder wrote record " + std::to_string((k + 1) * page_ / sizeof(MmcRecord)) +
                             " after it had been moved to the temporary file");
}

void RecordStore::reset(uint64_t touched) {
    auto* base = reinterpret_cast<unsigned char*>(slots_);
    const size_t bytes = static_cast<size_t>(std::min(touched, options_.capacity)) * sizeof(MmcRecord);
    if (released_ == 0 && bytes <= (size_t{1} << 20)) {
        std::memset(base, 0, bytes);
    } else {
        // Untouched again, and zero when next written.
        ::madvise(base, std::min(bytes_, std::max(high_, (bytes + page_ - 1) / page_ * page_)), MADV_DONTNEED);
        high_ = 0;
    }
    released_ = 0;
    count_ = 0;
}

void RecordStore::copy(uint64_t first, uint64_t n, MmcRecord* out) const {
    if (n == 0) return;
    const size_t from = static_cast<size_t>(first) * sizeof(MmcRecord);
    const size_t to = from + static_cast<size_t>(n) * sizeof(MmcRecord);
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    const auto* memory = reinterpret_cast<const unsigned char*>(slots_);
    // The released part from the file, the first page and the rest from
    // memory; a record across a boundary is part one, part the other.
    for (size_t at = from; at < to;) {
        const bool released = released_ > 0 && at >= page_ && at < released_;
        const size_t end = std::min(to, released ? released_ : at < page_ ? page_ : to);
        if (released) file_.read(at, bytes + (at - from), end - at);
        else std::memcpy(bytes + (at - from), memory + at, end - at);
        at = end;
    }
}

RecordStore::Reader::Reader(const RecordStore& store) : store_(&store) {}

std::span<const MmcRecord> RecordStore::Reader::next() {
    const RecordStore& s = *store_;
    if (next_ >= s.count_) return {};
    const uint64_t n = std::min<uint64_t>(kBatchRecords, s.count_ - next_);
    const uint64_t first = next_;
    next_ += n;
    if (s.inMemory(first, n)) return {s.slots_ + first, static_cast<size_t>(n)};
    batch_.resize(static_cast<size_t>(n));
    s.copy(first, n, batch_.data());
    return {batch_.data(), batch_.size()};
}

// A record outside the window: straight from memory, or a new window that
// holds it, reaching forward from it (or back, for a walk going back).
MmcRecord Records::fetch(uint64_t k) const {
    if (store_->inMemory(k)) return store_->slots_[k];
    const uint64_t n = std::min<uint64_t>(kBatchRecords, size_);
    uint64_t first = k;
    if (!window_.empty() && k < windowFirst_) first = k + 1 >= n ? k + 1 - n : 0;
    first = std::min(first, size_ - n);
    window_.resize(static_cast<size_t>(n));
    windowFirst_ = first;
    try {
        store_->copy(first, n, window_.data());
    } catch (...) {
        window_.clear();
        throw;
    }
    return window_[k - first];
}

} // namespace mmc::store
