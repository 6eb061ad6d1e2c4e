#include "command.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <new>
#include <optional>
#include <system_error>
#include <unistd.h>

#include "clock_edges.h"
#include "clocks.h"
#include "html_report.h"
#include "line_roles.h"
#include "mmc_common/printable.h"
#include "mmc_common/program_files.h"
#include "only_hint.h"
#include "data_walk.h"
#include "mmc_bus.h"
#include "record_view.h"
#include "segmented_decode.h"
#include "words.h"

namespace mmc::decode {

namespace {

// "mmc-decode: what" on stderr, after the progress bar is gone.
void say(const Environment& env, const std::string& what) {
    env.clearProgress();
    std::fprintf(env.err, "mmc-decode: %s\n", what.c_str());
}

// What went wrong, as one line and an exit code.
int failed(const std::exception_ptr& error, const Options& o, const std::string& pluginPath, Environment& env) {
    env.clearProgress();
    // Interrupted, whatever stopped the run: where Ctrl-C reaches the whole
    // pipeline, the writer's end of a stream is no damage.
    const auto interrupted = [&] {
        // One line, so that a log shows the run did not end.
        say(env, fmt::format("{}: interrupted", common::printable(o.capturePath)));
        return kExitInterrupted;
    };
    if (env.wasInterrupted()) return interrupted();
    try {
        std::rethrow_exception(error);
    } catch (const Interrupted&) {
        return interrupted();
    } catch (const capture::ReadInterrupted&) {
        return interrupted();
    } catch (const capture::CaptureError& e) {
        say(env, e.what());
        return kExitBadInput;
    } catch (const PluginLoadError& e) {
        say(env, fmt::format("{} (give --plugin PATH)", common::printable(e.what())));
        return kExitFailure;
    } catch (const TooManyRecords& e) {
        say(env, fmt::format("{}: {}", common::printable(o.capturePath), e.what()));
        return kExitFailure;
    } catch (const PluginError& e) {
        say(env, fmt::format("{}: {}", common::printable(pluginPath), e.what()));
        return kExitFailure;
    } catch (const report::ReportError& e) {
        say(env, e.what());
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        say(env, "out of memory");
        return kExitFailure;
    } catch (const std::system_error& e) {
        // A thread the system would not start.
        if (e.code() == std::errc::resource_unavailable_try_again)
            say(env, fmt::format("{}: cannot start a thread ({}): the system gives no more threads, or no address "
                                 "space for their stacks (ulimit -u, ulimit -v)",
                                 common::printable(o.capturePath), e.code().message()));
        else say(env, e.what());
        return kExitFailure;
    } catch (const std::exception& e) {
        say(env, e.what());
        return kExitFailure;
    } catch (...) {
        say(env, "failed for a reason it cannot name");
        return kExitFailure;
    }
}

} // namespace

std::string pluginPathFor(const Options& o) {
    if (!o.pluginPath.empty()) return o.pluginPath;
    const std::string dir = common::programDirectory();
    const std::string beside = dir + "/" MMC_PLUGIN_FILE_NAME;
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    return std::filesystem::path(dir + "/" MMC_PLUGIN_INSTALLED).lexically_normal().string();
}

std::unique_ptr<pluginhost::PluginLibrary> loadPlugin(const std::string& path) {
    auto plugin = std::make_unique<pluginhost::PluginLibrary>();
    if (!plugin->open(path)) throw PluginLoadError(plugin->error());
    return plugin;
}

namespace {

// The most records a decode of these changes can give: a record takes at
// least a frame's 48 accepted clock edges (a data byte 8), each accepted
// edge is a rising one, and between two rising edges CLK falls, each a change.
uint64_t mostRecords(uint64_t changes, bool viewDat) {
    const uint64_t rising = changes / 2 + 1;
    return rising / static_cast<uint64_t>(viewDat ? 8 : kShortFrameBits) + 1;
}

// A record store for a decode of the input in a mode: room for every
// record it can give, or for one more than allowed (a full store: more than
// allowed), whichever is less. Only the pages written take memory, but the
// room is address space, which a system may count.
store::RecordStoreOptions recordStore(const Options& o, const Input& in, bool viewDat) {
    store::RecordStoreOptions r;
    r.capacity = std::min(o.maxRecords, mostRecords(in.counts.changes, viewDat)) + 1;
    r.memoryBudget = o.stores.recordMemory;
    // Far more than the decoder reaches back (a frame's slot, some hundred
    // records), at most a quarter of the budget.
    r.margin = std::clamp<size_t>(r.memoryBudget / 4, size_t{64} << 10, size_t{1} << 20);
    r.tempDir = o.stores.tempDir;
    return r;
}

// The same before the capture is read, from what bounds its changes: the
// samples a sigrok session states, the bytes of a text file (a change takes
// one at least); a stream's, nothing but --max-records.
store::RecordStoreOptions recordStoreAhead(const Options& o, const Input& in, bool viewDat) {
    store::RecordStoreOptions r = recordStore(o, in, viewDat);
    uint64_t changes = UINT64_MAX;
    struct stat st {};
    if (in.facts.format == capture::Format::Sigrok) changes = in.reader->sampleCount();
    else if (::stat(o.capturePath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) changes = static_cast<uint64_t>(st.st_size);
    r.capacity = (changes == UINT64_MAX ? o.maxRecords : std::min(o.maxRecords, mostRecords(changes, viewDat))) + 1;
    return r;
}

// Decoding threads: one a core this process may run on.
unsigned decodeThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

DecodeSettings decodeSettings(const Options& o, Environment& env) {
    DecodeSettings settings;
    settings.maxRecords = o.maxRecords;
    settings.interrupted = env.interrupted;
    if (env.progress)
        settings.progress = [&env](uint64_t done, uint64_t total, unsigned pass) {
            env.progress->update(done, total, pass);
        };
    return settings;
}

// A decode in segments, on every core, of the decoder's mode `viewDat`.
SegmentedSettings segmented(const Options& o, const DecodeSettings& decode, bool viewDat) {
    SegmentedSettings s;
    s.decode = decode;
    s.plan.dataMode = viewDat;
    // A data byte takes 8 clock edges, a frame 48 or more: in data mode a
    // segment holds a quarter of the changes, so that the records each
    // thread holds at a time are not many more.
    s.plan.servedChanges = viewDat ? std::max<uint64_t>(o.stores.segmentChanges / 4, 1) : o.stores.segmentChanges;
    s.plan.coveredChanges = o.stores.segmentChanges * 16;
    s.plan.stores.memoryBudget = o.stores.changeMemory;
    // A segment's changes in blocks of 64 kB: a short segment takes little
    // more than its changes.
    s.plan.stores.blockBytes = std::min<size_t>(o.stores.changeMemory / 4, size_t{64} << 10);
    s.plan.stores.tempDir = o.stores.tempDir;
    s.recordMemory = o.stores.recordMemory;
    s.threads = decodeThreads();
    return s;
}

// The samples a capture states it holds, where it does before it is read.
uint64_t statedSamples(const Input& in) {
    return in.reader && in.facts.format == capture::Format::Sigrok ? in.reader->sampleCount() : 0;
}

OutputTarget outputTarget(const Options& o, const Input& in, const Environment& env) {
    const bool colour = o.format == OutputFormat::Text &&
                        (o.colour == ColourMode::Always || (o.colour == ColourMode::Auto && env.colourOnAuto));
    return {env.out, o.format, o.viewDat, colour, in.display, o.capturePath};
}

// The record store a decode needs, or, where the system will not give it
// the address space (ulimit -v, vm.overcommit_memory=2), one line that says
// how much it asked and how many records the room there is holds: the
// --max-records that decodes the first of them (half the room found, a
// quarter with --summary's second store, rounded down to 1, 2 or 5 times a
// power of ten), or more address space.
std::unique_ptr<store::RecordStore> reserveRecords(const Options& o, const store::RecordStoreOptions& wanted,
                                                   bool viewDat) {
    try {
        return std::make_unique<store::RecordStore>(wanted);
    } catch (const store::StoreError&) {
        uint64_t room = wanted.capacity;
        while (room > 1) {
            room /= 2;
            store::RecordStoreOptions probe = wanted;
            probe.capacity = room;
            try {
                store::RecordStore fits(probe);
                break;
            } catch (const store::StoreError&) {
                if (room == 1) room = 0;
            }
        }
        uint64_t most = room / (o.view.summary ? 4 : 2);
        uint64_t nice = 1;
        while (nice * 10 <= most) nice *= 10;
        nice = most >= 5 * nice ? 5 * nice : most >= 2 * nice ? 2 * nice : nice;
        const double megabytes = static_cast<double>(wanted.capacity) * sizeof(MmcRecord) / 1e6;
        std::string advice = "allow more address space (ulimit -v)";
        if (most >= 1) advice = fmt::format("--max-records {} decodes the first of them in the room there is, or {}",
                                            nice, advice);
        throw store::StoreError(fmt::format("{}: the system gives no room for {} records: {} ({:.0f} MB of address "
                                            "space); {}",
                                            common::printable(o.capturePath), viewDat ? "the data bytes'" : "the frames'",
                                            counted(wanted.capacity - 1, "record"), megabytes, advice));
    }
}

TooManyRecords tooMany(uint64_t allowed, bool written) {
    std::string first;
    if (written) first = allowed == 1 ? ": the first is written" : ": the first " + std::to_string(allowed) + " are written";
    return TooManyRecords("more than " + counted(allowed, "record") + first + "; raise --max-records");
}

std::string quantity(int64_t n, TimeUnit unit) {
    if (unit == TimeUnit::Sample) return fmt::format("{} sample{}", n, n == 1 ? "" : "s");
    return fmt::format("{} {}", n, timeUnitName(unit));
}

// "25 MHz", "400 kHz", "1.5 GHz".
std::string frequency(double hz) {
    static const char* const units[] = {"Hz", "kHz", "MHz", "GHz", "THz"};
    int u = 0;
    while (u < 4 && hz >= 999.5) {
        hz /= 1000;
        ++u;
    }
    return fmt::format("{:.3g} {}", hz, units[u]);
}

// When the decoder ignored rising clock edges as glitches (a low phase of
// 256 host units or less): how many, and what it means. Said whenever a
// decode gives no records, and where records came out, when the ignored
// edges are 1% or more of all. The edges are those the clock survey counted.
void sayIgnoredEdges(const Options& o, const Input& in, const Decoded& d, const Environment& env) {
    if (!d.survey) return; // records came out, and no edge can be a glitch in this unit
    const uint64_t records = d.outcome.count;
    const EdgeCounts& e = d.survey->edges;
    const std::string file = common::printable(o.capturePath) + ": ";
    if (records == 0 && e.ignored == 0) {
        // Said already: no DAT0, or the damage that ends the run.
        if ((o.viewDat && !in.selection.dat0) || in.damage) return;
        if (e.rising == 0)
            say(env, file + "no records: the CLK channel (" + common::printable(in.facts.names[0]) + ") never rises");
        else say(env, fmt::format("{}no records, from {} (none ignored)", file, counted(e.rising, "rising CLK edge")));
        return;
    }
    if (e.ignored == 0 || (records > 0 && e.ignored * 100 < e.rising)) return;
    // The longest as its ticks say, exactly; in samples, as the decoder counted.
    const std::optional<int64_t>& longestPs = e.longestIgnoredPs;
    std::string longest = quantity(e.longestIgnored, o.timeUnit);
    if (longestPs && o.timeUnit == TimeUnit::Sample) longest += " (" + engineeringTime(*longestPs) + ")";
    else if (longestPs) longest = engineeringTime(*longestPs);
    std::string s = file + (records == 0 ? "no records: " : "");
    std::string edges = fmt::format("{} of the {} rising CLK edges", e.ignored, e.rising);
    if (e.ignored == e.rising) edges = e.rising == 1 ? "the one rising CLK edge" : fmt::format("all {} rising CLK edges", e.rising);
    s += fmt::format("the decoder ignored {}, {} after a low phase of {} or less, which it takes for a glitch (the "
                     "longest: {}",
                     edges, e.ignored == 1 ? "it" : "each", quantity(kGlitchLowPhase, o.timeUnit), longest);
    if (o.timeUnit != TimeUnit::Ps && longestPs && *longestPs > 0)
        s += ", as a " + frequency(1e12 / (2.0 * static_cast<double>(*longestPs))) + " clock has";
    s += ')';
    if (records > 0) s += ": what they clock is not decoded";
    if (o.timeUnit != TimeUnit::Ps && longestPs && *longestPs > kGlitchLowPhase) s += "; with --time-unit ps, the default, they count";
    say(env, s);
}

// Where the samples show the clock too poorly: one line each (the first
// few; --summary lists them all).
void saySampling(const Options& o, const Input& in, const Decoded& d, const Environment& env) {
    constexpr size_t kShown = 3;
    for (size_t k = 0; k < d.sampling.size() && k < kShown; ++k)
        say(env, fmt::format("{}: {}", common::printable(o.capturePath),
                             samplingText(d.sampling[k], in.facts.sampleRate)));
    if (d.sampling.size() > kShown)
        say(env, fmt::format("{}: and {} more such stretches (--summary lists them)", common::printable(o.capturePath),
                             d.sampling.size() - kShown));
}

// The clock survey of the whole capture, on a thread of its own beside the
// decode (on this one if no thread can be had), where the run needs it: for
// the summary, where the time unit lets the decoder take clock edges for
// glitches, where the samples may be too few for the clock (and, found
// after the decode, where no records came out). Stopped early by `stop` or
// an interruption.
ClockSource clockSource(const Input& in) {
    return {in.changes.get(), in.facts.timeBase, in.facts.ticksAreSamples, in.ticksToHost};
}

// Whether the run needs the clock survey, as far as that is known before
// the capture is read (else it is where mayBeUndersampled() says so).
bool surveyNeeded(const Options& o, const Input& in) {
    return o.view.summary || ClockEdgeWalker::glitchesPossible(in.ticksToHost) || in.changes->ticked();
}

// The clock survey as the capture is read into the store, on the reading
// thread (observe()), where the run needs it as far as that is known then;
// else, once it is read, where a change came a sample after another (the
// decode's walk tells): from the store if it kept every change, else from
// the capture read again.
class SurveyAsRead {
public:
    SurveyAsRead(const Options& o, Input& in, const Environment& env) : o_(o), in_(in), env_(env) {}
    void observe() {
        if (!surveyor_ && !decided_) {
            decided_ = true;
            if (!all_ && !surveyNeeded(o_, in_)) return;
            surveyor_ = std::make_unique<ClockSurveyor>(clockSource(in_));
        }
        if (surveyor_) surveyor_->walk(stopped());
    }
    // Survey as it is read whatever the capture (a stream, which cannot be
    // read again).
    void surveyAll() { all_ = true; }
    // The survey, where the run needs it. `sampleAfterSample`: of the
    // decode's walk; `whole`: the store kept every change.
    std::optional<ClockSurvey> finish(bool sampleAfterSample, bool whole) {
        if (surveyor_) {
            ClockSurvey s = surveyor_->finish();
            if (!s.stopped && !surveyNeeded(o_, in_) && !surveyor_->mayBeUndersampled()) return std::nullopt;
            return s;
        }
        if (!decided_ || !sampleAfterSample) return std::nullopt;
        if (whole) return surveyClock(clockSource(in_), stopped());
        // The capture again, into a store of its own.
        in_.reader->rewind();
        store::ChangeStoreOptions so;
        so.memoryBudget = o_.stores.changeMemory;
        so.blockBytes = std::clamp<size_t>(so.memoryBudget / 4, 4096, size_t{1} << 20);
        so.tempDir = o_.stores.tempDir;
        store::ChangeStore again(so);
        auto read = readChanges(in_, env_);
        try {
            for (capture::ChangeList list; read(list);) again.append(list);
        } catch (const capture::CaptureError&) {
            // The damage the decode met: the survey is of what came before it.
        }
        ClockSource source = clockSource(in_);
        source.changes = &again;
        return surveyClock(source, stopped());
    }

private:
    std::function<bool()> stopped() const {
        return [this] { return env_.wasInterrupted(); };
    }

    const Options& o_;
    Input& in_;
    const Environment& env_;
    bool all_ = false;
    bool decided_ = false;
    std::unique_ptr<ClockSurveyor> surveyor_;
};

std::future<std::optional<ClockSurvey>> surveyBeside(const Options& o, const Input& in, const Environment& env,
                                                     const std::atomic<bool>& stop) {
    auto work = [&o, &in, &env, &stop]() -> std::optional<ClockSurvey> {
        const auto stopped = [&] { return stop.load(std::memory_order_relaxed) || env.wasInterrupted(); };
        if (!o.view.summary && !ClockEdgeWalker::glitchesPossible(in.ticksToHost) &&
            !mayBeUndersampled(*in.changes, stopped))
            return std::nullopt;
        return surveyClock(clockSource(in), stopped);
    };
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, work);
    }
}

// The records of the other mode (frames for --view-dat, data bytes else):
// the changes decoded again, into `records`, by a
// host bound to the plug-in that formats them too. TooManyRecords past
// settings.maxRecords, saying they were wanted `forWhat`; nothing if
// interrupted.
struct OtherMode {
    std::unique_ptr<DecodeHost> host;
    std::unique_ptr<store::RecordStore> store;
};
std::optional<OtherMode> otherModeRecords(const Options& o, const Input& in, ProtoInterfaceFn entry,
                                          const DecodeSettings& settings, std::unique_ptr<store::RecordStore> records,
                                          const char* forWhat) {
    OtherMode other{std::make_unique<DecodeHost>(!o.viewDat), std::move(records)};
    other.host->bind(entry);
    const DecodeOutcome out = decodeSegmented(entry, in.changes, in.ticksToHost, in.facts.name, *other.store,
                                              segmented(o, settings, !o.viewDat));
    if (out.interrupted) return std::nullopt;
    if (out.tooMany)
        throw TooManyRecords("more than " + counted(out.count, "record") + " in the other mode (" +
                             (o.viewDat ? "frames" : "data bytes") + ", " + forWhat + "); raise --max-records");
    return other;
}

// What the output needs beside the decode: in data mode (not for a page,
// which has its frames of its own) the frame records too, decoded again
// from the change store, for the summary and for the data phase the frames
// start (TooManyRecords past settings.maxRecords where the summary needs
// them; past it, or where the system gives no room for them, the frames
// serve no data phase); with --summary, where the clock rates are measured
// from.
SummaryInputs decodeBeside(const Options& o, const Input& in, ProtoInterfaceFn entry, const DecodeSettings& settings) {
    SummaryInputs s;
    if (o.viewDat && o.htmlPath.empty() && (o.view.summary || in.selection.dat0)) {
        try {
            auto frames = otherModeRecords(o, in, entry, settings, reserveRecords(o, recordStore(o, in, false), false),
                                           o.view.summary ? "for the summary" : "for the data phase");
            if (!frames) {
                s.interrupted = true;
                return s;
            }
            s.otherStore = std::move(frames->store);
        } catch (const TooManyRecords&) {
            if (o.view.summary) throw;
        } catch (const store::StoreError&) {
            if (o.view.summary) throw;
        }
    }
    if (!o.view.summary) return s;
    s.measured = true;
    s.clocks = clockSource(in);
    return s;
}

// The data phase's settings: the card's rules, the DAT lines chosen.
dataphase::DataPhaseSettings dataPhaseSettings(const Options& o, const Input& in) {
    dataphase::DataPhaseSettings settings;
    settings.rules = o.view.card;
    settings.lines = 0;
    for (unsigned n = 0; n < capture::kDatLines; ++n)
        if (in.selection.dat(n)) settings.lines |= dataphase::datBit(n);
    return settings;
}

// The data phase of the frames, walked over the change store: none without
// DAT0 (its level is held high), or in data mode without the frames, or
// where only what the CMD line says of the bus is wanted (data mode without
// --summary, on DAT0 alone: no start bit can tell more).
std::unique_ptr<dataphase::DataPhaseWalk> dataPhase(const Options& o, const Input& in, const Decoded& d,
                                                    const Environment& env) {
    if (!in.selection.dat0) return nullptr;
    if (o.viewDat && (!d.summary.otherStore || (!o.view.summary && !in.selection.anyUpperDat()))) return nullptr;
    const store::Records frames = o.viewDat ? d.summary.other() : store::Records(*d.records);
    auto walk = std::make_unique<dataphase::DataPhaseWalk>(*in.changes, in.ticksToHost, frames, dataPhaseSettings(o, in));
    walk->stopWhen(env.interrupted);
    return walk;
}

// The changes of a capture as it is read, for what walks them beside a
// decode that lets them go (the records written as they come): the reading
// thread appends each list it reads to a store of the feed's own too. With a
// data phase walked beside the records, it does so while the writing thread,
// which walks that store, does not hold the feed (hold()): a walk that lags
// (or an output that blocks it) holds the reading back, and the walk is told
// of what was appended when it next holds it; the store lets go of what the
// walk has passed. Without a walk, the store keeps every change, for the
// frames decoded after the data bytes, once the reading is done. Its memory:
// the store's budget, a quarter of the change store's; beyond it, the
// store's file.
class ChangeFeed {
public:
    ChangeFeed(const Options& o, const Input& in) : store_(std::make_shared<store::ChangeStore>(storeOptions(o))) {
        // What the capture's store holds already.
        if (in.changes->changes() > 0) store_->appendAll(*in.changes);
    }
    const std::shared_ptr<store::ChangeStore>& store() const { return store_; }
    // On the reading thread: a list read.
    void push(const capture::ChangeList& list) {
        std::lock_guard lock(mutex_);
        appended_ = true; // also where the append fails part way: a block may have moved to the file
        store_->append(list);
    }
    // On the writing thread, for as long as it walks the store: the feed
    // held, the walk told of what was appended, what it has passed let go of.
    std::unique_lock<std::mutex> hold(dataphase::DataPhaseWalk& walk) {
        std::unique_lock lock(mutex_);
        if (appended_) {
            walk.changesAppended();
            store_->release(walk.position());
        }
        appended_ = false;
        return lock;
    }

private:
    static store::ChangeStoreOptions storeOptions(const Options& o) {
        store::ChangeStoreOptions so;
        so.memoryBudget = std::max<size_t>(o.stores.changeMemory / 4, 4096);
        so.blockBytes = std::clamp<size_t>(so.memoryBudget / 4, 4096, size_t{1} << 20);
        so.tempDir = o.stores.tempDir;
        return so;
    }
    std::shared_ptr<store::ChangeStore> store_;
    std::mutex mutex_;
    bool appended_ = false;
};

std::string hostTime(const Input& in, int64_t t) {
    return in.display.toPicoseconds ? engineeringTime(in.display.toPicoseconds->apply(t)) : fmt::format("#{}", t);
}

// What the data phase learned of the bus that the records do not show: a
// dual-data-rate transfer (not decoded), lines the capture lacks, and in
// data mode the bus on more lines than DAT0, where the plug-in's bytes are
// not the data.
struct BusFacts {
    std::optional<dataphase::BusEvent> wide, ddr, missing;
};
void sayDataPhase(const Options& o, const Input& in, const BusFacts& facts, const Environment& env) {
    const std::string file = common::printable(o.capturePath) + ": ";
    if (const auto& e = facts.wide; e && o.viewDat)
        say(env, fmt::format("{}the bus runs on {} lines from {} ({}): the plug-in reads DAT0 alone, so its bytes "
                             "from there on are not the data; the data blocks are the data_block records of a decode "
                             "without --view-dat",
                             file, e->width, hostTime(in, e->time),
                             o.view.card.busWidth ? std::string("as --bus-width says")
                             : e->detected        ? fmt::format("the start bit of a {} block there is on DAT0-DAT{}",
                                                                e->command.text(), e->width - 1)
                                                  : fmt::format("{} there", e->command.text())));
    if (const auto& e = facts.ddr)
        say(env, fmt::format("{}{} at {} runs at dual data rate (both clock edges carry data): its data and that of "
                             "the transfers after it are not decoded",
                             file, e->command.text(), hostTime(in, e->time)));
    if (const auto& e = facts.missing) {
        std::string lines;
        for (unsigned n = 0; n < 8; ++n)
            if (e->missing & dataphase::datBit(n)) lines += fmt::format("{}DAT{}", lines.empty() ? "" : ", ", n);
        say(env, fmt::format("{}{}'s block at {} runs on {} lines and the capture has no {}: those read high, so its "
                             "bytes are not the data",
                             file, e->command.text(), hostTime(in, e->time), e->width, lines));
    }
}

// Data mode, after data bytes written as they were decoded: the frames of
// the changes kept (decoded now, in segments), and what their data phase
// tells of the bus, said as a decode of the whole capture says it (walked
// where the capture has DAT lines beside DAT0, else what the CMD line says).
// Nothing where the frames are more than --max-records allows.
void sayBusOfTheFrames(const Options& o, const Input& in, ProtoInterfaceFn entry, Environment& env,
                       const std::shared_ptr<store::ChangeStore>& changes) {
    DecodeSettings settings = decodeSettings(o, env);
    settings.progress = nullptr;
    // The frames followed as they are decoded, none of them kept: what the
    // CMD line says of the bus, and where the capture has DAT1 to DAT7 (or
    // the width is given) the data phase walked beside them, for what its
    // blocks show, each block let go of as it comes.
    struct Following final : RecordSink {
        dataphase::BusFollowing frames;
        std::optional<dataphase::DataPhaseWalk> walk;
        uint64_t count = 0;
        Following(const Options& o, const Input& in, const store::ChangeStore& changes, Environment& env)
            : frames(o.view.card) {
            if (!in.selection.anyUpperDat() && !o.view.card.busWidth) return;
            walk.emplace(changes, in.ticksToHost, dataPhaseSettings(o, in));
            walk->stopWhen(env.interrupted);
        }
        void add(std::span<const MmcRecord> records) override {
            for (const MmcRecord& r : records) {
                if (walk) walk->addFrame(r);
                else frames.add(r);
            }
            count += records.size();
            if (walk) walkOn(count - 1);
        }
        // As far as the frames given reach (k: the count of them, once all are given).
        void walkOn(uint64_t k) {
            walk->advanceTo(k);
            dataphase::DataBlock block;
            while (walk->takeBlock(std::nullopt, block)) {
            }
            (void)walk->takeNote(k);
        }
    } following(o, in, *changes, env);
    const SegmentedOutcome out = decodeSegmented(entry, changes, in.ticksToHost, in.facts.name, nullptr, following,
                                                 segmented(o, settings, false));
    if (out.interrupted) throw Interrupted();
    if (out.tooMany) return;
    if (following.walk) {
        following.walk->endOfInput();
        following.walkOn(following.count);
        if (following.walk->interrupted()) throw Interrupted();
        const dataphase::DataPhaseWalk& walk = *following.walk;
        sayDataPhase(o, in, {walk.firstWide(), walk.firstDualDataRate(), walk.firstMissingLines()}, env);
        return;
    }
    following.frames.finish();
    const dataphase::BusWidthFollower& bus = following.frames.bus();
    sayDataPhase(o, in, {bus.firstWide(), bus.firstDualDataRate(), std::nullopt}, env);
}

// The summary's clock: the rates of the whole capture from the survey
// (the summary measures them again for a time window or --only), the sample
// rate, the sampling problems.
void addClocks(const Input& in, Decoded& d) {
    SummaryInputs& s = d.summary;
    s.wholeCapture = d.survey->rates;
    s.sampleRate = in.facts.sampleRate;
    s.sampling = d.sampling;
}

// "--clk CMD --cmd CLK": the options that choose the lines in `from`'s
// order, those that change.
std::string exchangedOptions(const Input& in, const LineOrder& from) {
    static const char* const options[] = {"--clk", "--cmd", "--dat"};
    std::string s;
    for (int k = 0; k < kLines; ++k) {
        if (from[k] == k) continue;
        std::string value = in.facts.choices[from[k]];
        if (value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.[]-") !=
            std::string::npos)
            value = "'" + value + "'";
        s += fmt::format("{}{} {}", s.empty() ? "" : " ", options[k], value);
    }
    return s;
}

// What the lines look like where the decode came out poor: no records, or
// (of frames) no card response whose CRC holds. A CMD or DAT0 held low
// whenever the clock runs is an SPI chip select: the capture is of SPI mode.
// Lines whose roles exchanged give sound frames: the hint names them.
// `sound`: the sound frames of the records up to the first response (all,
// where none is).
void checkLineRoles(const Options& o, const Input& in, ProtoInterfaceFn entry, const Environment& env, Decoded& d,
                    const SoundFrames& sound) {
    if (d.outcome.count > 0 && (o.viewDat || sound.responses > 0)) return;
    const auto stopped = [&] { return env.wasInterrupted(); };
    const LineActivity activity = lineActivity(*in.changes, stopped);
    static const char* const role[] = {"CLK", "CMD", "DAT0"};
    for (int line = 1; line < kLines; ++line) {
        if (line == 2 && !in.selection.dat0) continue;
        if (!framesTheClock(activity, line)) continue;
        throw capture::CaptureError(fmt::format(
            "{}: an SPI-mode capture, by its lines: {} ({}) is low whenever the clock runs, as an SPI chip select is, "
            "and CMD carries no card response: mmc-decode decodes SD mode only, with CLK, CMD and DAT0 on their own "
            "lines",
            common::printable(o.capturePath), role[line], common::printable(in.facts.names[line])));
    }
    const auto found = findExchangedRoles(*in.changes, activity, in.selection.dat0.has_value(), in.ticksToHost, entry,
                                          o.stores.tempDir, stopped);
    if (!found) return;
    const SoundFrames before = d.outcome.count && !o.viewDat ? sound : SoundFrames{};
    if (found->sound.frames <= before.frames) return;
    const std::string where =
        found->changes < in.counts.changes ? fmt::format(" of the first {} changes", found->changes) : std::string();
    d.rolesHint = fmt::format("the lines look swapped: with {}, {}{} hold their CRC, against {} as chosen; try that",
                              exchangedOptions(in, found->from), counted(found->sound.frames, "frame"), where,
                              before.frames ? std::to_string(before.frames) : "none");
    // What the survey made of the lines in their wrong roles says nothing.
    d.sampling.clear();
}

// How the decode ended, when it ended early: more records than allowed,
// or damage to the capture.
void endAsTheDecodeDid(const Options& o, const Input& in, const Decoded& d) {
    if (d.outcome.tooMany) throw tooMany(o.maxRecords, true);
    if (in.damage) std::rethrow_exception(in.damage);
}

} // namespace

void decodeInput(const Options& o, Input& in, ProtoInterfaceFn entry, Environment& env, Decoded& d) {
    d.host.bind(entry);
    const DecodeSettings settings = decodeSettings(o, env);
    std::optional<ClockSurvey> survey;
    if (o.allSamples) {
        // One call over every sample of the capture, read again, the clock
        // survey of the store beside it.
        d.records = reserveRecords(o, recordStore(o, in, o.viewDat), o.viewDat);
        std::atomic<bool> stop{false};
        auto beside = surveyBeside(o, in, env, stop);
        struct StopOnExit {
            std::atomic<bool>& stop;
            ~StopOnExit() { stop = true; }
        } stopOnExit{stop}; // what throws stops the survey, whose future then waits for it
        d.outcome = d.host.decodeInto(*serveEverySample(*in.reader, in.ticksToHost, in.counts.samples), *d.records,
                                      settings);
        in.reader.reset(); // read for the last time
        stop = d.outcome.interrupted || (d.outcome.tooMany && (o.view.summary || !o.htmlPath.empty()));
        survey = beside.get();
    } else {
        // Read as it is decoded in segments, on every core, the records
        // joined in the store; the clock survey walks the store as it is read.
        d.records = reserveRecords(o, recordStoreAhead(o, in, o.viewDat), o.viewDat);
        SurveyAsRead asRead(o, in, env);
        SegmentedSettings s = segmented(o, settings, o.viewDat);
        s.decode.maxRecords = d.records->capacity() - 1;
        s.totalSamples = statedSamples(in);
        s.observe = [&] { asRead.observe(); };
        RecordCollector into(*d.records);
        const SegmentedOutcome out =
            decodeSegmented(entry, in.changes, in.ticksToHost, in.facts.name, readChanges(in, env), into, s);
        d.outcome = out;
        d.records->finish(into.held());
        env.clearProgress();
        if (!out.interrupted) readDone(in, o, out.damage);
        if (!out.interrupted) survey = asRead.finish(out.sampleAfterSample, true);
        in.reader.reset();
    }
    // A summary or a page of only some of the records would mislead.
    if (!d.outcome.interrupted && d.outcome.tooMany && (o.view.summary || !o.htmlPath.empty())) {
        env.clearProgress();
        throw tooMany(o.maxRecords, false);
    }
    bool framesInterrupted = false;
    if (!d.outcome.interrupted) d.summary = decodeBeside(o, in, entry, settings);
    // A page of data bytes shows their frames too.
    if (!d.outcome.interrupted && !d.summary.interrupted && o.viewDat && !o.htmlPath.empty()) {
        auto frames = otherModeRecords(o, in, entry, settings, reserveRecords(o, recordStore(o, in, false), false),
                                       "for the page's frames");
        if (frames) {
            d.frameHost = std::move(frames->host);
            d.frames = std::move(frames->store);
        }
        framesInterrupted = !frames;
    }
    d.survey = std::move(survey);
    const bool interrupted =
        d.outcome.interrupted || d.summary.interrupted || framesInterrupted || (d.survey && d.survey->stopped);
    if (!interrupted && !d.survey && d.outcome.count == 0)
        d.survey = surveyClock(clockSource(in), [&] { return env.wasInterrupted(); });
    if (d.survey) d.sampling = samplingProblems(*d.survey, in.facts.sampleRate);
    if (!interrupted)
        checkLineRoles(o, in, entry, env, d,
                       d.outcome.count > 0 && !o.viewDat ? soundFrames(store::Records(*d.records), true) : SoundFrames{});
    if (!interrupted && d.summary.measured) addClocks(in, d);
    env.clearProgress();
    if (interrupted || d.summary.interrupted || (d.survey && d.survey->stopped) || env.wasInterrupted())
        throw Interrupted();
    if (!d.outcome.tooMany && d.outcome.samplesExamined < in.counts.samples)
        say(env, fmt::format("{}: the decoder stopped near sample {} of {}; the rest is not decoded",
                             common::printable(o.capturePath), d.outcome.samplesExamined, in.counts.samples));
}

void printRecords(const Options& o, const Input& in, Decoded& d, Environment& env) {
    const bool colour = o.format == OutputFormat::Text &&
                        (o.colour == ColourMode::Always || (o.colour == ColourMode::Auto && env.colourOnAuto));
    const OutputTarget target{env.out, o.format, o.viewDat, colour, in.display, o.capturePath};
    const auto data = dataPhase(o, in, d, env);
    if (!present(o.view, target, store::Records(*d.records), d.host, d.summary, env.interrupted, d.outcome.count,
                 data.get()))
        throw Interrupted();
    if (data) {
        // In data mode the blocks are walked here to the end for what they tell.
        dataphase::DataBlock block;
        if (o.viewDat)
            while (data->nextBlock(block)) {
            }
        if (data->interrupted()) throw Interrupted();
        sayDataPhase(o, in, {data->firstWide(), data->firstDualDataRate(), data->firstMissingLines()}, env);
    } else if (o.viewDat && in.selection.dat0 && d.summary.otherStore) {
        // What the CMD line says of the bus, from the frames alone.
        dataphase::BusWidthFollower bus(o.view.card);
        if (!dataphase::followBus(d.summary.other(), o.view.card, bus, env.interrupted)) throw Interrupted();
        sayDataPhase(o, in, {bus.firstWide(), bus.firstDualDataRate(), std::nullopt}, env);
    }
    for (const std::string& miss : onlyMisses(o.view, store::Records(*d.records), o.viewDat, env.interrupted))
        say(env, fmt::format("{}: {}", common::printable(o.capturePath), miss));
    saySampling(o, in, d, env);
    sayIgnoredEdges(o, in, d, env);
    if (d.rolesHint) say(env, fmt::format("{}: {}", common::printable(o.capturePath), *d.rolesHint));
    endAsTheDecodeDid(o, in, d);
}

// The data phase of the frames (where DAT0 is chosen), walked on the writing
// thread beside the records over the changes as they are read. In data mode
// (not of a live input, whose changes are let go of), the changes are kept
// for the frames decoded after it, for what they tell of the bus.
struct DataPhaseBeside {
    std::shared_ptr<ChangeFeed> feed; // the reader's too: a live input's may outlast the decode in read()
    std::unique_ptr<dataphase::DataPhaseWalk> walk;
    // The feed, held while the walk goes on (nothing where none walks).
    std::unique_lock<std::mutex> hold() const { return walk ? feed->hold(*walk) : std::unique_lock<std::mutex>(); }
};

DataPhaseBeside dataPhaseBeside(const Options& o, const Input& in, const Environment& env, bool live,
                                ChangeReader& read) {
    DataPhaseBeside beside;
    if (!in.selection.dat0 || (o.viewDat && live)) return beside;
    beside.feed = std::make_shared<ChangeFeed>(o, in);
    if (!o.viewDat) {
        beside.walk =
            std::make_unique<dataphase::DataPhaseWalk>(*beside.feed->store(), in.ticksToHost, dataPhaseSettings(o, in));
        beside.walk->stopWhen(env.interrupted);
    }
    read = [read, f = beside.feed](capture::ChangeList& list) mutable {
        if (!read(list)) return false;
        f->push(list);
        return true;
    };
    return beside;
}

// The records of a decode in segments written as they come, once one of
// them says the decode is sound: a data byte, or a frame of a card's
// response whose CRC holds. Before that they are held (not those of a live
// input, which are wanted as they come, nor data bytes, sound as they
// come): a decode that stays poor is told by the hint on the lines' roles,
// which may refuse the capture (an SPI-mode one) instead of writing them.
// The writer is made with the first record written (an empty capture
// writes nothing, not even a header).
class WrittenAsTheyCome final : public RecordSink {
public:
    WrittenAsTheyCome(const Options& o, const OutputTarget& target, Decoded& d, store::RecordStoreOptions holdRoom,
                      const DataPhaseBeside& beside, bool hold)
        : o_(o), target_(target), d_(d), holdRoom_(std::move(holdRoom)), beside_(beside), hold_(hold),
          only_(o.view, o.viewDat) {}

    // Until a record says the decode is sound, what may be let go of.
    bool sound() const { return soundShared_.load(std::memory_order_acquire); }
    PhasedPresenter& presenter() {
        if (!presenter_) presenter_ = std::make_unique<PhasedPresenter>(o_.view, target_, d_.host, beside_.walk.get());
        return *presenter_;
    }
    void add(std::span<const MmcRecord> records) override {
        const auto feedLock = beside_.hold();
        for (const MmcRecord& r : records) {
            if (!o_.view.only.empty()) only_.add(r, nullptr);
            if (sound_) {
                presenter().add(r);
                continue;
            }
            if (!hold_) {
                presenter().add(r);
            } else {
                if (!held_) held_ = reserveRecords(o_, holdRoom_, o_.viewDat);
                held_->slots()[heldCount_++] = r;
                if (heldCount_ % 65536 == 0) held_->release();
            }
            if (!o_.viewDat) frames_.add(r, nullptr);
            if (o_.viewDat || frames_.counts().responses) {
                sound_ = true;
                soundShared_.store(true, std::memory_order_release);
                writeHeld();
            }
        }
    }
    void idle() override {
        const auto feedLock = beside_.hold();
        if (presenter_) {
            presenter_->pump();
            presenter_->flush();
        }
    }
    // After a failure or an interrupt: what was written stays (with what was
    // held, if `withHeld`), the output ended as a cut one.
    void endCut(bool withHeld) {
        const auto feedLock = beside_.hold();
        if (withHeld) writeHeld();
        if (presenter_) presenter_->finish(false, true);
    }
    // At the end: what was held written, then the output ended.
    void end(bool tooMany, bool interrupted) {
        const auto feedLock = beside_.hold();
        writeHeld();
        presenter().finish(tooMany, interrupted);
    }
    const SoundFrameCount& frames() const { return frames_; }
    const OnlySeen& only() const { return only_; }

private:
    // The records held, written.
    void writeHeld() {
        if (!held_) return;
        held_->finish(heldCount_);
        auto reader = held_->reader();
        for (auto batch = reader.next(); !batch.empty(); batch = reader.next())
            for (const MmcRecord& r : batch) presenter().add(r);
        held_.reset();
        heldCount_ = 0;
    }

    const Options& o_;
    const OutputTarget& target_;
    Decoded& d_;
    store::RecordStoreOptions holdRoom_;
    const DataPhaseBeside& beside_;
    const bool hold_;
    std::atomic<bool> soundShared_{false};
    std::unique_ptr<PhasedPresenter> presenter_;
    std::unique_ptr<store::RecordStore> held_; // before the decode is known sound
    uint64_t heldCount_ = 0;
    bool sound_ = false;
    SoundFrameCount frames_;
    OnlySeen only_;
};

// After the records of a decode in segments: the clock survey, the hints
// and notes, the output ended as the decode did.
void endStream(const Options& o, Input& in, ProtoInterfaceFn entry, Environment& env, Decoded& d,
               WrittenAsTheyCome& writing, const DataPhaseBeside& beside, SurveyAsRead& survey,
               const SegmentedOutcome& out) {
    readDone(in, o, out.damage);
    d.survey = survey.finish(out.sampleAfterSample, false);
    bool interrupted = (d.survey && d.survey->stopped) || env.wasInterrupted();
    // No records: the store holds every change (nothing let it go).
    if (!interrupted && !d.survey && d.outcome.count == 0) {
        d.survey = surveyClock(clockSource(in), [&] { return env.wasInterrupted(); });
        interrupted = d.survey->stopped;
    }
    if (d.survey) d.sampling = samplingProblems(*d.survey, in.facts.sampleRate);
    if (!interrupted)
        checkLineRoles(o, in, entry, env, d, d.outcome.count > 0 ? writing.frames().counts() : SoundFrames{});
    in.reader.reset();
    env.clearProgress();
    if (interrupted) throw Interrupted();
    writing.end(out.tooMany, env.wasInterrupted());
    const auto& walk = beside.walk;
    if (walk && walk->interrupted()) throw Interrupted();
    if (!d.outcome.tooMany && d.outcome.samplesExamined < in.counts.samples)
        say(env, fmt::format("{}: the decoder stopped near sample {} of {}; the rest is not decoded",
                             common::printable(o.capturePath), d.outcome.samplesExamined, in.counts.samples));
    if (walk) sayDataPhase(o, in, {walk->firstWide(), walk->firstDualDataRate(), walk->firstMissingLines()}, env);
    else if (beside.feed) sayBusOfTheFrames(o, in, entry, env, beside.feed->store());
    for (const std::string& miss : writing.only().misses())
        say(env, fmt::format("{}: {}", common::printable(o.capturePath), miss));
    saySampling(o, in, d, env);
    sayIgnoredEdges(o, in, d, env);
    if (d.rolesHint) say(env, fmt::format("{}: {}", common::printable(o.capturePath), *d.rolesHint));
    endAsTheDecodeDid(o, in, d);
}

void streamRecords(const Options& o, Input& in, ProtoInterfaceFn entry, Environment& env, Decoded& d, bool live) {
    d.host.bind(entry);
    const OutputTarget target = outputTarget(o, in, env);
    checkView(o.view, target);
    SegmentedSettings s = segmented(o, decodeSettings(o, env), o.viewDat);
    s.totalSamples = statedSamples(in);
    s.live = live;
    s.keepChanges = false;
    // The clock survey as the capture comes, before it is let go of.
    SurveyAsRead survey(o, in, env);
    if (live) survey.surveyAll();
    s.observe = [&] { survey.observe(); };
    ChangeReader read = readChanges(in, env);
    const DataPhaseBeside beside = dataPhaseBeside(o, in, env, live, read);
    WrittenAsTheyCome writing(o, target, d, recordStoreAhead(o, in, o.viewDat), beside, !live && !o.viewDat);
    // The line-role hint walks the whole capture where the records came out
    // poor: until a record (a data byte, a frame of a sound response) says
    // they will not, nothing is let go of.
    s.mayLetGo = [&writing] { return writing.sound(); };
    SegmentedOutcome out;
    try {
        out = decodeSegmented(entry, in.changes, in.ticksToHost, in.facts.name, std::move(read), writing, s);
    } catch (...) {
        // What was written before the failure stays; what was held is not.
        try {
            writing.endCut(false);
        } catch (...) {
        }
        throw;
    }
    d.outcome = out;
    env.clearProgress();
    if (out.interrupted) {
        // What was decoded, then the line.
        writing.endCut(true);
        throw Interrupted();
    }
    endStream(o, in, entry, env, d, writing, beside, survey, out);
}

void writeReport(const Options& o, const Input& input, Decoded& d, Environment& env) {
    report::ReportInput in;
    in.capturePath = o.capturePath;
    in.viewDat = o.viewDat;
    in.timeUnit = timeUnitName(o.timeUnit);
    in.ticksToHost = input.ticksToHost;
    in.display = input.display;
    const capture::Selection& sel = input.selection;
    in.clk = {input.facts.names[0], sel.clk};
    in.cmd = {input.facts.names[1], sel.cmd};
    if (sel.dat0) in.dat0 = report::ChannelUse{input.facts.names[2], *sel.dat0};
    for (unsigned n = 1; n < capture::kDatLines; ++n)
        if (const auto c = sel.dat(n)) in.upperDat[n - 1] = report::ChannelUse{input.facts.names[2 + n], *c};
    in.dataPhase = dataPhaseSettings(o, input);
    in.samples = input.counts.samples;
    in.samplesExamined = d.outcome.samplesExamined;
    in.records = store::Records(*d.records);
    in.format = [&](const MmcRecord& r, Annotation& a) { d.host.format(r, a); };
    in.meaning = report::protocolMeaning(in.records, o.viewDat, o.view.card);
    in.interrupted = env.interrupted;
    in.captureFormat = input.facts.format;
    in.sampleRate = input.facts.sampleRate;
    in.ticksAreSamples = input.facts.ticksAreSamples;
    in.changes = input.changes.get();
    if (d.frames)
        in.frames = report::FrameView{store::Records(*d.frames),
                                      [&](const MmcRecord& r, Annotation& a) { d.frameHost->format(r, a); },
                                      report::protocolMeaning(store::Records(*d.frames), false, o.view.card)};
    for (const SamplingProblem& p : d.sampling) {
        std::string note = samplingText(p, input.facts.sampleRate);
        note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
        in.notes.push_back(note + '.');
    }
    if (input.damage) {
        try {
            std::rethrow_exception(input.damage);
        } catch (const std::exception& e) {
            in.damage = e.what();
        }
    }
    report::ReportLimits limits;
    limits.pageBytes = o.htmlMaxSize;
    report::ReportSummary s;
    try {
        s = report::writeHtmlReport(o.htmlPath, in, limits);
    } catch (const report::Interrupted&) {
        throw Interrupted();
    }
    for (const auto& note : s.notes) say(env, fmt::format("{}: {}", common::printable(o.htmlPath), note));
    saySampling(o, input, d, env);
    sayIgnoredEdges(o, input, d, env);
    if (d.rolesHint) say(env, fmt::format("{}: {}", common::printable(o.capturePath), *d.rolesHint));
    endAsTheDecodeDid(o, input, d);
}

int runCommand(const Options& o, Environment& env) {
    std::string pluginPath;
    try {
        auto reader = openReader(o, env);
        if (o.listChannels) {
            listChannels(o, *reader, env.out);
            return kExitOk;
        }
        Input input = prepareInput(o, std::move(reader), env);
        pluginPath = pluginPathFor(o);
        const auto plugin = loadPlugin(pluginPath);
        Decoded decoded(o.viewDat);
        // The records written as they are decoded: of a text capture on a
        // stream, as it comes; of a sigrok session in JSON lines or CSV,
        // whose end (which would refuse its times) is known before it is
        // read. Text lines, whose column the end fixes, a text capture's
        // end, a summary and a page wait for the whole decode.
        const bool sigrok = input.facts.format == capture::Format::Sigrok;
        const bool live = !sigrok && isStream(o.capturePath);
        const bool whole = !o.htmlPath.empty() || o.view.summary || o.allSamples;
        if (!whole && (live || (sigrok && o.format != OutputFormat::Text &&
                                timesFit(input, static_cast<int64_t>(statedSamples(input)) - 1)))) {
            streamRecords(o, input, plugin->entry(), env, decoded, live);
            return kExitOk;
        }
        decodeInput(o, input, plugin->entry(), env, decoded);
        if (!o.htmlPath.empty()) writeReport(o, input, decoded, env);
        else printRecords(o, input, decoded, env);
        return kExitOk;
    } catch (...) {
        return failed(std::current_exception(), o, pluginPath, env);
    }
}

} // namespace mmc::decode
