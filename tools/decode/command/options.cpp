/*
 * Turns the command line into an Options value, or into an exit code when the run is to end at
 * once. parseOptions declares the options on a CLI11 app, and parsing writes the values straight
 * into one local Options through references and callbacks, with addViewOptions adding those that
 * fill its view part. Rules about a single value sit with its option and fail as parse errors,
 * while several rules that join options or need the finished values follow as plain checks after
 * the parse. The name tables serve both directions: from the text typed to a value, and from a
 * value back to its text for defaults and timeUnitName.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <utility>
#include <vector>

#include "capture_reader.h"
#include "environment.h"
#include "html_report.h"
#include "mmc_common/numbers.h"
#include "mmc_common/printable.h"
#include "mmc_common/program_files.h"
#include "record_filter.h"

namespace mmc::decode {

namespace {

// A list of pairs, searched from front to back, so the tables keep the order they are written in.
// A name or value that stood twice would resolve differently by direction of use, so entries
// should stay unique.
template <class E>
using Names = std::vector<std::pair<std::string, E>>;

const Names<TimeUnit> kTimeUnits{{"ps", TimeUnit::Ps}, {"ns", TimeUnit::Ns}, {"us", TimeUnit::Us},
                                 {"sample", TimeUnit::Sample}};
const Names<OutputFormat> kFormats{{"text", OutputFormat::Text}, {"jsonl", OutputFormat::Jsonl},
                                   {"csv", OutputFormat::Csv}};
// Here auto is the empty optional, not a kind of its own, so a target that holds no kind shows
// auto as its default.
const Names<std::optional<protocol::CardKind>> kCards{
    {"auto", std::nullopt}, {"sd", protocol::CardKind::Sd}, {"mmc", protocol::CardKind::Mmc}};
const Names<ColourMode> kColourModes{{"auto", ColourMode::Auto}, {"always", ColourMode::Always},
                                     {"never", ColourMode::Never}};

// An option that takes one of `names` into `target`; its default is what
// `target` holds.
template <class E>
CLI::Option* addChoice(CLI::App& app, const std::string& name, E& target, const Names<E>& names,
                       const std::string& help) {
    std::vector<std::string> keys;
    // Stays empty if the target holds a value the table lacks; the help then has no default to
    // show.
    std::string current;
    for (const auto& [key, value] : names) {
        keys.push_back(key);
        if (value == target) current = key;
    }
    // The membership check is attached before the assignment and CLI11 runs them in that order, so
    // an unknown word is refused before it can touch the target. Both references are used later,
    // during the parse: the target and the table must outlive this call, which is why the tables
    // are namespace constants.
    return app.add_option(name)
        ->description(help)
        ->type_name("TEXT")
        ->check(CLI::IsMember(keys))
        ->each([&target, &names](const std::string& v) {
            for (const auto& [key, value] : names)
                if (key == v) target = value;
        })
        ->default_str(current);
}

// --card, --bus-width, --explain, --plugin-text, --summary, --from, --to, --only. Bad
// values are parse errors.
void addViewOptions(CLI::App& app, ViewOptions& o) {
    addChoice(app, "--card", o.card.card, kCards,
              "The card's command set: auto (an MMC once CMD1 is answered, an SD card again after CMD0), sd, mmc");
    // The check admits 1, 4 and 8 alone and runs before the callback, so narrowing to uint8_t
    // loses nothing.
    app.add_option_function<unsigned>(
           "--bus-width", [&o](unsigned w) { o.card.busWidth = static_cast<uint8_t>(w); },
           "DAT lines every data block runs on, whatever the CMD line sets (default: as the CMD line sets them, "
           "else as a block's start bit shows)")
        ->check(CLI::IsMember({1u, 4u, 8u}))
        ->type_name("1|4|8");
    // This flag and --plugin-text write the same field. The exclusion below makes giving both an
    // error; without it one would silently override the other.
    auto* explain = app.add_flag_callback(
        "--explain", [&o] { o.text = TextForm::Explain; },
        "Text output: the plug-in's annotation, then what the record means (by default: what it means alone)");
    app.add_flag_callback(
           "--plugin-text", [&o] { o.text = TextForm::PluginText; },
           "Text output: the plug-in's annotation alone, as the host application shows it")
        ->excludes(explain);
    app.add_flag("--summary", o.summary,
                 "Instead of the records: per command the count, responses, CRC failures and problems, the data "
                 "blocks, bytes, CRC16 errors and busy; the time span, the clock rates, the data each way (text, or "
                 "one JSON object with --format jsonl)");
    // Must be added before --to. CLI11 runs these callbacks in the order the options were added,
    // not the order typed, so fromPs is already set when --to compares against it.
    app.add_option_function<std::string>(
           "--from",
           [&o](const std::string& s) {
               o.fromPs = common::parseTime(s);
               if (!o.fromPs) throw CLI::ValidationError("--from", "'" + s + "' is not a time (e.g. 3.4ms, 120us, 0.5)");
           },
           "Show only records at or after this time (s, ms, us, ns, ps; plain: seconds)")
        ->type_name("TIME");
    app.add_option_function<std::string>(
           "--to",
           [&o](const std::string& s) {
               o.toPs = common::parseTime(s);
               if (!o.toPs) throw CLI::ValidationError("--to", "'" + s + "' is not a time (e.g. 3.4ms, 120us, 0.5)");
               // The span includes its start and leaves out its end, so equal times would select
               // nothing and are refused as well: --from 2ms --to 2ms fails, and so does --to 1ms
               // --from 2ms, whichever is typed first.
               if (o.fromPs && *o.toPs <= *o.fromPs) throw CLI::ValidationError("--to", "'" + s + "' is not after --from");
           },
           "Show only records before this time")
        ->type_name("TIME");
    app.add_option_function<std::string>(
           "--only",
           [&o](const std::string& s) {
               // Receives the entry that could not be read, for the message. One bad entry refuses
               // the whole list, and o.only is left as it was.
               std::string bad;
               auto list = parseCommandList(s, bad);
               if (!list)
                   throw CLI::ValidationError("--only", "'" + bad + "' is no command (CMD17, ACMD41, or a name such as "
                                                                    "SEND_STATUS)");
               o.only = std::move(*list);
           },
           "Show only these commands, their responses and their data blocks (or bytes): CMD17,ACMD41 or "
           "names (READ_SINGLE_BLOCK)")
        ->type_name("LIST");
}

} // namespace

// The common:: prefix is needed: unqualified, the name would find this function, which takes no
// arguments.
std::string documentationPath() { return common::documentationPath(MMC_DOC_INSTALLED, MMC_DOC_SOURCE); }

const char* timeUnitName(TimeUnit unit) {
    // Bound by reference, so the pointer returned is into the table's own string and stays valid
    // while the program runs. A copy here would leave it dangling.
    for (const auto& [key, value] : kTimeUnits)
        if (value == unit) return key.c_str();
    return "?";
}

ParsedCommandLine parseOptions(int argc, char** argv) {
    Options o;
    std::string rateText;
    CLI::App app{"Decodes the MMC/SD bus traffic (1-bit: CLK, CMD, DAT0) of a capture file through the plug-in."};
    app.set_version_flag("--version", "mmc-decode " MMC_VERSION);
    // Replaces the number set in Options with the report's own limit. It has to come before the
    // option is added, since capture_default_str copies the value at that moment for the help
    // text.
    o.htmlMaxSize = report::ReportLimits{}.pageBytes;
    app.add_option("CAPTURE", o.capturePath, "Capture file: sigrok session (.sr), VCD or CSV; - for standard input")
        ->required();
    app.add_option("--plugin", o.pluginPath, "Plug-in library to load (default: " MMC_PLUGIN_FILE_NAME
                                          " beside this program, else " MMC_PLUGIN_INSTALLED " from it)");
    app.add_flag("--view-dat", o.viewDat, "Report DAT0 block bytes instead of CMD frames (the \"<viewDAT>\" option)");
    app.add_option("--clk", o.clk, "CLK channel, by name or index (default: CLK, SDCLK, ... any case)");
    app.add_option("--cmd", o.cmd, "CMD channel, by name or index (default: CMD, SDCMD, ... any case)");
    auto* dat0 = app.add_option("--dat", o.dat, "DAT0 channel, by name or index, or 'none' (default: DAT0, DAT, "
                                                "D0 ...; without one DAT0 is held high)");
    // DAT1 to DAT7 of a 4- or 8-line bus: an option each, or all the lines
    // in one list.
    std::vector<CLI::Option*> datOptions{dat0};
    // DAT0 has its option above, so upperDat starts at DAT1: --dat1 fills element 0 and --dat7
    // element 6, the last of its seven.
    for (unsigned n = 1; n < capture::kDatLines; ++n) {
        const std::string k = std::to_string(n);
        datOptions.push_back(app.add_option("--dat" + k, o.upperDat[n - 1],
                                            "DAT" + k + " channel of a 4- or 8-line bus, by name or index, or 'none' "
                                            "(default: DAT" + k + ", SD_DAT" + k + ", D" + k + " ...)"));
    }
    auto* datLines = app.add_option("--dat-lines", o.datLines,
                                    "The DAT lines in order from DAT0, by name or index, comma-separated (DAT0,DAT1,"
                                    "DAT2,DAT3 for a 4-line bus); the lines it leaves out have no channel")
                         ->delimiter(',')
                         ->type_name("TEXT,...");
    // CLI11 records an exclusion on both options, so one call per pair is enough. A line can then
    // never be named in two places: --dat-lines with --dat2 is an error even if the list stops at
    // DAT1.
    for (auto* d : datOptions) datLines->excludes(d);
    app.add_flag("--list-channels", o.listChannels, "Show the channels of the capture and exit");
    addChoice(app, "--time-unit", o.timeUnit, kTimeUnits, "Host time unit of the timestamps");
    app.add_option("--sample-rate", rateText, "Sample rate to use instead of (or where missing) the file's, "
                                              "e.g. 100MHz");
    // Kept so that --html can exclude it. The exclusion looks at whether the option was typed, not
    // at its value, so --html with --format text is refused although text is the default.
    auto* format = addChoice(app, "-f,--format", o.format, kFormats, "Output format");
    app.add_option("--html", o.htmlPath, "Write a self-contained HTML page of the decode (timeline and records) to "
                                         "this file (- for stdout), instead of the records")
        ->excludes(format);
    // The size is converted to bytes before the range is checked. With true, kB and MB count in
    // thousands: 5MB is 5000000, while 5MiB is 5242880. So 200kB is just accepted and 100kB is
    // refused.
    app.add_option("--html-max-size", o.htmlMaxSize,
                   "Largest page --html writes, in bytes or with a unit (5MB, 800kB); what does not fit is left out, "
                   "and the page says so")
        ->transform(CLI::AsSizeValue(true))
        ->check(CLI::Range(uint64_t{200000}, uint64_t{1} << 40))
        ->capture_default_str();
    addChoice(app, "--color", o.colour, kColourModes,
              "Colours in text output (auto: on a terminal, unless NO_COLOR is set)");
    app.add_option("--max-records", o.maxRecords, "Most records to hold (at most 2^40); more is an error")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
        ->capture_default_str();
    // The default of -1 lies outside the range that can be typed, so it reliably means that the
    // option was not given; 0 is a real choice.
    app.add_option("--threads", o.threads, "Threads that inflate sigrok chunks ahead (0: none; default: by machine)")
        ->check(CLI::Range(0, 64));
    app.add_flag("--all-samples", o.allSamples,
                 "Serve the decoder every sample, not only those where CLK, CMD or DAT0 changes (the records "
                 "are the same; this is slower)");
    app.add_flag("--no-progress", o.noProgress, "No progress bar, even on a terminal");
    // For tests: segments of the decode this many changes long at most.
    app.add_option("--segment-changes", o.stores.segmentChanges)->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))->group("");
    addViewOptions(app, o.view);
    app.footer("Channels, time units, formats, the summary, the page and the exit codes: " + documentationPath());
    // One line, as every error of the program has it.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("mmc-decode: ") + e.what() + " (see --help)\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Requests for help or the version also arrive here as exceptions, with code 0. exit
        // prints the text or the error message and returns CLI11's own number, which is reduced to
        // this program's two codes: a missing CAPTURE, for instance, ends with kExitBadInput.
        const int code = app.exit(e);
        return {std::nullopt, code == 0 ? kExitOk : kExitBadInput};
    }
    // Checked on the finished values, not as exclusions, so what counts is a departure from the
    // default. --card and --bus-width are not in the list, as they remain usable with --html.
    const ViewOptions& v = o.view;
    if (!o.htmlPath.empty() &&
        (v.text != TextForm::Meaning || v.summary || v.fromPs || v.toPs || !v.only.empty())) {
        std::fprintf(stderr, "mmc-decode: --html shows the whole decode, names and fields included: it takes no "
                             "--explain, --plugin-text, --summary, --from, --to or --only\n");
        return {std::nullopt, kExitBadInput};
    }

    // The parser splits the list at its commas without limiting its length, so the count is
    // checked here: eight names pass, nine are refused.
    if (o.datLines.size() > capture::kDatLines) {
        std::fprintf(stderr, "mmc-decode: --dat-lines gives %zu channels: a bus has at most 8 DAT lines\n",
                     o.datLines.size());
        return {std::nullopt, kExitBadInput};
    }

    // Must stay ahead of a successful return: main starts the command with these options next, and
    // the page could then be written over its own input.
    if (!o.htmlPath.empty() && report::pageWouldReplace(o.htmlPath, o.capturePath)) {
        std::fprintf(stderr, "mmc-decode: --html %s: is the capture itself (%s); the page would replace it\n",
                     common::printable(o.htmlPath).c_str(), common::printable(o.capturePath).c_str());
        return {std::nullopt, kExitBadInput};
    }

    // An empty text means no rate was given, and sampleRate stays unset so that the file's rate
    // applies. A text that cannot be read ends the run; it does not fall back to the file's rate.
    if (!rateText.empty()) {
        o.sampleRate = common::parseSampleRate(rateText);
        if (!o.sampleRate) {
            std::fprintf(stderr, "mmc-decode: --sample-rate %s: not a sample rate in whole Hz (e.g. 100MHz)\n",
                         rateText.c_str());
            return {std::nullopt, kExitBadInput};
        }
    }
    // The options hold pointers into o, so it is moved out last, when no more parsing can happen.
    return {std::move(o), kExitOk};
}

} // namespace mmc::decode
