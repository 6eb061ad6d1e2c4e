// mmc-decode's command line: every option in one struct, and the parser
// that fills it. An option is a field here and one line in parseOptions.
#ifndef MMC_DECODE_OPTIONS_H
#define MMC_DECODE_OPTIONS_H

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_filter.h"
#include "record_output.h"

namespace mmc::decode {

enum class TimeUnit { Ps, Ns, Us, Sample };
enum class ColourMode { Auto, Always, Never };

// The memory the change store and each record store hold, the rest going
// to unnamed temporary files. Not options of the command line: TMPDIR
// chooses the directory, and tests choose small budgets.
struct StoreSettings {
    size_t changeMemory = size_t{16} << 20;
    size_t recordMemory = size_t{16} << 20;
    std::string tempDir; // empty: $TMPDIR, else /tmp
    // Changes a decoder call is served at most before its segment closes at
    // the next cut (1: at every cut; tests choose small ones, with the
    // hidden option --segment-changes).
    uint64_t segmentChanges = uint64_t{1} << 18;
};

struct Options {
    std::string capturePath;
    std::string pluginPath; // empty: the one beside the program, else the installed one
    bool viewDat = false;
    bool listChannels = false;
    // Channels by name or index; unset: the usual names. DAT0 "none" or "-": held high.
    std::optional<std::string> clk, cmd, dat;
    std::array<std::optional<std::string>, 7> upperDat; // --dat1 ... --dat7
    std::vector<std::string> datLines;                  // --dat-lines: DAT0, DAT1 ... in order
    TimeUnit timeUnit = TimeUnit::Ps;
    std::optional<uint64_t> sampleRate; // Hz, instead of (or where missing) the file's
    OutputFormat format = OutputFormat::Text;
    ColourMode colour = ColourMode::Auto;
    uint64_t maxRecords = 100000000;
    int threads = -1; // sigrok inflating threads; -1: by machine
    bool allSamples = false;
    bool noProgress = false;
    ViewOptions view;     // --card, --explain, --plugin-text, --summary, --from, --to, --only
    std::string htmlPath; // --html: the page of the decode instead of the records ("-": stdout)
    uint64_t htmlMaxSize = 20000000;
    StoreSettings stores;
};

// This program's README: the installed one (PREFIX/share/doc/...), found
// from the program's directory, else the source tree's.
std::string documentationPath();

// "ps", "ns", "us", "sample".
const char* timeUnitName(TimeUnit unit);

// The command line read: the options, or the exit code of a run that ends
// here (help shown: 0; a usage error, reported on stderr: 2).
struct ParsedCommandLine {
    std::optional<Options> options;
    int exitCode = 0;
};
ParsedCommandLine parseOptions(int argc, char** argv);

} // namespace mmc::decode

#endif
