// mmc-decode: decodes a capture file (sigrok .sr, VCD, CSV) through the
// plug-in, as a host application does, and prints every record.
//
// Exit codes: 0 done, 1 the plug-in or the output failed, or too many
// records, 2 bad input or usage, 130 interrupted.
#include <CLI/CLI.hpp>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <unistd.h>

#include "capture_reader.h"
#include "decode_host.h"
#include "plugin_library.h"
#include "record_output.h"
#include "record_view.h"

namespace {

using namespace mmc;
using capture::CaptureError;
using capture::Role;

constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
// 128 plus the number of SIGINT (2), as shells report a program ended by that signal.
constexpr int kExitInterrupted = 130;

// Written by the signal handler and read through the pointer in DecodeSettings. volatile
// std::sig_atomic_t is the type a handler may write, and volatile makes each poll read it anew.
volatile std::sig_atomic_t g_interrupted = 0;

// Only sets the flag; stopping, clearing the bar and choosing the exit code are left to the normal
// flow in run, because little else may be called from a handler.
extern "C" void onInterrupt(int) { g_interrupted = 1; }

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART is left out, so a blocking system call may return early with EINTR after the
    // first Ctrl-C.
    sa.sa_flags = SA_RESETHAND; // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &sa, nullptr);
}

// The directory of this executable, for a plug-in beside it.
std::string executableDir() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. On
    // failure the current directory stands in.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    // A program directly under the root gives an empty string, which still works: the caller
    // appends "/" and the file name, giving "/name".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// One beside the program (where a user puts the two together, and where the
// build links the one it made), else the installed one, found from the
// program's directory: the installed tree can be moved as a whole.
std::string defaultPluginPath() {
    const std::string dir = executableDir();
    const std::string beside = dir + "/" MMC_PLUGIN_FILE_NAME;
    // Tests only that the file can be read. One that is readable but cannot be loaded is still
    // chosen, and run then reports the load error rather than trying the installed one.
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    // Removes "." and ".." from the text of the path without looking at the disk, so the file need
    // not exist; if it does not, opening it is what fails.
    return std::filesystem::path(dir + "/" MMC_PLUGIN_INSTALLED).lexically_normal().string();
}

// Names the candidates in an error message, at most 24 of them. The post-increment puts a
// separator before each entry but the first.
std::string channelList(const capture::CaptureReader& r) {
    std::string s;
    size_t shown = 0;
    for (const auto& c : r.channels()) {
        if (shown == 24) {
            s += ", ...";
            break;
        }
        if (shown++) s += ", ";
        s += fmt::format("{} {}", c.index, c.name.empty() ? "(unnamed)" : c.name);
    }
    return s.empty() ? "none" : s;
}

const char* channelWord(capture::Format f) { return f == capture::Format::Vcd ? "wire" : "channel"; }

// Tries the user's choice by name or index, and the usual names only when there is none. It is
// empty only for DAT0, whether switched off or not found; for CLK and CMD a miss ends in fail.
std::optional<uint32_t> resolveChannel(const capture::CaptureReader& r, Role role,
                                       const std::optional<std::string>& choice, const char* option) {
    static const char* roleName[] = {"CLK", "CMD", "DAT0"};
    const char* name = roleName[static_cast<int>(role)];
    if (choice) {
        if (role == Role::Dat0 && (*choice == "none" || *choice == "-")) return std::nullopt;
        if (auto index = capture::findChannel(r.channels(), *choice)) return index;
        r.fail(fmt::format("no {} named {} or with that index, for {} (there are: {})", channelWord(r.format()),
                           *choice, option, channelList(r)));
    }
    if (auto index = capture::findUsualChannel(r.channels(), role)) return index;
    if (role == Role::Dat0) return std::nullopt; // held high
    r.fail(fmt::format("no {} {} among its {}s ({}); name one with {}", name, channelWord(r.format()),
                       channelWord(r.format()), channelList(r), option));
}

enum class TimeUnit { Ps, Ns, Us, Sample };

// Explains a missing rate in terms of the format, since each one states its rate in a different
// place.
std::string missingRate(const capture::CaptureReader& r) {
    switch (r.format()) {
    case capture::Format::Sigrok: return "sample rate missing: the metadata gives no samplerate";
    case capture::Format::Vcd: return "sample rate missing: the VCD has no $timescale";
    case capture::Format::Csv: return "sample rate missing: no time column and no stated sample rate";
    }
    return "sample rate missing";
}

// ticksToHost gives the timestamps served to the decoder; display turns those host units back into
// times for the output.
struct Timing {
    capture::TickScale ticksToHost;
    decode::TimeDisplay display;
};

// Fails when the ticks cannot be related to the chosen unit. Only the sample unit can do without a
// rate, and then only if the ticks are samples; in that case secondsPerUnit keeps its default.
Timing timing(const capture::CaptureReader& r, TimeUnit unit) {
    Timing t;
    if (unit == TimeUnit::Sample) {
        std::optional<capture::TickScale> s;
        if (r.ticksAreSamples()) s = capture::TickScale::between({1, 1}, {1, 1});
        else s = capture::TickScale::between(r.timeBase(), r.samplePeriod());
        // The picosecond option is not suggested here, unlike --time-unit sample below, since the
        // user has already asked for samples.
        if (!s) r.fail(missingRate(r) + " (give --sample-rate)");
        t.ticksToHost = *s;
        t.display.toPicoseconds = capture::TickScale::between(r.samplePeriod(), capture::kPicosecond);
        if (r.samplePeriod().known()) t.display.secondsPerUnit = r.samplePeriod().toSeconds();
        return t;
    }
    const capture::TimeBase host = unit == TimeUnit::Ps   ? capture::kPicosecond
                                   : unit == TimeUnit::Ns ? capture::kNanosecond
                                                          : capture::kMicrosecond;
    const auto s = capture::TickScale::between(r.timeBase(), host);
    if (!s) r.fail(missingRate(r) + " (give --sample-rate, or --time-unit sample)");
    t.ticksToHost = *s;
    t.display.toPicoseconds = capture::TickScale::between(host, capture::kPicosecond);
    t.display.secondsPerUnit = host.toSeconds();
    return t;
}

// A bar on stderr while a long decode runs, only on a terminal.
class ProgressBar {
public:
    explicit ProgressBar(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}
    // Called often from the decoder's polls, so it mostly returns early: nothing is drawn in the
    // first 300 ms, then at most one bar every 100 ms. An unknown total of 0 draws nothing, which
    // also keeps the division below valid.
    void update(uint64_t done, uint64_t total, unsigned pass) {
        if (!enabled_ || total == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < std::chrono::milliseconds(300) || now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double f = static_cast<double>(done) / static_cast<double>(total);
        constexpr int kWidth = 30;
        // Needs done to be no more than total, or the padding below would be negative. For 50 of
        // 200, f is 0.25, giving 7 marks, 23 blanks and 25%.
        const int fill = static_cast<int>(f * kWidth);
        std::string bar(static_cast<size_t>(fill), '#');
        bar.append(static_cast<size_t>(kWidth - fill), ' ');
        // The carriage return draws over the previous bar, with no newline. Pass 0 is the counting
        // pass. The temporary string from fmt::format lives until the call ends, so its c_str() is
        // valid here.
        std::fprintf(stderr, "\r%s [%s] %3d%%%s", pass == 0 ? "scanning" : "decoding", bar.c_str(),
                     static_cast<int>(f * 100),
                     pass > 1 ? fmt::format(" (pass {}, the record buffer grew)", pass).c_str() : "");
        std::fflush(stderr);
        shown_ = true;
    }
    // To be called before anything else goes to stderr, or the message would run on from the bar.
    // Repeated calls do nothing until a bar is drawn again.
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\x1b[K");
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    // Starts at the clock's epoch, so that the first bar waits for the 300 ms delay and not for
    // the 100 ms interval.
    std::chrono::steady_clock::time_point last_{};
};

int listChannels(capture::CaptureReader& r) {
    std::string rate = "sample rate unknown";
    // A VCD may have a timescale but no sample rate; the timescale is then shown in its place.
    if (r.sampleRate()) rate = fmt::format("{} Hz", *r.sampleRate());
    else if (r.format() == capture::Format::Vcd && r.timeBase().known())
        rate = fmt::format("timescale {} s", r.timeBase().toSeconds());
    std::string count;
    // Only sigrok gives a count here; for the text formats it would take a read through the whole
    // capture.
    if (r.format() == capture::Format::Sigrok) count = fmt::format(", {} samples", r.sampleCount());
    std::printf("%s: %s, %s%s\n", r.name().c_str(), capture::formatName(r.format()), rate.c_str(), count.c_str());
    const auto clk = capture::findUsualChannel(r.channels(), Role::Clk);
    const auto cmd = capture::findUsualChannel(r.channels(), Role::Cmd);
    const auto dat = capture::findUsualChannel(r.channels(), Role::Dat0);
    for (const auto& c : r.channels()) {
        std::string role;
        // Comparing an empty optional with an index is false, so roles without a match leave no
        // mark.
        if (clk == c.index) role = "  <- CLK";
        else if (cmd == c.index) role = "  <- CMD";
        else if (dat == c.index) role = "  <- DAT0";
        std::printf("%5u  %s%s\n", c.index, c.name.c_str(), role.c_str());
    }
    return 0;
}

// Parses the options, opens the capture, picks channels and timing, counts samples, then loads the
// plug-in, decodes and prints. The plug-in comes after the capture, so bad input is reported and
// channels are listed without needing one. Capture errors give exit code 2, plug-in and other
// failures 1.
int run(int argc, char** argv) {
    installInterruptHandler();
    CLI::App app{"Decodes the MMC/SD bus traffic (1-bit: CLK, CMD, DAT0) of a capture file through the plug-in."};
    app.set_version_flag("--version", "mmc-decode " MMC_VERSION);
    std::string capturePath;
    std::string pluginPath;
    bool viewDat = false, list = false, noProgress = false, allSamples = false;
    // Optional, so that an option left out, which means searching the usual names, differs from
    // one that was given.
    std::optional<std::string> clkChoice, cmdChoice, datChoice;
    std::string unitName = "ps", formatName = "text", colourMode = "auto", rateText;
    uint64_t maxRecords = 100000000;
    // Stands for "not given": the range check on --threads admits 0 to 64, so a user cannot enter
    // it.
    int threads = -1;

    app.add_option("CAPTURE", capturePath, "Capture file: sigrok session (.sr), VCD or CSV")->required();
    app.add_option("--plugin", pluginPath, "Plug-in library to load (default: " MMC_PLUGIN_FILE_NAME
                                        " beside this program, else " MMC_PLUGIN_INSTALLED " from it)");
    app.add_flag("--view-dat", viewDat, "Report DAT0 block bytes instead of CMD frames (the \"<viewDAT>\" option)");
    app.add_option("--clk", clkChoice, "CLK channel, by name or index (default: CLK, SDCLK, ... any case)");
    app.add_option("--cmd", cmdChoice, "CMD channel, by name or index (default: CMD, SDCMD, ... any case)");
    app.add_option("--dat", datChoice, "DAT0 channel, by name or index, or 'none' (default: DAT0, DAT, D0 ...; "
                                     "without one DAT0 is held high)");
    app.add_flag("--list-channels", list, "Show the channels of the capture and exit");
    app.add_option("--time-unit", unitName, "Host time unit of the timestamps")
        ->check(CLI::IsMember({"ps", "ns", "us", "sample"}))
        ->capture_default_str();
    app.add_option("--sample-rate", rateText, "Sample rate to use instead of (or where missing) the file's, "
                                              "e.g. 100MHz");
    app.add_option("-f,--format", formatName, "Output format")
        ->check(CLI::IsMember({"text", "jsonl", "csv"}))
        ->capture_default_str();
    app.add_option("--color", colourMode, "Colours in text output (auto: on a terminal, unless NO_COLOR is set)")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->capture_default_str();
    // The upper bound of 2^40 also keeps DecodeHost::decode from overflowing when it adds 1 to the
    // limit.
    app.add_option("--max-records", maxRecords, "Most records to hold; more is an error")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
        ->capture_default_str();
    app.add_option("--threads", threads, "Threads that inflate sigrok chunks ahead (0: none; default: by machine)")
        ->check(CLI::Range(0, 64));
    app.add_flag("--all-samples", allSamples,
                 "Serve the decoder every sample, not only those where CLK, CMD or DAT0 changes (the records "
                 "are the same; this is slower)");
    app.add_flag("--no-progress", noProgress, "No progress bar, even on a terminal");
    decode::ViewOptions view;
    decode::addViewOptions(app, view);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive as exceptions: exit prints their text and returns 0.
        // Its other codes are all folded into the one for bad usage.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitBadInput;
    }

    capture::ReaderOptions readerOptions;
    readerOptions.workers = threads;
    // An empty text counts as not given and leaves the rate to the file.
    if (!rateText.empty()) {
        readerOptions.sampleRate = capture::parseSampleRate(rateText);
        if (!readerOptions.sampleRate) {
            std::fprintf(stderr, "mmc-decode: --sample-rate %s: not a sample rate in whole Hz (e.g. 100MHz)\n",
                         rateText.c_str());
            return kExitBadInput;
        }
    }
    // The IsMember checks have already refused other names, so the last branch of this chain and
    // of the next can only be the default.
    const TimeUnit unit = unitName == "ns" ? TimeUnit::Ns
                          : unitName == "us" ? TimeUnit::Us
                          : unitName == "sample" ? TimeUnit::Sample
                                                 : TimeUnit::Ps;
    const decode::OutputFormat format = formatName == "jsonl" ? decode::OutputFormat::Jsonl
                                        : formatName == "csv" ? decode::OutputFormat::Csv
                                                              : decode::OutputFormat::Text;
    // Declared outside the try blocks because the first one opens and counts the capture and the
    // second one decodes it.
    std::unique_ptr<capture::CaptureReader> reader;
    Timing time;
    ProgressBar progress(!noProgress && ::isatty(STDERR_FILENO));
    decode::DecodeSettings settings;
    settings.everySample = allSamples;
    settings.maxRecords = maxRecords;
    // A pointer rather than a value, so that a Ctrl-C in the middle of a decode is seen at the
    // next poll.
    settings.interrupted = &g_interrupted;
    settings.progress = [&](uint64_t done, uint64_t total, unsigned pass) { progress.update(done, total, pass); };
    decode::SampleCounts counts;
    try {
        reader = capture::openCapture(capturePath, readerOptions);
        // Returns before the channels are resolved, so a capture without a recognisable CLK or CMD
        // can still be listed.
        if (list) return listChannels(*reader);
        capture::Selection sel;
        sel.clk = *resolveChannel(*reader, Role::Clk, clkChoice, "--clk");
        sel.cmd = *resolveChannel(*reader, Role::Cmd, cmdChoice, "--cmd");
        sel.dat0 = resolveChannel(*reader, Role::Dat0, datChoice, "--dat");
        if (viewDat && !sel.dat0)
            std::fprintf(stderr, "mmc-decode: %s: no DAT0 channel: DAT0 is held high, so no block bytes show\n",
                         capturePath.c_str());
        // Done before the counting pass, so that a missing rate does not cost a full read first.
        time = timing(*reader, unit);
        // The selection must be in place before countSamples, which compares the levels of the
        // selected channels.
        reader->select(sel);
        const bool sigrok = reader->format() == capture::Format::Sigrok;
        if (sigrok && allSamples) {
            // changes stays 0, which is enough because settings.everySample is set from the same
            // flag and decode then needs only the length.
            counts.samples = reader->sampleCount();
        } else {
            // Read through once: the changes, and the length of a text capture.
            const auto counted = decode::countSamples(*reader, sigrok ? reader->sampleCount() : 0, settings);
            // An empty result means an interrupt, not an empty capture; the latter is a count of 0
            // and fails below.
            if (!counted) {
                progress.clear();
                return kExitInterrupted;
            }
            counts = *counted;
        }
        if (counts.samples == 0) reader->fail("empty capture: it holds no samples");
    } catch (const CaptureError& e) {
        progress.clear();
        std::fprintf(stderr, "mmc-decode: %s\n", e.what());
        return kExitBadInput;
    }

    if (pluginPath.empty()) pluginPath = defaultPluginPath();
    // Lives outside the try block so that it outlasts the host, which calls the plug-in's code for
    // decoding and again for formatting.
    testhost::PluginLibrary plugin;
    if (!plugin.open(pluginPath)) {
        std::fprintf(stderr, "mmc-decode: %s (give --plugin PATH)\n", plugin.error().c_str());
        return kExitFailure;
    }

    const uint64_t samples = counts.samples;
    try {
        decode::DecodeHost host(plugin.entry(), viewDat);
        decode::DecodeOutcome outcome = host.decode(*reader, time.ticksToHost, counts, settings);
        // Measuring reads the capture again, so it has to come before the reader is released, and
        // it is skipped when the decode was interrupted.
        const decode::SummaryInputs summary =
            outcome.interrupted ? decode::SummaryInputs{}
                                : decode::measureForSummary(view, *reader, plugin.entry(), viewDat, time.ticksToHost,
                                                            counts, settings);
        progress.clear();
        reader.reset(); // its threads and buffers are done with
        // Nothing has gone to stdout yet, so an interrupt up to here leaves no partial output.
        if (outcome.interrupted || summary.interrupted) return kExitInterrupted;
        // A warning only: the records found are still printed and the exit code is unaffected.
        // This happens with a decoder that examines at most 2^31 samples (2,147,483,648) when the
        // capture holds, say, 3,000,000,000.
        if (outcome.samplesExamined < samples)
            std::fprintf(stderr, "mmc-decode: %s: the decoder stopped near sample %llu of %llu; the rest is not "
                                 "decoded\n",
                         capturePath.c_str(), static_cast<unsigned long long>(outcome.samplesExamined),
                         static_cast<unsigned long long>(samples));

        const char* noColour = std::getenv("NO_COLOR");
        // JSON Lines and CSV are never coloured. "always" overrides both the terminal test and
        // NO_COLOR, and a NO_COLOR that is set but empty has no effect.
        const bool colour = format == decode::OutputFormat::Text &&
                            (colourMode == "always" ||
                             (colourMode == "auto" && ::isatty(STDOUT_FILENO) && !(noColour && *noColour)));
        const decode::OutputTarget target{stdout, format, viewDat, colour, time.display, capturePath};
        if (!decode::present(view, target, outcome, host, summary, &g_interrupted)) return kExitInterrupted;
        // A coarse unit can make a real clock look like glitches. At 25 MHz the low phase is 20
        // ns: 20,000 in picoseconds, well over 256, but only 20 in nanoseconds, so every cycle
        // would be dropped. Having no records is still a success.
        if (outcome.count == 0 && unit != TimeUnit::Ps)
            std::fprintf(stderr, "mmc-decode: %s: no records; note that the decoder takes a clock low phase of 256 %s "
                                 "or less for a glitch (see --time-unit)\n",
                         capturePath.c_str(), unit == TimeUnit::Sample ? "samples" : unitName.c_str());
    } catch (const CaptureError& e) {
        // Decoding reads the capture again, so an error in its data can surface here too; it gets
        // the same exit code as one found on opening.
        progress.clear();
        std::fprintf(stderr, "mmc-decode: %s\n", e.what());
        return kExitBadInput;
    } catch (const decode::TooManyRecords& e) {
        // TooManyRecords and PluginError derive from std::runtime_error, so their handlers must
        // stand before the one for std::exception, which would otherwise take them and lose the
        // file name in the message.
        progress.clear();
        std::fprintf(stderr, "mmc-decode: %s: %s\n", capturePath.c_str(), e.what());
        return kExitFailure;
    } catch (const decode::PluginError& e) {
        progress.clear();
        std::fprintf(stderr, "mmc-decode: %s: %s\n", pluginPath.c_str(), e.what());
        return kExitFailure;
    } catch (const std::exception& e) {
        progress.clear();
        std::fprintf(stderr, "mmc-decode: %s\n", e.what());
        return kExitFailure;
    }
    return 0;
}

} // namespace

// Catches what run throws outside its own try blocks, such as while options are set up or the
// plug-in is loaded, so that it ends as one line and exit code 1 rather than std::terminate.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // A fixed text, so that reporting the lack of memory needs no string to be built.
        std::fprintf(stderr, "mmc-decode: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mmc-decode: %s\n", e.what());
    }
    return kExitFailure;
}
