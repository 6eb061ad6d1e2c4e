// CSV as logic analyzer software exports it: optional comment lines (';' or
// '#', where sigrok states "Samplerate:" and "Channels"), an optional header
// row, then one row per sample: a time or sample-number column, if any, and
// one 0/1 column per channel. Without a time or sample column, rows are
// consecutive samples at the stated sample rate.
//
// The header names the columns, or, as sigrok-cli writes it, gives their
// types ("logic", "analog"; the names are then those of the "Channels"
// comment, in order) and names a time column by its unit ("nanoseconds").
// Analog columns are no channels. libsigrok (as of 0.5) stamps the row of
// sample k with (k + 1) sample periods, each rounded down to a whole unit
// (at 3 MHz: 333, 666, 999 ns): in a CSV it says it made, with its sample
// rate stated, a time column gives the sample number back exactly, also
// where only the rows that change were written.
#include <algorithm>
#include <cstring>

#include "mmc_common/numbers.h"
#include "mmc_common/printable.h"
#include "readers_internal.h"
#include "text_reader.h"

namespace mmc::capture {

namespace {

// Row: consecutive samples. Time: a time column. Sample: a sample-number
// column. SigrokStamp: libsigrok's time column (see above).
enum class Basis { Row, Time, Sample, SigrokStamp };

// A header cell that names a time column by its unit alone, as sigrok-cli
// does: the unit as a power of ten of seconds.
std::optional<int> unitWordScale(std::string_view lower) {
    static constexpr std::pair<std::string_view, int> kUnits[] = {
        {"seconds", 0}, {"milliseconds", -3}, {"microseconds", -6}, {"nanoseconds", -9},
        {"picoseconds", -12}, {"femtoseconds", -15}};
    for (const auto& [word, scale] : kUnits)
        if (lower == word) return scale;
    return std::nullopt;
}

bool isComment(std::string_view line) {
    const std::string_view t = trim(line);
    return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// Splits one row; fields are trimmed and unquoted ("a ""b""" -> a "b").
void splitFields(std::string_view line, char delim, std::vector<std::string_view>& out, std::string& scratch) {
    out.clear();
    scratch.clear();
    // Quoted fields need unescaping; their text goes to scratch, whose
    // capacity is reserved up front so views into it stay valid.
    scratch.reserve(line.size());
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t') && line[i] != delim) ++i;
        if (i < line.size() && line[i] == '"') {
            const size_t start = scratch.size();
            ++i;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        scratch += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                scratch += line[i++];
            }
            out.push_back(std::string_view(scratch).substr(start));
            while (i < line.size() && line[i] != delim) ++i;
        } else {
            const size_t start = i;
            while (i < line.size() && line[i] != delim) ++i;
            out.push_back(trim(line.substr(start, i - start)));
        }
        if (i >= line.size()) break;
        ++i; // the delimiter
    }
}

bool looksNumeric(std::string_view f) {
    if (f.empty()) return false;
    for (char c : f)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
    return true;
}

// Decimal number (sign, fraction, exponent) times 10^scale, rounded to an
// integer; nothing if it is not a number or does not fit.
std::optional<int64_t> parseScaledDecimal(std::string_view s, int scale) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint64_t mantissa = 0;
    int exponent = 0;
    int significant = 0;
    bool digits = false, roundUp = false, dropped = false;
    auto digit = [&](char c, bool fraction) {
        digits = true;
        const auto d = static_cast<uint64_t>(c - '0');
        if (significant < 18) {
            if (mantissa || d) ++significant;
            mantissa = mantissa * 10 + d;
            if (fraction) --exponent;
        } else {
            if (!dropped) roundUp = d >= 5;
            dropped = true;
            if (!fraction) ++exponent;
        }
    };
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digit(s[i++], false);
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') digit(s[i++], true);
    }
    if (!digits) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
        int e = 0;
        bool expDigits = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (e < 10000) e = e * 10 + (s[i] - '0');
            ++i;
            expDigits = true;
        }
        if (!expDigits) return std::nullopt;
        exponent += expNegative ? -e : e;
    }
    if (i != s.size()) return std::nullopt;
    if (roundUp) ++mantissa;
    exponent += scale;
    uint64_t v = mantissa;
    if (exponent >= 0) {
        for (int k = 0; k < exponent && v; ++k) {
            if (v > UINT64_MAX / 10) return std::nullopt;
            v *= 10;
        }
    } else {
        for (int k = 0; k < -exponent && v; ++k) {
            const uint64_t rest = v % 10;
            v /= 10;
            if (k == -exponent - 1 && rest >= 5) ++v;
        }
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The time unit a header names, as a power of ten of seconds.
int headerTimeScale(std::string_view header) {
    const std::string h = lowerCase(header);
    size_t open = h.find_first_of("[(");
    if (open == std::string::npos) return 0;
    size_t close = h.find_first_of("])", open + 1);
    std::string unit(trim(std::string_view(h).substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1)));
    if (unit == "ms") return -3;
    if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return -6;
    if (unit == "ns") return -9;
    if (unit == "ps") return -12;
    return 0;
}

class CsvReader final : public TextReader {
public:
    CsvReader(std::unique_ptr<ByteSource> source, std::string name, const ReaderOptions& options)
        : TextReader(std::move(source), std::move(name), Format::Csv, options) {
        readHeader();
        if (basis_ == Basis::Time && bySigrok_ && sigrokTime_ != SigrokTime::No) {
            // Whole units per sample, as libsigrok rounds them ("samples": 1).
            uint64_t period = 0;
            if (sigrokTime_ == SigrokTime::Samples) {
                period = 1;
            } else if (sampleRate_) {
                uint64_t unitsPerSecond = 1;
                for (int e = timeScale_; e < 12; ++e) unitsPerSecond *= 10;
                period = unitsPerSecond / *sampleRate_;
            }
            if (period > 0) {
                basis_ = Basis::SigrokStamp;
                stampPeriod_ = period;
            }
        }
        if (options.sampleRate) sampleRate_ = options.sampleRate;
        switch (basis_) {
        case Basis::Row:
        case Basis::Sample:
        case Basis::SigrokStamp:
            if (sampleRate_) timeBase_ = TimeBase::perSecond(*sampleRate_);
            samplePeriod_ = timeBase_;
            break;
        case Basis::Time:
            timeBase_ = kPicosecond;
            ticksAreSamples_ = false;
            if (sampleRate_) samplePeriod_ = TimeBase::perSecond(*sampleRate_);
            break;
        }
    }

private:
    void chooseLines(const Selection& s) override {
        const auto n = static_cast<uint32_t>(channels_.size());
        bool outside = s.clk >= n || s.cmd >= n;
        for (unsigned k = 0; k < kDatLines; ++k) outside = outside || (s.dat(k) && *s.dat(k) >= n);
        if (outside) fail("no such channel column");
        chosen_.clear();
        chosen_.push_back({columnOf_[s.clk], kClkBit});
        chosen_.push_back({columnOf_[s.cmd], kCmdBit});
        held_ = kDatBit; // DAT0 held high without a channel
        for (unsigned k = 0; k < kDatLines; ++k)
            if (const auto d = s.dat(k)) {
                chosen_.push_back({columnOf_[*d], datBit(k)});
                if (k == 0) held_ = 0;
            }
    }

    bool ticked() const override { return basis_ != Basis::Row; }

    bool readOn() override {
        std::string_view line;
        while (!full()) {
            bool terminated = true;
            if (pendingFirst_) {
                pendingFirst_ = false;
                line = firstData_;
                terminated = firstTerminated_;
            } else if (!lines_.next(line)) {
                return false;
            } else {
                terminated = lines_.terminated();
            }
            if (trim(line).empty() || isComment(line)) continue;
            if (terminated) {
                row(line);
                continue;
            }
            // The last line, without its newline: whole, or cut.
            try {
                row(line);
            } catch (const CaptureError&) {
                fail(where() + "truncated: the file ends inside this row (it has no end of line)");
            }
        }
        return true;
    }

    void restartData(bool reread) override {
        if (reread) {
            lines_.rewind();
            std::string_view line;
            // Past the comments and the header row, to the first data row.
            pendingFirst_ = false;
            while (lines_.next(line)) {
                if (trim(line).empty() || isComment(line)) continue;
                if (!hasHeader_) {
                    firstData_.assign(line);
                    firstTerminated_ = lines_.terminated();
                    pendingFirst_ = true;
                }
                break;
            }
        }
        haveLast_ = false;
    }

    void comment(std::string_view line) {
        std::string_view t = trim(trim(line).substr(1));
        const std::string lower = lowerCase(t.substr(0, std::min<size_t>(t.size(), 32)));
        if (lower.rfind("csv generated by libsigrok", 0) == 0) {
            bySigrok_ = true;
        } else if (lower.rfind("samplerate", 0) == 0 || lower.rfind("sample rate", 0) == 0) {
            const size_t colon = t.find(':');
            if (colon != std::string_view::npos) {
                if (auto r = common::parseSampleRate(t.substr(colon + 1))) sampleRate_ = r;
                else fail(where() + "cannot read the sample rate " + quoteFragment(trim(t.substr(colon + 1))));
            }
        } else if (lower.rfind("channels", 0) == 0) {
            const size_t colon = t.find(':');
            if (colon == std::string_view::npos) return;
            commentNames_.clear();
            std::vector<std::string_view> f;
            std::string scratch;
            splitFields(t.substr(colon + 1), ',', f, scratch);
            for (auto n : f) commentNames_.emplace_back(n);
        }
    }

    void readHeader() {
        std::string_view line;
        for (;;) {
            if (!lines_.next(line)) fail("no header or data row: not a CSV capture");
            if (trim(line).empty()) continue;
            if (isComment(line)) {
                comment(line);
                continue;
            }
            break;
        }
        // The delimiter: whichever of , tab ; the first row has most of.
        const auto count = [&](char c) { return std::count(line.begin(), line.end(), c); };
        delim_ = ',';
        if (count('\t') > count(delim_)) delim_ = '\t';
        if (count(';') > count(delim_)) delim_ = ';';

        std::string scratch;
        splitFields(line, delim_, fields_, scratch);
        columns_ = fields_.size();
        hasHeader_ = !std::all_of(fields_.begin(), fields_.end(), looksNumeric);
        if (hasHeader_) {
            // Type cells take the comment's names in order, if it has one each.
            const auto types = static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(), [](std::string_view f) {
                const std::string l = lowerCase(f);
                return l == "logic" || l == "analog";
            }));
            const bool named = types > 0 && commentNames_.size() == types;
            size_t typeCell = 0;
            for (size_t col = 0; col < fields_.size(); ++col) {
                const std::string lower = lowerCase(fields_[col]);
                const auto unitScale = unitWordScale(lower);
                const bool time = lower.rfind("time", 0) == 0 || unitScale;
                if (lower == "logic" || lower == "analog") {
                    const std::string& n = named ? commentNames_[typeCell] : std::string(fields_[col]);
                    ++typeCell;
                    if (lower == "logic") addChannel(n, col);
                } else if (basis_ != Basis::Time && time) {
                    basis_ = Basis::Time;
                    basisCol_ = col;
                    timeScale_ = 12 + (unitScale ? *unitScale : headerTimeScale(fields_[col]));
                    if (unitScale) sigrokTime_ = SigrokTime::Unit;
                } else if (basis_ == Basis::Row && lower == "samples" && bySigrok_) {
                    // libsigrok's time column where it has no unit: 1, 2, 3 ...
                    basis_ = Basis::Time;
                    basisCol_ = col;
                    timeScale_ = 12;
                    sigrokTime_ = SigrokTime::Samples;
                } else if (basis_ == Basis::Row && lower.find("sample") != std::string::npos) {
                    basis_ = Basis::Sample;
                    basisCol_ = col;
                } else if (!time && lower.find("sample") == std::string::npos) {
                    addChannel(std::string(fields_[col]), col);
                }
            }
        } else {
            const bool named = commentNames_.size() == fields_.size();
            for (size_t col = 0; col < fields_.size(); ++col)
                addChannel(named ? commentNames_[col] : std::to_string(col), col);
            firstData_.assign(line);
            firstTerminated_ = lines_.terminated();
            pendingFirst_ = true;
        }
        if (channels_.empty()) fail("no channel columns in " + quoteFragment(line));
        if (channels_.size() > 65536) fail("more than 65536 columns");
        if (hasHeader_) readFirstRow();
    }

    // The first row after the header, read ahead: a text whose lines are no
    // rows of levels (a README) is not a capture. A row cut short is left
    // to row() to say so.
    void readFirstRow() {
        std::string_view line;
        while (lines_.next(line)) {
            if (trim(line).empty() || isComment(line)) continue;
            std::vector<std::string_view> f;
            std::string scratch;
            splitFields(line, delim_, f, scratch);
            const auto numeric = [&](size_t col) { return col >= f.size() || looksNumeric(f[col]); };
            bool levels = std::all_of(columnOf_.begin(), columnOf_.end(), numeric);
            if (basis_ != Basis::Row) levels = levels && numeric(basisCol_);
            if (!levels) fail(kNotACapture);
            firstData_.assign(line);
            firstTerminated_ = lines_.terminated();
            pendingFirst_ = true;
            return;
        }
    }

    void addChannel(std::string name, size_t col) {
        const auto index = static_cast<uint32_t>(channels_.size());
        channels_.push_back({std::move(name), index});
        columnOf_.push_back(col);
    }

    uint8_t level(std::string_view f, const Channel& which) const {
        if (f == "1") return 1;
        if (f == "0") return 0;
        fail(where() + "the " + common::printable(which.name.str(), 100) + " value " + quoteFragment(f) +
             " is not a logic level 0 or 1");
    }

    const Channel& channelAtColumn(size_t col) const {
        for (size_t k = 0; k < columnOf_.size(); ++k)
            if (columnOf_[k] == col) return channels_[k];
        return channels_.front();
    }

    void row(std::string_view line) {
        splitFields(line, delim_, fields_, scratch_);
        if (fields_.size() != columns_)
            fail(where() + "the row has " + std::to_string(fields_.size()) + " fields, the " +
                 (hasHeader_ ? "header " : "first row ") + std::to_string(columns_) +
                 (fields_.size() < columns_ ? " (truncated?)" : ""));
        Levels l = held_;
        for (const Line& c : chosen_)
            if (level(fields_[c.column], channelAtColumn(c.column))) l = static_cast<Levels>(l | c.bit);
        int64_t tick = 0;
        if (basis_ == Basis::SigrokStamp) {
            const auto v = parseUnsigned(fields_[basisCol_]);
            if (!v || *v % stampPeriod_ != 0 || *v < stampPeriod_ || *v / stampPeriod_ > static_cast<uint64_t>(INT64_MAX))
                fail(where() + "the time " + quoteFragment(fields_[basisCol_]) + " is not a whole number of " +
                     std::to_string(stampPeriod_) + "-unit sample periods, as libsigrok writes them");
            tick = static_cast<int64_t>(*v / stampPeriod_ - 1);
        } else if (basis_ == Basis::Time) {
            const auto t = parseScaledDecimal(fields_[basisCol_], timeScale_);
            if (!t) fail(where() + "the time " + quoteFragment(fields_[basisCol_]) + " is not a number of the column's unit");
            tick = *t;
        } else if (basis_ == Basis::Sample) {
            const auto v = parseUnsigned(fields_[basisCol_]);
            if (!v || *v > static_cast<uint64_t>(INT64_MAX))
                fail(where() + "the sample number " + quoteFragment(fields_[basisCol_]) + " is not a whole number");
            tick = static_cast<int64_t>(*v);
        }
        if (basis_ != Basis::Row) {
            if (haveLast_ && tick < lastTick_)
                fail(where() + (basis_ == Basis::Time ? "time" : "the sample number") + " goes backwards");
            lastTick_ = tick;
            haveLast_ = true;
        }
        emit(l, tick);
    }

    bool bySigrok_ = false;  // "CSV generated by libsigrok"
    // The time column's header, if it is one libsigrok writes: a unit word
    // ("nanoseconds") or, where it has no unit, "samples".
    enum class SigrokTime { No, Unit, Samples } sigrokTime_ = SigrokTime::No;
    uint64_t stampPeriod_ = 1;
    char delim_ = ',';
    bool hasHeader_ = false;
    size_t columns_ = 0;
    Basis basis_ = Basis::Row;
    size_t basisCol_ = 0;
    int timeScale_ = 12; // time column values times 10^this are picoseconds
    std::vector<std::string> commentNames_;
    std::vector<size_t> columnOf_; // channel index -> column
    std::string firstData_;
    bool firstTerminated_ = true;
    bool pendingFirst_ = false;

    // The chosen lines' columns, CLK, CMD, then the DAT lines.
    struct Line {
        size_t column;
        Levels bit;
    };
    std::vector<Line> chosen_;
    Levels held_ = kDatBit;

    std::vector<std::string_view> fields_;
    std::string scratch_;
    bool haveLast_ = false;
    int64_t lastTick_ = 0;
};

} // namespace

std::unique_ptr<CaptureReader> makeCsvReader(std::unique_ptr<ByteSource> source, std::string name,
                                             const ReaderOptions& options) {
    return std::make_unique<CsvReader>(std::move(source), std::move(name), options);
}

} // namespace mmc::capture
