#include "segmented_decode.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mmc::decode {

namespace {

using Clock = std::chrono::steady_clock;

// A segment's records up to this many are copied out of the decoding
// thread's buffer (used again for the next segment); more keep their buffer.
constexpr uint64_t kCopyRecords = uint64_t{1} << 18;
// The planner walks so many changes at a time, between which the decoding
// threads take what it planned.
constexpr uint64_t kWalkSlice = uint64_t{1} << 20;

// One segment, decoded.
struct Decoded {
    uint64_t number = 0;
    int8_t lastCommand = 0;
    uint64_t endSample = 0;
    uint64_t changes = 0;      // served
    uint64_t count = 0;        // records
    std::vector<MmcRecord> records;             // the records, or
    std::unique_ptr<store::RecordStore> store;  // the buffer that holds them
    bool interrupted = false;
    uint64_t stoppedAt = UINT64_MAX; // the sample the decoder stopped near, if it stopped early
    std::exception_ptr error;
};

// What the threads share. The reading thread holds it as long as it runs,
// which may be past the decode (a read that blocks on a stream when the
// decode stops).
struct Shared {
    Shared(std::shared_ptr<store::ChangeStore> c, std::unique_ptr<SegmentPlanner> p, ChangeReader r,
           const SegmentedSettings& s)
        : changes(std::move(c)), planner(std::move(p)), read(std::move(r)), settings(s) {}

    std::mutex mutex;
    std::condition_variable wake; // any change of the state below
    std::shared_ptr<store::ChangeStore> changes; // appended to under the mutex
    std::unique_ptr<SegmentPlanner> planner;     // advanced under the mutex
    ChangeReader read;
    SegmentedSettings settings;

    std::deque<PlannedSegment> work;  // planned, not yet decoding
    std::map<uint64_t, Decoded> done; // decoded, not yet handed on
    uint64_t doneRecords = 0;         // the records they hold
    unsigned idle = 0;                // decoding threads waiting for work, or starting
    uint64_t planned = 0;             // segments planned so far
    uint64_t handed = 0;              // segments handed on
    bool readingDone = false;         // the last segment is planned
    bool readerExited = false;
    // The reading thread is in the caller's callbacks (observe, mayLetGo):
    // the decode does not return while it is, since what they use is the
    // caller's. Not in read(), which may block on a stream that pauses.
    bool inCallbacks = false;
    bool stop = false;                // the decode ends: take no more work
    std::exception_ptr readError;     // what ended the reading, other than damage
    std::exception_ptr damage;
    Clock::time_point lastPlanned = Clock::now();

    bool interrupted() const {
        return settings.decode.interrupted && *settings.decode.interrupted;
    }
    // Planned segments go to the decoding threads.
    void queue(std::vector<PlannedSegment>& segments) {
        for (auto& s : segments) {
            work.push_back(std::move(s));
            ++planned;
            lastPlanned = Clock::now();
        }
        segments.clear();
    }
};

store::RecordStoreOptions recordBuffers(const SegmentedSettings& s, uint64_t capacity) {
    store::RecordStoreOptions o;
    o.capacity = capacity;
    o.memoryBudget = s.recordMemory;
    // As far behind as the decoder writes (a frame's slot), and more, as the
    // command sizes its store.
    o.margin = std::clamp<size_t>(s.recordMemory / 4, size_t{64} << 10, size_t{1} << 20);
    o.tempDir = s.plan.stores.tempDir;
    return o;
}

Decoded decodeOne(DecodeHost& host, PlannedSegment& seg, const capture::TickScale& scale, const std::string& name,
                  std::unique_ptr<store::RecordStore>& buffer, const SegmentedSettings& settings) {
    Decoded d;
    d.number = seg.number;
    d.lastCommand = seg.lastCommand;
    d.endSample = seg.endSample;
    d.changes = seg.changes ? seg.changes->changes() : 0;
    try {
        if (!buffer || buffer->capacity() < seg.capacity)
            buffer = std::make_unique<store::RecordStore>(
                recordBuffers(settings, std::max(seg.capacity, buffer ? 2 * buffer->capacity() : 0)));
        DecodeSettings quiet;
        quiet.interrupted = settings.decode.interrupted;
        const uint64_t served = seg.changes->samples();
        const DecodeOutcome o = host.decodeInto(*serveStore(*seg.changes, scale, name), *buffer, quiet);
        seg.changes.reset(); // served: let go of them
        if (o.interrupted) {
            d.interrupted = true;
            buffer.reset();
            return d;
        }
        if (o.tooMany) throw PluginError("the decoder filled a record buffer more than its changes can fill");
        if (o.samplesExamined < served) d.stoppedAt = o.samplesExamined;
        d.count = o.count;
        if (o.count <= kCopyRecords && buffer->inMemory(0, o.count)) {
            d.records.assign(buffer->slots(), buffer->slots() + o.count);
            buffer->reset(o.count + 1);
        } else {
            d.store = std::move(buffer);
        }
    } catch (...) {
        d.error = std::current_exception();
        buffer.reset();
    }
    return d;
}

// The reader's changes, read on a thread of their own while the planner
// walks those read before (each a walk of the capture: side by side they
// take the time of the longer one). A list's code is the reader's until its
// next read, so a read waits for the list before it to be in the store.
class ReadAhead {
public:
    // `ahead` false (one core), or a thread that cannot start: each list is
    // read when asked for.
    ReadAhead(const ChangeReader& read, bool ahead) : read_(read) {
        if (!read_ || !ahead) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Waits for a read that blocks (on a stream: the decode does not wait
    // for this thread then).
    ~ReadAhead() {
        {
            std::unique_lock lock(mutex_);
            stop_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    // The next list read, as the reader gives it: false after the last. What
    // the read threw is thrown here, after every list read before it. Call
    // appended() when the list is in the store.
    bool next(capture::ChangeList& list) {
        if (!read_) return false;
        if (!thread_.joinable()) return read_(list);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return ready_; });
        ready_ = false;
        if (error_) std::rethrow_exception(error_);
        list = list_;
        return more_;
    }
    void appended() {
        std::unique_lock lock(mutex_);
        inHand_ = false;
        wake_.notify_all();
    }

private:
    void run() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !inHand_; });
                if (stop_) return;
            }
            bool more = false;
            std::exception_ptr error;
            try {
                more = read_(list_);
            } catch (...) {
                error = std::current_exception();
            }
            std::unique_lock lock(mutex_);
            more_ = more;
            error_ = error;
            ready_ = true;
            inHand_ = true;
            wake_.notify_all();
            if (!more) return;
        }
    }

    const ChangeReader& read_;
    std::mutex mutex_;
    std::condition_variable wake_;
    capture::ChangeList list_; // written by the reading thread while !inHand_
    bool more_ = false;
    std::exception_ptr error_;
    bool ready_ = false;  // a read's result waits for next()
    bool inHand_ = false; // a list read is not yet in the store
    bool stop_ = false;
    std::thread thread_;
};

// The reading thread: reads, plans, queues.
void readAndPlan(std::shared_ptr<Shared> shared) {
    Shared& S = *shared;
    const SegmentedSettings& settings = S.settings;
    // Segments planned and not yet handed on: one in work on each thread
    // and two more; and the records decoded and not yet handed on (an
    // output slower than the decode) within the records' memory.
    const uint64_t inFlight = uint64_t{std::max(1u, settings.threads)} + 2;
    const uint64_t heldRecords = std::max<uint64_t>(settings.recordMemory / sizeof(MmcRecord), 1);
    std::vector<PlannedSegment> out;
    capture::ChangeList list;
    try {
        ReadAhead reading(S.read, settings.threads > 1);
        for (;;) {
            {
                std::unique_lock lock(S.mutex);
                // A run that lets go of the changes only once a record says
                // so reads on after the first segment's records are handed
                // on (they come soon: it is short), not into the file.
                // (The stop first: after it, the caller's callbacks may be gone.)
                S.wake.wait(lock, [&] {
                    if (S.stop) return true;
                    const bool waitForFirst = !settings.keepChanges && settings.mayLetGo && S.planned > 0 &&
                                              S.handed == 0 && !settings.mayLetGo();
                    return S.planned - S.handed < inFlight && S.doneRecords < heldRecords && !waitForFirst;
                });
                if (S.stop) break;
            }
            if (S.interrupted()) break;
            const bool more = reading.next(list);
            std::unique_lock lock(S.mutex);
            if (S.stop) break;
            if (more) S.changes->append(list);
            reading.appended();
            // Walked a slice at a time, the segments going out as they close.
            for (;;) {
                if (settings.live && Clock::now() - S.lastPlanned >= settings.pause) S.planner->closeSoon();
                const bool all = S.planner->advance(out, kWalkSlice);
                if (all && !more) S.planner->finish(out);
                S.queue(out);
                S.wake.notify_all();
                if (all) break;
                lock.unlock();
                lock.lock();
                if (S.stop) break;
            }
            if (S.stop) break;
            if (settings.observe) {
                // Only this thread changes the store: it may be walked
                // without the lock.
                S.inCallbacks = true;
                lock.unlock();
                struct Done {
                    Shared& s;
                    std::unique_lock<std::mutex>& lock;
                    ~Done() {
                        lock.lock();
                        s.inCallbacks = false;
                        s.wake.notify_all();
                    }
                } done{S, lock};
                settings.observe();
            }
            if (S.stop) break;
            if (!settings.keepChanges && (!settings.mayLetGo || settings.mayLetGo()))
                S.changes->release(S.planner->needed());
            if (!more) {
                S.readingDone = true;
                S.wake.notify_all();
                break;
            }
        }
    } catch (...) {
        // Damage (a CaptureError), or a failure: what came before it is
        // decoded all the same, then the decode ends with it.
        std::unique_lock lock(S.mutex);
        bool damage = false;
        try {
            throw;
        } catch (const capture::CaptureError&) {
            damage = true;
        } catch (...) {
        }
        (damage ? S.damage : S.readError) = std::current_exception();
        try {
            while (!S.planner->advance(out, kWalkSlice)) S.queue(out);
            S.planner->finish(out);
            S.queue(out);
            S.readingDone = true;
        } catch (...) {
            if (!S.readError) S.readError = std::current_exception();
            S.stop = true;
        }
        S.wake.notify_all();
    }
    std::unique_lock lock(S.mutex);
    S.readerExited = true;
    S.wake.notify_all();
}

// A decoding thread: decodes segments until there are no more.
void decodeSegments(Shared& S, ProtoInterfaceFn entry, const capture::TickScale& scale, const std::string& name) {
    DecodeHost host(S.settings.plan.dataMode);
    std::exception_ptr bindError;
    try {
        host.bind(entry);
    } catch (...) {
        bindError = std::current_exception();
    }
    std::unique_ptr<store::RecordStore> buffer;
    bool starting = true; // counted idle by whoever started it
    for (;;) {
        PlannedSegment seg;
        {
            std::unique_lock lock(S.mutex);
            if (!starting) ++S.idle;
            starting = false;
            S.wake.wait(lock, [&] { return S.stop || !S.work.empty() || S.readingDone; });
            --S.idle;
            if (S.stop || S.work.empty()) return;
            seg = std::move(S.work.front());
            S.work.pop_front();
        }
        Decoded d;
        if (bindError) {
            d.number = seg.number;
            d.error = bindError;
        } else {
            d = decodeOne(host, seg, scale, name, buffer, S.settings);
        }
        std::unique_lock lock(S.mutex);
        S.doneRecords += d.count;
        S.done.emplace(d.number, std::move(d));
        S.wake.notify_all();
    }
}

// Hands the records of decoded segments on, in order: each record at its
// place among the records of one call over the whole capture (a record the
// open part's decode handed on already is not handed on again).
class Handing {
public:
    Handing(RecordSink& sink, bool dataMode, uint64_t limit) : sink_(sink), dataMode_(dataMode), limit_(limit) {}

    // The records of a decode that starts at the `base`-th record: of a
    // segment, which then ends at `base` + count, or of the open part.
    void hand(const Decoded& d, uint64_t base) {
        uint64_t k = base;            // the place of the next record
        bool leading = !dataMode_;    // before the segment's first command
        auto batch = [&](std::span<const MmcRecord> records) {
            size_t j = 0;
            while (j < records.size() && room() > 0) {
                if (leading) {
                    // The responses before the segment's first command
                    // answer the command before the segment.
                    MmcRecord r = records[j];
                    if (r.direction == 1) {
                        leading = false;
                        continue;
                    }
                    r.commandIndex = d.lastCommand;
                    if (k++ >= pushed_) {
                        sink_.add({&r, 1});
                        ++pushed_;
                    }
                    ++j;
                    continue;
                }
                if (k < pushed_) { // handed on already
                    const size_t skip = static_cast<size_t>(std::min<uint64_t>(pushed_ - k, records.size() - j));
                    j += skip;
                    k += skip;
                    continue;
                }
                const size_t n = static_cast<size_t>(std::min<uint64_t>(records.size() - j, room()));
                sink_.add(records.subspan(j, n));
                pushed_ += n;
                k += n;
                j += n;
            }
        };
        if (d.store) {
            auto reader = d.store->reader();
            for (auto b = reader.next(); !b.empty() && room() > 0; b = reader.next()) batch(b);
        } else {
            batch(d.records);
        }
    }
    bool full() const { return room() == 0; }
    uint64_t pushed() const { return pushed_; }

private:
    uint64_t room() const { return limit_ > pushed_ ? limit_ - pushed_ : 0; }

    RecordSink& sink_;
    bool dataMode_;
    uint64_t limit_;
    uint64_t pushed_ = 0;
};

unsigned threadsFor(unsigned asked) { return std::max(1u, asked); }

// The caller's side of a decode in segments: decoding threads started as
// there is work for them (or, where the system gives none, the segments
// decoded here between handing them on), each segment's records handed on
// in order as it is done, and on a live input that pauses, what came before
// the pause decoded and handed on from the open segment's start.
class Joining {
public:
    Joining(Shared& s, ProtoInterfaceFn entry, const capture::TickScale& ticksToHost, const std::string& name,
            RecordSink& sink, const SegmentedSettings& settings)
        : S(s), entry_(entry), ticksToHost_(ticksToHost), name_(name), sink_(sink), settings_(settings),
          dataMode_(settings.plan.dataMode), threads_(threadsFor(settings.threads)),
          handing_(sink, dataMode_, settings.decode.maxRecords + 1) {
        out_.capacity = settings.decode.maxRecords + 1;
    }
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;
    ~Joining() {
        {
            std::unique_lock lock(S.mutex);
            S.stop = true;
            S.wake.notify_all();
        }
        workers_.clear(); // joined: they never wait for input
    }

    // Until every segment is handed on, or the decode ends otherwise; then
    // waits for the reading thread as the input allows.
    SegmentedOutcome run() {
        while (step()) {
        }
        if (out_.interrupted) handWhatWasDecoded();
        waitForReading();
        workers_.clear();
        if (failure_) std::rethrow_exception(failure_);
        out_.count = out_.tooMany ? handing_.pushed() - 1 : handing_.pushed();
        return out_;
    }
    // The sample the first segment that stopped early stopped near (UINT64_MAX: none).
    uint64_t stoppedAt() const { return stoppedAt_; }

private:
    // One turn of the caller's loop: false once the decode ends.
    bool step() {
        std::unique_lock lock(S.mutex);
        S.wake.wait_for(lock, settings_.pause, [&] {
            moreThreads();
            return S.done.count(next_) || (S.stop && S.readError) || (S.readingDone && next_ == S.planned) ||
                   S.interrupted() || (decodeHere_ && !S.work.empty());
        });
        if (decodeHere_ && !S.done.count(next_) && !S.work.empty()) {
            decodeOneHere(lock);
            return true;
        }
        const uint64_t readSoFar = S.changes->samples();
        if (auto it = S.done.find(next_); it != S.done.end()) return handNext(lock, it, readSoFar);
        if (S.interrupted()) {
            out_.interrupted = true;
            return false;
        }
        if (S.stop && S.readError) {
            failure_ = S.readError;
            return false;
        }
        if (S.readingDone && next_ == S.planned) {
            failure_ = S.readError; // after every record read before it
            return false;
        }
        // Nothing to hand on for a while: an input that pauses has what came
        // before decoded now, from the open segment's start.
        if (settings_.live && next_ == S.planned && S.planner->changesWalked() > openWalked_) {
            openWalked_ = S.planner->changesWalked();
            std::optional<PlannedSegment> open = S.planner->openSegment();
            lock.unlock();
            if (open && !handOpen(*open)) return false;
        } else {
            lock.unlock();
        }
        if (settings_.decode.progress) settings_.decode.progress(readSoFar, settings_.totalSamples, 1);
        sink_.idle();
        return true;
    }

    // Decoding threads as there is work for them, up to the number asked.
    void moreThreads() {
        while (workers_.size() < threads_ && S.work.size() > S.idle) {
            try {
                if (settings_.startThread)
                    workers_.push_back(settings_.startThread(
                        [&S = S, entry = entry_, &ticksToHost = ticksToHost_, &name = name_](std::stop_token) {
                            decodeSegments(S, entry, ticksToHost, name);
                        }));
                else
                    workers_.emplace_back(decodeSegments, std::ref(S), entry_, std::cref(ticksToHost_),
                                          std::cref(name_));
            } catch (const std::system_error&) {
                // No more threads to be had: those that run decode every segment.
                decodeHere_ = workers_.empty();
                threads_ = static_cast<unsigned>(workers_.size());
                break;
            }
            ++S.idle; // counted as waiting until it takes its first segment
        }
    }

    // Where the system gives no decoding thread at all: the next segment
    // planned, decoded on this thread.
    void decodeOneHere(std::unique_lock<std::mutex>& lock) {
        PlannedSegment seg = std::move(S.work.front());
        S.work.pop_front();
        lock.unlock();
        Decoded d;
        try {
            if (!hereHost_) {
                hereHost_ = std::make_unique<DecodeHost>(dataMode_);
                hereHost_->bind(entry_);
            }
            d = decodeOne(*hereHost_, seg, ticksToHost_, name_, hereBuffer_, settings_);
        } catch (...) {
            d.number = seg.number;
            d.error = std::current_exception();
        }
        lock.lock();
        S.doneRecords += d.count;
        S.done.emplace(d.number, std::move(d));
    }

    // The next segment, done: its records handed on. False where the decode ends with it.
    bool handNext(std::unique_lock<std::mutex>& lock, std::map<uint64_t, Decoded>::iterator it, uint64_t readSoFar) {
        Decoded d = std::move(it->second);
        S.done.erase(it);
        S.doneRecords -= d.count;
        ++S.handed;
        S.wake.notify_all(); // room to read on
        lock.unlock();
        if (settings_.decode.progress) settings_.decode.progress(readSoFar, settings_.totalSamples, 1);
        if (d.error) {
            failure_ = d.error;
            return false;
        }
        if (d.interrupted) {
            out_.interrupted = true;
            return false;
        }
        handing_.hand(d, base_);
        base_ += d.count;
        stoppedAt_ = std::min(stoppedAt_, d.stoppedAt);
        ++next_;
        if (handing_.full()) {
            out_.tooMany = true;
            return false;
        }
        return true;
    }

    // The open segment of a live input that pauses, decoded as far as it has
    // come and handed on (its records handed again, whole, once it is planned).
    // False where the decode ends with it.
    bool handOpen(PlannedSegment& open) {
        if (!openHost_) {
            openHost_ = std::make_unique<DecodeHost>(dataMode_);
            openHost_->bind(entry_);
        }
        const Decoded d = decodeOne(*openHost_, open, ticksToHost_, name_, openBuffer_, settings_);
        if (d.error) {
            failure_ = d.error;
            return false;
        }
        if (!d.interrupted) handing_.hand(d, base_);
        if (handing_.full()) {
            out_.tooMany = true;
            return false;
        }
        return true;
    }

    // After an interrupt: what was decoded before it is handed on.
    void handWhatWasDecoded() {
        std::unique_lock lock(S.mutex);
        for (auto it = S.done.find(next_); it != S.done.end() && !it->second.error && !it->second.interrupted;
             it = S.done.find(++next_)) {
            handing_.hand(it->second, base_);
            base_ += it->second.count;
        }
    }

    void waitForReading() {
        std::unique_lock lock(S.mutex);
        S.stop = true;
        S.wake.notify_all();
        // The reading is waited for, so that the store is left as it is;
        // not one that may be blocked on a stream that pauses.
        if (!settings_.live || (!failure_ && !out_.interrupted && !out_.tooMany))
            S.wake.wait(lock, [&] { return S.readerExited; });
        else
            S.wake.wait(lock, [&] { return !S.inCallbacks; });
        out_.damage = S.damage;
        out_.sampleAfterSample = S.planner->sampleAfterSample();
    }

    Shared& S;
    ProtoInterfaceFn entry_;
    const capture::TickScale& ticksToHost_;
    const std::string& name_;
    RecordSink& sink_;
    const SegmentedSettings& settings_;
    const bool dataMode_;
    unsigned threads_;
    bool decodeHere_ = false; // the system gives no decoding thread
    std::vector<std::jthread> workers_;
    std::unique_ptr<DecodeHost> hereHost_, openHost_;
    std::unique_ptr<store::RecordStore> hereBuffer_, openBuffer_;
    SegmentedOutcome out_;
    Handing handing_;
    uint64_t next_ = 0;       // the segment to hand on next
    uint64_t base_ = 0;       // the records before it
    uint64_t openWalked_ = 0; // changes the last decode of the open part covered
    std::exception_ptr failure_;
    uint64_t stoppedAt_ = UINT64_MAX;
};

} // namespace

SegmentedOutcome decodeSegmented(ProtoInterfaceFn entry, std::shared_ptr<store::ChangeStore> changes,
                                 const capture::TickScale& ticksToHost, const std::string& name, ChangeReader read,
                                 RecordSink& sink, const SegmentedSettings& settings) {
    auto planner = std::make_unique<SegmentPlanner>(*changes, ticksToHost, settings.plan);
    auto shared = std::make_shared<Shared>(changes, std::move(planner), std::move(read), settings);
    std::thread(readAndPlan, shared).detach();
    SegmentedOutcome out;
    uint64_t stoppedAt = UINT64_MAX;
    {
        Joining joining(*shared, entry, ticksToHost, name, sink, settings);
        out = joining.run();
        stoppedAt = joining.stoppedAt();
    }
    out.samplesExamined = std::min(stoppedAt, changes->samples());
    if (!out.interrupted && !out.tooMany) {
        // The capture's last sample's time too, as when every sample is served.
        capture::TickScale scale = ticksToHost;
        if (changes->samples() > 0) scale.apply(changes->lastTick());
        if (scale.overflowed()) throw capture::CaptureError(name + ": timestamps overflow in this time unit");
    }
    return out;
}

void RecordCollector::add(std::span<const MmcRecord> batch) {
    std::memcpy(records_.slots() + held_, batch.data(), batch.size() * sizeof(MmcRecord));
    held_ += batch.size();
    if (held_ - released_ >= (uint64_t{1} << 16)) {
        records_.release();
        released_ = held_;
    }
}

DecodeOutcome decodeSegmented(ProtoInterfaceFn entry, std::shared_ptr<store::ChangeStore> changes,
                              const capture::TickScale& ticksToHost, const std::string& name,
                              store::RecordStore& records, const SegmentedSettings& settings) {
    SegmentedSettings s = settings;
    s.decode.maxRecords = records.capacity() - 1;
    s.keepChanges = true;
    s.live = false;
    RecordCollector into(records);
    const SegmentedOutcome o = decodeSegmented(entry, std::move(changes), ticksToHost, name, nullptr, into, s);
    records.finish(into.held());
    return o;
}

} // namespace mmc::decode
