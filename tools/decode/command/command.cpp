#include "command.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <new>
#include <unistd.h>

#include "clock_edges.h"
#include "clocks.h"
#include "html_report.h"
#include "mmc_bus.h"
#include "data_walk.h"
#include "record_view.h"

namespace mmc::decode {

namespace {

// The directory of this executable, for a plug-in beside it.
std::string executableDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "mmc-decode: what" on stderr, after the progress bar is gone.
void say(const Environment& env, const std::string& what) {
    env.clearProgress();
    std::fprintf(env.err, "mmc-decode: %s\n", what.c_str());
}

// What went wrong, as one line and an exit code.
int failed(const std::exception_ptr& error, const Options& o, const std::string& pluginPath, Environment& env) {
    env.clearProgress();
    try {
        std::rethrow_exception(error);
    } catch (const Interrupted&) {
        // One line, so that a log shows the run did not end.
        say(env, fmt::format("{}: interrupted", o.capturePath));
        return kExitInterrupted;
    } catch (const capture::CaptureError& e) {
        say(env, e.what());
        return kExitBadInput;
    } catch (const PluginLoadError& e) {
        say(env, fmt::format("{} (give --plugin PATH)", e.what()));
        return kExitFailure;
    } catch (const TooManyRecords& e) {
        say(env, fmt::format("{}: {}", o.capturePath, e.what()));
        return kExitFailure;
    } catch (const PluginError& e) {
        say(env, fmt::format("{}: {}", pluginPath, e.what()));
        return kExitFailure;
    } catch (const report::ReportError& e) {
        say(env, e.what());
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        say(env, "out of memory");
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
    const std::string dir = executableDir();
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

TooManyRecords tooMany(uint64_t allowed, bool written) {
    return TooManyRecords("more than " + std::to_string(allowed) + " records" +
                          (written ? ": the first " + std::to_string(allowed) + " are written" : std::string()) +
                          "; raise --max-records");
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
// edges are 1% or more of all. A unit in which one tick of the capture is
// more than 256 cannot make a low phase that short: then the changes are
// not walked unless there are no records.
void sayIgnoredEdges(const Options& o, const Input& in, uint64_t records, const Environment& env) {
    const capture::TickScale& scale = in.ticksToHost;
    const bool possible = ClockEdgeWalker::glitchesPossible(scale);
    if (records > 0 && !possible) return;
    const EdgeCounts e = countClockEdges(*in.changes, scale,
                                         capture::TickScale::between(in.facts.timeBase, capture::kPicosecond));
    const std::string file = o.capturePath + ": ";
    if (records == 0 && e.ignored == 0) {
        // Said already: no DAT0, or the damage that ends the run.
        if ((o.viewDat && !in.selection.dat0) || in.damage) return;
        if (e.rising == 0) say(env, file + "no records: the CLK channel (" + in.facts.names[0] + ") never rises");
        else say(env, fmt::format("{}no records, from {} rising CLK edges (none ignored)", file, e.rising));
        return;
    }
    if (e.ignored == 0 || (records > 0 && e.ignored * 100 < e.rising)) return;
    // The longest as its ticks say, exactly; in samples, as the decoder counted.
    const std::optional<int64_t>& longestPs = e.longestIgnoredPs;
    std::string longest = quantity(e.longestIgnored, o.timeUnit);
    if (longestPs && o.timeUnit == TimeUnit::Sample) longest += " (" + engineeringTime(*longestPs) + ")";
    else if (longestPs) longest = engineeringTime(*longestPs);
    std::string s = file + (records == 0 ? "no records: " : "");
    s += fmt::format("the decoder ignored {} {} rising CLK edges, each after a low phase of {} or less, which it "
                     "takes for a glitch (the longest: {}",
                     e.ignored == e.rising ? "all" : fmt::format("{} of the", e.ignored), e.rising,
                     quantity(kGlitchLowPhase, o.timeUnit), longest);
    if (o.timeUnit != TimeUnit::Ps && longestPs && *longestPs > 0)
        s += ", as a " + frequency(1e12 / (2.0 * static_cast<double>(*longestPs))) + " clock has";
    s += ')';
    if (records > 0) s += ": what they clock is not decoded";
    if (o.timeUnit != TimeUnit::Ps && longestPs && *longestPs > kGlitchLowPhase) s += "; with --time-unit ps, the default, they count";
    say(env, s);
}

// What the output needs beside the decode: in data mode the frame records
// too (decoded again from the change store, into a record store made with
// `records`; TooManyRecords past settings.maxRecords), for the summary and
// for the data phase the frames start; with --summary, the clock rates
// measured from the changes.
SummaryInputs decodeBeside(const Options& o, const Input& in, ProtoInterfaceFn entry, const DecodeSettings& settings,
                           const store::RecordStoreOptions& records) {
    SummaryInputs s;
    if (o.viewDat && (o.view.summary || in.selection.dat0)) {
        DecodeHost frames(false);
        frames.bind(entry);
        s.otherStore = std::make_unique<store::RecordStore>(records);
        const DecodeOutcome out =
            frames.decodeInto(*serveStore(*in.changes, in.ticksToHost, in.facts.name), *s.otherStore, settings);
        if (out.interrupted) {
            s.interrupted = true;
            return s;
        }
        if (out.tooMany && o.view.summary)
            throw TooManyRecords("more than " + std::to_string(out.count) +
                                 " records in frame mode (beside the data bytes); raise --max-records");
        // Past --max-records the frames serve no data phase.
        if (out.tooMany) s.otherStore.reset();
    }
    if (!o.view.summary) return s;
    s.measured = true;
    s.clocks = measureClocks(*in.changes, in.facts.timeBase, in.facts.ticksAreSamples, o.view.fromPs, o.view.toPs);
    return s;
}

// The data phase of the frames, walked over the change store: none without
// DAT0 (its level is held high), or in data mode without the frames.
std::unique_ptr<dataphase::DataPhaseWalk> dataPhase(const Options& o, const Input& in, const Decoded& d,
                                                    const Environment& env) {
    if (!in.selection.dat0) return nullptr;
    const store::Records frames = o.viewDat ? d.summary.other() : store::Records(*d.records);
    if (o.viewDat && !d.summary.otherStore) return nullptr;
    dataphase::DataPhaseSettings settings;
    settings.busWidth = o.busWidth;
    settings.lines = dataphase::datBit(0);
    auto walk = std::make_unique<dataphase::DataPhaseWalk>(*in.changes, in.ticksToHost, frames, settings);
    walk->stopWhen(env.interrupted);
    return walk;
}

std::string hostTime(const Input& in, int64_t t) {
    return in.display.toPicoseconds ? engineeringTime(in.display.toPicoseconds->apply(t)) : fmt::format("#{}", t);
}

// What the data phase learned of the bus that the records do not show: a
// dual-data-rate transfer (not decoded), lines the capture lacks, and in
// data mode the bus on more lines than DAT0, where the plug-in's bytes are
// not the data.
void sayDataPhase(const Options& o, const Input& in, dataphase::DataPhaseWalk& walk, const Environment& env) {
    const std::string file = o.capturePath + ": ";
    if (const auto& e = walk.firstWide(); e && o.viewDat)
        say(env, fmt::format("{}the bus runs on {} lines from {} ({}): the plug-in reads DAT0 alone, so its bytes "
                             "from there on are not the data; the data blocks are the data_block records of a decode "
                             "without --view-dat",
                             file, e->width, hostTime(in, e->time),
                             o.busWidth    ? std::string("as --bus-width says")
                             : e->detected ? fmt::format("the start bit of a {} block there is on DAT0-DAT{}",
                                                         e->command.text(), e->width - 1)
                                           : fmt::format("{} there", e->command.text())));
    if (const auto& e = walk.firstDualDataRate())
        say(env, fmt::format("{}{} at {} runs at dual data rate (both clock edges carry data): its data and that of "
                             "the transfers after it are not decoded",
                             file, e->command.text(), hostTime(in, e->time)));
    if (const auto& e = walk.firstMissingLines()) {
        std::string lines;
        for (unsigned n = 0; n < 8; ++n)
            if (e->missing & dataphase::datBit(n)) lines += fmt::format("{}DAT{}", lines.empty() ? "" : ", ", n);
        say(env, fmt::format("{}{}'s block at {} runs on {} lines and the capture has no {}: those read high, so its "
                             "bytes are not the data",
                             file, e->command.text(), hostTime(in, e->time), e->width, lines));
    }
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
    DecodeSettings settings;
    settings.maxRecords = o.maxRecords;
    settings.interrupted = env.interrupted;
    if (env.progress)
        settings.progress = [&env](uint64_t done, uint64_t total, unsigned pass) {
            env.progress->update(done, total, pass);
        };
    d.records = std::make_unique<store::RecordStore>(recordStore(o, in, o.viewDat));
    {
        const auto samples = o.allSamples ? serveEverySample(*in.reader, in.ticksToHost, in.counts.samples)
                                          : serveStore(*in.changes, in.ticksToHost, in.facts.name);
        d.outcome = d.host.decodeInto(*samples, *d.records, settings);
    }
    in.reader.reset(); // read for the last time
    // A summary or a page of only some of the records would mislead.
    if (!d.outcome.interrupted && d.outcome.tooMany && (o.view.summary || !o.htmlPath.empty())) {
        env.clearProgress();
        throw tooMany(o.maxRecords, false);
    }
    if (!d.outcome.interrupted)
        d.summary = decodeBeside(o, in, entry, settings, recordStore(o, in, false));
    env.clearProgress();
    if (d.outcome.interrupted || d.summary.interrupted) throw Interrupted();
    if (!d.outcome.tooMany && d.outcome.samplesExamined < in.counts.samples)
        say(env, fmt::format("{}: the decoder stopped near sample {} of {}; the rest is not decoded", o.capturePath,
                             d.outcome.samplesExamined, in.counts.samples));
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
        sayDataPhase(o, in, *data, env);
    }
    sayIgnoredEdges(o, in, d.outcome.count, env);
    endAsTheDecodeDid(o, in, d);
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
    in.samples = input.counts.samples;
    in.samplesExamined = d.outcome.samplesExamined;
    in.records = store::Records(*d.records);
    in.format = [&](const MmcRecord& r, Annotation& a) { d.host.format(r, a); };
    in.interrupted = env.interrupted;
    in.captureFormat = input.facts.format;
    in.sampleRate = input.facts.sampleRate;
    in.ticksAreSamples = input.facts.ticksAreSamples;
    in.changes = input.changes.get();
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
    for (const auto& note : s.notes) say(env, fmt::format("{}: {}", o.htmlPath, note));
    sayIgnoredEdges(o, input, d.outcome.count, env);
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
        decodeInput(o, input, plugin->entry(), env, decoded);
        if (!o.htmlPath.empty()) writeReport(o, input, decoded, env);
        else printRecords(o, input, decoded, env);
        return kExitOk;
    } catch (...) {
        return failed(std::current_exception(), o, pluginPath, env);
    }
}

} // namespace mmc::decode
