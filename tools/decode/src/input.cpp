/*
 * Turns a capture file into an Input ready to decode: channels picked, a scale from the capture's
 * ticks to the host's unit, and the number of samples. prepareInput takes over the reader and
 * works in a fixed order: channels, timing, selection, then a counting pass, so that a wrong
 * channel name or an unknown rate is reported before the long read. Problems with the input leave
 * through the reader's fail, which the code here relies on not returning. An interrupt during the
 * count leaves as Interrupted instead.
 */
#include "input.h"

#include <fmt/format.h>
#include <optional>
#include <string>

namespace mmc::decode {

namespace {

using capture::CaptureReader;
using capture::Role;

// Text for error messages. The list is cut after 24 entries, so a capture of 25 channels shows 24
// and then ", ...".
std::string channelList(const CaptureReader& r) {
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

// An explicit choice is final: if it matches nothing this fails rather than falling back to the
// usual names. An empty result comes back for DAT0 alone, which is why callers may dereference the
// result for CLK and CMD.
std::optional<uint32_t> resolveChannel(const CaptureReader& r, Role role, const std::optional<std::string>& choice,
                                       const char* option) {
    // Indexed by the value of Role, so the order here must follow that of the enum.
    static const char* roleName[] = {"CLK", "CMD", "DAT0"};
    const char* name = roleName[static_cast<int>(role)];
    if (choice) {
        // Tested before the lookup, so a channel that is itself called "none" or "-" can be given
        // for DAT0 only by its index.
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

std::string missingRate(const CaptureReader& r) {
    switch (r.format()) {
    case capture::Format::Sigrok: return "sample rate missing: the metadata gives no samplerate";
    case capture::Format::Vcd: return "sample rate missing: the VCD has no $timescale";
    case capture::Format::Csv: return "sample rate missing: no time column and no stated sample rate";
    }
    return "sample rate missing";
}

// The capture's ticks in host units, and how to show host units.
void setTiming(Input& in, TimeUnit unit) {
    const CaptureReader& r = *in.reader;
    if (unit == TimeUnit::Sample) {
        std::optional<capture::TickScale> s;
        // With ticks that already count samples the scale is one to one, so the sample unit works
        // even when the rate is unknown.
        if (r.ticksAreSamples()) s = capture::TickScale::between({1, 1}, {1, 1});
        else s = capture::TickScale::between(r.timeBase(), r.samplePeriod());
        if (!s) r.fail(missingRate(r) + " (give --sample-rate)");
        in.ticksToHost = *s;
        // Stored as the optional it is: without a sample period the records can still be decoded,
        // only not shown in real time units.
        in.display.toPicoseconds = capture::TickScale::between(r.samplePeriod(), capture::kPicosecond);
        if (r.samplePeriod().known()) in.display.secondsPerUnit = r.samplePeriod().toSeconds();
        return;
    }
    // Sample has returned above, so the last branch is left for microseconds.
    const capture::TimeBase host = unit == TimeUnit::Ps   ? capture::kPicosecond
                                   : unit == TimeUnit::Ns ? capture::kNanosecond
                                                          : capture::kMicrosecond;
    const auto s = capture::TickScale::between(r.timeBase(), host);
    if (!s) r.fail(missingRate(r) + " (give --sample-rate, or --time-unit sample)");
    in.ticksToHost = *s;
    in.display.toPicoseconds = capture::TickScale::between(host, capture::kPicosecond);
    in.display.secondsPerUnit = host.toSeconds();
}

} // namespace

std::unique_ptr<CaptureReader> openReader(const Options& o, const Environment& env) {
    capture::ReaderOptions options;
    options.workers = o.threads;
    options.sampleRate = o.sampleRate;
    return env.openCapture(o.capturePath, options);
}

void listChannels(CaptureReader& r, std::FILE* out) {
    std::string rate = "sample rate unknown";
    if (r.sampleRate()) rate = fmt::format("{} Hz", *r.sampleRate());
    else if (r.format() == capture::Format::Vcd && r.timeBase().known())
        rate = fmt::format("timescale {} s", r.timeBase().toSeconds());
    std::string count;
    if (r.format() == capture::Format::Sigrok) count = fmt::format(", {} samples", r.sampleCount());
    std::fprintf(out, "%s: %s, %s%s\n", r.name().c_str(), capture::formatName(r.format()), rate.c_str(),
                 count.c_str());
    const auto clk = capture::findUsualChannel(r.channels(), Role::Clk);
    const auto cmd = capture::findUsualChannel(r.channels(), Role::Cmd);
    const auto dat = capture::findUsualChannel(r.channels(), Role::Dat0);
    // An empty optional equals no index, so a role that was not found marks nothing, and the else
    // chain gives a channel one mark at most.
    for (const auto& c : r.channels()) {
        std::string role;
        if (clk == c.index) role = "  <- CLK";
        else if (cmd == c.index) role = "  <- CMD";
        else if (dat == c.index) role = "  <- DAT0";
        std::fprintf(out, "%5u  %s%s\n", c.index, c.name.c_str(), role.c_str());
    }
}

Input prepareInput(const Options& o, std::unique_ptr<CaptureReader> reader, Environment& env) {
    Input in;
    in.reader = std::move(reader);
    CaptureReader& r = *in.reader;
    capture::Selection& sel = in.selection;
    // The dereference holds because resolveChannel either finds a CLK or CMD channel or fails.
    sel.clk = *resolveChannel(r, Role::Clk, o.clk, "--clk");
    sel.cmd = *resolveChannel(r, Role::Cmd, o.cmd, "--cmd");
    sel.dat0 = resolveChannel(r, Role::Dat0, o.dat, "--dat");
    if (o.viewDat && !sel.dat0)
        std::fprintf(env.err, "mmc-decode: %s: no DAT0 channel: DAT0 is held high, so no block bytes show\n",
                     o.capturePath.c_str());
    setTiming(in, o.timeUnit);
    // Must come before countSamples, since which samples count as changes depends on the channels
    // selected.
    r.select(sel);
    const bool sigrok = r.format() == capture::Format::Sigrok;
    // The sigrok length is known without reading the data, and serving every sample needs no count
    // of changes, so the whole pass is skipped and counts.changes stays 0.
    if (sigrok && o.allSamples) {
        in.counts.samples = r.sampleCount();
    } else {
        // Read through once: the changes, and the length of a text capture.
        ReadWatch watch;
        watch.interrupted = env.interrupted;
        if (env.progress)
            watch.progress = [&env](uint64_t done, uint64_t total, unsigned pass) {
                env.progress->update(done, total, pass);
            };
        // A stated length of 0 means unknown: text captures are counted to their end, sigrok ones
        // up to the length they give.
        const auto counted = countSamples(r, sigrok ? r.sampleCount() : 0, watch);
        if (!counted) throw Interrupted();
        in.counts = *counted;
    }
    // Checked after both branches, as a sigrok file may state a length of 0 as well.
    if (in.counts.samples == 0) r.fail("empty capture: it holds no samples");
    return in;
}

} // namespace mmc::decode
