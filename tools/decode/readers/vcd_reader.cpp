// VCD: the declarations give the wires (the channels: every bit of a 1-bit
// wire or of a vector of up to 64 bits, named by their scopes) and the
// timescale; the value changes after them give one sample per instant at
// which a chosen wire bit changed, at that instant's time in timescale ticks.
//
// Undriven or unknown values (z, x) read as high, as the bus's pull-ups make
// an undriven line; so do wires before their first value. Variables that
// hold no logic levels (real, integer, time, event, parameter, string) are
// no channels.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "readers_internal.h"
#include "text_reader.h"

namespace mmc::capture {

namespace {

constexpr uint64_t kMaxVectorBits = 64;    // wider vectors are not offered bit by bit
constexpr size_t kMaxChannels = size_t{1} << 20;
// Scopes nest at most this deep, and a wire's name with its scopes takes at
// most this many bytes: a name is something a user types.
constexpr size_t kMaxScopeDepth = 256;
constexpr size_t kMaxNameBytes = 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Whitespace-separated tokens across lines. A token is a view into the line
// buffer: it stays valid only until the next call, which may refill and move
// that buffer, so whatever a caller needs of it is taken first.
class Tokens {
public:
    explicit Tokens(LineReader& lines) : lines_(lines) {}
    // False at the end of the input, or, once watching for a cut, at a last
    // line that ends without a newline (see cut()).
    bool next(std::string_view& token) {
        for (;;) {
            while (pos_ < line_.size() && isSpace(line_[pos_])) ++pos_;
            if (pos_ < line_.size()) {
                const size_t start = pos_;
                while (pos_ < line_.size() && !isSpace(line_[pos_])) ++pos_;
                token = line_.substr(start, pos_ - start);
                return true;
            }
            if (cut_ || !lines_.next(line_)) return false;
            pos_ = 0;
            if (watch_ && !lines_.terminated()) {
                while (pos_ < line_.size() && isSpace(line_[pos_])) ++pos_;
                if (pos_ < line_.size()) {
                    cut_ = true;
                    size_t end = pos_;
                    while (end < line_.size() && !isSpace(line_[end]) && end - pos_ < 32) ++end;
                    cutToken_.assign(line_.substr(pos_, end - pos_));
                    line_ = {};
                    return false;
                }
            }
        }
    }
    // From here on, a last line without its newline is not read but reported.
    void watchForCut() { watch_ = true; }
    bool cut() const { return cut_; }
    // The start of the cut line's first token (what is left of it).
    const std::string& cutToken() const { return cutToken_; }
    void rewind() {
        lines_.rewind();
        line_ = {};
        pos_ = 0;
        watch_ = cut_ = false;
        cutToken_.clear();
    }

private:
    LineReader& lines_;
    std::string_view line_;
    size_t pos_ = 0;
    bool watch_ = false;
    bool cut_ = false;
    std::string cutToken_;
};

// The net and variable types that carry logic levels.
bool carriesLevels(std::string_view type) {
    static constexpr std::array<std::string_view, 15> kTypes{"wire",   "reg",     "logic",   "bit",
                                                             "tri",    "tri0",    "tri1",    "triand",
                                                             "trior",  "trireg",  "wand",    "wor",
                                                             "uwire",  "supply0", "supply1"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// "[7:0]" or "[3]": the bounds; nothing if it is neither.
std::optional<std::pair<int64_t, int64_t>> parseRange(std::string_view r) {
    if (r.size() < 3 || r.front() != '[' || r.back() != ']') return std::nullopt;
    r = r.substr(1, r.size() - 2);
    const auto number = [](std::string_view s) -> std::optional<int64_t> {
        s = trim(s);
        bool negative = false;
        if (!s.empty() && s.front() == '-') {
            negative = true;
            s.remove_prefix(1);
        }
        const auto v = parseUnsigned(s);
        if (!v || *v > (uint64_t{1} << 31)) return std::nullopt;
        return negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
    };
    const size_t colon = r.find(':');
    const auto left = number(r.substr(0, colon));
    const auto right = colon == std::string_view::npos ? left : number(r.substr(colon + 1));
    if (!left || !right) return std::nullopt;
    return std::make_pair(*left, *right);
}

// The character of bit `k` (0: the rightmost) of a value written for a wire
// of any width: a shorter value extends to the left with 0, or with x or z
// when it starts with one.
char bitOf(std::string_view value, uint32_t k) {
    if (k < value.size()) return value[value.size() - 1 - k];
    const char lead = value.empty() ? '0' : value.front();
    return (lead == 'x' || lead == 'X' || lead == 'z' || lead == 'Z') ? lead : '0';
}

bool isLow(char c) { return c == '0'; }

bool isScalarValue(char c) { return c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z'; }

// Where a channel's level is in the value changes: a bit of an identifier code.
struct WireBit {
    std::string code;
    uint32_t bit = 0; // from the right of the written value
};

class VcdReader final : public TextReader {
public:
    VcdReader(std::unique_ptr<ByteSource> source, std::string name, const ReaderOptions& options)
        : TextReader(std::move(source), std::move(name), Format::Vcd, options), tokens_(lines_) {
        readDeclarations(true);
        names_.clear();
        scopePaths_.clear();
        if (channels_.empty()) fail("the VCD declares no wire of logic levels (1-bit, or a vector)");
        if (options.sampleRate) {
            // A rate replaces the timescale: one tick per sample.
            timeBase_ = TimeBase::perSecond(*options.sampleRate);
            sampleRate_ = options.sampleRate;
        }
        samplePeriod_ = timeBase_;
    }

private:
    void chooseLines(const Selection& s) override {
        bool outside = s.clk >= bits_.size() || s.cmd >= bits_.size();
        for (unsigned n = 0; n < kDatLines; ++n) outside = outside || (s.dat(n) && *s.dat(n) >= bits_.size());
        if (outside) fail("no such wire");
        roles_.clear();
        auto add = [&](uint32_t index, Levels mask) {
            const WireBit& w = bits_[index];
            for (auto& r : roles_)
                if (r.code == w.code && r.bit == w.bit) {
                    r.mask = static_cast<Levels>(r.mask | mask);
                    return;
                }
            roles_.push_back({w.code, w.bit, mask});
        };
        add(s.clk, kClkBit);
        add(s.cmd, kCmdBit);
        // Before their first value the lines read high, DAT0 held high too;
        // DAT1 to DAT7 not chosen read 0.
        initial_ = kPluginLines;
        for (unsigned n = 0; n < kDatLines; ++n)
            if (const auto d = s.dat(n)) {
                add(*d, datBit(n));
                initial_ = static_cast<Levels>(initial_ | datBit(n));
            }
    }

    bool readOn() override {
        std::string_view tok;
        while (!full()) {
            if (!tokens_.next(tok)) {
                if (tokens_.cut()) {
                    // The instant in hand is complete if the cut line starts
                    // with a time that cannot be its own ("#3" after #20;
                    // "#2" may have been #20, which would have gone on).
                    const std::string& cut = tokens_.cutToken();
                    if (haveTime_ && cut.front() == '#' && std::to_string(time_).rfind(cut.substr(1), 0) != 0)
                        endInstant();
                    fail(where() + "truncated: the file ends inside this line (it has no end of line)");
                }
                endInstant();
                return false;
            }
            dataToken(tok);
        }
        return true;
    }

    void restartData(bool reread) override {
        if (reread) {
            tokens_.rewind();
            readDeclarations(false);
        }
        state_ = initial_;
        last_ = 0;
        emitted_ = false;
        haveTime_ = false;
        pending_ = false;
        time_ = 0;
    }

    // Tokens up to "$end"; false if the input ends first.
    bool skipSection() {
        std::string_view t;
        while (tokens_.next(t))
            if (t == "$end") return true;
        return false;
    }

    // The tokens of a section up to its "$end", copied (at most `max`; `n`
    // counts them all).
    template <size_t N>
    bool sectionFields(std::array<std::string, N>& f, size_t& n) {
        n = 0;
        std::string_view t;
        while (tokens_.next(t)) {
            if (t == "$end") return true;
            if (n < N) f[n].assign(t);
            ++n;
        }
        return false;
    }

    void readDeclarations(bool record) {
        std::string_view t;
        // The scope paths, "tb.", "tb.host." ..., each shared by the wires
        // declared in it (null at the top).
        std::vector<std::shared_ptr<const std::string>> scopes;
        for (;;) {
            if (!tokens_.next(t)) fail("the VCD ends before $enddefinitions");
            if (t == "$enddefinitions") {
                if (!skipSection()) fail("the VCD ends inside $enddefinitions");
                break;
            }
            if (t == "$timescale") {
                std::string text;
                for (;;) {
                    if (!tokens_.next(t)) fail("the VCD ends inside $timescale");
                    if (t == "$end") break;
                    if (text.size() < 64) text += t;
                }
                if (record) timeBase_ = parseTimescale(text);
            } else if (t == "$scope") {
                std::array<std::string, 2> f;
                size_t n = 0;
                if (!sectionFields(f, n)) fail("the VCD ends inside $scope");
                if (scopes.size() == kMaxScopeDepth)
                    fail(where() + "scopes nested more than " + std::to_string(kMaxScopeDepth) + " deep");
                std::string path = scopes.empty() || !scopes.back() ? std::string() : *scopes.back();
                path += n >= 2 ? f[1] : std::string();
                path += '.';
                if (path.size() > kMaxNameBytes)
                    fail(where() + "the scope " + quoteFragment(path.substr(0, path.size() - 1)) + " has a name of " +
                         std::to_string(path.size() - 1) + " bytes with its scopes; names are limited to " +
                         std::to_string(kMaxNameBytes));
                scopes.push_back(record ? internScope(std::move(path)) : nullptr);
            } else if (t == "$upscope") {
                if (!skipSection()) fail("the VCD ends inside $upscope");
                if (!scopes.empty()) scopes.pop_back();
            } else if (t == "$var") {
                std::array<std::string, 5> f;
                size_t n = 0;
                if (!sectionFields(f, n)) fail("the VCD ends inside $var");
                if (n < 4 || n > 5) fail(where() + "a $var needs a type, a size, a code and a name");
                const auto size = parseUnsigned(f[1]);
                if (!size) fail(where() + "the $var size " + quoteFragment(f[1]) + " is not a number");
                if (record && carriesLevels(f[0]) && *size >= 1 && *size <= kMaxVectorBits)
                    declare(scopes, static_cast<uint32_t>(*size), f[2], f[3], n == 5 ? f[4] : std::string());
            } else if (t == "$version" || t == "$comment") {
                // Their words, for what they say of the program that wrote it.
                const std::string keyword(t);
                std::string words;
                for (;;) {
                    if (!tokens_.next(t)) fail("the VCD ends inside " + keyword);
                    if (t == "$end") break;
                    if (words.size() < 256) (words += t) += ' ';
                }
                (keyword == "$version" ? version_ : comment_) += words;
            } else if (!t.empty() && t.front() == '$') {
                // $date and others.
                const std::string keyword(t);
                if (!skipSection()) fail("the VCD ends inside " + keyword);
            } else {
                fail(where() + quoteFragment(t) + " before $enddefinitions");
            }
        }
        tokens_.watchForCut();
        if (record) noteExportBug();
    }

    // Debian's sigrok-cli (libsigrok 0.5.2) writes the levels of the n-th
    // channel of the acquisition for the n-th channel it exports: where not
    // every channel was enabled (its header says "Acquisition with 3/16
    // channels"), the levels may be those of other channels.
    void noteExportBug() {
        if (version_.find("libsigrok 0.5.2 ") == std::string::npos) return;
        const std::string lead = "Acquisition with ";
        const size_t at = comment_.find(lead);
        if (at == std::string::npos) return;
        const size_t slash = comment_.find('/', at);
        const size_t space = comment_.find(' ', slash == std::string::npos ? at : slash);
        if (slash == std::string::npos || space == std::string::npos) return;
        const auto enabled = parseUnsigned(std::string_view(comment_).substr(at + lead.size(), slash - at - lead.size()));
        const auto all = parseUnsigned(std::string_view(comment_).substr(slash + 1, space - slash - 1));
        if (!enabled || !all || *enabled >= *all) return;
        notes_.push_back("written by libsigrok 0.5.2 with " + std::to_string(*enabled) + " of the acquisition's " +
                         std::to_string(*all) + " channels, whose VCD export gives the levels of other channels "
                         "unless the enabled ones are the first: export it again with every channel (-C and all "
                         "their names), or as CSV (-O csv)");
    }

    // The channels of one $var: its one bit, or each bit of a vector.
    // One scope path for each, however often the scope is entered.
    std::shared_ptr<const std::string> internScope(std::string path) {
        auto& shared = scopePaths_[path];
        if (!shared) shared = std::make_shared<const std::string>(std::move(path));
        return shared;
    }

    void declare(const std::vector<std::shared_ptr<const std::string>>& scopes, uint32_t width, const std::string& code,
                 std::string ref, std::string range) {
        const std::shared_ptr<const std::string> prefix = scopes.empty() ? nullptr : scopes.back();
        if ((prefix ? prefix->size() : 0) + ref.size() + range.size() > kMaxNameBytes)
            fail(where() + "the $var " + quoteFragment(ref) + " has a name of more than " +
                 std::to_string(kMaxNameBytes) + " bytes with its scopes");
        if (range.empty() && width > 1 && !ref.empty() && ref.back() == ']') {
            // The range written onto the name: "sd_dat[3:0]".
            const size_t open = ref.rfind('[');
            if (open != std::string::npos && open > 0) {
                range = ref.substr(open);
                ref.resize(open);
            }
        }
        const auto bounds = range.empty() ? std::nullopt : parseRange(range);
        if (width == 1) {
            if (bounds && bounds->first == bounds->second)
                addBit(code, 0, {prefix, ref + "[" + std::to_string(bounds->first) + "]"});
            else
                addBit(code, 0, {prefix, ref + range});
            return;
        }
        int64_t left = static_cast<int64_t>(width) - 1, right = 0;
        if (!range.empty()) {
            if (!bounds || static_cast<uint64_t>(std::max(bounds->first, bounds->second) -
                                                 std::min(bounds->first, bounds->second)) + 1 != width)
                fail(where() + "the $var " + quoteFragment(ref) + " is " + std::to_string(width) +
                     " bits wide but its range is " + quoteFragment(range));
            left = bounds->first;
            right = bounds->second;
        }
        // Bit b of [left:right] is written at (b - right) from the right when
        // left >= right, at (right - b) otherwise; listed from the lowest.
        for (int64_t b = std::min(left, right); b <= std::max(left, right); ++b) {
            const auto fromRight = static_cast<uint32_t>(left >= right ? b - right : right - b);
            addBit(code, fromRight, {prefix, ref + "[" + std::to_string(b) + "]"});
        }
    }

    void addBit(const std::string& code, uint32_t fromRight, ChannelName name) {
        auto& same = byCode_[code];
        for (const uint32_t index : same) {
            if (bits_[index].bit != fromRight) continue;
            // Another name of this channel, unless it has it already.
            std::vector<ChannelName>& aliases = channels_[index].aliases;
            aliases.push_back(std::move(name));
            if (!names_.insert(nameKey(index, static_cast<uint32_t>(aliases.size() - 1))).second) aliases.pop_back();
            return;
        }
        if (channels_.size() >= kMaxChannels)
            fail("the VCD declares more than " + std::to_string(kMaxChannels) + " wire bits");
        const auto index = static_cast<uint32_t>(channels_.size());
        same.push_back(index);
        bits_.push_back({code, fromRight});
        channels_.emplace_back(std::move(name), index, true);
        names_.insert(nameKey(index, kOwnName));
    }

    // The names of each channel, to tell a new alias from one it has in
    // constant time (a net declared under many names): a key is a channel
    // and one of its names (its own, or an alias by position).
    static constexpr uint32_t kOwnName = UINT32_MAX;
    struct NameKey {
        uint32_t channel, alias;
        size_t hash;
    };
    const ChannelName& nameOf(const NameKey& k) const {
        const Channel& c = channels_[k.channel];
        return k.alias == kOwnName ? c.name : c.aliases[k.alias];
    }
    NameKey nameKey(uint32_t channel, uint32_t alias) const {
        NameKey k{channel, alias, 0};
        const ChannelName& n = nameOf(k);
        // The scope path and the rest may split a name anywhere: the hash
        // is of the whole, a byte at a time.
        size_t v = 0xCBF29CE484222325ull ^ channel;
        for (const std::string_view part : {n.scopes(), n.rest()})
            for (const char c : part) v = (v ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        k.hash = v;
        return k;
    }
    struct NameHash {
        size_t operator()(const NameKey& k) const { return k.hash; }
    };
    struct SameName {
        const VcdReader* reader;
        bool operator()(const NameKey& a, const NameKey& b) const {
            return a.channel == b.channel && reader->nameOf(a) == reader->nameOf(b);
        }
    };

    TimeBase parseTimescale(const std::string& text) {
        size_t i = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        const auto mult = parseUnsigned(std::string_view(text).substr(0, i));
        const std::string unit = lowerCase(std::string_view(text).substr(i));
        uint64_t den = 0;
        if (unit == "s") den = 1;
        else if (unit == "ms") den = 1000ull;
        else if (unit == "us") den = 1000000ull;
        else if (unit == "ns") den = 1000000000ull;
        else if (unit == "ps") den = 1000000000000ull;
        else if (unit == "fs") den = 1000000000000000ull;
        if (!mult || (*mult != 1 && *mult != 10 && *mult != 100) || den == 0)
            fail("the $timescale " + quoteFragment(text) + " is not 1, 10 or 100 of s, ms, us, ns, ps or fs");
        return TimeBase{*mult, den}.reduced();
    }

    // A value written for `code` (one level, or a vector's digits).
    void setLevels(std::string_view code, std::string_view value) {
        for (const auto& r : roles_) {
            if (r.code != code) continue;
            if (isLow(bitOf(value, r.bit))) state_ = static_cast<Levels>(state_ & ~r.mask);
            else state_ = static_cast<Levels>(state_ | r.mask);
        }
        pending_ = true;
    }

    void endInstant() {
        if (!pending_ && !haveTime_) return;
        if (!emitted_ || state_ != last_) {
            emit(state_, time_);
            last_ = state_;
            emitted_ = true;
        }
        pending_ = false;
    }

    void dataToken(std::string_view t) {
        const char c = t.front();
        if (c == '#') {
            const auto v = parseUnsigned(t.substr(1));
            // A damaged time may have been the instant's own: the instant in
            // hand is not known to be complete, and is not delivered.
            if (!v || *v > static_cast<uint64_t>(INT64_MAX)) fail(where() + "bad time " + quoteFragment(t));
            const auto when = static_cast<int64_t>(*v);
            if (haveTime_ && when < time_)
                fail(where() + "time goes backwards (" + std::string(t) + " after #" + std::to_string(time_) + ")");
            if (!haveTime_ || when != time_) {
                if (haveTime_) endInstant();
                time_ = when;
                haveTime_ = true;
            }
            return;
        }
        if (isScalarValue(c)) {
            if (t.size() < 2) fail(where() + "value change " + quoteFragment(t) + " has no identifier code");
            setLevels(t.substr(1), t.substr(0, 1));
            return;
        }
        if (c == 'b' || c == 'B' || c == 'r' || c == 'R' || c == 's' || c == 'S') {
            // The value, kept before the code is fetched (that may move it).
            value_.assign(t);
            std::string_view code;
            if (value_.size() < 2 || !tokens_.next(code))
                fail(where() + "value change " + quoteFragment(value_) + " has no identifier code");
            if (c == 'b' || c == 'B') setLevels(code, std::string_view(value_).substr(1));
            return;
        }
        if (t == "$comment") {
            if (!skipSection()) fail("the VCD ends inside $comment");
            return;
        }
        if (c == '$') return; // $dumpvars, $dumpall, $dumpon, $dumpoff, $end
        fail(where() + quoteFragment(t) + " is not a value change");
    }

    struct RoleBit {
        std::string code;
        uint32_t bit;
        Levels mask;
    };

    Tokens tokens_;
    std::vector<WireBit> bits_; // by channel index
    std::unordered_map<std::string, std::vector<uint32_t>> byCode_;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> scopePaths_;
    std::unordered_set<NameKey, NameHash, SameName> names_{16, NameHash{}, SameName{this}};
    std::vector<RoleBit> roles_;
    std::string value_;
    std::string version_, comment_; // their first words

    Levels initial_ = kPluginLines;
    Levels state_ = kPluginLines;
    Levels last_ = 0;
    bool emitted_ = false;
    bool haveTime_ = false;
    bool pending_ = false;
    int64_t time_ = 0;
};

} // namespace

std::unique_ptr<CaptureReader> makeVcdReader(std::unique_ptr<ByteSource> source, std::string name,
                                             const ReaderOptions& options) {
    return std::make_unique<VcdReader>(std::move(source), std::move(name), options);
}

} // namespace mmc::capture
