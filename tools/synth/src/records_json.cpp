/*
 * Turns records into JSON, one object per line, and writes finished lines to a stream. Each
 * jsonLine overload starts a Line, which opens the object with its type, then chains key/value
 * pairs in output order, and done() closes it with a brace and a newline. All pairs after the
 * first go through raw(), which adds the comma and the key. JsonRecordWriter::put() writes one
 * such line whole or throws WriteError.
 */
#include "mmc_synth/records_json.h"

#include <cerrno>
#include <cstring>

#include "mmc_common/json_string.h"
#include "mmc_common/printable.h"
#include "mmc_synth/writers.h"

namespace mmc::synth {
namespace {

// A line being built: {"type":"...", then key/value pairs, then }.
class Line {
public:
    // {"type":"frame" or (`key` "kind") {"kind":"data_block"
    explicit Line(const char* type, const char* key = "type") {
        text_ += '{';
        common::appendJsonString(text_, key);
        text_ += ':';
        common::appendJsonString(text_, type);
    }
    template <typename T>
    Line& number(const char* key, T value) {
        // std::to_string promotes small integer types to int, so a uint8_t 65 comes out as 65 and
        // not as the letter A.
        return raw(key, std::to_string(value));
    }
    Line& boolean(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
    // The value goes in unescaped, so it must already be valid JSON: a number, true, null, or text
    // with its quotes. The leading comma needs no test because the constructor has already written
    // a first pair.
    Line& raw(const char* key, const std::string& value) {
        text_ += ",\"";
        text_ += key;
        text_ += "\":";
        text_ += value;
        return *this;
    }
    // The timestamp in picoseconds, and the same instant in exact seconds.
    Line& times(int64_t ps) {
        number("timestamp", ps);
        return raw("time_s", secondsText(ps));
    }
    std::string done() { return text_ + "}\n"; }

    static std::string secondsText(int64_t ps) {
        // Negating after the cast to unsigned keeps the lowest int64_t value defined; negating it
        // as signed would overflow.
        const uint64_t v = ps < 0 ? 0 - static_cast<uint64_t>(ps) : static_cast<uint64_t>(ps);
        char text[48];
        std::snprintf(text, sizeof text, "%s%llu.%012llu", ps < 0 ? "-" : "",
                      static_cast<unsigned long long>(v / 1000000000000ull),
                      static_cast<unsigned long long>(v % 1000000000000ull));
        // Trailing zeros go, but one digit stays after the point: 1500000000000 ps gives 1.5 and
        // 2000000000000 ps gives 2.0.
        std::string s = text;
        while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
        return s;
    }

private:
    std::string text_;
};

} // namespace

std::string jsonLine(const FrameRecord& r) {
    // The frame's bits: all 48, or the last 128 of 136 (the register's
    // bits 127..1 and the end bit), as a decoder's register keeps them.
    char bits[40];
    // The highest word is printed first. Any bit count other than 136 takes the 48-bit form: four
    // digits from the low half of words[1], then eight from words[0].
    if (r.bits == 136)
        std::snprintf(bits, sizeof bits, "\"%08X%08X%08X%08X\"", r.words[3], r.words[2], r.words[1], r.words[0]);
    else
        std::snprintf(bits, sizeof bits, "\"%04X%08X\"", r.words[1] & 0xFFFFu, r.words[0]);
    return Line("frame")
        .number("sample", r.sample)
        .times(r.timestamp)
        .number("direction", r.direction)
        .number("bits", r.bits)
        .boolean("complete", r.complete)
        .number("commandIndex", r.commandIndex)
        .number("argument", r.argument)
        .number("crc7", r.crc7)
        .raw("frame", bits)
        .number("line", r.line)
        .done();
}

std::string jsonLine(const ByteRecord& r) {
    return Line("byte")
        .number("sample", r.sample)
        .times(r.timestamp)
        .number("byte", r.value)
        .number("byteIndex", r.byteIndex)
        .number("block", r.block)
        .number("commandIndex", r.commandIndex)
        .number("argument", r.argument)
        .done();
}

// Unlike the other records, this one opens with the key "kind" and gives its times in seconds
// alone. Values the block does not have are written as null, so their keys are still present;
// "cut" is the exception.
std::string jsonLine(const DataBlockRecord& r) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string data;
    data.reserve(2 * r.data.size() + 2);
    data += '"';
    for (uint8_t b : r.data) {
        data += kHex[b >> 4];
        data += kHex[b & 15];
    }
    data += '"';
    std::string crcs = "null";
    if (!r.crc16.empty()) {
        crcs = "[";
        for (size_t i = 0; i < r.crc16.size(); ++i) {
            if (i) crcs += ',';
            crcs += std::to_string(r.crc16[i]);
        }
        crcs += "]";
    }
    std::string status = "null";
    // Any other token value leaves the status null.
    if (r.token == 0b010) status = "\"accepted\"";
    if (r.token == 0b101) status = "\"crc_error\"";
    if (r.token == 0b110) status = "\"write_error\"";
    const std::string command = r.command();
    Line line("data_block", "kind");
    line.raw("time_s", Line::secondsText(r.timestamp)).raw("end_s", Line::secondsText(r.endTimestamp));
    line.raw("command", command.empty() ? "null" : common::jsonString(command));
    line.number("block", r.block).number("width", r.width).number("length", r.length);
    line.raw("data", data).raw("crc16", crcs);
    // Three outcomes: null when no check result is present, otherwise true or false. The outer
    // test asks for presence, the inner one reads the value.
    line.raw("crc16_ok", r.crc16Ok ? (*r.crc16Ok ? "true" : "false") : "null");
    line.raw("crc_status", status);
    line.raw("busy_s", r.busy ? Line::secondsText(*r.busy) : "null");
    line.number("line", r.line);
    // A negative count means the block was not cut, and the key is then left out.
    if (r.cutCycles >= 0) line.number("cut", r.cutCycles);
    return line.done();
}

std::string jsonLine(const BlockRecord& r) {
    Line line("block");
    line.number("number", r.number).number("sample", r.sample).times(r.timestamp);
    line.number("size", r.size).number("crc16", r.crc16).boolean("missing", r.missing);
    if (r.cutBits >= 0) line.number("cut", r.cutBits);
    return line.number("commandIndex", r.commandIndex).number("line", r.line).done();
}

void JsonRecordWriter::put(const std::string& line) {
    // With an item size of 1 the return value counts bytes, so a partial write is caught as well
    // as a complete failure.
    if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size())
        throw WriteError(common::printable(name_) + ": cannot write: " + std::strerror(errno));
}

} // namespace mmc::synth
