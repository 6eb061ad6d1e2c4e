/*
 * Workers and the reader meet at a ring guarded by one mutex: run k uses entry k % ringSize_,
 * whose state goes from Free through Busy to Ready, or straight to Streamed, and back to Free.
 * Workers advance claim_ and release() advances current_, which opens room for one more claim. The
 * work itself runs outside the lock, because a Busy entry belongs to the worker that claimed it.
 * The reader must pair each take() with a release().
 */
#include "inflate_pipeline.h"

#include <utility>

namespace mmc::capture::sigrok {

InflatePipeline::InflatePipeline(std::vector<bool> streamed, unsigned workers, size_t ringSize, Work work,
                                 ThreadStarter start)
    : streamed_(std::move(streamed)), workers_(workers), ringSize_(ringSize), work_(std::move(work)),
      startThread_(std::move(start)) {}

InflatePipeline::~InflatePipeline() { stop(); }

void InflatePipeline::start() {
    ring_ = std::vector<Entry>(ringSize_);
    threads_.reserve(workers_);
    try {
        for (unsigned k = 0; k < workers_; ++k) {
            auto loop = [this](std::stop_token stop) { workerLoop(std::move(stop)); };
            threads_.push_back(startThread_ ? startThread_(loop) : std::jthread(loop));
        }
    } catch (...) {
        // A thread that cannot start (EAGAIN): those before it stop again,
        // and the pipeline is not started.
        stop();
        throw;
    }
    started_ = true;
}

void InflatePipeline::stop() {
    // All workers are asked before any is joined, so they wind down side by side; one inside work_
    // finishes its run first.
    for (auto& t : threads_) t.request_stop();
    threads_.clear(); // joins
    started_ = false;
}

void InflatePipeline::workerLoop(std::stop_token stop) {
    WorkerScratch scratch;
    for (;;) {
        size_t k;
        Entry* e;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const bool work = workCv_.wait(lock, stop, [&] {
                // With ringSize_ 4 and current_ 2, runs up to 5 can be claimed; run 6 would need
                // entry 2, which run 2 still holds.
                return claim_ < streamed_.size() && claim_ < current_ + ringSize_ &&
                       ring_[claim_ % ringSize_].state == SlotState::Free;
            });
            if (!work) return; // stop requested
            k = claim_++;
            e = &ring_[k % ringSize_];
            e->run = k;
            e->state = streamed_[k] ? SlotState::Streamed : SlotState::Busy;
            if (streamed_[k]) {
                if (k == current_) readyCv_.notify_one();
                continue;
            }
        }
        e->slot.pieces.clear();
        e->slot.error.clear();
        work_(k, scratch, e->slot);
        bool awaited;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            e->state = SlotState::Ready;
            // Compared under the lock, as release() changes current_ on the reader's thread.
            awaited = k == current_;
        }
        // Only the reader waits here, and only for the run in hand.
        if (awaited) readyCv_.notify_one();
    }
}

Slot* InflatePipeline::take() {
    if (!started_) start();
    Entry* e = &ring_[current_ % ringSize_];
    {
        std::unique_lock<std::mutex> lock(mutex_);
        readyCv_.wait(lock, [&] {
            return e->run == current_ && (e->state == SlotState::Ready || e->state == SlotState::Streamed);
        });
    }
    holding_ = true;
    // Read without the lock: a worker claims only Free entries, so this one stays unchanged until
    // release().
    return e->state == SlotState::Ready ? &e->slot : nullptr;
}

void InflatePipeline::release() {
    if (!holding_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ring_[current_ % ringSize_].state = SlotState::Free;
        ++current_;
    }
    holding_ = false;
    workCv_.notify_one(); // one slot for one worker
}

} // namespace mmc::capture::sigrok
