// Writes the seed corpora of the fuzz targets into one folder per target,
// from the seed captures: each capture under a few host settings for
// DecodeCapture, and the records the plug-in decodes from them for
// FormatRecord.
//
// Usage: mmc_fuzz_seeds OUTPUT_DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_case.h"
#include "plugin_library.h"
#include "recording_host.h"
#include "seed_traffic.h"

namespace fs = std::filesystem;
using namespace mmc::fuzz;

namespace {

bool writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // Binary mode keeps bytes equal to a newline from being translated on platforms that do so. A
    // failed open leaves the stream in a failed state, which the return value reports.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

mmc::testhost::Capture toCapture(const std::vector<Sample>& samples) {
    mmc::testhost::Capture c;
    for (const Sample& s : samples) c.push(s.timestamp, s.clk, s.cmd, s.dat0);
    return c;
}

// The records the plug-in makes of a capture, at most `limit` of them.
std::vector<MmcRecord> decodeRecords(ProtoInterfaceFn entry, const std::vector<Sample>& samples, bool viewDat,
                                     size_t limit) {
    mmc::testhost::RecordingHost::Options options;
    options.optionValue = viewDat ? 1 : 0;
    mmc::testhost::RecordingHost host(options);
    host.bind(entry);
    const auto capture = toCapture(samples);
    // The host is given the address of `capture`, so it has to remain a live local until decode()
    // is done.
    host.setSource(&capture);
    // One record more than wanted is asked for. On a negative result the list is cut back, so a
    // limit of 4 decodes into 5 and keeps the first 4.
    auto result = host.decode(limit + 1);
    if (result.result < 0) result.records.resize(limit);
    return result.records;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    mmc::testhost::PluginLibrary plugin(mmc::testhost::builtPluginPath());
    // Checked before the folders are emptied, so a plug-in that fails to load leaves the earlier
    // corpora in place.
    if (!plugin.entry()) {
        std::fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }

    const fs::path decodeDir = root / "decode_capture";
    const fs::path formatDir = root / "format_record";
    for (const fs::path& dir : {decodeDir, formatDir}) {
        // Clears seeds of earlier runs, whose names may no longer be produced. Everything in these
        // two folders goes, so keep no hand-made inputs there; the rest of `root` is untouched.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    size_t decodeSeeds = 0, formatSeeds = 0;
    for (const SeedCapture& capture : seedCaptures()) {
        // The suffix ends the file name, as in "read-off", so it must be unique within a capture
        // or one seed overwrites another. Captures without data blocks get three seeds, those with
        // them five.
        std::vector<std::pair<std::string, CaseSettings>> settings = {
            {"off", {OptionSetup::Off, 0, 64, 0}},
            {"full", {OptionSetup::Off, 0, 3, 0}},
            {"abort", {OptionSetup::Off, 0, 64, 1}},
        };
        if (capture.dataBlocks) {
            settings.push_back({"bytes", {OptionSetup::Declared, 1, 399, 0}});
            settings.push_back({"bytes-full", {OptionSetup::WrittenLater, -7, 100, 0}});
        }
        for (const auto& [suffix, s] : settings) {
            const auto bytes = encodeCaptureCase(s, capture.samples);
            if (!writeFile(decodeDir / (capture.name + "-" + suffix), bytes)) return 1;
            ++decodeSeeds;
        }

        // Records as the host would hand them back: 6 bytes of set-up, then the record.
        auto addRecords = [&](bool viewDat, size_t limit) {
            // Numbering restarts at 0 for each call; "-byte-" and "-frame-" in the names keep the
            // two views of one capture apart.
            size_t k = 0;
            for (const MmcRecord& r : decodeRecords(plugin.entry(), capture.samples, viewDat, limit)) {
                std::vector<uint8_t> bytes = {static_cast<uint8_t>(viewDat ? OptionSetup::Declared : OptionSetup::Off),
                                              3, 1, 0, 0, 0};
                // The record is copied as it lies in memory, so the seeds carry this build's
                // layout and byte order and must be made again when MmcRecord changes.
                const auto* raw = reinterpret_cast<const uint8_t*>(&r);
                bytes.insert(bytes.end(), raw, raw + sizeof r);
                if (!writeFile(formatDir / (capture.name + (viewDat ? "-byte-" : "-frame-") + std::to_string(k++)),
                               bytes))
                    return false;
                ++formatSeeds;
            }
            return true;
        };
        if (!addRecords(false, 40)) return 1;
        // A single block holds 512 bytes, so the low limit matters here: only the first few byte
        // records become seeds.
        if (capture.dataBlocks && !addRecords(true, 4)) return 1;
    }
    std::printf("seed corpora in %s: %zu DecodeCapture, %zu FormatRecord inputs\n", root.string().c_str(),
                decodeSeeds, formatSeeds);
    return 0;
}
