// A transaction script: the text that says what goes on the bus. Its format
// is described in tools/synth/README.md.
#ifndef MMC_SYNTH_SCRIPT_H
#define MMC_SYNTH_SCRIPT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mmc::synth {

namespace detail {
struct ScriptData;
}

// A script that cannot be read or run: what() is "NAME:LINE: message"
// (or "NAME: message" when no line is concerned).
class ScriptError : public std::runtime_error {
public:
    ScriptError(const std::string& source, int line, const std::string& message);
    const std::string& source() const { return source_; }
    int line() const { return line_; }
    const std::string& message() const { return message_; }

private:
    std::string source_;
    int line_;
    std::string message_;
};

class Script {
public:
    // Parses script text; `name` is used in error messages. Throws ScriptError.
    static Script parse(std::string_view text, std::string name = "<script>");
    // Reads and parses a file. Throws ScriptError (also when it cannot be read).
    static Script load(const std::string& path);
    // One of the bundled presets. Throws ScriptError for an unknown name.
    static Script preset(std::string_view name);

    const std::string& name() const;
    // The DAT lines of its capture: 1, or 4 or 8 where a bus width item (or
    // a command it follows) widens the bus.
    unsigned dataLines() const;
    const detail::ScriptData& data() const { return *data_; }

private:
    explicit Script(std::shared_ptr<const detail::ScriptData> data) : data_(std::move(data)) {}
    std::shared_ptr<const detail::ScriptData> data_;
};

// The highest sample rate a capture can have: 10 THz.
inline constexpr uint64_t kMaxSampleRate = 10'000'000'000'000;

// The bundled presets: names in order, and the script text of one (empty
// for an unknown name).
std::vector<std::string> presetNames();
std::string_view presetText(std::string_view name);
// One line describing a preset: the text of its first comment line.
std::string presetSummary(std::string_view name);

} // namespace mmc::synth

#endif
