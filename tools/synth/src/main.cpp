// mmc-synth: turns a transaction script (or a preset) into a capture file.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "mmc_synth/synth.h"
#include "mmc_synth/writers.h"

namespace {

using namespace mmc::synth;

// Writes every record as one JSON object per line, as it comes.
class JsonRecords : public RecordSink {
public:
    explicit JsonRecords(const std::string& path) : path_(path), out_(path, std::ios::binary) {
        if (!out_) throw WriteError(path + ": cannot create");
    }
    void frame(const FrameRecord& r) override {
        char bits[40];
        if (r.bits == 136)
            std::snprintf(bits, sizeof bits, "%02X%08X%08X%08X%08X", r.words[4] & 0xFFu, r.words[3], r.words[2],
                          r.words[1], r.words[0]);
        else
            std::snprintf(bits, sizeof bits, "%04X%08X", r.words[1] & 0xFFFFu, r.words[0]);
        nlohmann::json j = {{"type", "frame"},
                            {"sample", r.sample},
                            {"timestamp", r.timestamp},
                            {"direction", r.direction},
                            {"bits", r.bits},
                            {"complete", r.complete},
                            {"command", r.commandIndex},
                            {"argument", hex(r.argument, 8)},
                            {"crc7", hex(r.crc7, 2)},
                            {"frame", bits},
                            {"line", r.line}};
        put(j);
    }
    void byte(const ByteRecord& r) override {
        nlohmann::json j = {{"type", "byte"},         {"sample", r.sample},         {"timestamp", r.timestamp},
                            {"value", hex(r.value, 2)}, {"index", r.byteIndex},       {"block", r.block},
                            {"command", r.commandIndex}, {"argument", hex(r.argument, 8)}};
        put(j);
    }
    void block(const BlockRecord& r) override {
        nlohmann::json j = {{"type", "block"},         {"number", r.number},       {"sample", r.sample},
                            {"timestamp", r.timestamp}, {"size", r.size},           {"crc16", hex(r.crc16, 4)},
                            {"missing", r.missing},     {"command", r.commandIndex}, {"line", r.line}};
        if (r.cutBits >= 0) j["cut"] = r.cutBits;
        put(j);
    }
    void close() {
        out_.close();
        if (!out_) throw WriteError(path_ + ": cannot write");
    }

private:
    static std::string hex(uint32_t v, int digits) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%0*X", digits, v);
        return b;
    }
    void put(const nlohmann::json& j) {
        out_ << j.dump() << '\n';
        if (!out_) throw WriteError(path_ + ": cannot write");
    }
    std::string path_;
    std::ofstream out_;
};

// "1000000", "1e9", "250M", "2G": a count of samples.
bool parseCount(const std::string& text, uint64_t& out) {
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
    if (s.empty() || end != s.c_str() + s.size() || !(v > 0) || v * scale > 1.8e19) return false;
    const double n = v * scale;
    if (n != std::floor(n)) return false;
    out = static_cast<uint64_t>(n);
    return true;
}

std::string extensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext.empty() ? ext : ext.substr(1);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Synthesizes SD bus captures (CLK, CMD, DAT0 in 1-bit mode) from a transaction script.\n"
                 "The script format is described in tools/synth/README.md."};
    app.set_version_flag("--version", "mmc-synth 1.0");
    std::string scriptPath, preset, output, format, recordsPath, samplesText;
    uint64_t repeat = 1, seed = 0, sampleRate = 0;
    size_t chunkBytes = 4u << 20;
    int level = 1;
    unsigned channels = 3, unitSize = 0;
    bool listPresets = false, quiet = false;
    std::string printPreset;
    app.add_option("script", scriptPath, "Transaction script to run");
    app.add_option("-p,--preset", preset, "Run a bundled preset instead of a script (see --list-presets)");
    app.add_option("-o,--output", output, "Capture file to write: .sr (sigrok session) or .vcd");
    app.add_option("-f,--format", format, "Output format, if the file name does not say")
        ->check(CLI::IsMember({"sr", "vcd"}));
    auto* repeatOpt = app.add_option("--repeat", repeat, "Run the script this many times in a row")
                          ->check(CLI::PositiveNumber);
    app.add_option("--samples", samplesText,
                   "Repeat the script until the capture holds exactly this many samples (such as 1G)")
        ->excludes(repeatOpt);
    auto* seedOpt = app.add_option("--seed", seed, "Seed for jitter, random data and glitches (replaces the script's)");
    auto* rateOpt = app.add_option("--samplerate", sampleRate, "Sample rate in Hz (replaces the script's)")
                        ->check(CLI::PositiveNumber);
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
    CLI11_PARSE(app, argc, argv);

    if (listPresets) {
        for (const auto& name : presetNames()) std::cout << name << "\t" << presetSummary(name) << "\n";
        return 0;
    }
    if (!printPreset.empty()) {
        const auto text = presetText(printPreset);
        if (text.empty()) {
            std::cerr << "mmc-synth: no preset named '" << printPreset << "' (see --list-presets)\n";
            return 1;
        }
        std::cout << text;
        return 0;
    }
    if (scriptPath.empty() == preset.empty()) {
        std::cerr << "mmc-synth: give either a script or --preset NAME\n";
        return 2;
    }
    if (output.empty()) {
        std::cerr << "mmc-synth: give the capture file to write with -o FILE\n";
        return 2;
    }
    if (format.empty()) format = extensionOf(output);
    if (format != "sr" && format != "vcd") {
        std::cerr << "mmc-synth: " << output << ": cannot tell the format from the name; use --format sr or vcd\n";
        return 2;
    }
    Options options;
    options.repeat = repeat;
    if (!samplesText.empty() && !parseCount(samplesText, options.sampleLimit)) {
        std::cerr << "mmc-synth: --samples: '" << samplesText << "' is not a number of samples\n";
        return 2;
    }
    if (*seedOpt) options.seed = seed;
    if (*rateOpt) options.sampleRate = sampleRate;

    bool created = false;
    try {
        const Script script = preset.empty() ? Script::load(scriptPath) : Script::preset(preset);
        std::unique_ptr<SampleSink> sink;
        if (format == "sr") sink = std::make_unique<SrWriter>(output, SrOptions{chunkBytes, level, channels, unitSize});
        else sink = std::make_unique<VcdWriter>(output);
        std::unique_ptr<JsonRecords> records;
        if (!recordsPath.empty()) records = std::make_unique<JsonRecords>(recordsPath);
        created = true;
        const auto t0 = std::chrono::steady_clock::now();
        const Summary s = synthesize(script, *sink, records.get(), options);
        if (records) records->close();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!quiet) {
            std::fprintf(stderr,
                         "%s: %llu samples at %s (%.6f s of bus time): %llu frames, %llu data bytes in %llu blocks, "
                         "%llu glitches; made in %.2f s\n",
                         output.c_str(), static_cast<unsigned long long>(s.samples),
                         sigrokRateText(s.sampleRate).c_str(),
                         static_cast<double>(s.samples) / static_cast<double>(s.sampleRate),
                         static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.bytes),
                         static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.glitches), secs);
        }
    } catch (const std::exception& e) {
        std::cerr << "mmc-synth: " << e.what() << "\n";
        std::error_code ec;
        if (created && std::filesystem::is_regular_file(output, ec))
            std::filesystem::remove(output, ec); // a partial capture would mislead
        return 1;
    }
    return 0;
}
