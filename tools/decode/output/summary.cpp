#include "summary.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <fmt/format.h>
#include <stdexcept>

#include "mmc_bus.h"
#include "mmc_common/json_string.h"
#include "record_filter.h"
#include "time_text.h"
#include "words.h"

namespace mmc::decode {

using protocol::CommandId;
using protocol::Meaning;
using protocol::RecordKind;

namespace {

void writeAll(std::FILE* out, const std::string& s) {
    if (std::fwrite(s.data(), 1, s.size(), out) != s.size() || std::fflush(out) != 0 || std::ferror(out))
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
}

struct CommandStats {
    uint64_t count = 0, responses = 0, dataBytes = 0, dataBlocks = 0;
    uint64_t problems[protocol::kProblemKinds] = {};
    bool seen() const { return count || responses || dataBytes; }
};

// Slots: SD's commands, its application commands, MMC's commands, then
// responses to no command.
constexpr size_t kSlots = 3 * 64 + 1;
constexpr size_t kNoCommand = kSlots - 1;

struct Summary {
    CommandStats commands[kSlots];
    uint64_t frames = 0, commandFrames = 0, responseFrames = 0, dataBytes = 0, dataBlocks = 0;
    uint64_t problems[protocol::kProblemKinds] = {};
    std::optional<int64_t> firstPs, lastPs;
    // Of each sampling problem: the frames decoded in its span, and those with a CRC failure.
    struct InSpan {
        uint64_t frames = 0, crcFailures = 0;
    };
    std::vector<InSpan> sampling;

    static size_t slot(const std::optional<CommandId>& c, protocol::CardKind card) {
        if (!c) return kNoCommand;
        return (card == protocol::CardKind::Mmc ? 128u : c->app ? 64u : 0u) + (c->index & 63u);
    }

    void seen(int64_t ps) {
        if (!firstPs || ps < *firstPs) firstPs = ps;
        if (!lastPs || ps > *lastPs) lastPs = ps;
    }
    void frame(const Meaning& m) {
        CommandStats& s = commands[slot(m.command, m.card)];
        ++frames;
        if (m.kind == RecordKind::Command) {
            ++commandFrames;
            ++s.count;
        } else {
            ++responseFrames;
            ++s.responses;
        }
        for (unsigned bit = 0; bit < protocol::kProblemKinds; ++bit)
            if (m.problems & (1u << bit)) {
                ++s.problems[bit];
                ++problems[bit];
            }
    }
    void byte(const MmcRecord& r, const Meaning& m, protocol::CardKind card) {
        CommandStats& s = commands[slot(m.command, card)];
        ++s.dataBytes;
        ++dataBytes;
        if (r.byteIndex == 0) {
            ++s.dataBlocks;
            ++dataBlocks;
        }
    }
};

// The problems but crc7, "no_response 2, status_error 1".
std::string otherProblems(const uint64_t (&p)[protocol::kProblemKinds], const char* separator) {
    std::string out;
    for (unsigned bit = 1; bit < protocol::kProblemKinds; ++bit) {
        if (!p[bit]) continue;
        if (!out.empty()) out += separator;
        fmt::format_to(std::back_inserter(out), "{} {}", protocol::problemName(bit), p[bit]);
    }
    return out;
}

// The command of a slot, as its command set has it.
const protocol::CommandInfo& infoOf(size_t slot) {
    return protocol::commandInfo({static_cast<uint8_t>(slot & 63u), slot >= 64 && slot < 128},
                                 slot >= 128 ? protocol::CardKind::Mmc : protocol::CardKind::Sd);
}

using Clocks = std::optional<std::vector<ClockRate>>;

std::string textSummary(const Summary& s, const Clocks& clocks, const SummaryInputs& in, const OutputTarget& t) {
    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "capture    {}\n", t.capture);
    fmt::format_to(o, "records    {} ({}, {}), {} in {}\n", counted(s.frames, "frame"),
                   counted(s.commandFrames, "command"), counted(s.responseFrames, "response"),
                   counted(s.dataBytes, "data byte"), counted(s.dataBlocks, "block"));
    if (s.firstPs) {
        fmt::format_to(o, "time       {} to {} ({})\n", engineeringTime(*s.firstPs), engineeringTime(*s.lastPs),
                       engineeringTime(*s.lastPs - *s.firstPs));
    } else if (!t.time.toPicoseconds) {
        out += "time       unknown: the capture gives no sample rate\n";
    } else {
        out += "time       no records\n";
    }
    out += "clock      ";
    if (!clocks) {
        out += "unknown: the capture gives no time\n";
    } else if (clocks->empty()) {
        out += "no steady clock\n";
    } else {
        for (size_t k = 0; k < clocks->size(); ++k) {
            const ClockRate& c = (*clocks)[k];
            fmt::format_to(o, "{}{} ({} cycles", k ? ", " : "", rateText(c.hz), c.cycles);
            if (in.sampleRate)
                fmt::format_to(o, ", {} samples a cycle",
                               samplesPerCycleText(static_cast<double>(*in.sampleRate) / c.hz));
            out += ')';
        }
        out += '\n';
    }
    for (size_t k = 0; k < in.sampling.size(); ++k) {
        fmt::format_to(o, "sampling   {}\n", samplingText(in.sampling[k], in.sampleRate));
        const Summary::InSpan& n = s.sampling[k];
        const std::string frames = counted(n.frames, "frame");
        if (n.crcFailures)
            fmt::format_to(o, "           {} decoded there, {} with {}: likely the sampling's, not the bus's\n", frames,
                           n.crcFailures, n.crcFailures == 1 ? "a CRC failure" : "CRC failures");
        else if (n.frames)
            fmt::format_to(o, "           {} decoded there, with no CRC failure\n", frames);
    }
    std::string problems;
    if (s.problems[0]) problems = fmt::format("crc7 {}", s.problems[0]);
    const std::string others = otherProblems(s.problems, ", ");
    if (!others.empty()) problems += (problems.empty() ? "" : ", ") + others;
    fmt::format_to(o, "problems   {}\n", problems.empty() ? "none" : problems);
    bool header = false;
    for (size_t k = 0; k < kSlots; ++k) {
        const CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        if (!header) {
            fmt::format_to(o, "\n{:<8} {:<24} {:>6} {:>9} {:>5} {:>10}  {}\n", "command", "name", "count",
                           "responses", "crc7", "data bytes", "problems");
            header = true;
        }
        std::string command = "-", name = "(responses to no command)";
        if (k != kNoCommand) {
            const auto& info = infoOf(k);
            command = info.id.text();
            name = info.name.empty() ? "(reserved)" : std::string(info.name);
        }
        const std::string listed = otherProblems(c.problems, ", ");
        fmt::format_to(o, "{:<8} {:<24} {:>6} {:>9} {:>5} {:>10}{}{}\n", command, name, c.count, c.responses,
                       c.problems[0], c.dataBytes, listed.empty() ? "" : "  ", listed);
    }
    return out;
}

// Every kind, or (`seenOnly`) those that occurred.
std::string jsonProblems(const uint64_t (&p)[protocol::kProblemKinds], bool seenOnly) {
    std::string out = "{";
    for (unsigned bit = 0; bit < protocol::kProblemKinds; ++bit) {
        if (seenOnly && !p[bit]) continue;
        fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", out.size() > 1 ? "," : "", protocol::problemName(bit),
                       p[bit]);
    }
    return out + '}';
}

std::string jsonSummary(const Summary& s, const Clocks& clocks, const SummaryInputs& in, const OutputTarget& t) {
    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "{{\"capture\":{},\"frames\":{},\"commands\":{},\"responses\":{},\"data_bytes\":{},"
                      "\"data_blocks\":{},",
                   common::jsonString(t.capture), s.frames, s.commandFrames, s.responseFrames, s.dataBytes, s.dataBlocks);
    if (s.firstPs)
        fmt::format_to(o, "\"time_from_s\":{},\"time_to_s\":{},\"span_s\":{},", exactSeconds(*s.firstPs),
                       exactSeconds(*s.lastPs), exactSeconds(*s.lastPs - *s.firstPs));
    else
        out += "\"time_from_s\":null,\"time_to_s\":null,\"span_s\":null,";
    out += "\"clocks\":";
    if (!clocks) {
        out += "null";
    } else {
        out += '[';
        for (size_t k = 0; k < clocks->size(); ++k) {
            const ClockRate& c = (*clocks)[k];
            fmt::format_to(o, "{}{{\"hz\":{},\"cycles\":{},\"samples_per_cycle\":{}}}", k ? "," : "",
                           static_cast<uint64_t>(std::llround(c.hz)), c.cycles,
                           in.sampleRate ? samplesPerCycleText(static_cast<double>(*in.sampleRate) / c.hz)
                                         : std::string("null"));
        }
        out += ']';
    }
    out += ",\"sampling\":[";
    for (size_t k = 0; k < in.sampling.size(); ++k) {
        const SamplingProblem& p = in.sampling[k];
        fmt::format_to(o, "{}{{\"from_s\":{},\"to_s\":{},\"clock_hz\":{},\"samples_per_cycle\":{},\"aliased\":{},"
                          "\"enough_hz\":{},\"frames\":{},\"crc7_failures\":{},\"text\":{}}}",
                       k ? "," : "", exactSeconds(p.fromPs), exactSeconds(p.toPs),
                       p.clockHz ? std::to_string(std::llround(*p.clockHz)) : "null",
                       p.samplesPerCycle ? samplesPerCycleText(*p.samplesPerCycle) : "null", p.aliased,
                       p.enoughHz ? std::to_string(*p.enoughHz) : "null", s.sampling[k].frames,
                       s.sampling[k].crcFailures, common::jsonString(samplingText(p, in.sampleRate)));
    }
    out += ']';
    fmt::format_to(o, ",\"problems\":{},\"by_command\":[", jsonProblems(s.problems, false));
    bool first = true;
    for (size_t k = 0; k < kSlots; ++k) {
        const CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        if (!first) out += ',';
        first = false;
        if (k != kNoCommand) {
            const auto& info = infoOf(k);
            fmt::format_to(o, "{{\"command\":\"{}\",\"name\":{},\"response\":{},", info.id.text(),
                           info.name.empty() ? "null" : common::jsonString(info.name),
                           info.response == protocol::Response::Unknown ? "null"
                                                                       : common::jsonString(protocol::responseName(info.response)));
        } else {
            out += "{\"command\":null,\"name\":null,\"response\":null,";
        }
        fmt::format_to(o, "\"count\":{},\"responses\":{},\"crc7_failures\":{},\"problems\":{},\"data_bytes\":{},"
                          "\"data_blocks\":{}}}",
                       c.count, c.responses, c.problems[0], jsonProblems(c.problems, true), c.dataBytes, c.dataBlocks);
    }
    out += "]}\n";
    return out;
}

std::string csvSummary(const Summary& s) {
    std::string out = "command,name,response,count,responses,crc7_failures,problems,data_bytes,data_blocks\n";
    for (size_t k = 0; k < kSlots; ++k) {
        const CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        if (k != kNoCommand) {
            const auto& info = infoOf(k);
            fmt::format_to(std::back_inserter(out), "{},{},{},", info.id.text(), info.name,
                           protocol::responseName(info.response));
        } else {
            out += ",,,";
        }
        fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{}\n", c.count, c.responses, c.problems[0],
                       otherProblems(c.problems, " "), c.dataBytes, c.dataBlocks);
    }
    return out;
}

} // namespace

bool writeSummary(const ViewOptions& options, const OutputTarget& t, const store::Records& records,
                  const SummaryInputs& in, const volatile std::sig_atomic_t* interrupted) {
    const RecordFilter filter(options, t.time);
    Summary s;
    const store::Records other = in.other();
    const store::Records& frames = t.viewDat ? other : records;
    const store::Records& bytes = t.viewDat ? records : other;
    // With --only, the stretches of the bus the selected records take, for
    // the clock rates.
    const bool spanned = !options.only.empty();
    std::vector<ClockSpan> spans;
    std::optional<MmcRecord> lastByte;
    // Frames and data bytes together, in time: a data byte is counted by
    // the command set of the frames before it.
    protocol::Interpreter frameView(false, options.card), byteView(true, options.card);
    s.sampling.resize(in.sampling.size());
    Meaning m;
    const uint64_t nf = frames.size(), nb = bytes.size();
    uint64_t kf = 0, kb = 0;
    MmcRecord frame{}, nextFrame{}, byte{}, nextByte{};
    if (nf > 0) nextFrame = frames[0];
    if (nb > 0) nextByte = bytes[0];
    while (kf < nf || kb < nb) {
        if (interrupted && *interrupted) return false;
        const bool takeFrame = kb >= nb || (kf < nf && nextFrame.timestamp <= nextByte.timestamp);
        if (takeFrame) {
            frame = nextFrame;
            if (kf + 1 < nf) nextFrame = frames[kf + 1];
            frameView.interpret(frame, kf + 1 < nf ? &nextFrame : nullptr, m);
            ++kf;
            if (!filter.accepts(frame, m)) continue;
            s.frame(m);
            if (t.time.toPicoseconds) {
                const int64_t ps = t.time.toPicoseconds->apply(frame.timestamp);
                for (size_t j = 0; j < in.sampling.size(); ++j)
                    if (ps >= in.sampling[j].fromPs && ps <= in.sampling[j].toPs) {
                        ++s.sampling[j].frames;
                        s.sampling[j].crcFailures += (m.problems & protocol::kProblemCrc7) != 0;
                    }
            }
            if (spanned)
                spans.push_back({frame.timestamp, std::numeric_limits<int64_t>::min(), 0,
                                 static_cast<uint16_t>((m.frameLength == 128 ? kLongFrameBits : kShortFrameBits) - 1)});
            if (t.time.toPicoseconds) s.seen(t.time.toPicoseconds->apply(frame.timestamp));
        } else {
            byte = nextByte;
            if (kb + 1 < nb) nextByte = bytes[kb + 1];
            byteView.interpret(byte, kb + 1 < nb ? &nextByte : nullptr, m);
            ++kb;
            if (!filter.accepts(byte, m)) continue;
            s.byte(byte, m, frameView.state().card);
            if (spanned) {
                // A byte's 8 bits end at its timestamp; the bytes of a block run on.
                if (lastByte && !spans.empty() && spans.back().last == lastByte->timestamp &&
                    byte.byteIndex == lastByte->byteIndex + 1)
                    spans.back().last = byte.timestamp;
                else
                    spans.push_back({byte.timestamp, byte.timestamp, 7, 0});
                lastByte = byte;
            }
            if (t.time.toPicoseconds) s.seen(t.time.toPicoseconds->apply(byte.timestamp));
        }
    }
    const bool whole = !spanned && !options.fromPs && !options.toPs;
    const Clocks clocks = whole && in.wholeCapture ? *in.wholeCapture
                          : in.clocks.changes      ? measureClocks(in.clocks, options.fromPs, options.toPs,
                                                                   spanned ? &spans : nullptr)
                                                   : std::nullopt;
    switch (t.format) {
    case OutputFormat::Text: writeAll(t.out, textSummary(s, clocks, in, t)); break;
    case OutputFormat::Jsonl: writeAll(t.out, jsonSummary(s, clocks, in, t)); break;
    case OutputFormat::Csv: writeAll(t.out, csvSummary(s)); break;
    }
    return true;
}

} // namespace mmc::decode
