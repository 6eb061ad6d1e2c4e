/*
 * Turns records with their meanings, and data blocks, into text, JSON lines or CSV. Free helpers
 * append to a string; RecordWriter picks the format on each call and gathers output in one buffer,
 * which goes to the file once it holds 64 KiB. finish() writes the rest and throws if that fails,
 * so it belongs after the last record; the destructor also writes what is left, but reports
 * nothing. Text and CSV share fieldsText and problemList, so a change there shows in both.
 */
#include "record_output.h"

#include <charconv>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <span>
#include <stdexcept>

#include "mmc_common/json_string.h"
#include "mmc_plugin.h"

namespace mmc::decode {

namespace {

// The flags a field of names has set, from its top bit down: visit(bit,
// name), the name empty where its table has none.
template <class Visit>
void forEachFlag(const protocol::Field& f, Visit&& visit) {
    // Counts from 31 down to 0; testing before the decrement keeps the unsigned counter from
    // wrapping inside the loop.
    for (unsigned bit = 32; bit-- > 0;)
        if ((f.number >> bit) & 1u) visit(bit, f.names ? (*f.names)[bit] : std::string_view{});
}

constexpr size_t kFlushAt = size_t{1} << 16;
constexpr char kHex[] = "0123456789ABCDEF";

const char* colourOf(uint32_t code) {
    switch (code) {
    case TEXT_COMMAND: return "\x1b[36m";  // cyan
    case TEXT_RESPONSE: return "\x1b[32m"; // green
    case TEXT_DETAIL: return "\x1b[33m";   // yellow
    // Code 39 returns to the terminal's default foreground, so a code without a colour here also
    // ends the colour before it.
    default: return "\x1b[39m";
    }
}

// Printable ASCII is copied in runs; other bytes become \x and two digits, so a line feed reads
// \x0A. A backslash is doubled, which keeps a literal "\x0A" in the text apart from an escaped
// byte. Text beyond ASCII is escaped byte by byte.
void appendEscaped(std::string& out, std::string_view text) {
    size_t run = 0; // start of the characters that go as they are
    for (size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c < 0x7F && c != '\\') continue;
        out.append(text.data() + run, k - run);
        run = k + 1;
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// A number, without a format string.
template <typename T>
void appendInt(std::string& out, T v) {
    // Enough for any 64-bit integer, which takes 20 characters at most with its sign. to_chars
    // adds no terminator, hence the length from its end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// `digits` upper-case hexadecimal digits of v.
void appendHex(std::string& out, uint32_t v, int digits) {
    // Filled from the last digit back, so digits above the count are dropped: 0x12345 with 4
    // digits gives "2345". The buffer allows 8 digits at most.
    char d[8];
    for (int k = digits; k-- > 0; v >>= 4) d[k] = kHex[v & 15];
    out.append(d, static_cast<size_t>(digits));
}

// A value of a field in JSON: numbers as numbers, bits as true/false, the
// names of the bits set as a list.
void appendJsonValue(std::string& out, const protocol::Field& f) {
    using K = protocol::Field::Kind;
    switch (f.kind) {
    case K::Dec:
    case K::Hex: fmt::format_to(std::back_inserter(out), "{}", f.number); break;
    case K::Bool: out += f.number ? "true" : "false"; break;
    case K::Text:
    case K::Chars: common::appendJsonString(out, f.text); break;
    case K::Names: {
        out += '[';
        bool first = true;
        forEachFlag(f, [&](unsigned bit, std::string_view name) {
            if (!first) out += ',';
            first = false;
            // A set bit without a name still shows, as "BIT7" for bit 7, so that no flag is lost.
            if (name.empty()) fmt::format_to(std::back_inserter(out), "\"BIT{}\"", bit);
            else common::appendJsonString(out, name);
        });
        out += ']';
        break;
    }
    }
}

void appendJsonFields(std::string& out, const std::vector<protocol::Field>& fields) {
    out += '{';
    for (size_t k = 0; k < fields.size(); ++k) {
        if (k) out += ',';
        common::appendJsonString(out, fields[k].name);
        out += ':';
        appendJsonValue(out, fields[k]);
    }
    out += '}';
}

// The protocol's problems, then the data phase's.
void appendJsonProblems(std::string& out, uint32_t problems, uint32_t dataProblems = 0) {
    out += '[';
    bool first = true;
    for (unsigned bit = 0; bit < protocol::kProblemKinds; ++bit) {
        if (!(problems & (1u << bit))) continue;
        if (!first) out += ',';
        first = false;
        common::appendJsonString(out, protocol::problemName(bit));
    }
    // `first` carries over from the loop above, which puts the comma between the two groups only
    // when the first one wrote something.
    for (unsigned bit = 0; bit < dataphase::kDataProblemKinds; ++bit) {
        if (!(dataProblems & (1u << bit))) continue;
        if (!first) out += ',';
        first = false;
        common::appendJsonString(out, dataphase::dataProblemName(bit));
    }
    out += ']';
}

// The record's kind: "command", "response", "data_byte".
std::string_view kindName(protocol::RecordKind k) {
    switch (k) {
    case protocol::RecordKind::Command: return "command";
    case protocol::RecordKind::Response: return "response";
    case protocol::RecordKind::DataByte: return "data_byte";
    case protocol::RecordKind::Unknown: break;
    }
    // An unknown kind is an empty name: null in JSON, an empty cell in CSV.
    return {};
}

// Bytes as lower-case hexadecimal, two digits each.
void appendDataHex(std::string& out, std::span<const uint8_t> bytes) {
    static constexpr char kLower[] = "0123456789abcdef";
    const size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* p = out.data() + at;
    for (uint8_t b : bytes) {
        *p++ = kLower[b >> 4];
        *p++ = kLower[b & 15];
    }
}

// A busy in text: "0", or the time ("2.560 us"), or "unknown" (the capture
// ended first).
std::string busyText(const std::optional<int64_t>& busy, const TimeDisplay& time) {
    // No value and zero differ: the first is a busy whose end was not seen, the second no busy at
    // all.
    if (!busy) return "unknown";
    if (*busy == 0) return "0";
    if (time.toPicoseconds) return engineeringTime(time.toPicoseconds->apply(*busy));
    return fmt::format("#{}", *busy);
}

// "CMD17", "ACMD41".
void appendCommand(std::string& out, const protocol::CommandId& c) {
    out += c.app ? "ACMD" : "CMD";
    // Made for one or two digits: 17 gives '1' and '7', 5 just '5'. An index of 100 or more would
    // leave the digits.
    if (c.index >= 10) out += static_cast<char>('0' + c.index / 10);
    out += static_cast<char>('0' + c.index % 10);
}

// The frame's own bits (mmc_protocol.h's frameHex), into the buffer.
void appendFrame(std::string& out, const MmcRecord& r, unsigned length) {
    // A 48-bit frame lies in the low 16 bits of word 1 and in word 0, giving 12 digits; a 128-bit
    // one fills the four words, highest first, giving 32. Other lengths write nothing.
    if (length == 48) {
        appendHex(out, r.frameBits[1] & 0xFFFFu, 4);
        appendHex(out, r.frameBits[0], 8);
    } else if (length == 128) {
        for (int w = 3; w >= 0; --w) appendHex(out, r.frameBits[w], 8);
    }
}

// A JSON string, or null where empty.
void appendJsonName(std::string& out, std::string_view s) {
    if (s.empty()) out += "null";
    else common::appendJsonString(out, s);
}

void appendFrameBits(std::string& out, const MmcRecord& r) {
    // All four words whatever the frame's length, so this column has 32 digits in every row,
    // unlike appendFrame's.
    for (int w = 3; w >= 0; --w) appendHex(out, r.frameBits[w], 8);
}

} // namespace

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

// Joins the fields as name=value with spaces between. `brief` drops flags and flag sets that are
// zero, but keeps numbers that are zero, since a zero there is still a value.
std::string fieldsText(const std::vector<protocol::Field>& fields, bool brief) {
    using K = protocol::Field::Kind;
    std::string out;
    auto it = std::back_inserter(out);
    for (const auto& f : fields) {
        if (brief && (f.kind == K::Bool || f.kind == K::Names) && f.number == 0) continue;
        if (!out.empty()) out += ' ';
        out += f.name;
        out += '=';
        switch (f.kind) {
        case K::Dec: fmt::format_to(it, "{}", f.number); break;
        case K::Hex: fmt::format_to(it, "0x{:0{}X}", f.number, f.digits); break;
        case K::Bool: out += f.number ? '1' : '0'; break;
        case K::Text: appendEscaped(out, f.text); break;
        case K::Chars:
            out += '"';
            for (char ch : f.text) {
                // Only this kind stands in quotes, so only here does a quote need a backslash; the
                // other characters take the usual escapes.
                if (ch == '"') out += "\\\"";
                else appendEscaped(out, std::string_view(&ch, 1));
            }
            out += '"';
            break;
        case K::Names: {
            bool first = true;
            forEachFlag(f, [&](unsigned bit, std::string_view name) {
                if (!first) out += '|';
                first = false;
                if (name.empty()) fmt::format_to(it, "BIT{}", bit);
                else out += name;
            });
            // Reached with no flag set only when `brief` is off, as the brief form has skipped
            // such a field; the dash keeps the value from being empty.
            if (first) out += '-';
            break;
        }
        }
    }
    return out;
}

std::string explanation(const protocol::Meaning& m) {
    using protocol::RecordKind;
    using protocol::Response;
    std::string out;
    // Brief, so a reading line names the flags that are set and leaves out the rest.
    const std::string fields = fieldsText(m.fields, true);
    const std::string command = m.command ? m.command->text() : std::string();
    const std::string_view name = m.name.empty() ? std::string_view("(reserved)") : m.name;
    switch (m.kind) {
    case RecordKind::Command:
        out = fmt::format("{} {}", command, name);
        // An unknown response adds nothing to a command, while a command known to get none says
        // so.
        if (m.response == Response::None) out += ", no response";
        else if (m.response != Response::Unknown) fmt::format_to(std::back_inserter(out), " ({})", protocol::responseName(m.response));
        break;
    case RecordKind::Response:
        if (!m.command) out = "response to no command";
        else if (m.response == Response::Unknown) out = fmt::format("response to {} {}", command, name);
        else out = fmt::format("{} to {} {}", protocol::responseName(m.response), command, name);
        break;
    case RecordKind::DataByte: out = fmt::format("{} {}", command, name); break;
    case RecordKind::Unknown: break;
    }
    if (!fields.empty()) {
        out += ": ";
        out += fields;
    }
    return out;
}

std::string meaningLine(const MmcRecord& r, const protocol::Meaning& m) {
    std::string out = explanation(m);
    // A data byte adds its index and its value, the low 8 bits of datBits: index 3 and value 0x5A
    // end the line in "#3: 0x5A". Otherwise the raw frame is added where there are no fields and
    // either the name or the response type is unknown, so that the line still shows what was sent.
    if (m.kind == protocol::RecordKind::DataByte) {
        fmt::format_to(std::back_inserter(out), " #{}: 0x{:02X}", r.byteIndex, static_cast<unsigned>(r.datBits & 0xFF));
    } else if (m.fields.empty() && m.frameLength && (m.name.empty() || m.response == protocol::Response::Unknown)) {
        out += ": frame=0x";
        appendFrame(out, r, m.frameLength);
    }
    return out;
}

std::string problemList(uint32_t problems, uint32_t dataProblems) {
    std::string out;
    for (unsigned bit = 0; bit < protocol::kProblemKinds; ++bit) {
        if (!(problems & (1u << bit))) continue;
        if (!out.empty()) out += ' ';
        out += protocol::problemName(bit);
    }
    for (unsigned bit = 0; bit < dataphase::kDataProblemKinds; ++bit) {
        if (!(dataProblems & (1u << bit))) continue;
        if (!out.empty()) out += ' ';
        out += dataphase::dataProblemName(bit);
    }
    return out;
}

// A whole block reads like "DATA CMD17 #0 512 B 4 lines crc16 ok"; one cut short after 100 bytes
// says "100 of 512 B" and nothing of a CRC16.
std::string blockText(const dataphase::DataBlock& b, const TimeDisplay& time) {
    std::string out = fmt::format("DATA {} #{} ", b.command.text(), b.block);
    if (b.cut()) fmt::format_to(std::back_inserter(out), "{} of {} B", b.bytes.size(), b.transfer.blockLength);
    else fmt::format_to(std::back_inserter(out), "{} B", b.bytes.size());
    fmt::format_to(std::back_inserter(out), " {} line{}", b.width, b.width == 1 ? "" : "s");
    if (b.cut()) {
        // no CRC16 to tell of (its problem says it is cut)
    } else if (b.crcBad == 0) {
        out += " crc16 ok";
    } else {
        out += " crc16 bad";
        if (b.width > 1) {
            out += " (";
            bool first = true;
            for (unsigned n = 0; n < b.width; ++n) {
                // crcBad has one bit a line: 0b0101 on four lines gives "(DAT0 DAT2)". With a
                // single line the list is left out, as it could name no other.
                if (!(b.crcBad & (1u << n))) continue;
                fmt::format_to(std::back_inserter(out), "{}DAT{}", first ? "" : " ", n);
                first = false;
            }
            out += ')';
        }
    }
    // The CRC status and the busy answer a block written to the card, so a block read has neither,
    // and a cut one has no end for them to follow. A busy without a value is left out here, not
    // called unknown.
    if (b.written() && !b.cut()) {
        out += ", ";
        out += b.crcStatus ? dataphase::crcStatusName(*b.crcStatus) : std::string_view("no crc status");
        if (b.busy) out += ", busy " + busyText(b.busy, time);
    }
    return out;
}

RecordWriter::RecordWriter(std::FILE* out, OutputFormat format, bool viewDat, bool colour, TimeDisplay time,
                           TextForm form)
    : out_(out), format_(format), viewDat_(viewDat), colour_(colour), time_(std::move(time)), form_(form) {
    // Twice the flush limit, because the buffer is tested after a record is added and so passes
    // the limit by up to that record's length.
    buffer_.reserve(kFlushAt * 2);
    if (format_ == OutputFormat::Csv)
        buffer_ += "timestamp,time_s,direction,commandIndex,argument,crc7,crc7_ok,frameBits,byteIndex,byte,text,"
                   "command,name,response,frame,answers,fields,problems,"
                   "kind,end_s,block,width,length,data,crc16,crc16_ok,crc_status,busy_s\n";
}

RecordWriter::~RecordWriter() {
    // Finds nothing to do after a successful finish(). A failed write cannot be thrown from here,
    // so callers who need to know must call finish() first.
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
}

void RecordWriter::flushIfFull() {
    // Called after each record, block or raw text, so what goes to the file at once ends where one
    // of them does.
    if (buffer_.size() < kFlushAt) return;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    buffer_.clear();
}

void RecordWriter::flush() { finish(); }

void RecordWriter::finish() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    buffer_.clear();
    // fwrite may leave bytes in the stream's own buffer, so a full disk can show up only at this
    // flush. ferror also catches an error kept from an earlier write.
    if (std::fflush(out_) != 0 || std::ferror(out_))
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
}

void RecordWriter::write(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m,
                         std::optional<uint64_t> answers, const dataphase::FrameNote& note) {
    switch (format_) {
    case OutputFormat::Text: text(r, a, m, note); break;
    case OutputFormat::Jsonl: json(r, a, m, answers, note); break;
    case OutputFormat::Csv: csv(r, a, m, answers, note); break;
    }
    flushIfFull();
}

// Only the plug-in's plain text form leaves blocks out. writeBlock() does not test this itself, so
// the caller has to ask first.
bool RecordWriter::writesBlocks() const { return format_ != OutputFormat::Text || form_ != TextForm::PluginText; }

void RecordWriter::writeBlock(const dataphase::DataBlock& b) {
    switch (format_) {
    case OutputFormat::Text: blockTextLines(b); break;
    case OutputFormat::Jsonl: blockJson(b); break;
    case OutputFormat::Csv: blockCsv(b); break;
    }
    flushIfFull();
}

void RecordWriter::raw(std::string_view text) {
    buffer_ += text;
    flushIfFull();
}

void RecordWriter::timeColumn(int64_t timestamp) {
    // The raw timestamp, marked with #, stands in when the capture gives no time.
    std::string t = fmt::format("#{}", timestamp);
    if (time_.toPicoseconds) {
        const int64_t ps = time_.toPicoseconds->apply(timestamp);
        t = time_.column ? columnTime(ps, *time_.column) : engineeringTime(ps);
    }
    // Right-aligned to 16 characters, and two spaces after it make 18, the indent of the hex dump
    // in blockTextLines(). A longer time is not cut; it pushes its line to the right.
    if (t.size() < 16) buffer_.append(16 - t.size(), ' ');
    buffer_ += t;
    buffer_ += "  ";
}

void RecordWriter::text(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m,
                        const dataphase::FrameNote& n) {
    timeColumn(r.timestamp);
    // An R1b response's busy, after what it means.
    const std::string busy = n.r1b ? std::string(m.fields.empty() ? ": " : " ") + "busy=" + busyText(n.busy, time_)
                                   : std::string();
    if (form_ == TextForm::Meaning) {
        // Coloured by what the record is, as the plug-in colours its text.
        if (colour_)
            buffer_ += colourOf(m.kind == protocol::RecordKind::Command    ? TEXT_COMMAND
                                : m.kind == protocol::RecordKind::Response ? TEXT_RESPONSE
                                                                           : TEXT_DETAIL);
        buffer_ += meaningLine(r, m); // its fields are escaped as they are written
        buffer_ += busy;
        if (colour_) buffer_ += "\x1b[0m";
    } else if (!colour_) {
        appendEscaped(buffer_, a.text);
    } else {
        // Each mark colours the text from its offset to the next mark: with marks at 0 and 6 in
        // "CMD17 ok", "CMD17 " takes the first colour and "ok" the second. The loop runs one turn
        // past the last mark to write the tail.
        size_t at = 0;
        for (size_t k = 0; k <= a.marks.size(); ++k) {
            // An offset past the end is held to the text's length, which keeps substr within
            // range.
            const size_t end = k < a.marks.size() ? std::min(a.marks[k].offset, a.text.size()) : a.text.size();
            if (end > at) appendEscaped(buffer_, std::string_view(a.text).substr(at, end - at));
            // Never moves back, so a mark with a smaller offset than the one before repeats no
            // text; it just changes the colour.
            at = std::max(at, end);
            if (k < a.marks.size()) buffer_ += colourOf(a.marks[k].code);
        }
        buffer_ += "\x1b[0m";
    }
    if (form_ == TextForm::Explain) {
        // The busy is added here for the Explain form and above for the Meaning form; the
        // plug-in's own text goes without it.
        const std::string e = explanation(m) + busy;
        if (!e.empty()) {
            buffer_ += "  | ";
            buffer_ += e;
        }
    }
    // Both groups of problems share one "!" mark, so a line can be searched for it whichever found
    // them.
    if (m.problems || n.problems) {
        if (colour_) buffer_ += "\x1b[31m";
        buffer_ += "  ! ";
        buffer_ += problemList(m.problems, n.problems);
        if (colour_) buffer_ += "\x1b[0m";
    }
    buffer_ += '\n';
}

void RecordWriter::blockTextLines(const dataphase::DataBlock& b) {
    timeColumn(b.start);
    if (colour_) buffer_ += colourOf(TEXT_DETAIL);
    buffer_ += blockText(b, time_);
    if (colour_) buffer_ += "\x1b[0m";
    const bool explain = form_ == TextForm::Explain;
    if (explain) {
        buffer_ += "  | ";
        buffer_ += b.command.text();
        buffer_ += ' ';
        buffer_ += b.name.empty() ? std::string_view("(reserved)") : b.name;
        const std::string fields = fieldsText(b.fields, true);
        if (!fields.empty()) {
            buffer_ += ": ";
            buffer_ += fields;
        }
    }
    if (b.problems) {
        if (colour_) buffer_ += "\x1b[31m";
        buffer_ += "  ! ";
        buffer_ += problemList(0, b.problems);
        if (colour_) buffer_ += "\x1b[0m";
    }
    buffer_ += '\n';
    // The other forms end after the block's one line; the bytes are dumped for Explain alone.
    if (!explain) return;
    // A hex dump, 16 bytes a line, under the time column.
    for (size_t at = 0; at < b.bytes.size(); at += 16) {
        fmt::format_to(std::back_inserter(buffer_), "{:18}{:04x} ", "", at);
        // The second bound stops the last line short: 20 bytes give a line of 16 at 0000 and one
        // of 4 at 0010.
        for (size_t k = at; k < b.bytes.size() && k < at + 16; ++k)
            fmt::format_to(std::back_inserter(buffer_), " {:02x}", b.bytes[k]);
        buffer_ += '\n';
    }
}

void RecordWriter::timeSeconds(int64_t timestamp, const char* none) {
    // `none` is what the format takes for a missing value: "null" in JSON, nothing in a CSV cell.
    if (time_.toPicoseconds) appendSeconds(buffer_, time_.toPicoseconds->apply(timestamp));
    else buffer_ += none;
}

void RecordWriter::duration(int64_t hostUnits, const char* none) {
    if (time_.toPicoseconds) appendSeconds(buffer_, time_.toPicoseconds->apply(hostUnits));
    else buffer_ += none;
}

void RecordWriter::json(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m,
                        std::optional<uint64_t> answers, const dataphase::FrameNote& n) {
    using namespace std::string_view_literals;
    // The keys are the same in both views, with null where one does not apply, so a reader need
    // not test for them; busy_s is the exception.
    std::string& b = buffer_;
    b += "{\"kind\":"sv;
    appendJsonName(b, kindName(m.kind));
    b += ",\"timestamp\":"sv;
    appendInt(b, r.timestamp);
    b += ",\"time_s\":"sv;
    timeSeconds(r.timestamp, "null");
    if (viewDat_) {
        b += ",\"direction\":null"sv;
    } else {
        b += ",\"direction\":"sv;
        appendInt(b, static_cast<int>(r.direction));
    }
    b += ",\"commandIndex\":"sv;
    appendInt(b, static_cast<int>(r.commandIndex));
    b += ",\"command\":"sv;
    if (m.command) {
        b += '"';
        // Written without JSON escaping, as appendCommand gives letters and digits only.
        appendCommand(b, *m.command);
        b += '"';
    } else {
        b += "null"sv;
    }
    b += ",\"name\":"sv;
    appendJsonName(b, m.name);
    b += ",\"response\":"sv;
    appendJsonName(b, protocol::responseName(m.response));
    b += ",\"argument\":"sv;
    if (viewDat_) {
        appendInt(b, static_cast<uint32_t>(r.argument));
        b += ",\"crc7\":null,\"crc7_ok\":null,\"frame\":null,\"frameBits\":null"sv;
    } else {
        appendInt(b, mmcArgumentView(r));
        b += ",\"crc7\":"sv;
        appendInt(b, mmcCrc7View(r));
        b += ",\"crc7_ok\":"sv;
        // Three states: true, false, and null where the frame has no CRC7 verdict.
        b += m.crc7Ok ? (*m.crc7Ok ? "true"sv : "false"sv) : "null"sv;
        b += ",\"frame\":\""sv;
        appendFrame(b, r, m.frameLength);
        b += "\",\"frameBits\":\""sv;
        appendFrameBits(b, r);
        b += '"';
    }
    b += ",\"answers\":"sv;
    if (answers) appendInt(b, *answers);
    else b += "null"sv;
    b += ",\"fields\":"sv;
    if (viewDat_) b += "null"sv;
    else appendJsonFields(b, m.fields);
    b += ",\"problems\":"sv;
    appendJsonProblems(b, m.problems, n.problems);
    // The key appears for an R1b response only. Null then means a busy of unknown length, which a
    // missing key does not.
    if (n.r1b) {
        b += ",\"busy_s\":"sv;
        if (n.busy) duration(*n.busy, "null");
        else b += "null"sv;
    }
    if (viewDat_) {
        b += ",\"byteIndex\":"sv;
        appendInt(b, r.byteIndex);
        b += ",\"byte\":"sv;
        appendInt(b, static_cast<uint32_t>(r.datBits) & 0xFFu);
    } else {
        b += ",\"byteIndex\":null,\"byte\":null"sv;
    }
    b += ",\"text\":"sv;
    // The text as the plug-in gave it, with JSON's escapes alone; CSV and text output use the \x
    // form.
    common::appendJsonString(b, a.text);
    b += "}\n"sv;
}

namespace {

// A CSV cell, quoted, with quotes doubled.
void appendCsvQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        // A quote is written twice, as CSV asks: a"b becomes "a""b".
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
}

} // namespace

void RecordWriter::csv(const MmcRecord& r, const Annotation& a, const protocol::Meaning& m,
                       std::optional<uint64_t> answers, const dataphase::FrameNote& n) {
    // A row must match the header's 28 columns, so 27 commas outside quotes, and blockCsv() must
    // give the same count. The empty cells are counted out by hand in the literals: a new column
    // means a change in the header and in both functions.
    auto out = std::back_inserter(buffer_);
    fmt::format_to(out, "{},", r.timestamp);
    timeSeconds(r.timestamp, "");
    if (viewDat_) {
        // Leaves direction, crc7, crc7_ok and frameBits empty, which mean nothing for a data byte.
        fmt::format_to(out, ",,{},{},,,,{},{},", static_cast<int>(r.commandIndex), static_cast<uint32_t>(r.argument),
                       r.byteIndex, static_cast<uint32_t>(r.datBits) & 0xFFu);
    } else {
        fmt::format_to(out, ",{},{},{},{},{},", static_cast<int>(r.direction), static_cast<int>(r.commandIndex),
                       mmcArgumentView(r), mmcCrc7View(r), m.crc7Ok ? (*m.crc7Ok ? "true" : "false") : "");
        appendFrameBits(buffer_, r);
        buffer_ += ",,,";
    }
    // The text escaped as in text output, so that the file stays plain
    // printable text.
    appendCsvQuoted(buffer_, escapeText(a.text));
    // The meaning, in the columns added after the plug-in's.
    buffer_ += ',';
    if (m.command) appendCommand(buffer_, *m.command);
    buffer_ += ',';
    // Written without quotes, so a name may hold no comma: it would shift every cell after it.
    buffer_ += m.name;
    buffer_ += ',';
    buffer_ += protocol::responseName(m.response);
    buffer_ += ',';
    appendFrame(buffer_, r, m.frameLength);
    buffer_ += ',';
    if (answers) fmt::format_to(out, "{}", *answers);
    buffer_ += ',';
    // The full form, zero flags included, so that a row tells a flag that is clear from one the
    // command does not have. Quoted, as field text may hold commas.
    if (!m.fields.empty()) appendCsvQuoted(buffer_, fieldsText(m.fields, false));
    buffer_ += ',';
    buffer_ += problemList(m.problems, n.problems);
    // The data phase's columns: only the kind, and an R1b's busy.
    buffer_ += ',';
    buffer_ += kindName(m.kind);
    // Nine commas pass over the eight block columns from end_s to crc_status and land on busy_s.
    buffer_ += ",,,,,,,,,";
    // An unknown busy leaves the cell empty, the same as a response that has none; the JSON form
    // keeps the two apart.
    if (n.r1b && n.busy) duration(*n.busy, "");
    buffer_ += '\n';
}

void RecordWriter::blockJson(const dataphase::DataBlock& d) {
    using namespace std::string_view_literals;
    std::string& b = buffer_;
    b += "{\"kind\":\"data_block\",\"timestamp\":"sv;
    appendInt(b, d.start);
    b += ",\"time_s\":"sv;
    timeSeconds(d.start, "null");
    b += ",\"end_s\":"sv;
    timeSeconds(d.end, "null");
    b += ",\"command\":\""sv;
    appendCommand(b, d.command);
    b += "\",\"name\":"sv;
    appendJsonName(b, d.name);
    b += ",\"block\":"sv;
    appendInt(b, d.block);
    b += ",\"width\":"sv;
    appendInt(b, static_cast<unsigned>(d.width));
    b += ",\"length\":"sv;
    // The bytes held, not the transfer's block length, so it agrees with the data string even for
    // a cut block.
    appendInt(b, d.bytes.size());
    b += ",\"data\":\""sv;
    appendDataHex(b, d.bytes);
    b += "\",\"crc16\":["sv;
    // One checksum for each line that has one, in line order, so crc16[2] belongs to DAT2.
    for (unsigned k = 0; k < d.crcLines; ++k) {
        if (k) b += ',';
        appendInt(b, d.crc16[k]);
    }
    b += "],\"crc16_ok\":"sv;
    const auto ok = d.crc16Ok();
    // Null where crc16Ok() has no verdict, which is not the same as a failed check.
    b += ok ? (*ok ? "true"sv : "false"sv) : "null"sv;
    b += ",\"crc_status\":"sv;
    appendJsonName(b, d.crcStatus ? dataphase::crcStatusName(*d.crcStatus) : std::string_view{});
    b += ",\"busy_s\":"sv;
    if (d.busy) duration(*d.busy, "null");
    else b += "null"sv;
    b += ",\"fields\":"sv;
    appendJsonFields(b, d.fields);
    b += ",\"problems\":"sv;
    appendJsonProblems(b, 0, d.problems);
    b += "}\n"sv;
}

void RecordWriter::blockCsv(const dataphase::DataBlock& d) {
    auto out = std::back_inserter(buffer_);
    fmt::format_to(out, "{},", d.start);
    timeSeconds(d.start, "");
    // The plug-in's columns are empty: no record of its.
    buffer_ += ",,,,,,,,,\"\",";
    // From here the cells follow the columns that start at "command".
    appendCommand(buffer_, d.command);
    buffer_ += ',';
    buffer_ += d.name;
    // Passes over response, frame and answers, which belong to frames, to reach the fields.
    buffer_ += ",,,,";
    if (!d.fields.empty()) appendCsvQuoted(buffer_, fieldsText(d.fields, false));
    buffer_ += ',';
    buffer_ += problemList(0, d.problems);
    buffer_ += ",data_block,";
    timeSeconds(d.end, "");
    fmt::format_to(out, ",{},{},{},", d.block, static_cast<unsigned>(d.width), d.bytes.size());
    appendDataHex(buffer_, d.bytes);
    buffer_ += ',';
    // Spaces, not commas, between the lines' checksums keep them in a single cell.
    for (unsigned k = 0; k < d.crcLines; ++k) fmt::format_to(out, "{}{}", k ? " " : "", d.crc16[k]);
    buffer_ += ',';
    if (const auto ok = d.crc16Ok()) buffer_ += *ok ? "true" : "false";
    buffer_ += ',';
    if (d.crcStatus) buffer_ += dataphase::crcStatusName(*d.crcStatus);
    buffer_ += ',';
    // Empty when no busy is known; a busy of zero is still written as a time.
    if (d.busy) duration(*d.busy, "");
    buffer_ += '\n';
}

} // namespace mmc::decode
