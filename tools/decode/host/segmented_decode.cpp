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

} // namespace

SegmentedOutcome decodeSegmented(ProtoInterfaceFn entry, std::shared_ptr<store::ChangeStore> changes,
                                 const capture::TickScale& ticksToHost, const std::string& name, ChangeReader read,
                                 RecordSink& sink, const SegmentedSettings& settings) {
    auto planner = std::make_unique<SegmentPlanner>(*changes, ticksToHost, settings.plan);
    auto shared = std::make_shared<Shared>(changes, std::move(planner), std::move(read), settings);
    Shared& S = *shared;
    std::thread(readAndPlan, shared).detach();
    std::vector<std::jthread> workers;
    struct Stop {
        Shared& s;
        std::vector<std::jthread>& workers;
        ~Stop() {
            {
                std::unique_lock lock(s.mutex);
                s.stop = true;
                s.wake.notify_all();
            }
            workers.clear(); // joined: they never wait for input
        }
    } stopAtTheEnd{S, workers};
    // Decoding threads as there is work for them, up to the number asked.
    unsigned threads = threadsFor(settings.threads);
    // Where the system gives no decoding thread at all, this one decodes
    // the segments between handing them on.
    bool decodeHere = false;
    auto moreThreads = [&] {
        while (workers.size() < threads && S.work.size() > S.idle) {
            try {
                if (settings.startThread)
                    workers.push_back(settings.startThread([&S, entry, &ticksToHost, &name](std::stop_token) {
                        decodeSegments(S, entry, ticksToHost, name);
                    }));
                else
                    workers.emplace_back(decodeSegments, std::ref(S), entry, std::cref(ticksToHost), std::cref(name));
            } catch (const std::system_error&) {
                // No more threads to be had: those that run decode every segment.
                decodeHere = workers.empty();
                threads = static_cast<unsigned>(workers.size());
                break;
            }
            ++S.idle; // counted as waiting until it takes its first segment
        }
    };
    std::unique_ptr<DecodeHost> hereHost;
    std::unique_ptr<store::RecordStore> hereBuffer;

    SegmentedOutcome out;
    out.capacity = settings.decode.maxRecords + 1;
    const bool dataMode = settings.plan.dataMode;
    Handing handing(sink, dataMode, settings.decode.maxRecords + 1);
    uint64_t next = 0;        // the segment to hand on next
    uint64_t base = 0;        // the records before it
    uint64_t openWalked = 0;  // changes the last decode of the open part covered
    std::unique_ptr<DecodeHost> openHost;
    std::unique_ptr<store::RecordStore> openBuffer;
    std::exception_ptr failure;
    uint64_t stoppedAt = UINT64_MAX;
    for (;;) {
        std::unique_lock lock(S.mutex);
        S.wake.wait_for(lock, settings.pause, [&] {
            moreThreads();
            return S.done.count(next) || (S.stop && S.readError) || (S.readingDone && next == S.planned) ||
                   S.interrupted() || (decodeHere && !S.work.empty());
        });
        if (decodeHere && !S.done.count(next) && !S.work.empty()) {
            PlannedSegment seg = std::move(S.work.front());
            S.work.pop_front();
            lock.unlock();
            Decoded d;
            try {
                if (!hereHost) {
                    hereHost = std::make_unique<DecodeHost>(dataMode);
                    hereHost->bind(entry);
                }
                d = decodeOne(*hereHost, seg, ticksToHost, name, hereBuffer, settings);
            } catch (...) {
                d.number = seg.number;
                d.error = std::current_exception();
            }
            lock.lock();
            S.doneRecords += d.count;
            S.done.emplace(d.number, std::move(d));
            continue;
        }
        const uint64_t readSoFar = S.changes->samples();
        auto it = S.done.find(next);
        if (it != S.done.end()) {
            Decoded d = std::move(it->second);
            S.done.erase(it);
            S.doneRecords -= d.count;
            ++S.handed;
            S.wake.notify_all(); // room to read on
            lock.unlock();
            if (settings.decode.progress) settings.decode.progress(readSoFar, settings.totalSamples, 1);
            if (d.error) {
                failure = d.error;
                break;
            }
            if (d.interrupted) {
                out.interrupted = true;
                break;
            }
            handing.hand(d, base);
            base += d.count;
            stoppedAt = std::min(stoppedAt, d.stoppedAt);
            ++next;
            if (handing.full()) {
                out.tooMany = true;
                break;
            }
            continue;
        }
        if (S.interrupted()) {
            out.interrupted = true;
            break;
        }
        if (S.stop && S.readError) {
            failure = S.readError;
            break;
        }
        if (S.readingDone && next == S.planned) {
            failure = S.readError; // after every record read before it
            break;
        }
        // Nothing to hand on for a while: an input that pauses has what came
        // before decoded now, from the open segment's start.
        if (settings.live && next == S.planned && S.planner->changesWalked() > openWalked) {
            openWalked = S.planner->changesWalked();
            std::optional<PlannedSegment> open = S.planner->openSegment();
            lock.unlock();
            if (open) {
                if (!openHost) {
                    openHost = std::make_unique<DecodeHost>(dataMode);
                    openHost->bind(entry);
                }
                const Decoded d = decodeOne(*openHost, *open, ticksToHost, name, openBuffer, settings);
                if (d.error) {
                    failure = d.error;
                    break;
                }
                if (!d.interrupted) handing.hand(d, base);
                if (handing.full()) {
                    out.tooMany = true;
                    break;
                }
            }
        } else {
            lock.unlock();
        }
        if (settings.decode.progress) settings.decode.progress(readSoFar, settings.totalSamples, 1);
        sink.idle();
    }
    if (out.interrupted) {
        // What was decoded before the interrupt is handed on.
        std::unique_lock lock(S.mutex);
        for (auto it = S.done.find(next); it != S.done.end() && !it->second.error && !it->second.interrupted;
             it = S.done.find(++next)) {
            handing.hand(it->second, base);
            base += it->second.count;
        }
    }
    {
        std::unique_lock lock(S.mutex);
        S.stop = true;
        S.wake.notify_all();
        // The reading is waited for, so that the store is left as it is;
        // not one that may be blocked on a stream that pauses.
        if (!settings.live || (!failure && !out.interrupted && !out.tooMany))
            S.wake.wait(lock, [&] { return S.readerExited; });
        else
            S.wake.wait(lock, [&] { return !S.inCallbacks; });
        out.damage = S.damage;
        out.sampleAfterSample = S.planner->sampleAfterSample();
    }
    workers.clear();
    if (failure) std::rethrow_exception(failure);
    out.count = out.tooMany ? handing.pushed() - 1 : handing.pushed();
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
