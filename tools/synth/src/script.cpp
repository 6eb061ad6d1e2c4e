// The script parser: one item per line, checked as it is read so that every
// mistake is reported with its line.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mmc_common/numbers.h"
#include "mmc_common/printable.h"
#include "mmc_synth/data_lines.h"
#include "presets.h"
#include "registers.h"
#include "script_items.h"

namespace mmc::synth {

namespace {

std::string errorText(const std::string& source, int line, const std::string& message) {
    return line > 0 ? source + ":" + std::to_string(line) + ": " + message : source + ": " + message;
}

} // namespace

// The source and the message are made printable both for what() and for the stored parts, so a
// caller that builds its own text from the parts gets the same characters.
ScriptError::ScriptError(const std::string& source, int line, const std::string& message)
    : std::runtime_error(errorText(common::printable(source), line, detail::printableText(message))),
      source_(common::printable(source)), line_(line), message_(detail::printableText(message)) {}

namespace {

using namespace detail;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7F have where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Thrown inside the parser; turned into a ScriptError with the line.
struct LineError {
    std::string message;
};

// Being noreturn, it lets callers use a value right after its check, and lets switch cases end in
// it without a break.
[[noreturn]] void fail(const std::string& message) { throw LineError{message}; }

// The limit is inclusive: with max 63, 63 passes and 64 fails. The 64-bit value is checked before
// callers narrow it, so no cast drops bits unseen.
uint64_t parseUnsigned(const std::string& s, const std::string& what, uint64_t max = UINT64_MAX) {
    uint64_t v = 0;
    if (!tryUnsigned(s, v)) fail(what + ": '" + s + "' is not a number (decimal, 0x hex or 0b binary)");
    if (v > max) fail(what + ": " + s + " is larger than " + std::to_string(max));
    return v;
}

// A frequency in hertz ("400k", "25MHz", "0.5"), fractions kept.
common::Decimal parseFrequency(const std::string& text, const std::string& what) {
    const auto hz = common::parseFrequency(text);
    if (!hz) fail(what + ": '" + text + "' is not a frequency (such as 400k, 25M, 50MHz)");
    return *hz;
}

// Reads one of three units and keeps the text as written. "500samples" gives 500 samples, "10us"
// gives 10000000 picoseconds, and a bare "8" means 8 cycles only if bareIsCycles is set. The words
// "cycles" and "samples" are taken in either case, so a caller that cannot use a unit has to
// refuse it itself.
Duration parseDuration(const std::string& text, const std::string& what, bool bareIsCycles) {
    const auto notALength = [&]() {
        fail(what + ": '" + text + "' is not a length (" +
             (bareIsCycles ? "clock cycles, or a time such as 10us, or 500samples"
                           : "a time such as 100ns, or 3samples") +
             ")");
    };
    const auto n = common::splitNumber(text);
    if (!n) notALength();
    Duration d;
    d.text = text;
    const std::string unit = lower(std::string(n->unit));
    if (unit == "samples" || unit == "sample" || unit == "cycles" || unit == "cycle" ||
        (unit.empty() && bareIsCycles)) {
        // rfind with position 0 tests for a prefix, so both spellings of samples match; an empty
        // unit falls to cycles with the rest.
        d.unit = unit.rfind("sample", 0) == 0 ? Unit::Samples : Unit::Cycles;
        d.count = n->number;
        return d;
    }
    const common::TimeReading t = common::readTime(text, false);
    // The failing cases throw, so none of them falls through to the next.
    switch (t.status) {
    case common::TimeStatus::Ok: break;
    case common::TimeStatus::TooFine: fail(what + ": " + text + " is finer than a picosecond");
    case common::TimeStatus::TooLong: fail(what + ": " + text + " is too long");
    default: notALength();
    }
    d.unit = Unit::Seconds;
    d.picoseconds = t.picoseconds;
    return d;
}

// The percent sign is optional: "50%" and "50" both give 50, not 0.5. The range is left to the
// caller, since each keyword has its own.
double parsePercent(const std::string& text, const std::string& what) {
    std::string s = text;
    if (!s.empty() && s.back() == '%') s.pop_back();
    const auto v = common::parseDecimal(s);
    if (!v) fail(what + ": '" + text + "' is not a percentage");
    return v->toDouble();
}

// The tokens of one line after its keyword: bare words in order, and
// key=value options. Whatever is not taken is reported as unknown.
class Args {
public:
    // Splits at the first '=', so a value may itself hold one. A token that starts with '=' has no
    // key and counts as a bare word. Keys are lowered here, while values and bare words keep their
    // case for messages and for names that depend on it.
    Args(std::string keyword, std::vector<std::string> tokens) : keyword_(std::move(keyword)) {
        for (auto& t : tokens) {
            const auto eq = t.find('=');
            if (eq != std::string::npos && eq > 0) {
                named_.push_back({lower(t.substr(0, eq)), t.substr(eq + 1), false});
            } else {
                bare_.push_back({t, "", false});
            }
        }
    }

    const std::string& keyword() const { return keyword_; }

    // Goes through all the options instead of stopping at the first match, so that a repeated one
    // is an error and not silently ignored. The key must be passed in lower case, as the stored
    // keys are. An absent option gives nullopt, which differs from "key=" with an empty value.
    std::optional<std::string> option(const std::string& key) {
        std::optional<std::string> found;
        for (auto& n : named_) {
            if (n.key != key) continue;
            if (found) fail(keyword_ + ": option " + key + "= given twice");
            found = n.value;
            n.used = true;
        }
        return found;
    }

    // All bare words not yet taken, for the caller to go through.
    size_t bareCount() const { return bare_.size(); }
    // The word as it was written; callers that compare it with names lower it first.
    const std::string& bare(size_t i) const { return bare_[i].key; }
    bool bareUsed(size_t i) const { return bare_[i].used; }
    void useBare(size_t i) { bare_[i].used = true; }

    // Takes the next bare word if there is one left.
    std::optional<std::string> nextBare() {
        // Takes words in the order written, whatever they are. A parser that also has flag words
        // must take those with takeWord() first, or a flag could be read as the value.
        for (auto& b : bare_)
            if (!b.used) {
                b.used = true;
                return b.key;
            }
        return std::nullopt;
    }

    // The word must be given in lower case. Only one occurrence is taken, so a repeated flag stays
    // behind and finish() reports it.
    bool takeWord(const std::string& word) {
        for (auto& b : bare_)
            if (!b.used && lower(b.key) == word) {
                b.used = true;
                return true;
            }
        return false;
    }

    // Every key=value option not yet taken, in order (register fields).
    std::vector<std::pair<std::string, std::string>> remainingNamed() {
        // Takes everything, so it must follow the option() calls for names that are not fields.
        // After it finish() has no option left to report: whoever gets the list must reject
        // unknown names and deal with repeated ones.
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& n : named_)
            if (!n.used) {
                n.used = true;
                out.emplace_back(n.key, n.value);
            }
        return out;
    }

    // Runs after the item's parser, when each token that meant something has been taken. This is
    // what turns a misspelt option into an error instead of a default.
    void finish() const {
        for (const auto& b : bare_)
            if (!b.used) fail(keyword_ + ": unexpected '" + b.key + "'");
        for (const auto& n : named_)
            if (!n.used) fail(keyword_ + ": unknown option '" + n.key + "='");
    }

private:
    struct Entry {
        // A bare word is kept in key, with value empty.
        std::string key, value;
        // Set once a parser has taken the token; tokens are never removed, so indexes into bare_
        // stay valid during a loop.
        bool used;
    };
    std::string keyword_;
    std::vector<Entry> bare_, named_;
};

// Options common to every frame: crc=, cut=, glitch=BIT:WIDTH.
void frameOptions(Args& a, Frame& f, bool crcKeepAllowed, bool& keepCrc) {
    // f.length must be set before this call, because the limits of cut= and glitch= come from it:
    // a 136-bit frame takes cut=1 to cut=135. keepCrc is only ever set here, so the caller starts
    // it at false.
    if (auto crc = a.option("crc")) {
        if (crcKeepAllowed && lower(*crc) == "keep") keepCrc = true;
        else f.crc = static_cast<uint8_t>(parseUnsigned(*crc, a.keyword() + " crc", 0x7F));
    }
    if (auto cut = a.option("cut")) {
        f.cut = static_cast<int>(parseUnsigned(*cut, a.keyword() + " cut", static_cast<uint64_t>(f.length - 1)));
        if (f.cut == 0)
            fail(a.keyword() + " cut: a frame sends at least its start bit (cut=1 to " + std::to_string(f.length - 1) +
                 ")");
    }
    if (auto g = a.option("glitch")) {
        const auto colon = g->find(':');
        if (colon == std::string::npos) fail(a.keyword() + ": glitch= takes BIT:WIDTH, such as glitch=20:100ns");
        // glitch=20:100ns gives bit 20 and a width of 100 ns. The width needs a unit, since a bare
        // number is not read as cycles here.
        f.glitchBit = static_cast<int>(
            parseUnsigned(g->substr(0, colon), a.keyword() + " glitch bit", static_cast<uint64_t>(f.length - 1)));
        f.glitchWidth = parseDuration(g->substr(colon + 1), a.keyword() + " glitch width", false);
    }
}

// Status fields of r1, r1b and r6: a number, state=, flag names.
uint32_t statusFields(Args& a, bool& any) {
    // All parts are ORed together, so a number, a state and flags can be mixed in any order. The
    // result alone cannot show whether the script gave a status, as it may give 0; any tells the
    // two apart.
    uint32_t status = 0;
    any = false;
    if (auto st = a.option("state")) {
        try {
            // The state takes bits 12..9 of the card status: state 4 adds 0x800.
            status |= cardStateNumber(*st) << 9;
        } catch (const std::invalid_argument& e) {
            // The register functions throw std::invalid_argument without a line. It is rethrown as
            // a LineError, the only type parseInto() catches to add one.
            fail(a.keyword() + ": " + e.what());
        }
        any = true;
    }
    // Takes every bare word still left, so a caller with other words of its own must take them
    // before.
    for (size_t i = 0; i < a.bareCount(); ++i) {
        if (a.bareUsed(i)) continue;
        const std::string& w = a.bare(i);
        uint64_t v = 0;
        if (tryUnsigned(w, v)) {
            if (v > 0xFFFFFFFFu) fail(a.keyword() + ": " + w + " does not fit in 32 bits");
            status |= static_cast<uint32_t>(v);
        } else {
            try {
                status |= cardStatusFlag(w);
            } catch (const std::invalid_argument& e) {
                fail(a.keyword() + ": " + e.what());
            }
        }
        a.useBare(i);
        any = true;
    }
    return status;
}

void responseIndex(Args& a, Frame& f) {
    // Without index= only the kind is set, and f.index keeps its initial value; the two must be
    // read together.
    if (auto idx = a.option("index")) {
        f.indexKind = Frame::Index::Given;
        f.index = static_cast<unsigned>(parseUnsigned(*idx, a.keyword() + " index", 63));
    } else {
        f.indexKind = Frame::Index::LastCommand;
    }
}

// The first bare word is the index and the second the argument; without the second the argument
// keeps the Frame default. Commands have direction 1, all responses 0.
Frame parseCommand(Args& a) {
    Frame f;
    f.direction = 1;
    auto idx = a.nextBare();
    if (!idx) fail("cmd: needs an index, such as cmd 17 0x00001000");
    f.index = static_cast<unsigned>(parseUnsigned(*idx, "cmd index", 63));
    if (auto arg = a.nextBare()) f.argument = static_cast<uint32_t>(parseUnsigned(*arg, "cmd argument", 0xFFFFFFFFu));
    bool keep = false;
    // keep is not allowed for this frame, so crc=keep is read as a number like any other value and
    // the variable stays false.
    frameOptions(a, f, false, keep);
    return f;
}

// A 48-bit response with its own index field, and the frame options.
Frame shortResponse(Args& a) {
    // Takes only the options that these responses share. Options are found by name, so the callers
    // can take their own afterwards wherever these stand on the line.
    Frame f;
    f.direction = 0;
    responseIndex(a, f);
    bool keep = false;
    frameOptions(a, f, false, keep);
    return f;
}

Frame parseR1(Args& a, bool withBusy) {
    Frame f = shortResponse(a);
    if (withBusy) {
        const auto busy = a.option("busy");
        // A bare number counts clock cycles here. Without busy= an r1b still gets a busy time, of
        // 8 cycles, which sets it apart from r1.
        f.busy = busy ? parseDuration(*busy, "r1b busy", true) : Duration::cycles(8);
    }
    bool any = false;
    // Whether a status was given makes no difference here: a plain r1 sends argument 0.
    f.argument = statusFields(a, any);
    return f;
}

// Builds the 128 register bits from hex digits or from named fields, then settles the CRC in the
// register's low byte. The frame options are taken first, since every option that remains is then
// read as a register field.
Frame parseR2(Args& a) {
    Frame f;
    f.direction = 0;
    // Set before frameOptions(), which checks cut= and glitch= against it.
    f.length = 136;
    f.indexKind = Frame::Index::AllOnes;
    bool keep = false;
    frameOptions(a, f, true, keep);
    std::string reg = "cid", variant;
    std::optional<std::string> hex;
    for (size_t i = 0; i < a.bareCount(); ++i) {
        if (a.bareUsed(i)) continue;
        // Words may come in any order, and a later one replaces an earlier one of the same sort.
        // Words that are not recognised are left untaken for finish() to report.
        const std::string w = lower(a.bare(i));
        if (w == "cid" || w == "csd") reg = w;
        else if (w == "sd" || w == "mmc" || w == "sd1" || w == "sd2" || w == "sdhc") variant = w;
        else if (w.size() > 2 && w[0] == '0' && w[1] == 'x') hex = a.bare(i).substr(2);
        else continue;
        a.useBare(i);
    }
    Register128 r;
    // Every option left is a register field.
    const FieldList fields = a.remainingNamed();
    if (hex && !fields.empty()) fail("r2: give the register either as hex or as fields, not both");
    try {
        // Looked up even when hex is given, so the register and variant words are checked on both
        // paths.
        const RegisterLayout layout = registerLayout(reg, variant);
        if (hex) {
            // Fewer than 32 digits are allowed; the digits fill the register from the right, so
            // the missing ones count as leading zeros.
            if (hex->empty() || hex->size() > 32) fail("r2: the register is 128 bits: up to 32 hex digits after 0x");
            for (char c : *hex) {
                const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
                if (d < 0) fail("r2: '" + *hex + "' is not hexadecimal");
                // Shifts the whole register left by one digit. The top word goes first, because
                // each word takes the upper four bits of the one below before that one is shifted.
                // After 123456789, w[1] is 1 and w[0] is 0x23456789.
                for (int k = 3; k >= 0; --k) r.w[k] = (r.w[k] << 4) | (k > 0 ? r.w[k - 1] >> 28 : 0);
                r.w[0] |= static_cast<uint32_t>(d);
            }
        } else {
            r = buildRegister(layout, fields);
        }
    } catch (const std::invalid_argument& e) {
        fail(std::string("r2: ") + e.what());
    }
    // crc=keep leaves the low byte as it stands. A given CRC goes into bits 7..1 with the end bit
    // set, so crc=0x55 makes the byte 0xAB. Otherwise the CRC7 is computed over the finished
    // contents, so this must come after they are filled in.
    if (!keep) {
        if (f.crc) {
            r.setField(7, 1, *f.crc);
            r.setField(0, 0, 1);
        } else {
            sealRegister(r);
        }
    }
    // The CRC is now part of the register bits, so the frame keeps no separate one.
    f.crc.reset();
    // The word order is kept: reg[0] holds bits 31..0.
    for (int i = 0; i < 4; ++i) f.reg[i] = r.w[i];
    return f;
}

// An R3 has no command index and no CRC7: both fields are sent as ones. Its argument is the OCR,
// put together from a number or the default and the flag words.
Frame parseR3(Args& a) {
    Frame f;
    f.direction = 0;
    f.indexKind = Frame::Index::AllOnes;
    f.crcAllOnes = true;
    bool keep = false;
    frameOptions(a, f, false, keep);
    constexpr uint32_t kOcrDefault = 0x00FF8000u; // 2.7-3.6 V, still powering up
    constexpr uint32_t MMC_CARD_BUSY = 0x80000000u; // set: power-up done ("ready")
    constexpr uint32_t SD_OCR_CCS = 0x40000000u;    // card capacity status: high capacity
    // The flags set their bits in the OCR given, or in the default one.
    const bool ready = a.takeWord("ready");
    // Both flags are taken before nextBare(), which would otherwise hand "ready" or "ccs" to the
    // number parser. "r3 ready ccs" gives 0xC0FF8000.
    const bool ccs = a.takeWord("ccs");
    uint32_t ocr = kOcrDefault;
    if (auto v = a.nextBare()) ocr = static_cast<uint32_t>(parseUnsigned(*v, "r3 OCR", 0xFFFFFFFFu));
    if (ready) ocr |= MMC_CARD_BUSY;
    if (ccs) ocr |= SD_OCR_CCS;
    f.argument = ocr;
    return f;
}

// The argument is either one raw number or an RCA with status fields, never a mix. The raw number
// has to be picked out first, as statusFields() would take it for status bits.
Frame parseR6(Args& a) {
    Frame f = shortResponse(a);
    const auto rca = a.option("rca");
    bool any = false;
    uint32_t status = 0;
    std::optional<uint32_t> raw;
    // A lone number is the whole argument: RCA in the high half.
    for (size_t i = 0; i < a.bareCount(); ++i) {
        uint64_t v = 0;
        if (!a.bareUsed(i) && tryUnsigned(a.bare(i), v)) {
            if (v > 0xFFFFFFFFu) fail("r6: " + a.bare(i) + " does not fit in 32 bits");
            raw = static_cast<uint32_t>(v);
            a.useBare(i);
            // Only the first number is the argument. A second one goes to statusFields(), which
            // sets any, and the check below then rejects the line.
            break;
        }
    }
    // With a raw argument this normally finds nothing and returns 0; it still runs, so that stray
    // status words are noticed.
    status = statusFields(a, any);
    uint32_t bits = 0;
    try {
        bits = r6StatusBits(status);
    } catch (const std::invalid_argument& e) {
        fail(std::string("r6: ") + e.what());
    }
    const uint32_t rcaValue = rca ? static_cast<uint32_t>(parseUnsigned(*rca, "r6 rca", 0xFFFF)) : 0u;
    if (raw && (rca || any)) fail("r6: give either the whole argument or rca= and status fields");
    // rca=0x1234 without status fields gives 0x12340000.
    f.argument = raw ? *raw : (rcaValue << 16) | bits;
    return f;
}

// Without values the argument is 0x1AA: vhs 1 in bits 11..8 and the check pattern 0xAA in bits
// 7..0. Giving only one of the two options keeps the other's default.
Frame parseR7(Args& a) {
    Frame f = shortResponse(a);
    const auto vhs = a.option("vhs");
    const auto check = a.option("check");
    if (auto v = a.nextBare()) {
        if (vhs || check) fail("r7: give either the whole argument or vhs= and check=");
        f.argument = static_cast<uint32_t>(parseUnsigned(*v, "r7 argument", 0xFFFFFFFFu));
    } else {
        const uint64_t vh = vhs ? parseUnsigned(*vhs, "r7 vhs", 0xF) : 1;
        const uint64_t ck = check ? parseUnsigned(*check, "r7 check", 0xFF) : 0xAA;
        f.argument = static_cast<uint32_t>((vh << 8) | ck);
    }
    return f;
}

// Two digits make one byte, in the order written, with or without a 0x in front: "0x0011" and
// "0011" both give 0x00, 0x11. An odd count is refused instead of guessing which end lacks a
// digit.
std::vector<uint8_t> parseHexBytes(const std::string& text) {
    std::string s = text;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
    if (s.empty() || s.size() % 2) fail("block hex: '" + text + "' is not an even number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint64_t v = 0;
        // Each pair gets its own 0x, because tryUnsigned() would read plain digits as decimal.
        if (!tryUnsigned("0x" + s.substr(i, 2), v)) fail("block hex: '" + text + "' is not hexadecimal");
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The bus width and the transfer where an item stands, as the script has
// set them so far; carried through included presets.
struct ParseState {
    // Set by the first item that puts something on the bus; samplerate is refused from then on.
    bool busItemSeen = false;
    unsigned width = 1;       // DAT lines now
    bool follow = false;      // the width follows ACMD6, MMC CMD6 SWITCH of BUS_WIDTH and CMD0
    uint8_t extCsdBusWidth = 0; // EXT_CSD[183] as the SWITCHes sent have set it
    bool appNext = false;     // the last command sent was CMD55: the next is an ACMD
    // -1 until a command has been sent. Commands without data leave it alone, see followCommand().
    int transferCommand = -1; // the command the next block answers
    // Whether transferCommand was an application command, since the same index means something
    // else after CMD55.
    bool transferApp = false;
    // Blocks so far in this transfer, which is also the number, from 0, of the next one.
    uint64_t transferBlocks = 0;
    // The widest bus at any point. It never shrinks, and becomes the number of data lines of the
    // script.
    unsigned maxWidth = 1;
};

// The number of a line of a block of `width` lines.
unsigned lineNumber(const std::string& text, const std::string& what, unsigned width) {
    // Two limits: 7 for any bus, then the width of this block, so that DAT5 on a 4-line block gets
    // a message that names the width.
    const auto line = static_cast<unsigned>(parseUnsigned(text, what + " line", 7));
    if (line >= width)
        fail(what + ": DAT" + std::to_string(line) + " is not a line of this " + std::to_string(width) +
             "-line block");
    return line;
}

// The lines of a block, as a mask: "0,3" or "2".
uint8_t lineList(const std::string& text, const std::string& what, unsigned width) {
    uint8_t lines = 0;
    size_t at = 0;
    // The <= makes the loop run for the last entry too, and once for an empty text or after a
    // trailing comma, so an empty entry reaches lineNumber() instead of being passed over. "0,3"
    // gives the mask 0x09.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        lines = static_cast<uint8_t>(lines | 1u << lineNumber(text.substr(at, comma - at), what, width));
        at = comma + 1;
    }
    return lines;
}

// The CRC status token by its name or its three bits.
uint8_t tokenValue(const std::string& text) {
    // A number may be any three bits, so a script can also send tokens that have no name here.
    const std::string t = lower(text);
    if (t == "accepted") return 0b010;
    if (t == "crc_error") return 0b101;
    if (t == "write_error") return 0b110;
    return static_cast<uint8_t>(parseUnsigned(text, "block token (accepted, crc_error, write_error or 3 bits)", 7));
}

// The first bare word chooses the data, then come the flags, the options and the checks between
// them. The block also records the width and the transfer that state holds at this line, so later
// changes of state do not affect it.
Block parseBlock(Args& a, const ParseState& state) {
    Block b;
    b.width = state.width;
    std::optional<DataRegister> reg;
    bool tuning = false;
    // A line that is just "block" keeps the default data, and so does one whose first word is
    // async or missing, as these flags may stand alone.
    if (auto w = a.nextBare()) {
        const std::string kind = lower(*w);
        DataRegister r{};
        if (kind == "random") b.data = Block::Data::Random;
        else if (kind == "inc") b.data = Block::Data::Increment;
        else if (kind == "fill") {
            auto v = a.nextBare();
            if (!v) fail("block fill: needs a byte value, such as block fill 0xAA");
            b.data = Block::Data::Fill;
            b.fill = static_cast<uint8_t>(parseUnsigned(*v, "block fill", 0xFF));
        } else if (kind == "hex") {
            auto v = a.nextBare();
            if (!v) fail("block hex: needs bytes, such as block hex 0011223344");
            b.data = Block::Data::Bytes;
            b.bytes = parseHexBytes(*v);
        } else if (dataRegisterNamed(kind, r)) {
            reg = r;
        } else if (kind == "tuning") {
            tuning = true;
        } else if (kind == "async") {
            b.async = true;
        } else if (kind == "missing") {
            b.missing = true;
        } else {
            fail("block: unknown data '" + *w +
                 "' (random, inc, fill BYTE, hex BYTES, scr, sd_status, switch_status, ext_csd or tuning)");
        }
    }
    // The flags again, for lines where they follow the data word, such as "block random async".
    if (a.takeWord("async")) b.async = true;
    if (a.takeWord("missing")) b.missing = true;
    if (a.takeWord("poll")) b.poll = true;
    if (auto s = a.option("size")) {
        if (reg || tuning) fail("block size: a register or tuning block has the length its command gives it");
        b.size = static_cast<uint32_t>(parseUnsigned(*s, "block size", 1u << 20));
    }
    if (b.size == 0) fail("block size: a block has at least one byte");
    if (auto c = a.option("crc")) {
        // crc=0xNNNN for DAT0, or crc=LINE:0xNNNN,LINE:0xNNNN.
        size_t at = 0;
        // Each entry sets one line's CRC: crc=0x1234 is DAT0, and crc=1:0x1234,3:0xFFFF sets DAT1
        // and DAT3 only. If a line is named twice, the later entry replaces the earlier.
        while (at <= c->size()) {
            const size_t comma = std::min(c->find(',', at), c->size());
            const std::string one = c->substr(at, comma - at);
            const size_t colon = one.find(':');
            const unsigned line = colon == std::string::npos ? 0u : lineNumber(one.substr(0, colon), "block crc", b.width);
            b.crc[line] = static_cast<uint16_t>(
                parseUnsigned(colon == std::string::npos ? one : one.substr(colon + 1), "block crc", 0xFFFF));
            at = comma + 1;
        }
    }
    if (auto bad = a.option("badcrc")) b.badCrc = lineList(*bad, "block badcrc", b.width);
    if (auto bad = a.option("badend")) b.badEnd = lineList(*bad, "block badend", b.width);
    if (auto bz = a.option("busy")) b.busy = parseDuration(*bz, "block busy", true);
    if (auto t = a.option("token")) {
        // A CRC status token belongs to a written block, which is recognised by having a busy
        // time. Without busy= it therefore gets one of zero cycles.
        b.token = tokenValue(*t);
        if (!b.busy) b.busy = Duration::cycles(0);
    }
    // Checked after token=, which may have supplied the busy time.
    if (b.poll && !b.busy) fail("block poll: only a written block (busy=) has a busy time to poll through");
    if (b.poll && b.async) fail("block: poll and async do not go together");
    if (auto af = a.option("after")) b.after = parseUnsigned(*af, "block after", 1u << 30);
    if (reg || tuning) {
        // Every option left is a register field.
        const FieldList fields = a.remainingNamed();
        if (tuning && !fields.empty()) fail("block tuning: the tuning pattern has no fields");
        try {
            // Both sources return the whole block, and its length becomes the block size: 8 bytes
            // for scr, 512 for ext_csd. The tuning pattern depends on the bus width.
            b.bytes = reg ? buildDataRegister(*reg, fields) : tuningBlock(b.width);
        } catch (const std::invalid_argument& e) {
            fail(std::string("block: ") + e.what());
        }
        b.data = Block::Data::Bytes;
        b.size = static_cast<uint32_t>(b.bytes.size());
    }
    // Only too many bytes are an error; fewer than the block size are accepted here.
    if (b.data == Block::Data::Bytes && b.bytes.size() > b.size)
        fail("block hex: " + std::to_string(b.bytes.size()) + " bytes given for a block of " +
             std::to_string(b.size));
    if (auto c = a.option("cut"))
        b.cut = static_cast<int>(parseUnsigned(*c, "block cut", dataCycles(b.size, b.width) + 17));
    if (b.cut == 0) fail("block cut: a block sends at least its start bit (cut=1 or more; a block never sent is 'missing')");
    // transferBlock is the count before this block; parseLine() raises it after the return, so the
    // first block after a command gets 0.
    b.command = state.transferCommand;
    b.appCommand = state.transferApp;
    b.transferBlock = state.transferBlocks;
    return b;
}

// `buswidth 1|4|8|follow`.
void parseBusWidth(Args& a, ParseState& state) {
    // A number sets the width at once and ends following. "follow" leaves the width as it is until
    // a command changes it, so "buswidth 4" and then "buswidth follow" starts at 4 lines.
    const auto v = a.nextBare();
    if (!v) fail("buswidth: needs 1, 4, 8 or follow");
    if (lower(*v) == "follow") {
        state.follow = true;
        return;
    }
    uint64_t w = 0;
    // The comparison with 8 uses the full 64-bit value. The cast alone would turn 0x100000004 into
    // 4 and let it pass.
    if (!tryUnsigned(*v, w) || !isBusWidth(static_cast<unsigned>(w)) || w > 8)
        fail("buswidth: '" + *v + "' is not 1, 4, 8 or follow");
    state.width = static_cast<unsigned>(w);
    state.follow = false;
    state.maxWidth = std::max(state.maxWidth, state.width);
}

// What a command sent changes: the transfer that the blocks after it
// answer, and (where the width follows the commands) the bus width, as a
// card takes it: ACMD6 sets 1 or 4 lines, an MMC CMD6 SWITCH that writes
// EXT_CSD BUS_WIDTH (183) sets 1, 4 or 8 (its dual-data-rate values as 4
// and 8: blocks are sent at single data rate), CMD0 goes back to 1.
void followCommand(const Frame& f, ParseState& state) {
    if (f.cut >= 0) return; // a cut command is not taken
    // Read before it is overwritten: it tells whether this command is the application command that
    // the previous CMD55 announced.
    const bool app = state.appNext;
    state.appNext = f.index == 55;
    // Stop, status and CMD55 leave the current transfer alone, so a CMD13 between the blocks of a
    // CMD18 does not restart the count. ACMD13 does carry data, the SD status, and starts a new
    // transfer.
    const bool carriesNoData = f.index == 12 || (f.index == 13 && !app) || f.index == 55;
    if (!carriesNoData) {
        state.transferCommand = static_cast<int>(f.index);
        state.transferApp = app;
        state.transferBlocks = 0;
    }
    // The transfer is tracked in every mode; only the width below depends on follow.
    if (!state.follow) return;
    constexpr unsigned kExtCsdBusWidth = 183;
    if (f.index == 0) {
        state.width = 1;
        state.extCsdBusWidth = 0;
    } else if (f.index == 6 && app) {
        // The values 1 and 3 leave the width unchanged.
        const unsigned bits = f.argument & 3u; // 00: 1 line, 10: 4 lines
        if (bits == 0) state.width = 1;
        if (bits == 2) state.width = 4;
    } else if (f.index == 6 && (f.argument >> 26) == 0 && ((f.argument >> 16) & 0xFFu) == kExtCsdBusWidth) {
        const unsigned access = (f.argument >> 24) & 3u; // 1 set bits, 2 clear bits, 3 write the byte
        const auto value = static_cast<uint8_t>(f.argument >> 8);
        // Setting and clearing bits work on the byte's present value, so it has to be remembered
        // between commands.
        uint8_t& byte = state.extCsdBusWidth;
        if (access == 1) byte = static_cast<uint8_t>(byte | value);
        if (access == 2) byte = static_cast<uint8_t>(byte & ~value);
        if (access == 3) byte = value;
        static constexpr unsigned kLines[] = {1, 4, 8, 0, 0, 4, 8}; // BUS_WIDTH values 0, 1, 2 and 5, 6 (DDR)
        // A 0 in the table marks a value that stands for no width. If byte 1 has bit 1 set as well
        // it becomes 3: the byte is kept, but the width stays at 4.
        if (access != 0 && byte < 7 && kLines[byte]) state.width = kLines[byte];
    }
    state.maxWidth = std::max(state.maxWidth, state.width);
}

// Reads a width or a range of widths, and a chance. "off" returns the default SetGlitches, and any
// option beside it is left for finish() to reject.
SetGlitches parseGlitches(Args& a) {
    SetGlitches g;
    if (a.takeWord("off")) return g;
    g.on = true;
    const auto width = a.option("width");
    if (!width) fail("glitches: needs width=, such as glitches width=100ps..250ps chance=10%");
    const auto dots = width->find("..");
    g.min = parseDuration(width->substr(0, dots), "glitches width", false);
    // Without ".." both ends are the same, so every glitch has one width. In 100ps..250ps each end
    // is parsed by itself and needs its own unit.
    g.max = dots == std::string::npos ? g.min : parseDuration(width->substr(dots + 2), "glitches width", false);
    // The units must match before the ends are compared: samples and picoseconds have no common
    // scale at this point.
    if (g.min.unit != g.max.unit) fail("glitches width: give both ends in the same unit");
    if (g.max.shorterThan(g.min)) fail("glitches width: the range ends below its start");
    g.chance = 0.1;
    if (auto c = a.option("chance")) {
        double v = 0;
        // With a percent sign the value is divided by 100, without one it is already a
        // probability: 10% and 0.1 are the same, while a bare 10 fails the range check. Without
        // chance= it is 0.1.
        if (!c->empty() && c->back() == '%') v = parsePercent(*c, "glitches chance") / 100;
        else if (const auto p = common::parseDecimal(*c)) v = p->toDouble();
        else fail("glitches chance: '" + *c + "' is not a probability (0.1 or 10%)");
        if (v < 0 || v > 1) fail("glitches chance: " + *c + " is not between 0 and 1");
        g.chance = v;
    }
    return g;
}

// Chooses the parser by keyword and returns the item, or nullopt where the line only changes the
// parse state. Tokens that no branch takes stay in Args for the caller's finish(). Settings leave
// busItemSeen alone; whatever drives the bus sets it.
std::optional<Action> parseLine(Args& a, ParseState& state) {
    bool& busItemSeen = state.busItemSeen;
    const std::string& k = a.keyword();
    // The next bare word, or an error that names what the keyword lacks.
    const auto need = [&](const char* what) {
        auto v = a.nextBare();
        if (!v) fail(k + ": needs " + what);
        return *v;
    };
    if (k == "samplerate") {
        // Scaling by no decimal places gives an integer only if no fraction is left, so 0.5 is
        // refused here although clock accepts it.
        const auto hz = parseFrequency(need("a rate, such as 50M"), "samplerate").scaled(0);
        if (!hz || *hz > kMaxSampleRate) fail("samplerate: must be a whole number of hertz up to 10 THz");
        // One rate holds for the whole capture, so it cannot change once something is on the bus.
        // Settings before it do no harm.
        if (busItemSeen) fail("samplerate: must come before the first bus item");
        return SetSampleRate{*hz};
    }
    if (k == "clock") return SetClock{parseFrequency(need("a frequency, such as 400k"), "clock").toDouble()};
    if (k == "duty") {
        const double d = parsePercent(need("a percentage of the period spent high"), "duty");
        if (d < 5 || d > 95) fail("duty: " + std::to_string(d) + "% is outside 5..95%");
        return SetDuty{d / 100};
    }
    if (k == "jitter") {
        const std::string v = need("a peak edge displacement, such as 2% or 1ns");
        SetJitter j;
        // Must come before the duration is read, where a bare number has no unit and would fail.
        if (v == "0") return j; // none, in any unit
        if (!v.empty() && v.back() == '%') {
            // Jitter is stored either as a fraction of the period or as seconds: 2% sets fraction
            // to 0.02, and 1ns sets seconds to 1e-9. The other member keeps its initial value.
            j.fraction = parsePercent(v, "jitter") / 100;
            if (j.fraction < 0 || j.fraction > 0.2) fail("jitter: " + v + " is outside 0..20% of the period");
        } else {
            const Duration d = parseDuration(v, "jitter", false);
            if (d.unit != Unit::Seconds) fail("jitter: give a percentage of the period or a time");
            j.seconds = static_cast<double>(d.picoseconds) / 1e12;
        }
        return j;
    }
    if (k == "gap") return SetGap{parseUnsigned(need("a number of clock cycles"), "gap", 1u << 30)};
    if (k == "idleclock") {
        const std::string v = lower(need("run or stop"));
        if (v != "run" && v != "stop") fail("idleclock: '" + v + "' is neither run nor stop");
        return SetIdleClock{v == "stop"};
    }
    if (k == "seed") return SetSeed{parseUnsigned(need("a number"), "seed")};
    if (k == "glitches") return parseGlitches(a);
    if (k == "glitch") {
        busItemSeen = true;
        return Glitch{parseDuration(need("a width, such as 100ps"), "glitch", false)};
    }
    if (k == "idle") {
        busItemSeen = true;
        Idle i;
        i.length = parseDuration(need("a length in clock cycles or time"), "idle", true);
        // parseDuration() accepts samples everywhere, so an idle has to refuse them itself.
        if (i.length.unit == Unit::Samples) fail("idle: give clock cycles or a time");
        // With neither word, i.stopped keeps its initial value, which the line then does not
        // decide.
        if (a.takeWord("stopped") || a.takeWord("stop")) i.stopped = true;
        else if (a.takeWord("run")) i.stopped = false;
        return i;
    }
    if (k == "stop") {
        busItemSeen = true;
        Stop s;
        s.length = parseDuration(need("a length, such as 10us"), "stop", true);
        // "low" is the default and changes nothing, but it has to be taken or finish() would
        // report it.
        if (a.takeWord("high")) s.high = true;
        else a.takeWord("low");
        return s;
    }
    if (k == "buswidth") {
        parseBusWidth(a, state);
        // Yields no item: the width is copied into each later block as that is parsed.
        return std::nullopt;
    }
    if (k == "block") {
        busItemSeen = true;
        Block b = parseBlock(a, state);
        // Counted after parsing, so the block itself carries the number before it. Missing blocks
        // count as well.
        ++state.transferBlocks;
        return b;
    }
    busItemSeen = true;
    if (k == "cmd") {
        Frame f = parseCommand(a);
        // Needs the finished frame, because the index, the argument and a cut all decide what the
        // command changes.
        followCommand(f, state);
        return f;
    }
    if (k == "r1") return parseR1(a, false);
    if (k == "r1b") return parseR1(a, true);
    if (k == "r2") return parseR2(a);
    if (k == "r3") return parseR3(a);
    if (k == "r6") return parseR6(a);
    if (k == "r7") return parseR7(a);
    fail("unknown item '" + k +
         "' (samplerate, clock, duty, jitter, gap, idleclock, seed, glitches, buswidth, cmd, r1, r1b, r2, r3, r6, "
         "r7, block, idle, stop, glitch, include)");
}

} // namespace

namespace {

// The script is depth 0 and presets run at depths 1 to 8; an include inside depth 8 fails. This
// also ends a preset that includes itself.
constexpr int kMaxIncludeDepth = 8;

// Parses one text and appends its items to data, calling itself for includes. Both data and state
// are shared with the includer, so a bus width or transfer set in a preset still holds on the
// lines after the include.
void parseInto(ScriptData& data, std::string_view text, const std::string& name, ParseState& state, int depth) {
    // Items refer to their source by this index, taken before the name is added. Nested includes
    // append their own names behind it, so it stays valid for the rest of this text.
    const int source = static_cast<int>(data.sources.size());
    data.sources.push_back(name);
    int lineNo = 0;
    size_t at = 0;
    // at moves to size + 1 after the last line, which ends the loop with or without a final
    // newline. A text that ends in a newline gives one more, empty line, which is skipped below.
    while (at <= text.size()) {
        const size_t nl = text.find('\n', at);
        std::string line(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        // Cut before the words are split, so a '#' starts a comment even in the middle of a value.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> tokens;
        // Extraction splits at any whitespace, so the carriage return of a Windows line end
        // disappears here too.
        for (std::string w; words >> w;) tokens.push_back(w);
        if (tokens.empty()) continue;
        const std::string keyword = lower(tokens.front());
        tokens.erase(tokens.begin());
        if (keyword == "include") {
            if (tokens.size() != 1) throw ScriptError(name, lineNo, "include: needs one preset name, such as include sd-init");
            const std::string_view included = presetText(tokens[0]);
            if (included.empty()) throw ScriptError(name, lineNo, "include: no preset named '" + tokens[0] + "'");
            if (depth >= kMaxIncludeDepth) throw ScriptError(name, lineNo, "include: presets include each other too deeply");
            // Stands outside the try block: a mistake in a preset arrives as a finished
            // ScriptError with the preset's name and line, and passes through unchanged.
            parseInto(data, included, "preset " + tokens[0], state, depth + 1);
            continue;
        }
        try {
            Args args(keyword, std::move(tokens));
            std::optional<Action> action = parseLine(args, state);
            // Before the item is stored, so that a line with leftover tokens adds nothing.
            args.finish();
            if (action) data.items.push_back(Item{lineNo, source, std::move(*action)});
        } catch (const LineError& e) {
            throw ScriptError(name, lineNo, e.message);
        }
    }
}

} // namespace

// Parses with a fresh state: one data line and no command sent. Any error leaves as a ScriptError
// and no Script is made.
Script Script::parse(std::string_view text, std::string name) {
    auto data = std::make_shared<ScriptData>();
    data->name = name;
    ParseState state;
    parseInto(*data, text, name, state, 0);
    // The widest bus the script reaches, so that each of its blocks fits on the lines.
    data->dataLines = state.maxWidth;
    return Script(std::move(data));
}

Script Script::load(const std::string& path) {
    // Cleared so that the message cannot show an older error. If opening fails without setting
    // errno, ENOENT stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError(path, 0, std::string("cannot open the script: ") + std::strerror(errno ? errno : ENOENT));
    std::ostringstream text;
    // An empty file sets the fail bit of text, not of in, and parses as a script without items.
    text << in.rdbuf();
    if (in.bad()) throw ScriptError(path, 0, "cannot read the script");
    return parse(text.str(), path);
}

Script Script::preset(std::string_view name) {
    const std::string_view text = presetText(name);
    // An empty text stands for an unknown name; the message then lists the names that would work.
    if (text.empty()) {
        std::string names;
        for (const auto& n : presetNames()) names += (names.empty() ? "" : ", ") + n;
        throw ScriptError("preset " + std::string(name), 0, "no such preset (presets: " + names + ")");
    }
    return parse(text, "preset " + std::string(name));
}

const std::string& Script::name() const { return data_->name; }

unsigned Script::dataLines() const { return data_->dataLines; }

std::vector<std::string> presetNames() {
    std::vector<std::string> names;
    for (size_t i = 0; i < kPresetCount; ++i) names.emplace_back(kPresets[i].name);
    return names;
}

// Names must match exactly, including case. An unknown name gives an empty view, which include and
// Script::preset() take as "not found", so a preset must not have an empty text.
std::string_view presetText(std::string_view name) {
    for (size_t i = 0; i < kPresetCount; ++i)
        if (name == kPresets[i].name) return kPresets[i].text;
    return {};
}

// Returns the first comment that has text, without the '#' and the spaces after it: "#" followed
// by "# Card start" gives "Card start". An unknown preset, or one without such a comment, gives an
// empty string.
std::string presetSummary(std::string_view name) {
    const std::string_view text = presetText(name);
    size_t at = 0;
    while (at < text.size()) {
        // Without a further newline the line ends at the end of the text, and at then passes it
        // and stops the loop.
        const size_t nl = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        const size_t hash = line.find('#');
        if (hash == std::string_view::npos) continue;
        line.remove_prefix(hash + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!line.empty()) return std::string(line);
    }
    return {};
}

} // namespace mmc::synth
