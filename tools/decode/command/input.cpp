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
#include "mmc_common/printable.h"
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
        if (isSpiName(c.name.str())) spi.push_back(capture::displayName(c));
    bool refused = false;
    if (o.cmd) {
        const auto cmd = capture::findChannel(r.channels(), *o.cmd);
        for (const auto& c : r.channels())
            if (cmd && c.index == *cmd && isSpiDataName(c.name.str())) refused = true;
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
    options.interrupted = env.interrupted;
    options.workers = o.threads;
    options.sampleRate = o.sampleRate;
    auto reader = env.openCapture(o.capturePath, options);
    for (const std::string& note : reader->notes())
        std::fprintf(env.err, "mmc-decode: %s: %s\n", common::printable(reader->name()).c_str(), note.c_str());
    return reader;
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
    std::fprintf(out, "%s: %s, %s%s\n", common::printable(r.name()).c_str(), capture::formatName(r.format()),
                 rate.c_str(), count.c_str());
    for (const std::string& line : capture::channelLines(r, choice)) std::fprintf(out, "%s\n", line.c_str());
    if (std::fflush(out) != 0 || std::ferror(out))
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    // Then what a decode would refuse: a usual name that fits several
    // channels, no CLK or CMD, an SPI-mode capture.
    refuseSpiMode(o, r);
    capture::chooseChannels(r, requestOf(o));
}

bool isStream(const std::string& path) {
    if (path == "-") return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::function<bool(capture::ChangeList&)> readChanges(Input& in, const Environment& env) {
    std::shared_ptr<CaptureReader> r = in.reader;
    const bool sigrok = r->format() == capture::Format::Sigrok;
    const uint64_t stated = sigrok ? r->sampleCount() : 0;
    return [r, sigrok, stated, samples = uint64_t{0}, interrupted = env.interrupted](capture::ChangeList& list) mutable {
        if (interrupted && *interrupted) throw Interrupted();
        if (r->nextChanges(list)) {
            samples += list.samples;
            return true;
        }
        if (sigrok && samples != stated)
            r->fail(samples < stated ? "the capture holds fewer samples than it states"
                                     : "the capture holds more samples than it states");
        return false;
    };
}

namespace {

} // namespace

bool timesFit(const Input& in, int64_t lastTick) {
    capture::TickScale toHost = in.ticksToHost; // copies: apply() keeps an overflow
    const int64_t lastHost = toHost.apply(lastTick);
    std::optional<capture::TickScale> toPs = in.display.toPicoseconds;
    if (toPs) toPs->apply(lastHost);
    return !toHost.overflowed() && !(toPs && toPs->overflowed());
}

namespace {

// Every time of the capture in host units and in picoseconds, where the
// records show their times: a capture too long for either (more than 2^63
// of them: 106 days of picoseconds; a wrong sample rate, mostly) is refused,
// rather than its later times shown wrong. Then the text lines' times: a
// column in one unit with one number of decimals, those the capture's end
// and its times' step need. A time is a whole number of host units, each
// `toPicoseconds` ps (any picosecond where that is a fraction), and a whole
// number of ticks, each `ticksToHost` host units (any unit where that is a
// fraction).
void checkTimes(Input& in, const Options& o, const CaptureReader& r) {
    capture::TickScale toHost = in.ticksToHost; // copies: apply() keeps an overflow
    const int64_t lastHost = toHost.apply(in.changes->lastTick());
    std::optional<capture::TickScale> toPs = in.display.toPicoseconds;
    const int64_t lastPs = toPs ? toPs->apply(lastHost) : 0;
    if (!timesFit(in, in.changes->lastTick())) {
        // The unit that overflows: the host's, or the picoseconds of the times shown.
        static const char* const unitNames[] = {"picoseconds", "nanoseconds", "microseconds", "samples"};
        const bool host = toHost.overflowed() && o.timeUnit != TimeUnit::Ps;
        const double unitSeconds = host ? in.display.secondsPerUnit.value_or(0) : 1e-12;
        const double limitDays = 9.223372036854775807e18 * unitSeconds / 86400;
        const double days = static_cast<double>(in.changes->lastTick()) * r.timeBase().toSeconds() / 86400;
        const std::string rate = r.sampleRate() ? fmt::format(" at {} Hz", *r.sampleRate()) : std::string();
        std::string limit = fmt::format("more than 2^63 {}", unitNames[host ? static_cast<int>(o.timeUnit) : 0]);
        if (limitDays > 0) limit += fmt::format(" ({} days)", static_cast<uint64_t>(limitDays));
        r.fail(fmt::format("the capture is too long for its times: its {}{} last {} days, {}; is the sample rate "
                           "right?",
                           counted(in.changes->samples(), "sample"), rate, static_cast<uint64_t>(days), limit));
    }
    if (!toPs) return;
    const uint64_t hostStep = toPs->integral() ? toPs->p() : 1;
    const uint64_t tickStep = toHost.integral() ? toHost.p() : 1;
    const uint64_t step = tickStep != 0 && hostStep > UINT64_MAX / tickStep ? 1 : hostStep * tickStep;
    in.display.column = timeColumn(lastPs, step);
}

// The whole capture into the store, here and now.
void readAll(Input& in, const Options& o, Environment& env) {
    const bool sigrok = in.reader->format() == capture::Format::Sigrok;
    const uint64_t stated = sigrok ? in.reader->sampleCount() : 0;
    auto read = readChanges(in, env);
    std::exception_ptr damage;
    try {
        capture::ChangeList list;
        while (read(list)) {
            in.changes->append(list);
            if (env.progress) env.progress->update(in.changes->samples(), stated, 0);
        }
    } catch (const capture::CaptureError&) {
        damage = std::current_exception();
    }
    readDone(in, o, damage);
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
                     common::printable(o.capturePath).c_str());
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
                f.names[k] = c.name.str();
                const auto again = capture::findChannel(r.channels(), f.names[k]);
                f.choices[k] = again && *again == c.index ? f.names[k] : std::to_string(c.index);
            }

    store::ChangeStoreOptions so;
    so.memoryBudget = o.stores.changeMemory;
    so.blockBytes = std::clamp<size_t>(so.memoryBudget / 4, 4096, size_t{1} << 20);
    so.tempDir = o.stores.tempDir;
    in.changes = std::make_shared<store::ChangeStore>(so);
    // Served every sample, the decoder reads the capture again: it is read
    // through first. Else the decode reads it.
    if (o.allSamples) readAll(in, o, env);
    return in;
}

void readDone(Input& in, const Options& o, std::exception_ptr damage) {
    if (damage && in.changes->samples() == 0) std::rethrow_exception(damage);
    in.damage = damage;
    in.counts = {in.changes->samples(), in.changes->changes()};
    checkTimes(in, o, *in.reader);
    if (in.counts.samples == 0) in.reader->fail("empty capture: it holds no samples");
}

} // namespace mmc::decode
