#include "input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "channel_choice.h"
#include "line_roles.h"
#include "words.h"

namespace mmc::decode {

namespace {

using capture::CaptureReader;

// The channels asked for: --dat-lines gives DAT0 to DAT7 (those it leaves
// out have none), else --dat and --dat1 to --dat7 each one.
capture::ChannelRequest requestOf(const Options& o) {
    capture::ChannelRequest r;
    r[static_cast<size_t>(capture::Role::Clk)] = o.clk;
    r[static_cast<size_t>(capture::Role::Cmd)] = o.cmd;
    for (unsigned n = 0; n < capture::kDatLines; ++n) {
        auto& line = r[static_cast<size_t>(capture::datRole(n))];
        if (!o.datLines.empty()) line = n < o.datLines.size() ? o.datLines[n] : "none";
        else line = n == 0 ? o.dat : o.upperDat[n - 1];
    }
    return r;
}

// A capture of a card in SPI mode, by its channel names: CMD given as one
// of SPI's data lines (MOSI, DI ...), or, without --cmd, no CMD among the
// usual names but two channels with SPI's names. It cannot be decoded.
void refuseSpiMode(const Options& o, const CaptureReader& r) {
    std::vector<std::string> spi;
    for (const auto& c : r.channels())
        if (isSpiName(c.name)) spi.push_back(capture::displayName(c));
    bool refused = false;
    if (o.cmd) {
        const auto cmd = capture::findChannel(r.channels(), *o.cmd);
        for (const auto& c : r.channels())
            if (cmd && c.index == *cmd && isSpiDataName(c.name)) refused = true;
    } else {
        const auto usual = capture::findUsualChannel(r.channels(), capture::Role::Cmd);
        refused = !usual && !usual.ambiguous() && spi.size() >= 2;
    }
    if (!refused) return;
    std::string names;
    for (size_t k = 0; k < spi.size() && k < 6; ++k) names += (k ? ", " : "") + spi[k];
    r.fail(fmt::format("an SPI-mode capture (its channels {}): mmc-decode decodes SD mode only, with CLK, CMD and "
                       "DAT0 on their own lines",
                       names));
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
        if (r.ticksAreSamples()) s = capture::TickScale::between({1, 1}, {1, 1});
        else s = capture::TickScale::between(r.timeBase(), r.samplePeriod());
        if (!s) r.fail(missingRate(r) + " (give --sample-rate)");
        in.ticksToHost = *s;
        in.display.toPicoseconds = capture::TickScale::between(r.samplePeriod(), capture::kPicosecond);
        if (r.samplePeriod().known()) in.display.secondsPerUnit = r.samplePeriod().toSeconds();
        return;
    }
    const capture::TimeBase host = unit == TimeUnit::Ps   ? capture::kPicosecond
                                   : unit == TimeUnit::Ns ? capture::kNanosecond
                                                          : capture::kMicrosecond;
    const auto s = capture::TickScale::between(r.timeBase(), host);
    // Not "or --time-unit sample": in samples the decoder takes a clock of fewer
    // than 512 samples a cycle for glitches, which most captures have.
    if (!s) r.fail(missingRate(r) + " (give --sample-rate)");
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

// The channels, each line's choice marked as a decode would make it: a
// channel named with --clk, --cmd or --dat that a decode would refuse fails
// here too. A usual name that several channels have marks each with "?".
void listChannels(const Options& o, CaptureReader& r, std::FILE* out) {
    const capture::ChannelChoice choice = capture::chooseChannels(r, requestOf(o), true);
    std::string rate = "sample rate unknown";
    if (r.sampleRate()) rate = fmt::format("{} Hz", *r.sampleRate());
    else if (r.format() == capture::Format::Vcd && r.timeBase().known())
        rate = fmt::format("timescale {} s", r.timeBase().toSeconds());
    std::string count;
    if (r.format() == capture::Format::Sigrok) count = ", " + counted(r.sampleCount(), "sample");
    std::fprintf(out, "%s: %s, %s%s\n", r.name().c_str(), capture::formatName(r.format()), rate.c_str(),
                 count.c_str());
    for (const std::string& line : capture::channelLines(r, choice)) std::fprintf(out, "%s\n", line.c_str());
    if (std::fflush(out) != 0 || std::ferror(out))
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    // Then what a decode would refuse: a usual name that fits several
    // channels, no CLK or CMD, an SPI-mode capture.
    refuseSpiMode(o, r);
    capture::chooseChannels(r, requestOf(o));
}

namespace {

// Whether the capture comes down a stream (standard input, a pipe), which
// is read once.
bool isStream(const std::string& path) {
    if (path == "-") return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The capture's changes, read once into the store. Damage keeps what came
// before it: it is returned, not thrown, unless nothing came before it.
std::exception_ptr readChanges(CaptureReader& r, store::ChangeStore& changes, Environment& env) {
    const bool sigrok = r.format() == capture::Format::Sigrok;
    const uint64_t stated = sigrok ? r.sampleCount() : 0;
    std::exception_ptr damage;
    try {
        capture::ChangeList list;
        while (r.nextChanges(list)) {
            changes.append(list);
            if (env.wasInterrupted()) throw Interrupted();
            if (env.progress) env.progress->update(changes.samples(), stated, 0);
        }
        if (sigrok && changes.samples() != stated)
            r.fail(changes.samples() < stated ? "the capture holds fewer samples than it states"
                                               : "the capture holds more samples than it states");
    } catch (const capture::CaptureError&) {
        damage = std::current_exception();
    }
    if (damage && changes.samples() == 0) std::rethrow_exception(damage);
    return damage;
}

// Text lines' times in one unit with one number of decimals: those the
// capture's end and its times' step need. A time is a whole number of host
// units, each `toPicoseconds` ps (any picosecond where that is a fraction),
// and a whole number of ticks, each `ticksToHost` host units (any unit where
// that is a fraction).
void setTimeColumn(Input& in) {
    if (!in.display.toPicoseconds) return;
    const capture::TickScale& toPs = *in.display.toPicoseconds;
    const capture::TickScale& toHost = in.ticksToHost;
    const uint64_t hostStep = toPs.integral() ? toPs.p() : 1;
    const uint64_t tickStep = toHost.integral() ? toHost.p() : 1;
    const uint64_t step = tickStep != 0 && hostStep > UINT64_MAX / tickStep ? 1 : hostStep * tickStep;
    const int64_t last = toPs.apply(toHost.apply(in.changes->lastTick()));
    in.display.column = timeColumn(last, step);
}

} // namespace

Input prepareInput(const Options& o, std::unique_ptr<CaptureReader> reader, Environment& env) {
    Input in;
    in.reader = std::move(reader);
    CaptureReader& r = *in.reader;
    refuseSpiMode(o, r);
    const capture::ChannelChoice choice = capture::chooseChannels(r, requestOf(o));
    capture::Selection& sel = in.selection;
    sel = choice.selection();
    if (o.allSamples && r.format() != capture::Format::Sigrok && isStream(o.capturePath))
        r.fail("--all-samples reads a VCD or CSV capture twice (its length first), and a stream can be read only "
               "once: give it as a file");
    if (o.viewDat && !sel.dat0)
        std::fprintf(env.err, "mmc-decode: %s: no DAT0 channel: DAT0 is held high, so no block bytes show\n",
                     o.capturePath.c_str());
    setTiming(in, o.timeUnit);
    r.select(sel);

    CaptureFacts& f = in.facts;
    f.name = r.name();
    f.format = r.format();
    f.sampleRate = r.sampleRate();
    f.timeBase = r.timeBase();
    f.ticksAreSamples = r.ticksAreSamples();
    for (size_t k = 0; k < capture::kRoles; ++k)
        for (const auto& c : r.channels())
            if (choice.line[k] && c.index == *choice.line[k]) {
                f.names[k] = c.name;
                const auto again = capture::findChannel(r.channels(), c.name);
                f.choices[k] = again && *again == c.index ? c.name : std::to_string(c.index);
            }

    store::ChangeStoreOptions so;
    so.memoryBudget = o.stores.changeMemory;
    so.blockBytes = std::clamp<size_t>(so.memoryBudget / 4, 4096, size_t{1} << 20);
    so.tempDir = o.stores.tempDir;
    in.changes = std::make_unique<store::ChangeStore>(so);
    in.damage = readChanges(r, *in.changes, env);
    in.counts = {in.changes->samples(), in.changes->changes()};
    setTimeColumn(in);
    if (in.counts.samples == 0) r.fail("empty capture: it holds no samples");
    // Served every sample, the decoder reads the capture again; else the
    // reader's threads and buffers are done with.
    if (!o.allSamples) in.reader.reset();
    return in;
}

} // namespace mmc::decode
