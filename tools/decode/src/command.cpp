/*
 * Carries one run of the command from parsed options to an exit code. The capture is opened and
 * prepared first, then the plug-in is loaded, the samples are decoded into a Decoded, and that
 * goes either to an HTML report or to the record printer. Steps signal failure and interruption by
 * throwing; the one handler at the end turns the exception's type into a message and an exit code.
 * The reader inside Input is the shared state to watch: decoding drops it unless a report is
 * wanted.
 */
#include "command.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <new>
#include <unistd.h>

#include "html_report.h"

namespace mmc::decode {

namespace {

// The directory of this executable, for a plug-in beside it.
std::string executableDir() {
    // readlink adds no terminating zero, so the string is built from the returned length.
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
        // Rethrowing lets the handlers sort the error by type. The specific ones must stay ahead
        // of std::exception, which would otherwise catch those derived from it.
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

// A path from the options is returned untested, and so is the installed fallback; a missing file
// shows up when loadPlugin opens it. The copy beside the executable wins over the installed one if
// it is readable.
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

void decodeInput(const Options& o, Input& in, ProtoInterfaceFn entry, Environment& env, Decoded& d) {
    d.host.bind(entry);
    DecodeSettings settings;
    settings.maxRecords = o.maxRecords;
    settings.interrupted = env.interrupted;
    if (env.progress)
        settings.progress = [&env](uint64_t done, uint64_t total, unsigned pass) {
            env.progress->update(done, total, pass);
        };
    {
        // The block ends the sample source before the reader is used again for the summary or
        // reset.
        const auto samples = o.allSamples ? serveEverySample(*in.reader, in.ticksToHost, in.counts.samples)
                                          : serveChanges(*in.reader, in.ticksToHost, in.counts);
        d.outcome = d.host.decode(*samples, settings);
    }
    if (!d.outcome.interrupted)
        d.summary = measureForSummary(o.view, *in.reader, entry, o.viewDat, in.ticksToHost, in.counts, settings);
    env.clearProgress();
    // writeReport still dereferences the reader, so it stays when an HTML path is given.
    if (o.htmlPath.empty()) in.reader.reset(); // its threads and buffers are done with
    if (d.outcome.interrupted || d.summary.interrupted) throw Interrupted();
    // Stopping early is a notice, not a failure: with 900 of 1000 samples examined, the records
    // found so far are still output.
    if (d.outcome.samplesExamined < in.counts.samples)
        say(env, fmt::format("{}: the decoder stopped near sample {} of {}; the rest is not decoded", o.capturePath,
                             d.outcome.samplesExamined, in.counts.samples));
}

void printRecords(const Options& o, Decoded& d, const TimeDisplay& display, Environment& env) {
    const bool colour = o.format == OutputFormat::Text &&
                        (o.colour == ColourMode::Always || (o.colour == ColourMode::Auto && env.colourOnAuto));
    const OutputTarget target{env.out, o.format, o.viewDat, colour, display, o.capturePath};
    if (!present(o.view, target, d.outcome, d.host, d.summary, env.interrupted)) throw Interrupted();
    // With a unit of 1 ns the limit is a low phase of 256 ns, which an even clock reaches at about
    // 2 MHz, so a slow bus may give no records. In picoseconds the same limit lies near 2 GHz,
    // hence no note.
    if (d.outcome.count == 0 && o.timeUnit != TimeUnit::Ps)
        say(env, fmt::format("{}: no records; note that the decoder takes a clock low phase of 256 {} or less for a "
                             "glitch (see --time-unit)",
                             o.capturePath, o.timeUnit == TimeUnit::Sample ? "samples" : timeUnitName(o.timeUnit)));
}

void writeReport(const Options& o, Input& input, Decoded& d, Environment& env) {
    capture::CaptureReader& reader = *input.reader;
    report::ReportInput in;
    in.capturePath = o.capturePath;
    in.viewDat = o.viewDat;
    in.timeUnit = timeUnitName(o.timeUnit);
    in.ticksToHost = input.ticksToHost;
    in.display = input.display;
    auto use = [&](uint32_t index) {
        for (const auto& c : reader.channels())
            if (c.index == index) return report::ChannelUse{c.name, index};
        // An index the reader does not list keeps its number, with an empty name.
        return report::ChannelUse{"", index};
    };
    const capture::Selection& sel = input.selection;
    in.clk = use(sel.clk);
    in.cmd = use(sel.cmd);
    if (sel.dat0) in.dat0 = use(*sel.dat0);
    in.samples = input.counts.samples;
    in.samplesExamined = d.outcome.samplesExamined;
    // A view into the outcome's array, not a copy: d must outlive the report call.
    in.records = {d.outcome.records.get(), static_cast<size_t>(d.outcome.count)};
    in.format = [&](const MmcRecord& r, Annotation& a) { d.host.format(r, a); };
    in.interrupted = env.interrupted;
    report::ReportLimits limits;
    limits.pageBytes = o.htmlMaxSize;
    report::ReportSummary s;
    try {
        s = report::writeHtmlReport(o.htmlPath, reader, in, limits);
    } catch (const report::Interrupted&) {
        // failed() chooses by type, and the report's Interrupted is a bare struct; untranslated it
        // would end in the catch-all as a plain failure.
        throw Interrupted();
    }
    for (const auto& note : s.notes) say(env, fmt::format("{}: {}", o.htmlPath, note));
}

int runCommand(const Options& o, Environment& env) {
    // Declared outside the try so that the handler can name the plug-in; it is still empty if
    // opening the capture fails.
    std::string pluginPath;
    try {
        auto reader = openReader(o, env);
        // Listing returns before the plug-in is looked for, so it works without one.
        if (o.listChannels) {
            listChannels(o, *reader, env.out);
            return kExitOk;
        }
        Input input = prepareInput(o, std::move(reader), env);
        pluginPath = pluginPathFor(o);
        // Must be declared before decoded: locals are destroyed in reverse, so the host bound to
        // the plug-in's entry goes before the library.
        const auto plugin = loadPlugin(pluginPath);
        Decoded decoded(o.viewDat);
        decodeInput(o, input, plugin->entry(), env, decoded);
        if (!o.htmlPath.empty()) writeReport(o, input, decoded, env);
        else printRecords(o, decoded, input.display, env);
        return kExitOk;
    } catch (...) {
        return failed(std::current_exception(), o, pluginPath, env);
    }
}

} // namespace mmc::decode
