/*
 * Counts the frames and data blocks that pass the view's filter and writes the result as text,
 * JSON or CSV. writeSummary walks the frames in order, takes the data blocks that come before
 * each, and feeds them all to one Summary, which holds the totals, a slot for each command and the
 * transfer in hand. After the walk it closes the last transfer, settles the clock rates and calls
 * one of three builders. Each builder returns its whole output as one string, so an interrupted
 * walk writes nothing. The builders sort the busy lists in place and therefore take the Summary as
 * non-const.
 */
#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <fmt/format.h>
#include <stdexcept>

#include "mmc_bus.h"
#include "mmc_common/json_string.h"
#include "mmc_common/printable.h"
#include "record_filter.h"
#include "time_text.h"
#include "words.h"

namespace mmc::decode {

using dataphase::DataBlock;
using dataphase::FrameNote;
using protocol::CommandId;
using protocol::Meaning;
using protocol::RecordKind;

namespace {

constexpr unsigned kFrameKinds = protocol::kProblemKinds;
constexpr unsigned kDataKinds = dataphase::kDataProblemKinds;
// The data phase's problem codes that are the protocol's too (end_bit):
// counted as one code.
constexpr unsigned kDataEndBitBit = 2;
// Masks are tested in some places and bit numbers index the count arrays in others. These asserts
// stop the build if a mask moves, which would otherwise put counts under the wrong code.
static_assert(dataphase::kDataEndBit == 1u << kDataEndBitBit);
constexpr unsigned kDataCrc16Bit = 1;
static_assert(dataphase::kDataCrc16 == 1u << kDataCrc16Bit);
constexpr unsigned kFrameEndBitBit = 1;
static_assert(protocol::kProblemEndBit == 1u << kFrameEndBitBit);

void writeAll(std::FILE* out, const std::string& s) {
    // The flush brings out a write error, such as a full disk, while it can still be reported;
    // ferror also catches a failure left on the stream by earlier output.
    if (std::fwrite(s.data(), 1, s.size(), out) != s.size() || std::fflush(out) != 0 || std::ferror(out))
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
}

// Problems by code: the protocol's, then the data phase's (but end_bit,
// which is one code for both).
struct ProblemCounts {
    uint64_t frame[kFrameKinds] = {};
    uint64_t data[kDataKinds] = {};
    // A record with several bits set raises several counts, so the counts together can exceed the
    // number of records.
    void add(uint32_t frameBits, uint32_t dataBits) {
        for (unsigned bit = 0; bit < kFrameKinds; ++bit)
            if (frameBits & (1u << bit)) ++frame[bit];
        for (unsigned bit = 0; bit < kDataKinds; ++bit) {
            if (!(dataBits & (1u << bit))) continue;
            // Data bit 2 is counted in frame[1], so data[2] stays 0 and `each` passes over it.
            if (bit == kDataEndBitBit) ++frame[kFrameEndBitBit];
            else ++data[bit];
        }
    }
    // Every code and its count, in order; `crcToo`: crc7 and crc16 as well.
    template <class F>
    void each(bool crcToo, F&& f) const {
        // Bit 0 of the frame codes is crc7, so starting at 1 leaves it out.
        for (unsigned bit = crcToo ? 0 : 1; bit < kFrameKinds; ++bit) f(protocol::problemName(bit), frame[bit]);
        for (unsigned bit = 0; bit < kDataKinds; ++bit) {
            if (bit == kDataEndBitBit || (!crcToo && bit == kDataCrc16Bit)) continue;
            f(dataphase::dataProblemName(bit), data[bit]);
        }
    }
};

struct CommandStats {
    // crc16Errors is raised by blocks alone, while the crc16 count in `problems` also takes that
    // bit from a frame's note.
    uint64_t count = 0, responses = 0, dataBytes = 0, dataBlocks = 0, crc16Errors = 0;
    std::vector<int64_t> busy; // host units: its written blocks' and its R1b responses'
    ProblemCounts problems;
    // Responses or blocks alone are enough to show a slot, for the filter judges each record by
    // itself and may have dropped the command.
    bool seen() const { return count || responses || dataBlocks; }
};

// The data one way: its blocks and bytes, and the time its transfers took,
// each from its command's start bit to the end of its last block (a write's
// busy included).
struct Way {
    uint64_t blocks = 0, bytes = 0;
    int64_t spanPs = 0;
};

// Slots: SD's commands, its application commands, MMC's commands, then
// responses to no command.
constexpr size_t kSlots = 3 * 64 + 1;
constexpr size_t kNoCommand = kSlots - 1;

struct Summary {
    CommandStats commands[kSlots];
    uint64_t frames = 0, commandFrames = 0, responseFrames = 0, dataBytes = 0, dataBlocks = 0;
    ProblemCounts problems;
    std::optional<int64_t> firstPs, lastPs;
    // Of each sampling problem: the frames decoded in its span, and those with a CRC failure.
    struct InSpan {
        uint64_t frames = 0, crcFailures = 0;
    };
    std::vector<InSpan> sampling;
    Way read, write;
    // The transfer in hand: its command record, start and end so far (ps).
    std::optional<uint64_t> transfer;
    bool transferWrites = false;
    int64_t transferFrom = 0, transferTo = 0;

    // CMD17 of an SD card goes to slot 17, ACMD41 to 64 + 41 = 105, and an MMC's CMD8 to 128 + 8 =
    // 136. The card is tested first, so for an MMC the `app` flag plays no part. Masking the index
    // with 63 keeps it within its group of 64.
    static size_t slot(const std::optional<CommandId>& c, protocol::CardKind card) {
        if (!c) return kNoCommand;
        return (card == protocol::CardKind::Mmc ? 128u : c->app ? 64u : 0u) + (c->index & 63u);
    }

    // Both ends are compared on each call because times need not arrive in rising order: a block
    // is given by its start, which may lie before a frame already counted.
    void seen(int64_t ps) {
        if (!firstPs || ps < *firstPs) firstPs = ps;
        if (!lastPs || ps > *lastPs) lastPs = ps;
    }
    // Each frame is entered twice, in its command's slot and in the totals; the note adds the
    // problems that the data phase found for it.
    void frame(const Meaning& m, const FrameNote& n) {
        CommandStats& s = commands[slot(m.command, m.card)];
        ++frames;
        if (m.kind == RecordKind::Command) {
            ++commandFrames;
            ++s.count;
        } else {
            ++responseFrames;
            ++s.responses;
        }
        s.problems.add(m.problems, n.problems);
        problems.add(m.problems, n.problems);
        // Busy times of responses and of written blocks share one list, so a command's min, median
        // and max are over both kinds.
        if (n.r1b && n.busy) s.busy.push_back(*n.busy);
    }
    void block(const DataBlock& b, protocol::CardKind card, const TimeDisplay& time) {
        CommandStats& s = commands[slot(b.command, card)];
        ++s.dataBlocks;
        ++dataBlocks;
        s.dataBytes += b.bytes.size();
        dataBytes += b.bytes.size();
        if (b.problems & dataphase::kDataCrc16) ++s.crc16Errors;
        s.problems.add(0, b.problems);
        problems.add(0, b.problems);
        if (b.busy) s.busy.push_back(*b.busy);
        // The direction is the block's own, so a command's slot needs no direction and the two
        // ways add up over all commands.
        Way& way = b.written() ? write : read;
        ++way.blocks;
        way.bytes += b.bytes.size();
        // Without a conversion to picoseconds the blocks and bytes still count, but spanPs stays 0
        // and no throughput is given.
        if (!time.toPicoseconds) return;
        const auto& ps = *time.toPicoseconds;
        // Blocks with the same command record belong to one transfer, whose time runs on through
        // the gaps between them. Two blocks that end 1 ms and 2 ms after the command's start add 2
        // ms in all, not 3 ms.
        if (transfer != b.commandRecord) {
            closeTransfer();
            transfer = b.commandRecord;
            transferWrites = b.written();
            transferFrom = ps.apply(b.commandTime);
        }
        // The busy time is added in host units before the conversion, as b.end is in host units
        // too.
        transferTo = std::max(transferTo, ps.apply(b.end + b.busy.value_or(0)));
    }
    // Adds the open transfer's time to its direction, and does nothing to the spans when none is
    // open. Clearing transferTo matters because `block` takes a maximum against it: an old end
    // must not carry over into the next transfer.
    void closeTransfer() {
        if (transfer) (transferWrites ? write : read).spanPs += transferTo - transferFrom;
        transfer.reset();
        transferTo = 0;
    }
};

// The problems but the CRCs, "no_response 2, status_error 1".
std::string otherProblems(const ProblemCounts& p, const char* separator) {
    // The separator is the caller's because the CSV table has to keep the whole list in one cell:
    // it passes a space, the text table a comma.
    std::string out;
    p.each(false, [&](std::string_view name, uint64_t n) {
        if (!n) return;
        if (!out.empty()) out += separator;
        fmt::format_to(std::back_inserter(out), "{} {}", name, n);
    });
    return out;
}

// Bytes a second, as people read it: "12.3 MB/s", "512 B/s".
std::string throughputText(double bytesPerSecond) {
    static const char* units[] = {"B/s", "kB/s", "MB/s", "GB/s"};
    int u = 0;
    // Three significant digits would turn 999.5 and above into "1e+03", so the unit changes there:
    // 999.6 B/s reads "1 kB/s".
    while (u < 3 && bytesPerSecond >= 999.5) {
        bytesPerSecond /= 1000;
        ++u;
    }
    return fmt::format("{:.3g} {}", bytesPerSecond, units[u]);
}

// A short time, three digits: "2.56us", "1.20ms", "0".
std::string shortTime(int64_t ps) {
    if (ps == 0) return "0";
    static const char* units[] = {"ps", "ns", "us", "ms", "s"};
    double v = static_cast<double>(ps);
    int u = 0;
    // The same limit as for throughput: 2560000 ps is divided twice and reads "2.56us". Past
    // seconds there is no further unit, so the loop stops at 4.
    while (u < 4 && v >= 999.5) {
        v /= 1000;
        ++u;
    }
    return fmt::format("{:.3g}{}", v, units[u]);
}

// min, median (the lower middle one of an even count) and max, sorted in place.
struct Spread {
    int64_t min, median, max;
};
// `v` must not be empty, as front and back are read unchecked; the callers test that first. Of 4
// values the median is the one at index 1, of 5 the one at index 2, so it is always a time that
// was measured.
Spread spread(std::vector<int64_t>& v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[(v.size() - 1) / 2], v.back()};
}

int64_t toPs(int64_t host, const TimeDisplay& time) {
    return time.toPicoseconds ? time.toPicoseconds->apply(host) : host;
}

std::string wayText(const char* name, const Way& w) {
    std::string out = fmt::format("{} {} in {}", name, counted(w.bytes, "byte"), counted(w.blocks, "block"));
    // A span of 0 means that no time is known, and it would divide by zero. Otherwise bytes * 1e12
    // / ps gives bytes a second: 512 bytes in 41 us make 12.5 MB/s.
    if (w.spanPs > 0)
        out += " at " + throughputText(static_cast<double>(w.bytes) * 1e12 / static_cast<double>(w.spanPs));
    return out;
}

// The command of a slot, as its command set has it.
const protocol::CommandInfo& infoOf(size_t slot) {
    // Undoes Summary::slot: 105 becomes application command 41, 136 command 8 of the MMC set.
    // kNoCommand must not be passed: 192 would come out as the MMC set's command 0, so callers
    // test for it first.
    return protocol::commandInfo({static_cast<uint8_t>(slot & 63u), slot >= 64 && slot < 128},
                                 slot >= 128 ? protocol::CardKind::Mmc : protocol::CardKind::Sd);
}

using Clocks = std::optional<std::vector<ClockRate>>;

std::string textSummary(Summary& s, const Clocks& clocks, const SummaryInputs& in, const OutputTarget& t) {
    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "capture    {}\n", common::printable(t.capture));
    fmt::format_to(o, "records    {} ({}, {}), {} ({})\n", counted(s.frames, "frame"),
                   counted(s.commandFrames, "command"), counted(s.responseFrames, "response"),
                   counted(s.dataBlocks, "data block"), counted(s.dataBytes, "byte"));
    // firstPs is empty for two reasons, told apart below: the capture has no time scale, or it has
    // one but nothing passed the filter.
    if (s.firstPs) {
        fmt::format_to(o, "time       {} to {} ({})\n", engineeringTime(*s.firstPs), engineeringTime(*s.lastPs),
                       engineeringTime(*s.lastPs - *s.firstPs));
    } else if (!t.time.toPicoseconds) {
        out += "time       unknown: the capture gives no sample rate\n";
    } else {
        out += "time       no records\n";
    }
    out += "clock      ";
    // No list at all and an empty list differ: the first means that rates could not be measured,
    // the second that none was found.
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
        // s.sampling runs parallel to in.sampling, one entry for each problem in the same order;
        // writeSummary sizes it before counting.
        const Summary::InSpan& n = s.sampling[k];
        const std::string frames = counted(n.frames, "frame");
        if (n.crcFailures)
            fmt::format_to(o, "           {} decoded there, {} with {}: likely the sampling's, not the bus's\n", frames,
                           n.crcFailures, n.crcFailures == 1 ? "a CRC failure" : "CRC failures");
        else if (n.frames)
            fmt::format_to(o, "           {} decoded there, with no CRC failure\n", frames);
    }
    out += "data       ";
    if (!s.read.blocks && !s.write.blocks) out += "no blocks";
    if (s.read.blocks) out += wayText("read", s.read);
    if (s.write.blocks) out += (s.read.blocks ? ", " : "") + wayText("write", s.write);
    out += '\n';
    std::string problems;
    s.problems.each(true, [&](std::string_view name, uint64_t n) {
        if (!n) return;
        if (!problems.empty()) problems += ", ";
        fmt::format_to(std::back_inserter(problems), "{} {}", name, n);
    });
    fmt::format_to(o, "problems   {}\n", problems.empty() ? "none" : problems);
    // The header waits for the first slot that has something to show, so a summary without records
    // ends after the problems line.
    bool header = false;
    for (size_t k = 0; k < kSlots; ++k) {
        CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        if (!header) {
            fmt::format_to(o, "\n{:<8} {:<24} {:>6} {:>9} {:>5} {:>6} {:>10} {:>5}  {:<26}  {}\n", "command", "name",
                           "count", "responses", "crc7", "blocks", "data bytes", "crc16", "busy min/median/max",
                           "problems");
            header = true;
        }
        std::string command = "-", name = "(responses to no command)";
        if (k != kNoCommand) {
            const auto& info = infoOf(k);
            command = info.id.text();
            name = info.name.empty() ? "(reserved)" : std::string(info.name);
        }
        std::string busy;
        if (!c.busy.empty()) {
            // Sorting the host times and converting just the three picked saves a conversion for
            // each value.
            const Spread b = spread(c.busy);
            busy = shortTime(toPs(b.min, t.time)) + "/" + shortTime(toPs(b.median, t.time)) + "/" +
                   shortTime(toPs(b.max, t.time));
        }
        // Both CRC counts are left out of this list because they have columns of their own.
        const std::string listed = otherProblems(c.problems, ", ");
        // The widths have to match those of the header above. Padding leaves spaces at the end
        // where the last columns are empty, and these are trimmed.
        std::string line = fmt::format("{:<8} {:<24} {:>6} {:>9} {:>5} {:>6} {:>10} {:>5}  {:<26}  {}", command, name,
                                       c.count, c.responses, c.problems.frame[0], c.dataBlocks, c.dataBytes,
                                       c.crc16Errors, busy, listed);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        out += '\n';
    }
    return out;
}

// Every kind, or (`seenOnly`) those that occurred.
std::string jsonProblems(const ProblemCounts& p, bool seenOnly) {
    std::string out = "{";
    // The opening brace makes the size 1, so anything longer means that an entry came before and a
    // comma is due.
    p.each(true, [&](std::string_view name, uint64_t n) {
        if (seenOnly && !n) return;
        fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", out.size() > 1 ? "," : "", name, n);
    });
    return out + '}';
}

// The result goes into JSON unquoted, as a number or null. The CSV builder calls it only with a
// conversion at hand, so "null" does not reach a cell.
std::string jsonSeconds(int64_t host, const TimeDisplay& time) {
    return time.toPicoseconds ? exactSeconds(time.toPicoseconds->apply(host)) : "null";
}

std::string jsonWay(const Way& w) {
    std::string out = fmt::format("{{\"blocks\":{},\"bytes\":{},\"seconds\":", w.blocks, w.bytes);
    // Both keys are written either way, as null without a span, so a reader finds the same fields
    // in each object.
    if (w.spanPs > 0)
        out += fmt::format("{},\"bytes_per_s\":{}}}", exactSeconds(w.spanPs),
                           static_cast<uint64_t>(std::llround(static_cast<double>(w.bytes) * 1e12 /
                                                              static_cast<double>(w.spanPs))));
    else
        out += "null,\"bytes_per_s\":null}";
    return out;
}

std::string jsonSummary(Summary& s, const Clocks& clocks, const SummaryInputs& in, const OutputTarget& t) {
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
            // samples_per_cycle is the rounded display text set in without quotes: 50 MHz over
            // 24.68 MHz gives the number 2.0.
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
        // The optional fields become null, and `text` repeats the sentence of the text summary, so
        // both formats give the same advice.
        fmt::format_to(o, "{}{{\"from_s\":{},\"to_s\":{},\"clock_hz\":{},\"samples_per_cycle\":{},\"aliased\":{},"
                          "\"enough_hz\":{},\"frames\":{},\"crc7_failures\":{},\"text\":{}}}",
                       k ? "," : "", exactSeconds(p.fromPs), exactSeconds(p.toPs),
                       p.clockHz ? std::to_string(std::llround(*p.clockHz)) : "null",
                       p.samplesPerCycle ? samplesPerCycleText(*p.samplesPerCycle) : "null", p.aliased,
                       p.enoughHz ? std::to_string(*p.enoughHz) : "null", s.sampling[k].frames,
                       s.sampling[k].crcFailures, common::jsonString(samplingText(p, in.sampleRate)));
    }
    out += ']';
    fmt::format_to(o, ",\"data\":{{\"read\":{},\"write\":{}}}", jsonWay(s.read), jsonWay(s.write));
    // The totals list every code, zeros too, so their keys do not change from run to run; the
    // commands below list just the codes that occurred.
    fmt::format_to(o, ",\"problems\":{},\"by_command\":[", jsonProblems(s.problems, false));
    bool first = true;
    for (size_t k = 0; k < kSlots; ++k) {
        CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        // The comma hangs on a flag and not on `k`, since the slots skipped above would leave a
        // stray one.
        if (!first) out += ',';
        first = false;
        if (k != kNoCommand) {
            const auto& info = infoOf(k);
            // The names pass through jsonString, which supplies the quotes; that is why null can
            // stand in the same place unquoted.
            fmt::format_to(o, "{{\"command\":\"{}\",\"name\":{},\"response\":{},", info.id.text(),
                           info.name.empty() ? "null" : common::jsonString(info.name),
                           info.response == protocol::Response::Unknown ? "null"
                                                                       : common::jsonString(protocol::responseName(info.response)));
        } else {
            out += "{\"command\":null,\"name\":null,\"response\":null,";
        }
        fmt::format_to(o, "\"count\":{},\"responses\":{},\"crc7_failures\":{},\"problems\":{},\"data_bytes\":{},"
                          "\"data_blocks\":{},\"crc16_errors\":{},\"busy_s\":",
                       c.count, c.responses, c.problems.frame[0], jsonProblems(c.problems, true), c.dataBytes,
                       c.dataBlocks, c.crc16Errors);
        // Both branches also close the command's object: "null}" here, and the last two braces of
        // the format below.
        if (c.busy.empty()) {
            out += "null}";
        } else {
            const Spread b = spread(c.busy);
            fmt::format_to(o, "{{\"count\":{},\"min\":{},\"median\":{},\"max\":{}}}}}", c.busy.size(),
                           jsonSeconds(b.min, t.time), jsonSeconds(b.median, t.time), jsonSeconds(b.max, t.time));
        }
    }
    out += "]}\n";
    return out;
}

std::string csvSummary(Summary& s, const TimeDisplay& time) {
    // The table has 13 columns, and each row below is built from groups of 3, 7 and 3 cells. A new
    // column has to be added here and in both branches of its group.
    std::string out = "command,name,response,count,responses,crc7_failures,problems,data_bytes,data_blocks,"
                      "crc16_errors,busy_min_s,busy_median_s,busy_max_s\n";
    for (size_t k = 0; k < kSlots; ++k) {
        CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        // Responses to no command leave their first three cells empty, which sets them apart from
        // a reserved command: that one has its id but no name.
        if (k != kNoCommand) {
            const auto& info = infoOf(k);
            fmt::format_to(std::back_inserter(out), "{},{},{},", info.id.text(), info.name,
                           protocol::responseName(info.response));
        } else {
            out += ",,,";
        }
        fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},", c.count, c.responses, c.problems.frame[0],
                       otherProblems(c.problems, " "), c.dataBytes, c.dataBlocks, c.crc16Errors);
        // Two commas make the three empty busy cells. They are also left empty when busy times
        // exist but cannot be put in seconds.
        if (!c.busy.empty() && time.toPicoseconds) {
            const Spread b = spread(c.busy);
            fmt::format_to(std::back_inserter(out), "{},{},{}\n", jsonSeconds(b.min, time), jsonSeconds(b.median, time),
                           jsonSeconds(b.max, time));
        } else {
            out += ",,\n";
        }
    }
    return out;
}

} // namespace

bool writeSummary(const ViewOptions& options, const OutputTarget& t, const store::Records& records,
                  const SummaryInputs& in, const mmc::common::InterruptFlag* interrupted,
                  dataphase::DataPhaseWalk* data) {
    const RecordFilter filter(options, t.time);
    Summary s;
    // Held in a local of its own because `frames` may refer to it for the rest of the function.
    const store::Records other = in.other();
    const store::Records& frames = t.viewDat ? other : records;
    // With --only, the stretches of the bus the selected records take, for
    // the clock rates.
    const bool spanned = !options.only.empty();
    std::vector<ClockSpan> spans;
    // Separate from the filter, this interpreter follows the whole run of frames and tells which
    // command set is in force.
    protocol::Interpreter frameView(false, options.card);
    s.sampling.resize(in.sampling.size());
    // The blocks before a time, counted by the command set of the frames before them.
    DataBlock b;
    // Takes blocks until none is left before the given time; with no time, all that remain. It
    // uses `data` unchecked, so call it only where `data` is set.
    auto blocks = [&](std::optional<int64_t> before) {
        // `b` is declared outside and filled anew on each turn. Blocks the filter refuses are
        // still taken, or they would hold up those behind them.
        while (data->takeBlock(before, b)) {
            if (!filter.accepts(b)) continue;
            s.block(b, frameView.state().card, t.time);
            if (spanned) spans.push_back({b.start, b.end, 0, 0});
            if (t.time.toPicoseconds) s.seen(t.time.toPicoseconds->apply(b.start));
        }
    };
    Meaning m;
    const uint64_t nf = frames.size();
    // Interpreting a frame needs the one after it. Keeping that one for the next turn means that
    // each record is fetched from the store once.
    MmcRecord frame{}, nextFrame{};
    if (nf > 0) nextFrame = frames[0];
    for (uint64_t kf = 0; kf < nf; ++kf) {
        if (interrupted && *interrupted) return false;
        frame = nextFrame;
        if (kf + 1 < nf) nextFrame = frames[kf + 1];
        FrameNote note;
        if (data) {
            // The order matters: the walk is brought up to this frame, the blocks before it are
            // counted while frameView still has the state of the earlier frames, and then the
            // frame's own note is taken.
            data->advanceTo(kf);
            if (data->interrupted()) return false;
            blocks(frame.timestamp);
            note = data->takeNote(kf);
        }
        // Interpreted before the filter is asked, so that a frame left out still updates the state
        // by which later frames and blocks are read. The last frame has no successor and passes
        // null.
        frameView.interpret(frame, kf + 1 < nf ? &nextFrame : nullptr, m);
        if (!filter.accepts(frame, m)) continue;
        s.frame(m, note);
        if (t.time.toPicoseconds) {
            const int64_t ps = t.time.toPicoseconds->apply(frame.timestamp);
            // Both ends of a span count as inside, and a frame within two overlapping problems is
            // counted for each.
            for (size_t j = 0; j < in.sampling.size(); ++j)
                if (ps >= in.sampling[j].fromPs && ps <= in.sampling[j].toPs) {
                    ++s.sampling[j].frames;
                    s.sampling[j].crcFailures += (m.problems & protocol::kProblemCrc7) != 0;
                }
        }
        // A frame's span is given by a length and not an end: the end is set to the lowest int64,
        // and the length is its bits less one, the steps from the first bit to the last.
        if (spanned)
            spans.push_back({frame.timestamp, std::numeric_limits<int64_t>::min(), 0,
                             static_cast<uint16_t>((m.frameLength == 128 ? kLongFrameBits : kShortFrameBits) - 1)});
        if (t.time.toPicoseconds) s.seen(t.time.toPicoseconds->apply(frame.timestamp));
    }
    if (data) {
        // Blocks after the last frame have no frame to bring them in, so the walk is taken to its
        // end and the rest collected without a time limit.
        data->advanceTo(nf);
        if (data->interrupted()) return false;
        blocks(std::nullopt);
    }
    // `block` closes a transfer only when the next one begins, so without this call the last
    // transfer's time would be missing from the throughput.
    s.closeTransfer();
    // In the order of their anchors: a block may start before a frame written ahead of it.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const ClockSpan& x, const ClockSpan& y) { return x.anchor < y.anchor; });
    // The survey's rates fit only when neither --only nor a time window narrows the view;
    // otherwise the rates are measured again over the window or the selected spans. The outer
    // optional tells whether a survey was made, the inner one whether it had rates to give, so a
    // finished survey without rates is not repeated. With no changes to measure from, the clock is
    // reported as unknown.
    const bool whole = !spanned && !options.fromPs && !options.toPs;
    const Clocks clocks = whole && in.wholeCapture ? *in.wholeCapture
                          : in.clocks.changes      ? measureClocks(in.clocks, options.fromPs, options.toPs,
                                                                   spanned ? &spans : nullptr)
                                                   : std::nullopt;
    // The CSV is the table of commands alone, so the clock rates and sampling problems do not go
    // to it.
    switch (t.format) {
    case OutputFormat::Text: writeAll(t.out, textSummary(s, clocks, in, t)); break;
    case OutputFormat::Jsonl: writeAll(t.out, jsonSummary(s, clocks, in, t)); break;
    case OutputFormat::Csv: writeAll(t.out, csvSummary(s, t.time)); break;
    }
    return true;
}

} // namespace mmc::decode
