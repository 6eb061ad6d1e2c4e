/*
 * Turns records into text lines, JSON lines or CSV rows and writes them to a C stream. write picks
 * the form, which appends one line to a shared buffer, and flushIfFull passes that buffer on once
 * it is large enough. finish has to follow the last record, because it writes the remainder and
 * reports errors that only show when the stream is flushed. Bytes outside printable ASCII are
 * escaped in all three forms.
 */
#include "record_output.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "mmc_plugin.h"

namespace mmc::decode {

namespace {

// The buffer is flushed from 65536 bytes on and reserves twice that, so a record of up to 64 KiB
// appended just below the threshold needs no reallocation.
constexpr size_t kFlushAt = size_t{1} << 16;
constexpr char kHex[] = "0123456789ABCDEF";

const char* colourOf(uint32_t code) {
    switch (code) {
    case TEXT_COMMAND: return "\x1b[36m";  // cyan
    case TEXT_RESPONSE: return "\x1b[32m"; // green
    case TEXT_DETAIL: return "\x1b[33m";   // yellow
    default: return "\x1b[39m";
    }
}

void appendEscaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed; the range
        // tests and the shifts into kHex rely on it.
        const auto c = static_cast<unsigned char>(ch);
        // Doubling the backslash keeps the result reversible: a literal \x41 in the text becomes
        // \\x41, while the single byte 0x0A becomes \x0A.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

// A JSON string of the text's bytes, each byte one character (bytes above
// 0x7F as U+0080 to U+00FF), so that nothing is lost or replaced.
void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void appendFrameBits(std::string& out, const MmcRecord& r) {
    // The words go out from index 3 down to 0, each padded to eight digits, so the field has 32
    // digits for every record.
    fmt::format_to(std::back_inserter(out), "{:08X}{:08X}{:08X}{:08X}", r.frameBits[3], r.frameBits[2],
                   r.frameBits[1], r.frameBits[0]);
}

} // namespace

std::optional<bool> frameCrc7Ok(const MmcRecord& r) {
    if (mmcIsLongResponse(r)) return std::nullopt;
    if (r.direction != 0 && r.direction != 1) return std::nullopt;
    // The shift drops the low eight bits of the 48-bit frame, the CRC7 and the end bit, and leaves
    // the 40 bits the checksum covers.
    return mmcCrc7(mmcFrame48View(r) >> 8, 40) == mmcCrc7View(r);
}

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

std::string engineeringTime(int64_t ps) {
    const bool negative = ps < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose negation
    // does not fit in int64_t.
    const uint64_t v = negative ? 0 - static_cast<uint64_t>(ps) : static_cast<uint64_t>(ps);
    struct Unit {
        uint64_t scale;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {{1000000000000ull, 12, "s"},
                                     {1000000000ull, 9, "ms"},
                                     {1000000ull, 6, "us"},
                                     {1000ull, 3, "ns"},
                                     {1ull, 0, "ps"}};
    const Unit* u = &units[4];
    // The units run from largest to smallest, so the first one that fits wins: 1500 ps takes ns.
    // Zero fits none and keeps the ps preset above.
    for (const auto& c : units)
        if (v >= c.scale) {
            u = &c;
            break;
        }
    if (u->digits == 0) return fmt::format("{}{} {}", negative ? "-" : "", v, u->name);
    // The remainder is padded to the unit's full width, or leading zeros would be lost: 1005 ps
    // has remainder 5, which becomes "005" and gives "1.005 ns".
    std::string frac = fmt::format("{:0{}}", v % u->scale, u->digits);
    // Whole groups of three trailing zeros go, three digits stay.
    size_t keep = frac.size();
    while (keep > 3 && frac.compare(keep - 3, 3, "000") == 0) keep -= 3;
    return fmt::format("{}{}.{} {}", negative ? "-" : "", v / u->scale, std::string_view(frac).substr(0, keep), u->name);
}

RecordWriter::RecordWriter(std::FILE* out, OutputFormat format, bool viewDat, bool colour, TimeDisplay time)
    : out_(out), format_(format), viewDat_(viewDat), colour_(colour), time_(std::move(time)) {
    buffer_.reserve(kFlushAt * 2);
    if (format_ == OutputFormat::Csv)
        buffer_ += "timestamp,time_s,direction,commandIndex,argument,crc7,crc7_ok,frameBits,byteIndex,byte,text\n";
}

RecordWriter::~RecordWriter() {
    // Covers a writer that goes away before finish, as when a run is interrupted; after a
    // successful finish the buffer is empty and nothing is written.
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
}

void RecordWriter::flushIfFull() {
    if (buffer_.size() < kFlushAt) return;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    buffer_.clear();
}

void RecordWriter::finish() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    buffer_.clear();
    // fwrite may only have filled the stream's own buffer, so a full disk can first show up in
    // fflush; ferror also catches a failure recorded earlier.
    if (std::fflush(out_) != 0 || std::ferror(out_))
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
}

void RecordWriter::write(const MmcRecord& r, const Annotation& a) {
    switch (format_) {
    case OutputFormat::Text: text(r, a); break;
    case OutputFormat::Jsonl: json(r, a); break;
    case OutputFormat::Csv: csv(r, a); break;
    }
    flushIfFull();
}

void RecordWriter::text(const MmcRecord& r, const Annotation& a) {
    const std::string t = time_.toPicoseconds ? engineeringTime(time_.toPicoseconds->apply(r.timestamp))
                                              : fmt::format("#{}", r.timestamp);
    // Right-aligns the time in 16 columns so that the annotations line up; a longer time is kept
    // whole and pushes its line to the right.
    if (t.size() < 16) buffer_.append(16 - t.size(), ' ');
    buffer_ += t;
    buffer_ += "  ";
    if (!colour_) {
        appendEscaped(buffer_, a.text);
    } else {
        size_t at = 0;
        // Runs one step past the last mark to write the tail of the text. Each step writes the
        // text up to the next mark and then switches colour. Offsets are clamped to the text
        // length, and one that lies behind `at` writes nothing, so no text is repeated.
        for (size_t k = 0; k <= a.marks.size(); ++k) {
            const size_t end = k < a.marks.size() ? std::min(a.marks[k].offset, a.text.size()) : a.text.size();
            if (end > at) appendEscaped(buffer_, std::string_view(a.text).substr(at, end - at));
            at = std::max(at, end);
            if (k < a.marks.size()) buffer_ += colourOf(a.marks[k].code);
        }
        buffer_ += "\x1b[0m";
    }
    buffer_ += '\n';
}

void RecordWriter::json(const MmcRecord& r, const Annotation& a) {
    auto out = std::back_inserter(buffer_);
    fmt::format_to(out, "{{\"timestamp\":{},\"time_s\":", r.timestamp);
    if (time_.secondsPerUnit) fmt::format_to(out, "{}", static_cast<double>(r.timestamp) * *time_.secondsPerUnit);
    else buffer_ += "null";
    if (viewDat_) {
        // Data bytes and frames have the same keys in the same order; those that do not apply to
        // the mode are null, so a reader can use one schema.
        fmt::format_to(out, ",\"direction\":null,\"commandIndex\":{},\"argument\":{},\"crc7\":null,\"crc7_ok\":null,"
                            "\"frameBits\":null,\"byteIndex\":{},\"byte\":{},\"text\":",
                       static_cast<int>(r.commandIndex), static_cast<uint32_t>(r.argument), r.byteIndex,
                       static_cast<uint32_t>(r.datBits) & 0xFFu);
    } else {
        const auto ok = frameCrc7Ok(r);
        fmt::format_to(out, ",\"direction\":{},\"commandIndex\":{},\"argument\":{},\"crc7\":{},\"crc7_ok\":{},\"frameBits\":\"",
                       static_cast<int>(r.direction), static_cast<int>(r.commandIndex), mmcArgumentView(r),
                       mmcCrc7View(r), ok ? (*ok ? "true" : "false") : "null");
        appendFrameBits(buffer_, r);
        buffer_ += "\",\"byteIndex\":null,\"byte\":null,\"text\":";
    }
    appendJsonString(buffer_, a.text);
    buffer_ += "}\n";
}

void RecordWriter::csv(const MmcRecord& r, const Annotation& a) {
    auto out = std::back_inserter(buffer_);
    fmt::format_to(out, "{},", r.timestamp);
    if (time_.secondsPerUnit) fmt::format_to(out, "{}", static_cast<double>(r.timestamp) * *time_.secondsPerUnit);
    if (viewDat_) {
        // The empty fields stand for direction, crc7, crc7_ok and frameBits; each row must keep
        // the eleven columns of the header the constructor wrote.
        fmt::format_to(out, ",,{},{},,,,{},{},", static_cast<int>(r.commandIndex), static_cast<uint32_t>(r.argument),
                       r.byteIndex, static_cast<uint32_t>(r.datBits) & 0xFFu);
    } else {
        const auto ok = frameCrc7Ok(r);
        fmt::format_to(out, ",{},{},{},{},{},", static_cast<int>(r.direction), static_cast<int>(r.commandIndex),
                       mmcArgumentView(r), mmcCrc7View(r), ok ? (*ok ? "true" : "false") : "");
        appendFrameBits(buffer_, r);
        buffer_ += ",,,";
    }
    // The text escaped as in text output, so that the file stays plain
    // printable text; quoted, with quotes doubled.
    buffer_ += '"';
    for (char ch : escapeText(a.text)) {
        if (ch == '"') buffer_ += '"';
        buffer_ += ch;
    }
    buffer_ += "\"\n";
}

} // namespace mmc::decode
