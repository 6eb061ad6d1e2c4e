/*
 * Turns argv into a CommandLine, or into an exit code once the user has had an answer. The work
 * has two passes: addOptions binds each option to a variable that CLI11 fills while parsing, then
 * check converts the values kept as text and tests how the options fit together. Text values wait
 * in Texts between the passes. Both passes end in exceptions on a mistake, CLI11's own or
 * UsageError, and parseCommandLine catches them and turns them into a message and kExitUsage.
 */
#include "options.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "mmc_common/numbers.h"
#include "mmc_common/printable.h"
#include "mmc_common/program_files.h"

namespace mmc::synth::command {
namespace {

// A mistake found after CLI11 has read the line: the message says it all.
struct UsageError {
    // Holds neither the program name nor a newline: parseCommandLine adds both when it prints it.
    std::string message;
};

// A seed as the scripts write it, decimal or 0x hex. (CLI11 would read "-1"
// for an unsigned option as 2^64 - 1, and "010" as octal.)
std::optional<uint64_t> parseSeed(const std::string& text) {
    // More than two characters are needed, so a bare "0x" is read as decimal, stops at the x and
    // is refused below.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
    // The whole text has to be consumed: "12k" stops at the k and fails, and a value above 2^64 -
    // 1 fails through ec. from_chars takes no minus sign for an unsigned type, so "-1" fails too.
    if (first == last || ec != std::errc() || end != last) return std::nullopt;
    return v;
}

std::string presetList() {
    std::string names;
    for (const auto& n : presetNames()) names += (names.empty() ? "" : ", ") + n;
    return names;
}

std::string extensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // tolower is undefined for negative values, which a plain char may hold for bytes above 127;
    // hence the cast to unsigned char first.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Drops the dot, so "run.VCD" gives "vcd". An empty extension is returned as it is, because
    // substr(1) on it would throw.
    return ext.empty() ? ext : ext.substr(1);
}

// Whether two paths name one file: the same path once made absolute, or
// (where both exist) the same file by another name or link.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, as is usual for an output
    // about to be created.
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) return a == b;
    const auto cb = std::filesystem::weakly_canonical(b, ec);
    if (ec) return a == b;
    if (ca == cb) return true;
    // Catches hard links, whose canonical paths differ. If equivalent reports an error, as when
    // neither file exists, the paths count as different.
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// The option texts as given, before they are checked.
struct Texts {
    // Empty means the option was not given; check relies on that to leave the defaults in
    // CommandLine alone.
    std::string repeat, samples, seed, rate, oldRate, format;
};

// Every option, one line each.
void addOptions(CLI::App& app, CommandLine& c, Texts& t, bool& listPresets, std::string& printPreset) {
    // CLI11 keeps references to these variables and writes them during parse, so they must live
    // until parse has returned. A name without dashes makes this the positional argument.
    app.add_option("script", c.scriptPath, "Transaction script to run");
    app.add_option("-p,--preset", c.preset, "Run a bundled preset instead of a script (see --list-presets)");
    app.add_option("-o,--output", c.output, "Capture file to write: .sr (sigrok session) or .vcd; - for a VCD on "
                                            "standard output");
    app.add_option("-f,--format", t.format, "Output format, if the file name does not say")
        ->check(CLI::IsMember({"sr", "vcd"}));
    auto* repeat = app.add_option("--repeat", t.repeat, "Run the script this many times in a row")->type_name("N");
    // Refused together with --repeat, since a sample limit makes the synthesizer ignore the repeat
    // count.
    app.add_option("--samples", t.samples,
                   "Repeat the script until the capture holds exactly this many samples (such as 1G)")
        ->excludes(repeat);
    app.add_option("--seed", t.seed, "Seed for jitter, random data and glitches (replaces the script's)")
        ->type_name("N");
    app.add_option("--sample-rate", t.rate, "Sample rate, such as 100MHz (replaces the script's)");
    // The name it had before both tools spelled it alike; hidden, so that
    // scripts written for it keep working.
    app.add_option("--samplerate", t.oldRate)->group("");
    app.add_option("--records", c.recordsPath,
                   "Also write the records a decoder should find, one JSON object per line");
    app.add_option("--chunk-size", c.sr.chunkBytes, "Bytes per .sr chunk (rounded down to whole samples)")
        ->check(CLI::Range(size_t{1}, size_t{1} << 30));
    app.add_option("--level", c.sr.compressionLevel, "Deflate level of .sr chunks, 0 (store) to 12")
        ->check(CLI::Range(0, 12));
    // At least CLK, CMD and DAT0; at most 64, which at one bit a probe fills the 8 bytes that
    // --unit-size allows.
    app.add_option("--channels", c.sr.channels,
                   "Probes of the .sr capture (default: CLK, CMD and the script's DAT lines); more: on a 1-line bus "
                   "DAT1 to DAT3 held high, then others held low")
        ->check(CLI::Range(3u, 64u));
    app.add_option("--unit-size", c.sr.unitSize, "Bytes per .sr sample (default: the fewest that hold the channels)")
        ->check(CLI::Range(1u, 8u));
    app.add_flag("--list-presets", listPresets, "List the presets and exit");
    app.add_option("--print-preset", printPreset, "Print a preset's script and exit");
    app.add_flag("-q,--quiet", c.quiet, "No summary on standard error");
}

// The values CLI11 leaves as text, and how the options go together.
void check(CommandLine& c, const Texts& t) {
    // Comes before the return below, so a name to print is checked as well as one to run.
    // presetText gives empty text for an unknown name.
    if (!c.preset.empty() && presetText(c.preset).empty())
        throw UsageError{"no preset named '" + c.preset + "' (presets: " + presetList() + ")"};
    if (c.action == Action::PrintPreset) return;
    // The two are equal when both are empty or both are given, so one test refuses both cases.
    if (c.scriptPath.empty() == c.preset.empty()) throw UsageError{"give either a script or --preset NAME"};
    if (c.output.empty())
        throw UsageError{"give the capture file to write with -o FILE (or -o - for standard output)"};
    // One file for each output, and none over the script.
    if (!c.recordsPath.empty() && !c.toStdout() && sameFile(c.output, c.recordsPath))
        throw UsageError{"-o " + common::printable(c.output) + " and --records " + common::printable(c.recordsPath) +
                         " are one file: give each output its own"};
    for (const std::string* out : {&c.output, &c.recordsPath})
        if (!out->empty() && *out != "-" && !c.scriptPath.empty() && sameFile(*out, c.scriptPath))
            throw UsageError{common::printable(*out) + ": is the script itself; write the outputs elsewhere"};
    // An explicit --format wins, then standard output means VCD, then the file's extension
    // decides: "-o run.bin -f sr" gives sr, "-o run.bin" alone is refused below.
    const std::string format = !t.format.empty() ? t.format : c.toStdout() ? "vcd" : extensionOf(c.output);
    if (format != "sr" && format != "vcd")
        throw UsageError{common::printable(c.output) + ": cannot tell the format from the name; use --format sr or vcd"};
    c.format = format == "sr" ? CaptureFormat::Sr : CaptureFormat::Vcd;
    // Reached only by "-f sr -o -", as without --format standard output has already chosen vcd.
    if (c.toStdout() && c.format != CaptureFormat::Vcd)
        throw UsageError{"-o -: standard output takes a VCD; write a .sr to a file"};
    if (!t.repeat.empty()) {
        const auto repeat = common::parseCount(t.repeat);
        if (!repeat || *repeat == 0)
            throw UsageError{"--repeat " + t.repeat + ": give how many times to run the script, 1 or more"};
        c.synth.repeat = *repeat;
    }
    if (!t.samples.empty()) {
        const auto samples = common::parseCount(t.samples);
        if (!samples) throw UsageError{"--samples: '" + t.samples + "' is not a number of samples"};
        if (*samples > kMaxCaptureSamples)
            throw UsageError{"--samples " + t.samples + ": a capture holds at most " +
                             std::to_string(kMaxCaptureSamples) + " samples"};
        c.synth.sampleLimit = *samples;
    }
    if (!t.seed.empty()) {
        c.synth.seed = parseSeed(t.seed);
        // Without this throw the unset seed would read as "not given", and the script's own seed
        // would be used silently.
        if (!c.synth.seed) throw UsageError{"--seed " + t.seed + ": not a whole number (decimal or 0x hex)"};
    }
    if (!t.rate.empty() && !t.oldRate.empty())
        throw UsageError{"--samplerate is the old name of --sample-rate: give one of them"};
    if (!t.rate.empty() || !t.oldRate.empty()) {
        // Quotes the option as the user spelled it, old name or new, for both messages below.
        const std::string given = t.rate.empty() ? "--samplerate " + t.oldRate : "--sample-rate " + t.rate;
        c.synth.sampleRate = common::parseSampleRate(t.rate.empty() ? t.oldRate : t.rate);
        if (!c.synth.sampleRate) throw UsageError{given + ": not a sample rate in whole Hz (e.g. 100MHz)"};
        if (*c.synth.sampleRate > kMaxSampleRate) throw UsageError{given + ": above the highest rate, 10 THz"};
    }
    if (c.format == CaptureFormat::Sr) {
        try {
            // Called only for the std::invalid_argument it throws; the result is dropped.
            srSampleBytes(c.sr, 1); // and with the script's lines once it is read
        } catch (const std::invalid_argument& e) {
            throw UsageError{std::string("--channels ") + std::to_string(c.sr.channels) + ": " + e.what()};
        }
    }
}

} // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv, std::FILE* err) {
    CLI::App app{"Synthesizes SD and MMC bus captures (CLK, CMD, and 1, 4 or 8 DAT lines) from a transaction script."};
    app.set_version_flag("--version", "mmc-synth " MMC_VERSION);
    app.footer("The script format, the presets, the outputs and the exit codes: " +
               common::documentationPath(MMC_DOC_INSTALLED, MMC_DOC_SOURCE));
    // A command-line mistake: one line, as every other message.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("mmc-synth: ") + e.what() + " (see --help)\n";
    });
    CommandLine c;
    Texts t;
    bool listPresets = false;
    std::string printPreset;
    addOptions(app, c, t, listPresets, printPreset);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version go to standard output, mistakes to `err`.
        std::ostringstream out, error;
        // exit writes to C++ streams, so the text is collected here and then passed to the C
        // streams. Its code is 0 for help and version; CLI11's other codes all become kExitUsage.
        const int code = app.exit(e, out, error);
        std::fputs(out.str().c_str(), stdout);
        std::fputs(error.str().c_str(), err);
        return {std::nullopt, code == 0 ? kExitOk : kExitUsage};
    }
    // Returns before check, as a listing needs neither script nor output. It also wins over
    // --print-preset when both are given.
    if (listPresets) {
        c.action = Action::ListPresets;
        return {std::move(c), kExitOk};
    }
    if (!printPreset.empty()) {
        // Has to be set before check runs, which stops early for this action; otherwise a missing
        // -o would be an error. The name replaces one given with --preset.
        c.action = Action::PrintPreset;
        c.preset = printPreset;
    }
    try {
        check(c, t);
    } catch (const UsageError& e) {
        std::fprintf(err, "mmc-synth: %s\n", e.message.c_str());
        return {std::nullopt, kExitUsage};
    }
    return {std::move(c), kExitOk};
}

} // namespace mmc::synth::command
