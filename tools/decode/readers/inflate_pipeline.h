// The members of a sigrok archive inflated ahead of the reader, in capture
// order, on worker threads: a ring of slots bounds what is in flight. The
// members go in runs (consecutive members that together fill a slot, so
// that a capture of many small members is not handed from thread to thread
// member by member; a large member is a run of its own). A worker claims
// the next run whose slot is free and does the reader's work on it
// (inflate, then unpack or scan) into the slot; the reader takes the slots
// in order and gives each back when done with it. A run of a member that
// is not to be inflated whole is marked streamed, for the reader to read
// itself.
#ifndef MMC_CAPTURE_INFLATE_PIPELINE_H
#define MMC_CAPTURE_INFLATE_PIPELINE_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture_reader.h"
#include "change_scan.h"
#include "sigrok_archive.h"

namespace mmc::capture::sigrok {

// What a worker keeps from one member to the next.
struct WorkerScratch {
    Buffer compressed;
    Buffer raw;
    Inflater inflater;
};

// What a worker leaves for the reader: the pieces of its run (the members
// that hold samples), then, if a member cannot be read, why (the members
// before it are sound).
struct Slot {
    struct Piece {
        size_t member = 0;
        size_t offset = 0; // of its levels in `levels`, or its code in `code`
        ScanResult scan;
    };
    BufferOf<Levels> levels; // the samples' levels, by the reader's work
    Buffer code;             // or their change code
    std::vector<Piece> pieces;
    std::string error;
};

class InflatePipeline {
public:
    // Does run `k` into `slot`, on a worker.
    using Work = std::function<void(size_t k, WorkerScratch& scratch, Slot& slot)>;

    // `streamed[k]`: run k is read by the reader itself, else done by a
    // worker. `start` starts each worker (ReaderOptions::startThread; empty:
    // a std::jthread).
    InflatePipeline(std::vector<bool> streamed, unsigned workers, size_t ringSize, Work work, ThreadStarter start);
    // Stops and joins the workers.
    ~InflatePipeline();
    InflatePipeline(const InflatePipeline&) = delete;
    InflatePipeline& operator=(const InflatePipeline&) = delete;

    // The next run's slot once a worker is done with it, or null for a
    // streamed run. The first call starts the workers: std::system_error if
    // one cannot start, with those started before it stopped again. Runs are
    // taken in order while current() is below their number, each given back
    // with release() before the next is taken.
    Slot* take();
    void release();
    // The run take() gives next, or the one in hand.
    size_t current() const { return current_; }

private:
    enum class SlotState { Free, Busy, Ready, Streamed };
    struct Entry {
        Slot slot;
        SlotState state = SlotState::Free;
        size_t run = 0;
    };

    void start();
    void stop();
    void workerLoop(std::stop_token stop);

    const std::vector<bool> streamed_;
    const unsigned workers_;
    const size_t ringSize_;
    const Work work_;
    const ThreadStarter startThread_;

    std::vector<Entry> ring_;
    std::mutex mutex_;
    std::condition_variable_any workCv_;
    std::condition_variable readyCv_;
    size_t claim_ = 0;   // the run the next worker claims
    size_t current_ = 0; // the run in hand, or the next (reader's thread)
    bool holding_ = false;
    bool started_ = false;
    // Last: the workers stop before what they use goes.
    std::vector<std::jthread> threads_;
};

} // namespace mmc::capture::sigrok

#endif
