// mmc-synth: turns a transaction script (or a preset) into a capture file.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"

namespace {

using namespace mmc::synth;

// Writes every record as one JSON object per line, as it comes. Where a key
// means what it means in mmc-decode's JSON lines it has the same name and
// form (timestamp, time_s, direction, commandIndex, argument, crc7, frame,
// byteIndex, byte: numbers as numbers, time_s exact), so that the two can be
// compared line by line.
class JsonRecords : public RecordSink {
public:
    // The file is opened, and emptied if it exists, before any record arrives, so a bad path fails
    // at once. Binary mode keeps each line ending a single "\n" on platforms that would translate
    // it.
    explicit JsonRecords(const std::string& path) : path_(path), out_(path, std::ios::binary) {
        if (!out_) throw WriteError(path + ": cannot create");
    }
    void frame(const FrameRecord& r) override {
        // The frame's bits: all 48, or the last 128 of 136 (the register's
        // bits 127..1 and the end bit), as a decoder's register keeps them.
        char bits[40];
        // words[0] holds the lowest 32 bits. A 48-bit frame takes 4 hex digits from words[1],
        // masked so that stray upper bits cannot widen the text, and 8 from words[0]. The long
        // form needs 32 digits and a terminator, which fits the 40 bytes.
        if (r.bits == 136)
            std::snprintf(bits, sizeof bits, "%08X%08X%08X%08X", r.words[3], r.words[2], r.words[1], r.words[0]);
        else
            std::snprintf(bits, sizeof bits, "%04X%08X", r.words[1] & 0xFFFFu, r.words[0]);
        // Assigning starts a fresh line in the shared buffer and keeps its capacity. The type has
        // to come first, since add() puts a comma before each key.
        line_ = "{\"type\":\"frame\"";
        add("sample", r.sample);
        times(r.timestamp);
        add("direction", r.direction);
        add("bits", r.bits);
        // Written out by hand because std::to_string would turn a bool into 1 or 0, not a JSON
        // true or false.
        line_ += r.complete ? ",\"complete\":true" : ",\"complete\":false";
        add("commandIndex", r.commandIndex);
        add("argument", r.argument);
        add("crc7", r.crc7);
        line_ += ",\"frame\":\"";
        line_ += bits;
        line_ += '"';
        add("line", r.line);
        put();
    }
    void byte(const ByteRecord& r) override {
        line_ = "{\"type\":\"byte\"";
        add("sample", r.sample);
        times(r.timestamp);
        add("byte", r.value);
        add("byteIndex", r.byteIndex);
        add("block", r.block);
        add("commandIndex", r.commandIndex);
        add("argument", r.argument);
        put();
    }
    void block(const BlockRecord& r) override {
        line_ = "{\"type\":\"block\"";
        add("number", r.number);
        add("sample", r.sample);
        times(r.timestamp);
        add("size", r.size);
        add("crc16", r.crc16);
        line_ += r.missing ? ",\"missing\":true" : ",\"missing\":false";
        // A negative cutBits leaves the key out altogether, while 0 is still written as a value.
        if (r.cutBits >= 0) add("cut", r.cutBits);
        add("commandIndex", r.commandIndex);
        add("line", r.line);
        put();
    }
    // Buffered text may reach the disk only here, so an error such as a full disk can first show
    // at this point. The stream's destructor would swallow it, so a successful run has to call
    // this.
    void close() {
        out_.close();
        if (!out_) throw WriteError(path_ + ": cannot write");
    }

private:
    // Fit for numbers only: nothing is quoted or escaped. std::to_string also makes digits of a
    // char-sized integer, where streaming it would write a raw character.
    template <typename T>
    void add(const char* key, T value) {
        line_ += ",\"";
        line_ += key;
        line_ += "\":";
        line_ += std::to_string(value);
    }
    // The timestamp in picoseconds, and the same instant in exact seconds.
    void times(int64_t ps) {
        add("timestamp", ps);
        // The sign is dropped in unsigned arithmetic, because negating the smallest int64_t as a
        // signed value would overflow.
        const uint64_t v = ps < 0 ? 0 - static_cast<uint64_t>(ps) : static_cast<uint64_t>(ps);
        char text[48];
        // Integer division keeps the time exact, where a double would round long captures.
        // 1500000000000 ps gives "1.500000000000", and the 12-digit padding keeps 5 ps as
        // ".000000000005" rather than ".5".
        std::snprintf(text, sizeof text, "%s%llu.%012llu", ps < 0 ? "-" : "",
                      static_cast<unsigned long long>(v / 1000000000000ull),
                      static_cast<unsigned long long>(v % 1000000000000ull));
        // Trailing zeros are cut down to one digit after the point, so that "1.500000000000"
        // becomes "1.5" and zero becomes "0.0", as JSON requires a digit there.
        std::string s = text;
        while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
        line_ += ",\"time_s\":";
        line_ += s;
    }
    // Every record ends here. The check stops a long run soon after writing starts to fail; what
    // is still buffered is checked in close().
    void put() {
        line_ += "}\n";
        out_ << line_;
        if (!out_) throw WriteError(path_ + ": cannot write");
    }
    std::string path_;
    std::ofstream out_;
    std::string line_;
};

// "1000000", "1e9", "250M", "2G": a count of samples.
bool parseCount(const std::string& text, uint64_t& out) {
    // Works on a copy so the suffix can be removed before strtod sees the number. "250M" becomes
    // 250 times 1e6, and "1.5k" is 1500. A lower-case m is not a suffix, so "250m" is refused.
    std::string s = text;
    double scale = 1;
    if (!s.empty()) {
        switch (s.back()) {
        case 'k': case 'K': scale = 1e3; break;
        case 'M': scale = 1e6; break;
        case 'G': scale = 1e9; break;
        case 'T': scale = 1e12; break;
        default: break;
        }
        if (scale != 1) s.pop_back();
    }
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The empty test catches both "" and a bare "M". Writing !(v > 0) refuses NaN along with zero
    // and negatives, and the upper bound, just under 2^64, refuses infinity and keeps the cast
    // below defined. On failure out is left untouched.
    if (s.empty() || end != s.c_str() + s.size() || !(v > 0) || v * scale > 1.8e19) return false;
    const double n = v * scale;
    // A fraction of a sample is refused: "1.5" fails although "1.5k" passes.
    if (n != std::floor(n)) return false;
    out = static_cast<uint64_t>(n);
    return true;
}

// Gives "sr" for "Run.SR", and an empty string for a name without an extension.
std::string extensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the cast to unsigned char.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext.empty() ? ext : ext.substr(1);
}

// Exit codes: a script or a file that fails, and a command line that does.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Returns the exit code so that main can report and leave in one statement.
int usage(const std::string& message) {
    std::cerr << "mmc-synth: " << message << "\n";
    return kExitUsage;
}

// A whole number as the scripts write them, decimal or 0x hex. (CLI11 would
// read "-1" for an unsigned option as 2^64 - 1, and "010" as octal.)
std::optional<uint64_t> parseWhole(const std::string& text) {
    // from_chars does not accept a 0x prefix, so it is skipped here. A bare "0x" is too short to
    // count as hex and then fails as decimal at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
    // All the text must be used: signs, spaces and trailing characters fail, as does a value over
    // 64 bits. "0x1F" gives 31 and "010" gives 10.
    if (first == last || ec != std::errc() || end != last) return std::nullopt;
    return v;
}

std::string presetList() {
    std::string names;
    for (const auto& n : presetNames()) names += (names.empty() ? "" : ", ") + n;
    return names;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Synthesizes SD bus captures (CLK, CMD, DAT0 in 1-bit mode) from a transaction script.\n"
                 "The script format is described in tools/synth/README.md."};
    app.set_version_flag("--version", "mmc-synth " MMC_VERSION);
    // A command-line mistake: one line, as every other message.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("mmc-synth: ") + e.what() + " (see --help)\n";
    });
    // These options stay text so that the parsers above can judge them after CLI11 is done. An
    // empty string stands for an option that was not given.
    std::string scriptPath, preset, output, format, recordsPath, samplesText, rateText, oldRateText, repeatText,
        seedText;
    size_t chunkBytes = 4u << 20;
    int level = 1;
    // A unitSize of 0 means not given; the range check on the option keeps a user from passing it.
    unsigned channels = 3, unitSize = 0;
    bool listPresets = false, quiet = false;
    std::string printPreset;
    app.add_option("script", scriptPath, "Transaction script to run");
    app.add_option("-p,--preset", preset, "Run a bundled preset instead of a script (see --list-presets)");
    app.add_option("-o,--output", output, "Capture file to write: .sr (sigrok session) or .vcd; - for a VCD on "
                                          "standard output");
    app.add_option("-f,--format", format, "Output format, if the file name does not say")
        ->check(CLI::IsMember({"sr", "vcd"}));
    auto* repeatOpt = app.add_option("--repeat", repeatText, "Run the script this many times in a row")->type_name("N");
    app.add_option("--samples", samplesText,
                   "Repeat the script until the capture holds exactly this many samples (such as 1G)")
        ->excludes(repeatOpt);
    app.add_option("--seed", seedText, "Seed for jitter, random data and glitches (replaces the script's)")
        ->type_name("N");
    app.add_option("--sample-rate", rateText, "Sample rate, such as 100MHz (replaces the script's)");
    // The name it had before both tools spelled it alike; hidden, so that
    // scripts written for it keep working.
    app.add_option("--samplerate", oldRateText)->group("");
    app.add_option("--records", recordsPath,
                   "Also write the records a decoder should find, one JSON object per line");
    app.add_option("--chunk-size", chunkBytes, "Bytes per .sr chunk (rounded down to whole samples)")->check(CLI::Range(size_t{1}, size_t{1} << 30));
    app.add_option("--level", level, "Deflate level of .sr chunks, 0 (store) to 12")->check(CLI::Range(0, 12));
    app.add_option("--channels", channels,
                   "Probes of the .sr capture: CLK, CMD, DAT0, then DAT1 to DAT3 held high, then others held low")
        ->check(CLI::Range(3u, 64u));
    app.add_option("--unit-size", unitSize, "Bytes per .sr sample (default: the fewest that hold the channels)")
        ->check(CLI::Range(1u, 8u));
    app.add_flag("--list-presets", listPresets, "List the presets and exit");
    app.add_option("--print-preset", printPreset, "Print a preset's script and exit");
    app.add_flag("-q,--quiet", quiet, "No summary on standard error");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, for which exit() prints the text and returns
        // 0. Its various error codes are folded into one usage code.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }

    // Handled before the checks for a script and an output, so that listing or printing presets
    // needs neither.
    if (listPresets) {
        for (const auto& name : presetNames()) std::cout << name << "\t" << presetSummary(name) << "\n";
        return 0;
    }
    for (const std::string* name : {&printPreset, &preset})
        if (!name->empty() && presetText(*name).empty())
            return usage("no preset named '" + *name + "' (presets: " + presetList() + ")");
    if (!printPreset.empty()) {
        std::cout << presetText(printPreset);
        return 0;
    }
    // Equal means both were given or neither was, and both cases are refused.
    if (scriptPath.empty() == preset.empty()) return usage("give either a script or --preset NAME");
    if (output.empty()) return usage("give the capture file to write with -o FILE (or -o - for standard output)");
    const bool toStdout = output == "-";
    // An explicit --format wins over the file name. It has already been checked by CLI11, so the
    // refusal below concerns names such as "run.bin".
    if (format.empty()) format = toStdout ? "vcd" : extensionOf(output);
    if (format != "sr" && format != "vcd")
        return usage(output + ": cannot tell the format from the name; use --format sr or vcd");
    if (toStdout && format != "vcd")
        return usage("-o -: standard output takes a VCD; write a .sr to a file");
    Options options;
    if (!repeatText.empty()) {
        const auto repeat = parseWhole(repeatText);
        if (!repeat || *repeat == 0)
            return usage("--repeat " + repeatText + ": give how many times to run the script, 1 or more");
        options.repeat = *repeat;
    }
    if (!samplesText.empty() && !parseCount(samplesText, options.sampleLimit))
        return usage("--samples: '" + samplesText + "' is not a number of samples");
    if (!seedText.empty()) {
        // The test is on the optional, not the number, so a seed of 0 is accepted.
        options.seed = parseWhole(seedText);
        if (!options.seed) return usage("--seed " + seedText + ": not a whole number (decimal or 0x hex)");
    }
    if (!rateText.empty() && !oldRateText.empty())
        return usage("--samplerate is the old name of --sample-rate: give one of them");
    if (!rateText.empty() || !oldRateText.empty()) {
        // Remembers which spelling was used, so that the error names the option the user typed.
        const bool old = rateText.empty();
        options.sampleRate = parseSampleRate(old ? oldRateText : rateText);
        if (!options.sampleRate)
            return usage((old ? "--samplerate " + oldRateText : "--sample-rate " + rateText) +
                         ": not a sample rate in whole Hz (e.g. 100MHz)");
    }
    const std::string outputName = toStdout ? "standard output" : output;

    // Set once the sink exists, so that a script that fails to load does not cost the user an
    // existing file of that name.
    bool created = false;
    // Declared outside the try block because the handler has to close it. The sink lives inside
    // and is already destroyed when the handler runs.
    std::unique_ptr<JsonRecords> records;
    try {
        const Script script = preset.empty() ? Script::load(scriptPath) : Script::preset(preset);
        std::unique_ptr<SampleSink> sink;
        if (toStdout) sink = std::make_unique<VcdWriter>(stdout, outputName);
        else if (format == "sr") sink = std::make_unique<SrWriter>(output, SrOptions{chunkBytes, level, channels, unitSize});
        else sink = std::make_unique<VcdWriter>(output);
        created = !toStdout;
        if (!recordsPath.empty()) records = std::make_unique<JsonRecords>(recordsPath);
        const auto t0 = std::chrono::steady_clock::now();
        const Summary s = synthesize(script, *sink, records.get(), options);
        // Closed before the summary, so a late write error ends in the handler instead of being
        // reported as success.
        if (records) records->close();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!quiet) {
            // Goes to standard error because standard output may be carrying the VCD. Bus time is
            // samples over rate: 50000000 samples at 100 MHz print as 0.500000 s.
            std::fprintf(stderr,
                         "%s: %llu samples at %s (%.6f s of bus time): %llu frames, %llu data bytes in %llu blocks, "
                         "%llu glitches; made in %.2f s\n",
                         outputName.c_str(), static_cast<unsigned long long>(s.samples),
                         sigrokRateText(s.sampleRate).c_str(),
                         static_cast<double>(s.samples) / static_cast<double>(s.sampleRate),
                         static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.bytes),
                         static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.glitches), secs);
        }
    } catch (const std::exception& e) {
        std::cerr << "mmc-synth: " << e.what() << "\n";
        // A partial capture, or partial records, would mislead.
        const bool recordsCreated = records != nullptr;
        // Closes the file before it is removed, since Windows refuses to delete an open one. This
        // empties the pointer, so whether it was set is noted first.
        records.reset();
        std::error_code ec;
        // Limiting this to regular files spares a device such as /dev/null. The error_code
        // overloads keep a failed removal from throwing out of the handler.
        if (created && std::filesystem::is_regular_file(output, ec)) std::filesystem::remove(output, ec);
        if (recordsCreated && std::filesystem::is_regular_file(recordsPath, ec))
            std::filesystem::remove(recordsPath, ec);
        return kExitFailed;
    }
    return 0;
}
