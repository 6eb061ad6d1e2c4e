// VCD: the declarations give the 1-bit wires (the channels) and the
// timescale; the value changes after them give one sample per instant at
// which a chosen wire changed, at that instant's time in timescale ticks.
//
// Undriven or unknown values (z, x) read as high, as the bus's pull-ups make
// an undriven line; so do wires before their first value.
#include <algorithm>
#include <cstring>

#include "readers_internal.h"

namespace mmc::capture {

namespace {

constexpr size_t kChunkSamples = size_t{64} << 10;
constexpr uint8_t kAllHigh = kClkBit | kCmdBit | kDatBit;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Whitespace-separated tokens across lines.
class Tokens {
public:
    Tokens(ByteSource& source, const std::string& name) : lines_(source, name) {}
    bool next(std::string_view& token) {
        for (;;) {
            while (pos_ < line_.size() && isSpace(line_[pos_])) ++pos_;
            if (pos_ < line_.size()) {
                const size_t start = pos_;
                while (pos_ < line_.size() && !isSpace(line_[pos_])) ++pos_;
                token = line_.substr(start, pos_ - start);
                return true;
            }
            if (!lines_.next(line_)) return false;
            pos_ = 0;
        }
    }
    uint64_t line() const { return lines_.lineNumber(); }
    void rewind() {
        lines_.rewind();
        line_ = {};
        pos_ = 0;
    }

private:
    LineReader lines_;
    std::string_view line_;
    size_t pos_ = 0;
};

struct Wire {
    std::string code;
    uint32_t index;
};

class VcdReader final : public CaptureReader {
public:
    VcdReader(std::unique_ptr<ByteSource> source, std::string name, const ReaderOptions& options)
        : CaptureReader(std::move(name), Format::Vcd), source_(std::move(source)), tokens_(*source_, name_) {
        readDeclarations(true);
        if (channels_.empty()) fail("the VCD declares no 1-bit wire");
        if (options.sampleRate) {
            // A rate replaces the timescale: one tick per sample.
            timeBase_ = TimeBase::perSecond(*options.sampleRate);
            sampleRate_ = options.sampleRate;
        }
        samplePeriod_ = timeBase_;
        levels_.resize(kChunkSamples + 8);
        ticks_.resize(kChunkSamples + 8);
    }

    void select(const Selection& s) override {
        roles_.clear();
        auto add = [&](uint32_t index, uint8_t bit) {
            const std::string& code = wires_.at(index).code;
            for (auto& r : roles_)
                if (r.code == code) {
                    r.mask = static_cast<uint8_t>(r.mask | bit);
                    return;
                }
            roles_.push_back({code, bit});
        };
        if (s.clk >= wires_.size() || s.cmd >= wires_.size() || (s.dat0 && *s.dat0 >= wires_.size()))
            fail("no such wire");
        add(s.clk, kClkBit);
        add(s.cmd, kCmdBit);
        if (s.dat0) add(*s.dat0, kDatBit);
        selected_ = true;
        count_.reset();
        rewind();
    }

    uint64_t sampleCount() override {
        if (!selected_) fail("no channels chosen");
        if (!count_) count_ = countByReading(*this);
        return *count_;
    }

    bool next(Chunk& chunk) override {
        if (!selected_) fail("no channels chosen");
        if (done_) return false;
        produced_ += fill_;
        fill_ = 0;
        std::string_view tok;
        while (fill_ < kChunkSamples) {
            if (!tokens_.next(tok)) {
                endInstant();
                done_ = true;
                break;
            }
            dataToken(tok);
        }
        if (fill_ == 0) return false;
        chunk.first = produced_;
        chunk.count = fill_;
        chunk.levels = levels_.data();
        chunk.ticks = ticks_.data();
        return true;
    }

    void rewind() override {
        tokens_.rewind();
        readDeclarations(false);
        state_ = kAllHigh;
        last_ = 0;
        emitted_ = false;
        haveTime_ = false;
        pending_ = false;
        time_ = 0;
        produced_ = 0;
        fill_ = 0;
        done_ = false;
    }

private:
    std::string where() const { return "line " + std::to_string(tokens_.line()) + ": "; }

    // Tokens up to "$end"; false if the input ends first.
    bool skipSection() {
        std::string_view t;
        while (tokens_.next(t))
            if (t == "$end") return true;
        return false;
    }

    void readDeclarations(bool record) {
        std::string_view t;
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
            } else if (t == "$var") {
                std::string_view f[6];
                size_t n = 0;
                for (;;) {
                    if (!tokens_.next(t)) fail("the VCD ends inside $var");
                    if (t == "$end") break;
                    if (n < 6) f[n] = t;
                    ++n;
                }
                if (n < 4 || n > 5) fail(where() + "a $var needs a type, a size, a code and a name");
                if (!record) continue;
                const auto size = parseUnsigned(f[1]);
                if (!size) fail(where() + "the $var size " + quoteFragment(f[1]) + " is not a number");
                if (*size != 1) continue; // vectors are no channels
                std::string wireName(f[3]);
                if (n == 5) wireName += f[4];
                if (wires_.size() >= 65536) fail("the VCD declares more than 65536 wires");
                const auto index = static_cast<uint32_t>(wires_.size());
                wires_.push_back({std::string(f[2]), index});
                channels_.push_back({wireName, index});
            } else if (!t.empty() && t.front() == '$') {
                // $date, $version, $comment, $scope, $upscope and others.
                if (!skipSection()) fail("the VCD ends inside " + std::string(t));
            } else {
                fail(where() + quoteFragment(t) + " before $enddefinitions");
            }
        }
    }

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

    void setLevel(std::string_view code, char value) {
        for (const auto& r : roles_) {
            if (r.code != code) continue;
            if (value == '0') state_ = static_cast<uint8_t>(state_ & ~r.mask);
            else state_ = static_cast<uint8_t>(state_ | r.mask); // 1, x, z
        }
        pending_ = true;
    }

    void endInstant() {
        if (!pending_ && !haveTime_) return;
        if (!emitted_ || state_ != last_) {
            levels_[fill_] = state_;
            ticks_[fill_] = time_;
            ++fill_;
            last_ = state_;
            emitted_ = true;
        }
        pending_ = false;
    }

    void dataToken(std::string_view t) {
        const char c = t.front();
        if (c == '#') {
            const auto v = parseUnsigned(t.substr(1));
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
        if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
            if (t.size() < 2) fail(where() + "value change " + quoteFragment(t) + " has no identifier code");
            setLevel(t.substr(1), c);
            return;
        }
        if (c == 'b' || c == 'B' || c == 'r' || c == 'R' || c == 's' || c == 'S') {
            std::string_view code;
            if (t.size() < 2 || !tokens_.next(code))
                fail(where() + "value change " + quoteFragment(t) + " has no identifier code");
            if (c == 'b' || c == 'B') setLevel(code, t.back());
            return;
        }
        if (t == "$comment") {
            if (!skipSection()) fail("the VCD ends inside $comment");
            return;
        }
        if (c == '$') return; // $dumpvars, $dumpall, $dumpon, $dumpoff, $end
        fail(where() + quoteFragment(t) + " is not a value change");
    }

    struct RoleCode {
        std::string code;
        uint8_t mask;
    };

    std::unique_ptr<ByteSource> source_;
    Tokens tokens_;
    std::vector<Wire> wires_;
    std::vector<RoleCode> roles_;
    bool selected_ = false;
    std::optional<uint64_t> count_;

    std::vector<uint8_t> levels_;
    std::vector<int64_t> ticks_;
    size_t fill_ = 0;
    uint64_t produced_ = 0;
    bool done_ = false;

    uint8_t state_ = kAllHigh;
    uint8_t last_ = 0;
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
