#include "input.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "channel_choice.h"

namespace mmc::decode {

namespace {

using capture::CaptureReader;

capture::ChannelRequest requestOf(const Options& o) { return {o.clk, o.cmd, o.dat}; }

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
    if (r.format() == capture::Format::Sigrok) count = fmt::format(", {} samples", r.sampleCount());
    std::fprintf(out, "%s: %s, %s%s\n", r.name().c_str(), capture::formatName(r.format()), rate.c_str(),
                 count.c_str());
    for (const std::string& line : capture::channelLines(r, choice)) std::fprintf(out, "%s\n", line.c_str());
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

} // namespace

Input prepareInput(const Options& o, std::unique_ptr<CaptureReader> reader, Environment& env) {
    Input in;
    in.reader = std::move(reader);
    CaptureReader& r = *in.reader;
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
    for (size_t k = 0; k < 3; ++k)
        for (const auto& c : r.channels())
            if (choice.line[k] && c.index == *choice.line[k]) f.names[k] = c.name;

    store::ChangeStoreOptions so;
    so.memoryBudget = o.stores.changeMemory;
    so.blockBytes = std::clamp<size_t>(so.memoryBudget / 4, 4096, size_t{1} << 20);
    so.tempDir = o.stores.tempDir;
    in.changes = std::make_unique<store::ChangeStore>(so);
    in.damage = readChanges(r, *in.changes, env);
    in.counts = {in.changes->samples(), in.changes->changes()};
    if (in.counts.samples == 0) r.fail("empty capture: it holds no samples");
    // Served every sample, the decoder reads the capture again; else the
    // reader's threads and buffers are done with.
    if (!o.allSamples) in.reader.reset();
    return in;
}

} // namespace mmc::decode
