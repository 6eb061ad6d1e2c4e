/*
 * Chooses which records to show and presents them, either one by one or as a summary. The options
 * parsed here fill a ViewOptions; present then runs each record with its successor through an
 * Interpreter, asks RecordFilter, and writes what passes. With --summary the same walk feeds
 * counters instead, once over frames and once over data bytes. One decode yields just one of the
 * two, so measureForSummary has to run first to decode the other mode and measure the clock rates.
 */
#include "record_view.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace mmc::decode {

using protocol::CommandId;
using protocol::Meaning;
using protocol::RecordKind;

// --- options

std::optional<int64_t> parseTime(std::string_view text) {
    // Works in integers to stay exact. "3.4ms" gives whole 3, frac 4, fracDigits 1 and exponent 9,
    // hence 3 * 10^9 + 4 * 10^8 = 3400000000 ps. A sign is refused, as is a text without digits,
    // while "1." and ".5" are accepted.
    size_t at = 0;
    uint64_t whole = 0, frac = 0;
    unsigned fracDigits = 0;
    bool any = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any = true) {
        // Stops before the next digit could overflow: up to this bound, ten times the value plus 9
        // still fits in 64 bits.
        if (whole > (UINT64_MAX - 9) / 10) return std::nullopt;
        whole = whole * 10 + static_cast<uint64_t>(text[at] - '0');
    }
    if (at < text.size() && text[at] == '.') {
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any = true) {
            // Twelve digits reach a picosecond in the largest unit and keep frac below 10^12;
            // further zeros are skipped without being counted.
            if (fracDigits == 12) {
                if (text[at] != '0') return std::nullopt; // finer than a picosecond in any unit
                continue;
            }
            frac = frac * 10 + static_cast<uint64_t>(text[at] - '0');
            ++fracDigits;
        }
    }
    if (!any) return std::nullopt;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string_view unit = text.substr(at);
    unsigned exponent; // picoseconds per unit, as a power of ten
    if (unit.empty() || unit == "s") exponent = 12;
    else if (unit == "ms") exponent = 9;
    else if (unit == "us") exponent = 6;
    else if (unit == "ns") exponent = 3;
    else if (unit == "ps") exponent = 0;
    else return std::nullopt;
    // The unit is only known after the digits, so surplus ones are removed here: "1.5000ns" has
    // frac 5000 and four digits, which become 500 and three, giving 1500 ps. "1.5ps" is refused.
    if (fracDigits > exponent) {
        // Only zeros may go beyond the picosecond.
        for (unsigned k = exponent; k < fracDigits; ++k, frac /= 10)
            if (frac % 10 != 0) return std::nullopt;
        fracDigits = exponent;
    }
    uint64_t scale = 1;
    for (unsigned k = 0; k < exponent; ++k) scale *= 10;
    uint64_t fracScale = 1;
    for (unsigned k = fracDigits; k < exponent; ++k) fracScale *= 10;
    // After this check the product is at most INT64_MAX and the fraction adds less than 10^12, so
    // the unsigned sum cannot wrap and the next test sees its true value.
    if (whole > static_cast<uint64_t>(INT64_MAX) / scale) return std::nullopt;
    const uint64_t ps = whole * scale + frac * fracScale;
    if (ps > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(ps);
}

// Looks up each comma-separated item with surrounding spaces removed. One item may add several
// commands, as findCommands returns a list. The first item that matches nothing goes into `bad`
// for the error message, and the whole list is refused.
std::optional<std::vector<CommandId>> parseCommandList(std::string_view list, std::string& bad) {
    std::vector<CommandId> out;
    size_t at = 0;
    // The `<=` lets an empty list, or the end after a trailing comma, be looked up as an empty
    // item instead of being skipped silently.
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        std::string_view item = list.substr(at, end - at);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        const auto found = protocol::findCommands(item);
        if (found.empty()) {
            bad = std::string(item);
            return std::nullopt;
        }
        out.insert(out.end(), found.begin(), found.end());
        at = end + 1;
    }
    return out;
}

// The callbacks hold `o` by reference, so the options object must live until the command line has
// been parsed.
void addViewOptions(CLI::App& app, ViewOptions& o) {
    app.add_flag("--explain", o.explain, "Text output: also each command's name and the decoded fields");
    app.add_flag("--summary", o.summary,
                 "Instead of the records: per command the count, responses, CRC failures and problems; the time "
                 "span, the clock rates, the data bytes (text, or one JSON object with --format jsonl)");
    app.add_option_function<std::string>(
           "--from",
           [&o](const std::string& s) {
               o.fromPs = parseTime(s);
               if (!o.fromPs) throw CLI::ValidationError("--from", "'" + s + "' is not a time (e.g. 3.4ms, 120us, 0.5)");
           },
           "Show only records at or after this time (s, ms, us, ns, ps; plain: seconds)")
        ->type_name("TIME");
    app.add_option_function<std::string>(
           "--to",
           [&o](const std::string& s) {
               o.toPs = parseTime(s);
               if (!o.toPs) throw CLI::ValidationError("--to", "'" + s + "' is not a time (e.g. 3.4ms, 120us, 0.5)");
               // The range is half-open, so equal times would select nothing and are refused too.
               // CLI11 runs the callbacks in the order the options were added, so --from must stay
               // registered before --to.
               if (o.fromPs && *o.toPs <= *o.fromPs) throw CLI::ValidationError("--to", "'" + s + "' is not after --from");
           },
           "Show only records before this time")
        ->type_name("TIME");
    app.add_option_function<std::string>(
           "--only",
           [&o](const std::string& s) {
               std::string bad;
               auto list = parseCommandList(s, bad);
               if (!list)
                   throw CLI::ValidationError("--only", "'" + bad + "' is no command (CMD17, ACMD41, or a name such as "
                                                                    "SEND_STATUS)");
               o.only = std::move(*list);
           },
           "Show only these commands, their responses and their data bytes: CMD17,ACMD41 or names "
           "(READ_SINGLE_BLOCK)")
        ->type_name("LIST");
}

// --- filter

RecordFilter::RecordFilter(const ViewOptions& options, const TimeDisplay& time) : options_(options), time_(time) {}

// Takes times from --from up to but not including --to, and then the --only list. A record for
// which the interpreter found no command never passes a non-empty list.
bool RecordFilter::accepts(const MmcRecord& r, const Meaning& m) const {
    if (options_.fromPs || options_.toPs) {
        // Dereferenced unchecked: present refuses --from and --to when there is no scale to
        // picoseconds, so a caller must make that check first.
        const int64_t ps = time_.toPicoseconds->apply(r.timestamp);
        if (options_.fromPs && ps < *options_.fromPs) return false;
        if (options_.toPs && ps >= *options_.toPs) return false;
    }
    if (!options_.only.empty()) {
        if (!m.command) return false;
        bool listed = false;
        for (const auto& c : options_.only) listed = listed || c == *m.command;
        if (!listed) return false;
    }
    return true;
}

// --- the clock

std::optional<std::vector<ClockRate>> measureClocks(const store::ChangeStore& changes, const capture::TimeBase& timeBase,
                                                    bool ticksAreSamples, std::optional<int64_t> fromPs,
                                                    std::optional<int64_t> toPs) {
    // Measures the periods between rising edges, joins similar ones into runs and runs into rates,
    // listed in the order they first appear. Returns nothing if ticks cannot be converted to time,
    // but an empty list if no run was long enough.
    const auto toPsScale = capture::TickScale::between(timeBase, capture::kPicosecond);
    if (!toPsScale) return std::nullopt;
    // A run of cycles whose periods stay near their mean is one clock
    // rate; a stopped clock, a switch of rate or a glitch ends it. Runs too
    // short to tell a rate (a glitch's) are left out; runs at the same rate
    // (within 5%) count together.
    constexpr uint64_t kShortestRun = 16;
    const double resolution = ticksAreSamples ? 1.0 : 0.0; // a period may be a sample off
    struct Run {
        int64_t first = 0, last = 0;
        uint64_t cycles = 0;
    };
    struct Rate {
        double ticks = 0; // over all its runs
        uint64_t cycles = 0;
    };
    std::vector<Rate> rates;
    Run run;
    // Ends the current run. It joins the first known rate within 5% or starts a new one; ticks and
    // cycles are summed, so long runs weigh more in the mean.
    auto close = [&] {
        if (run.cycles < kShortestRun) return;
        const double period = static_cast<double>(run.last - run.first) / static_cast<double>(run.cycles);
        for (auto& rate : rates)
            if (std::fabs(rate.ticks / static_cast<double>(rate.cycles) - period) <= 0.05 * period) {
                rate.ticks += static_cast<double>(run.last - run.first);
                rate.cycles += run.cycles;
                return;
            }
        rates.push_back({static_cast<double>(run.last - run.first), run.cycles});
    };
    std::optional<int64_t> last;
    // The first change is sample 0, which is no edge: a rising edge is a
    // change to CLK high from a change with CLK low.
    bool high = true;
    auto cursor = changes.cursor();
    store::Change c;
    while (cursor.next(c)) {
        const bool clk = (c.levels & capture::kClkBit) != 0;
        // Changes on other lines also arrive here with CLK still high, so the level alone does not
        // mark an edge.
        const bool rising = clk && !high;
        high = clk;
        if (!rising) continue;
        const int64_t t = c.tick;
        const int64_t ps = toPsScale->apply(t);
        // `last` stays unset for edges before the range, so the first period starts at the first
        // edge inside it and none reaches across --from.
        if (fromPs && ps < *fromPs) continue;
        if (toPs && ps >= *toPs) break;
        if (last) {
            const int64_t period = t - *last;
            const double mean = run.cycles ? static_cast<double>(run.last - run.first) / static_cast<double>(run.cycles) : 0;
            // A period may differ from the run's mean by a quarter, plus 1.5 ticks where ticks are
            // samples. With a mean of 4 samples the limit is 1 + 1.5 = 2.5, so periods of 2 to 6
            // continue the run.
            if (run.cycles && std::fabs(static_cast<double>(period) - mean) <= 0.25 * mean + 1.5 * resolution) {
                run.last = t;
                ++run.cycles;
            } else {
                close();
                // The period that broke the run becomes the first cycle of the next, so a change
                // of rate loses no cycle.
                run = {*last, t, 1};
            }
        }
        last = t;
    }
    // The last run has no deviating period after it to end it, so it has to be closed here.
    close();
    std::vector<ClockRate> out;
    const double psPerTick = static_cast<double>(toPsScale->p()) / static_cast<double>(toPsScale->q());
    // Cycles divided by elapsed seconds: 100 cycles over 1000 ticks of 1000 ps are 10^14 / 10^6 =
    // 10^8 Hz.
    for (const auto& r : rates) out.push_back({1e12 * static_cast<double>(r.cycles) / (r.ticks * psPerTick), r.cycles});
    return out;
}

ClockEdges countClockEdges(const store::ChangeStore& changes, const capture::TickScale& ticksToHost,
                           const std::optional<capture::TickScale>& ticksToPs) {
    // As the decoder: the low phase from the last falling edge (time 0
    // before the first), by unsigned difference.
    constexpr int64_t kLongestGlitch = 256;
    // Counts the rising edges and, among them, those whose low phase is at most kLongestGlitch
    // host units. After a fall at 1000, a rise at 1200 counts as ignored and one at 1300 does not;
    // both count in `rising`.
    ClockEdges e;
    int64_t lastFall = 0, lastFallTick = 0;
    bool fell = false;
    bool high = true; // sample 0 is no edge
    bool first = true;
    auto cursor = changes.cursor();
    store::Change c;
    while (cursor.next(c)) {
        const bool clk = (c.levels & capture::kClkBit) != 0;
        // The first change only supplies the starting level, whether CLK is high or low.
        if (first) {
            first = false;
            high = clk;
            continue;
        }
        // A change that leaves CLK as it was concerns other lines and must not move lastFall.
        if (clk == high) continue;
        high = clk;
        const int64_t t = ticksToHost.apply(c.tick);
        if (!clk) {
            lastFall = t;
            lastFallTick = c.tick;
            fell = true;
            continue;
        }
        ++e.rising;
        const auto low = static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(lastFall));
        if (low > kLongestGlitch) continue;
        ++e.ignored;
        if (!fell) continue; // a low phase from time 0 is none the clock made
        e.longestIgnored = std::max(e.longestIgnored, low);
        if (ticksToPs) {
            // Computed from the ticks and not from `low`, so that rounding to host units does not
            // enter the time in picoseconds.
            const int64_t ps = ticksToPs->apply(c.tick) - ticksToPs->apply(lastFallTick);
            e.longestIgnoredPs = std::max(e.longestIgnoredPs.value_or(0), ps);
        }
    }
    return e;
}

SummaryInputs measureForSummary(const ViewOptions& options, const store::ChangeStore& changes, ProtoInterfaceFn entry,
                                bool viewDat, const capture::TickScale& ticksToHost, const capture::TimeBase& timeBase,
                                bool ticksAreSamples, const std::string& name, const DecodeSettings& settings,
                                const store::RecordStoreOptions& records) {
    SummaryInputs in;
    // Without --summary the second decode is skipped and the result stays unmeasured.
    if (!options.summary) return in;
    in.measured = true;
    // The opposite mode to the main decode: frames if data bytes were asked for, data bytes
    // otherwise. Its records go into a store of their own, which the result owns.
    DecodeHost other(!viewDat);
    other.bind(entry);
    in.otherStore = std::make_unique<store::RecordStore>(records);
    const DecodeOutcome o = other.decodeInto(*serveStore(changes, ticksToHost, name), *in.otherStore, settings);
    // Tested before the record limit, so an interrupted decode is reported as such; the clocks are
    // then left unmeasured.
    if (o.interrupted) {
        in.interrupted = true;
        return in;
    }
    if (o.tooMany)
        throw TooManyRecords("more than " + std::to_string(o.count) + " records in the other mode (" +
                             (viewDat ? "frames" : "data bytes") + ", for the summary); raise --max-records");
    // Limited to the same time range as the records, so the rates describe the part of the capture
    // being summarized.
    in.clocks = measureClocks(changes, timeBase, ticksAreSamples, options.fromPs, options.toPs);
    return in;
}

// --- the summary

namespace {

void writeAll(std::FILE* out, const std::string& s) {
    // The flush belongs to the check, since an error may only appear when the stream's buffer is
    // written out.
    if (std::fwrite(s.data(), 1, s.size(), out) != s.size() || std::fflush(out) != 0 || std::ferror(out))
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
}

// Counters for one row of the summary. dataBlocks and problems need no test in seen(), because
// neither grows without one of the three counters tested there.
struct CommandStats {
    uint64_t count = 0, responses = 0, dataBytes = 0, dataBlocks = 0;
    uint64_t problems[protocol::kProblemKinds] = {};
    bool seen() const { return count || responses || dataBytes; }
};

// Totals and per-command counters, filled only with records that passed the filter. Each record
// goes through frame or byte, which raise the row and the total together so that the two agree.
struct Summary {
    // Commands, then application commands, then responses to no command.
    CommandStats commands[129];
    uint64_t frames = 0, commandFrames = 0, responseFrames = 0, dataBytes = 0, dataBlocks = 0;
    uint64_t problems[protocol::kProblemKinds] = {};
    std::optional<int64_t> firstPs, lastPs;

    // Slots 0 to 63 are commands, 64 to 127 application commands and 128 is for no command: ACMD41
    // lands in 64 + 41 = 105. idOf reverses this for slots below 128 only.
    static size_t slot(const std::optional<CommandId>& c) { return c ? (c->app ? 64u : 0u) + (c->index & 63u) : 128u; }

    // Keeps minimum and maximum instead of first and last call, because the frames and the data
    // bytes are two passes that each start from the beginning.
    void seen(int64_t ps) {
        if (!firstPs || ps < *firstPs) firstPs = ps;
        if (!lastPs || ps > *lastPs) lastPs = ps;
    }
    // Whatever is not a command counts as a response, and one frame may add to several problem
    // kinds, so the problem counts can add up to more than the frames.
    void frame(const Meaning& m) {
        CommandStats& s = commands[slot(m.command)];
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
    void byte(const MmcRecord& r, const Meaning& m) {
        CommandStats& s = commands[slot(m.command)];
        ++s.dataBytes;
        ++dataBytes;
        // A block is counted at its byte 0; if --from cuts that byte off, the remaining bytes add
        // to the byte count only.
        if (r.byteIndex == 0) {
            ++s.dataBlocks;
            ++dataBlocks;
        }
    }
};

// The problems but crc7, "no_response 2, status_error 1".
std::string otherProblems(const uint64_t (&p)[protocol::kProblemKinds], const char* separator) {
    std::string out;
    // Starts at 1 because bit 0 is the CRC failure, which the summaries show on its own.
    for (unsigned bit = 1; bit < protocol::kProblemKinds; ++bit) {
        if (!p[bit]) continue;
        if (!out.empty()) out += separator;
        fmt::format_to(std::back_inserter(out), "{} {}", protocol::problemName(bit), p[bit]);
    }
    return out;
}

std::string rateText(double hz) {
    static const char* units[] = {"Hz", "kHz", "MHz", "GHz"};
    int u = 0;
    // The limit is 999.95 and not 1000 because one decimal would round it up to "1000.0": 999960
    // Hz becomes 0.99996 MHz and prints as "1.000 MHz".
    while (u < 3 && hz >= 999.95) {
        hz /= 1000;
        ++u;
    }
    // Keeps four significant digits, with limits set where rounding would add one: 9.9996 prints
    // as "10.00" and not "10.000".
    const int decimals = hz < 9.9995 ? 3 : hz < 99.995 ? 2 : 1;
    return fmt::format("{:.{}f} {}", hz, decimals, units[u]);
}

CommandId idOf(size_t slot) { return {static_cast<uint8_t>(slot & 63u), slot >= 64}; }

std::string textSummary(const Summary& s, const SummaryInputs& in, const OutputTarget& t) {
    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "capture    {}\n", t.capture);
    fmt::format_to(o, "records    {} frames ({} commands, {} responses), {} data bytes in {} blocks\n", s.frames,
                   s.commandFrames, s.responseFrames, s.dataBytes, s.dataBlocks);
    // firstPs is only set when a record passed the filter and its time could be converted; the two
    // branches after this tell which of these was lacking.
    if (s.firstPs) {
        fmt::format_to(o, "time       {} to {} ({})\n", engineeringTime(*s.firstPs), engineeringTime(*s.lastPs),
                       engineeringTime(*s.lastPs - *s.firstPs));
    } else if (!t.time.toPicoseconds) {
        out += "time       unknown: the capture gives no sample rate\n";
    } else {
        out += "time       no records\n";
    }
    out += "clock      ";
    if (!in.clocks) {
        out += "unknown: the capture gives no time\n";
    } else if (in.clocks->empty()) {
        out += "no steady clock\n";
    } else {
        for (size_t k = 0; k < in.clocks->size(); ++k)
            fmt::format_to(o, "{}{} ({} cycles)", k ? ", " : "", rateText((*in.clocks)[k].hz), (*in.clocks)[k].cycles);
        out += '\n';
    }
    std::string problems;
    if (s.problems[0]) problems = fmt::format("crc7 {}", s.problems[0]);
    const std::string others = otherProblems(s.problems, ", ");
    if (!others.empty()) problems += (problems.empty() ? "" : ", ") + others;
    fmt::format_to(o, "problems   {}\n", problems.empty() ? "none" : problems);
    bool header = false;
    for (size_t k = 0; k < 129; ++k) {
        const CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        // The table header waits for the first row, so a summary without any command activity ends
        // after the problems line.
        if (!header) {
            fmt::format_to(o, "\n{:<8} {:<24} {:>6} {:>9} {:>5} {:>10}  {}\n", "command", "name", "count",
                           "responses", "crc7", "data bytes", "problems");
            header = true;
        }
        std::string command = "-", name = "(responses to no command)";
        if (k < 128) {
            const auto& info = protocol::commandInfo(idOf(k));
            command = info.id.text();
            name = info.name.empty() ? "(reserved)" : std::string(info.name);
        }
        const std::string listed = otherProblems(c.problems, ", ");
        // The two spaces before the problems belong to the arguments, so a row without problems
        // has no trailing blanks.
        fmt::format_to(o, "{:<8} {:<24} {:>6} {:>9} {:>5} {:>10}{}{}\n", command, name, c.count, c.responses,
                       c.problems[0], c.dataBytes, listed.empty() ? "" : "  ", listed);
    }
    return out;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += ch;
        }
    }
    return out + '"';
}

// Every kind, or (`seenOnly`) those that occurred.
std::string jsonProblems(const uint64_t (&p)[protocol::kProblemKinds], bool seenOnly) {
    std::string out = "{";
    for (unsigned bit = 0; bit < protocol::kProblemKinds; ++bit) {
        if (seenOnly && !p[bit]) continue;
        // The opening brace is one character, so a greater length means an entry is already there
        // and a comma is due; the index would not do, as kinds may be skipped.
        fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", out.size() > 1 ? "," : "", protocol::problemName(bit),
                       p[bit]);
    }
    return out + '}';
}

std::string jsonSummary(const Summary& s, const SummaryInputs& in, const OutputTarget& t) {
    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "{{\"capture\":{},\"frames\":{},\"commands\":{},\"responses\":{},\"data_bytes\":{},"
                      "\"data_blocks\":{},",
                   jsonString(t.capture), s.frames, s.commandFrames, s.responseFrames, s.dataBytes, s.dataBlocks);
    if (s.firstPs)
        fmt::format_to(o, "\"time_from_s\":{},\"time_to_s\":{},\"span_s\":{},", exactSeconds(*s.firstPs),
                       exactSeconds(*s.lastPs), exactSeconds(*s.lastPs - *s.firstPs));
    else
        out += "\"time_from_s\":null,\"time_to_s\":null,\"span_s\":null,";
    out += "\"clocks\":";
    // null means that the rates could not be measured, an empty array that no steady clock was
    // found.
    if (!in.clocks) {
        out += "null";
    } else {
        out += '[';
        for (size_t k = 0; k < in.clocks->size(); ++k)
            fmt::format_to(o, "{}{{\"hz\":{},\"cycles\":{}}}", k ? "," : "",
                           static_cast<uint64_t>(std::llround((*in.clocks)[k].hz)), (*in.clocks)[k].cycles);
        out += ']';
    }
    // The totals list every problem kind, zeros included, so their keys are fixed; the entries per
    // command list only the kinds that occurred.
    fmt::format_to(o, ",\"problems\":{},\"by_command\":[", jsonProblems(s.problems, false));
    bool first = true;
    for (size_t k = 0; k < 129; ++k) {
        const CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        if (!first) out += ',';
        first = false;
        if (k < 128) {
            const auto& info = protocol::commandInfo(idOf(k));
            fmt::format_to(o, "{{\"command\":\"{}\",\"name\":{},\"response\":{},", info.id.text(),
                           info.name.empty() ? "null" : jsonString(info.name),
                           info.response == protocol::Response::Unknown ? "null"
                                                                       : jsonString(protocol::responseName(info.response)));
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

// Only the table per command fits the fixed columns, so totals, time span and clock rates are left
// out. Problems are joined by spaces, as in "no_response 2 status_error 1", because a comma would
// split the field.
std::string csvSummary(const Summary& s) {
    std::string out = "command,name,response,count,responses,crc7_failures,problems,data_bytes,data_blocks\n";
    for (size_t k = 0; k < 129; ++k) {
        const CommandStats& c = s.commands[k];
        if (!c.seen()) continue;
        if (k < 128) {
            const auto& info = protocol::commandInfo(idOf(k));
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

// Counts both kinds of record and writes the summary in one piece at the end, so an interruption
// returns false with nothing written.
bool summarize(const ViewOptions& options, const OutputTarget& t, const store::Records& records,
               const SummaryInputs& in, const volatile std::sig_atomic_t* interrupted) {
    const RecordFilter filter(options, t.time);
    Summary s;
    const store::Records other = in.other();
    // `records` holds whichever mode the user asked for and `other` the opposite one, so viewDat
    // decides which is which.
    const store::Records& frames = t.viewDat ? other : records;
    const store::Records& bytes = t.viewDat ? records : other;
    Meaning m;
    for (const bool dataBytes : {false, true}) {
        const store::Records& d = dataBytes ? bytes : frames;
        // Each pass needs a fresh interpreter, as it is set up for either frames or data bytes.
        protocol::Interpreter interpreter(dataBytes);
        const uint64_t n = d.size();
        MmcRecord r, next;
        if (n > 0) next = d[0];
        for (uint64_t k = 0; k < n; ++k) {
            if (interrupted && *interrupted) return false;
            r = next;
            if (k + 1 < n) next = d[k + 1];
            interpreter.interpret(r, k + 1 < n ? &next : nullptr, m);
            // Filtering comes after interpreting because --only needs the command the interpreter
            // found; it therefore sees the refused records too.
            if (!filter.accepts(r, m)) continue;
            if (dataBytes) s.byte(r, m);
            else s.frame(m);
            if (t.time.toPicoseconds) s.seen(t.time.toPicoseconds->apply(r.timestamp));
        }
    }
    switch (t.format) {
    case OutputFormat::Text: writeAll(t.out, textSummary(s, in, t)); break;
    case OutputFormat::Jsonl: writeAll(t.out, jsonSummary(s, in, t)); break;
    case OutputFormat::Csv: writeAll(t.out, csvSummary(s)); break;
    }
    return true;
}

} // namespace

// --- the records

bool present(const ViewOptions& options, const OutputTarget& t, const store::Records& records, DecodeHost& host,
             const SummaryInputs& inputs, const volatile std::sig_atomic_t* interrupted, uint64_t shown) {
    // RecordFilter converts timestamps without checking for a scale, so a time range on a capture
    // without one must end here.
    if ((options.fromPs || options.toPs) && !t.time.toPicoseconds)
        throw capture::CaptureError(t.capture + ": --from and --to need the capture's time, and it gives no sample "
                                                "rate (give --sample-rate)");
    if (options.summary) return summarize(options, t, records, inputs, interrupted);

    const RecordFilter filter(options, t.time);
    RecordWriter writer(t.out, t.format, t.viewDat, t.colour, t.time, options.explain);
    protocol::Interpreter interpreter(t.viewDat);
    Meaning m;
    Annotation a;
    uint64_t written = 0;
    // The last command: its position among the records, and in the output if written.
    std::optional<uint64_t> commandRecord, commandWritten;
    // Each record with the one after it, which tells whether a command was
    // answered: the records come in order, one ahead.
    const uint64_t n = records.size();
    MmcRecord r, next;
    if (n > 0) next = records[0];
    // `shown` limits the output but not the look ahead: the last record shown is still interpreted
    // with the one after it, so a command there is not taken for unanswered.
    for (uint64_t k = 0; k < n && k < shown; ++k) {
        // Returns without finish; the writer's destructor still passes on the lines already
        // buffered.
        if (interrupted && *interrupted) return false;
        r = next;
        if (k + 1 < n) next = records[k + 1];
        interpreter.interpret(r, k + 1 < n ? &next : nullptr, m);
        if (m.kind == RecordKind::Command) {
            commandRecord = k;
            // Forgets the previous command's output position before the filter runs, so a response
            // to a command left out cannot point at an older one.
            commandWritten.reset();
        }
        if (!filter.accepts(r, m)) continue;
        host.format(r, a);
        std::optional<uint64_t> answers;
        // Translates a position among the records into one in the output: if the command was
        // record 5 but the third one written, its response gets 2. It stays empty if the command
        // was filtered out.
        if (m.answers && commandRecord == m.answers) answers = commandWritten;
        writer.write(r, a, m, answers);
        // Taken before the increment, so positions in the output count from 0.
        if (m.kind == RecordKind::Command) commandWritten = written;
        ++written;
    }
    // Needed before reporting success, because it throws if the remaining output cannot be
    // written.
    writer.finish();
    return true;
}

} // namespace mmc::decode
