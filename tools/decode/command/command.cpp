#include "command.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <new>
#include <system_error>
#include <unistd.h>

#include "clock_edges.h"
#include "clocks.h"
#include "html_report.h"
#include "line_roles.h"
#include "only_hint.h"
#include "data_walk.h"
#include "mmc_bus.h"
#include "record_view.h"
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

std::string programDirectory() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string pluginPathFor(const Options& o) {
    if (!o.pluginPath.empty()) return o.pluginPath;
    const std::string dir = programDirectory();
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
    const std::string file = o.capturePath + ": ";
    if (records == 0 && e.ignored == 0) {
        // Said already: no DAT0, or the damage that ends the run.
        if ((o.viewDat && !in.selection.dat0) || in.damage) return;
        if (e.rising == 0) say(env, file + "no records: the CLK channel (" + in.facts.names[0] + ") never rises");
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
        say(env, fmt::format("{}: {}", o.capturePath, samplingText(d.sampling[k], in.facts.sampleRate)));
    if (d.sampling.size() > kShown)
        say(env, fmt::format("{}: and {} more such stretches (--summary lists them)", o.capturePath,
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

// What the output needs beside the decode: in data mode the frame records
// too (decoded again from the change store, into a record store made with
// `records`; TooManyRecords past settings.maxRecords where the summary needs
// them), for the summary and for the data phase the frames start; with
// --summary, where the clock rates are measured from.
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
            throw TooManyRecords("more than " + counted(out.count, "record") +
                                 " in frame mode (beside the data bytes, for the summary); raise --max-records");
        // Past --max-records the frames serve no data phase.
        if (out.tooMany) s.otherStore.reset();
    }
    if (!o.view.summary) return s;
    s.measured = true;
    s.clocks = clockSource(in);
    return s;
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
    dataphase::DataPhaseSettings settings;
    settings.rules = o.view.card;
    settings.lines = 0;
    for (unsigned n = 0; n < capture::kDatLines; ++n)
        if (in.selection.dat(n)) settings.lines |= dataphase::datBit(n);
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
struct BusFacts {
    std::optional<dataphase::BusEvent> wide, ddr, missing;
};
void sayDataPhase(const Options& o, const Input& in, const BusFacts& facts, const Environment& env) {
    const std::string file = o.capturePath + ": ";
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
void checkLineRoles(const Options& o, const Input& in, ProtoInterfaceFn entry, const Environment& env, Decoded& d) {
    if (d.outcome.count > 0 && (o.viewDat || soundFrames(store::Records(*d.records), true).responses > 0)) return;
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
            o.capturePath, role[line], in.facts.names[line]));
    }
    const auto found = findExchangedRoles(*in.changes, activity, in.selection.dat0.has_value(), in.ticksToHost, entry,
                                          o.stores.tempDir, stopped);
    if (!found) return;
    const SoundFrames before = d.outcome.count && !o.viewDat ? soundFrames(store::Records(*d.records)) : SoundFrames{};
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
    DecodeSettings settings;
    settings.maxRecords = o.maxRecords;
    settings.interrupted = env.interrupted;
    if (env.progress)
        settings.progress = [&env](uint64_t done, uint64_t total, unsigned pass) {
            env.progress->update(done, total, pass);
        };
    d.records = std::make_unique<store::RecordStore>(recordStore(o, in, o.viewDat));
    {
        std::atomic<bool> stop{false};
        auto survey = surveyBeside(o, in, env, stop);
        struct StopOnExit {
            std::atomic<bool>& stop;
            ~StopOnExit() { stop = true; }
        } stopOnExit{stop}; // what throws stops the survey, whose future then waits for it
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
        if (!d.outcome.interrupted) d.summary = decodeBeside(o, in, entry, settings, recordStore(o, in, false));
        d.survey = survey.get();
    }
    const bool interrupted = d.outcome.interrupted || d.summary.interrupted || (d.survey && d.survey->stopped);
    if (!interrupted && !d.survey && d.outcome.count == 0)
        d.survey = surveyClock(clockSource(in), [&] { return env.wasInterrupted(); });
    if (d.survey) d.sampling = samplingProblems(*d.survey, in.facts.sampleRate);
    if (!interrupted) checkLineRoles(o, in, entry, env, d);
    if (!interrupted && d.summary.measured) addClocks(in, d);
    env.clearProgress();
    if (interrupted || d.summary.interrupted || (d.survey && d.survey->stopped) || env.wasInterrupted())
        throw Interrupted();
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
        sayDataPhase(o, in, {data->firstWide(), data->firstDualDataRate(), data->firstMissingLines()}, env);
    } else if (o.viewDat && in.selection.dat0 && d.summary.otherStore) {
        // What the CMD line says of the bus, from the frames alone.
        dataphase::BusWidthFollower bus(o.view.card);
        if (!dataphase::followBus(d.summary.other(), o.view.card, bus, env.interrupted)) throw Interrupted();
        sayDataPhase(o, in, {bus.firstWide(), bus.firstDualDataRate(), std::nullopt}, env);
    }
    for (const std::string& miss : onlyMisses(o.view, store::Records(*d.records), o.viewDat, env.interrupted))
        say(env, fmt::format("{}: {}", o.capturePath, miss));
    saySampling(o, in, d, env);
    sayIgnoredEdges(o, in, d, env);
    if (d.rolesHint) say(env, fmt::format("{}: {}", o.capturePath, *d.rolesHint));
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
    in.meaning = report::protocolMeaning(in.records, o.viewDat, o.view.card);
    in.interrupted = env.interrupted;
    in.captureFormat = input.facts.format;
    in.sampleRate = input.facts.sampleRate;
    in.ticksAreSamples = input.facts.ticksAreSamples;
    in.changes = input.changes.get();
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
    for (const auto& note : s.notes) say(env, fmt::format("{}: {}", o.htmlPath, note));
    saySampling(o, input, d, env);
    sayIgnoredEdges(o, input, d, env);
    if (d.rolesHint) say(env, fmt::format("{}: {}", o.capturePath, *d.rolesHint));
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
