// Fuzz target: the synthesizer's script parser and bus generator over any
// bytes as a script. Scripts are what users write: any text must give a
// capture or one error, "FILE:LINE: message" (or "FILE: message" where no
// line is concerned), never a crash, a hang or anything else thrown.
//
// Each script that parses is run twice, into sinks that check what they
// receive: as written (the script once), and with a sample limit (the
// script repeated until the capture holds exactly that many samples, as
// `mmc-synth --samples N` runs it). Output is bounded: a sink stops the
// run after kMaxRuns runs of samples, by throwing a type of its own.
//
// Fails on, beside crashes, sanitizer reports and hangs (libFuzzer's
// -timeout): an exception other than ScriptError (std::bad_alloc from a
// script that asks for too much memory included); an error message that is
// not one line in that form (a control character from the script, a NUL
// that would cut it short, included); a sink protocol broken (write before begin or
// after finish, an empty run, level bits beyond CLK, CMD and DAT0, finish
// missing or twice); a summary whose samples or runs are not those the sink
// received; a capture of another length than the limit asked for; records
// out of edge order, beyond the capture's end, or with timestamps that are
// not those of their samples; frames of a length no decoder takes, or
// marked complete when cut short; data bytes beyond their block.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "mmc_synth/synth.h"

namespace {

using namespace mmc::synth;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "\n==fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

const std::string kName = "fuzz.synth";
// Runs of samples a run may produce before the sink stops it: enough for
// several block transfers, small enough to keep an input to milliseconds.
constexpr uint64_t kMaxRuns = uint64_t{1} << 16;

// Thrown by the sinks once the output bound is reached.
struct Enough {};

class CheckingSink : public SampleSink {
public:
    void begin(const CaptureFormat& format) override {
        check(!begun_, "begin called twice");
        check(format.sampleRate > 0, "a capture format without a sample rate");
        check(format.dataLines == 1 || format.dataLines == 4 || format.dataLines == 8, "a bus of 1, 4 or 8 lines");
        begun_ = true;
        rate_ = format.sampleRate;
        lines_ = kClk | kCmd | datBits(format.dataLines);
    }
    void write(const Run* runs, size_t count) override {
        check(begun_ && !finished_, "write outside begin ... finish");
        for (size_t k = 0; k < count; ++k) {
            check(runs[k].count > 0, "an empty run");
            check((runs[k].levels & ~lines_) == 0, "level bits beyond CLK, CMD and the capture's DAT lines");
            check(samples_ + runs[k].count > samples_, "the sample count wrapped around");
            samples_ += runs[k].count;
        }
        runs_ += count;
        if (runs_ > kMaxRuns) throw Enough{};
    }
    void finish() override {
        check(begun_ && !finished_, "finish without begin, or twice");
        finished_ = true;
    }

    bool finished() const { return finished_; }
    uint64_t samples() const { return samples_; }
    uint64_t runs() const { return runs_; }
    uint64_t rate() const { return rate_; }

private:
    bool begun_ = false, finished_ = false;
    uint64_t rate_ = 0, samples_ = 0, runs_ = 0;
    uint32_t lines_ = 7;
};

// Records in edge order, each at its own time; the capture's length is
// known only at the end, so their samples are checked then.
class CheckingRecords : public RecordSink {
public:
    void frame(const FrameRecord& r) override {
        check(r.bits == 48 || r.bits == 136, "a frame of a length no decoder takes");
        check(r.direction == 0 || r.direction == 1, "a frame direction other than 0 or 1");
        check(r.emittedBits >= 1 && r.emittedBits <= 136, "a frame that sent no bit, or more than 136");
        check(r.complete == (r.emittedBits >= r.bits), "a frame marked complete when cut short, or the reverse");
        check(r.endSample >= r.sample, "a frame that ends before it starts");
        at(r.endSample);
        stamps(r.sample, r.timestamp);
        stamps(r.endSample, r.endTimestamp);
    }
    void block(const BlockRecord& r) override {
        check(r.size >= 1, "a block of no bytes");
        at(r.sample);
        stamps(r.sample, r.timestamp);
        blockSize_ = r.size;
        blockNumber_ = r.number;
        haveBlock_ = true;
    }
    void byte(const ByteRecord& r) override {
        check(haveBlock_ && r.block == blockNumber_, "a data byte outside the block reported before it");
        check(r.byteIndex < blockSize_, "a data byte beyond its block");
        at(r.sample);
        stamps(r.sample, r.timestamp);
    }

    // A data block comes when it has ended (after a write's busy), so not in
    // the order of its start bit.
    void dataBlock(const DataBlockRecord& r) override {
        check(r.width == 1 || r.width == 4 || r.width == 8, "a data block on neither 1, 4 nor 8 lines");
        check(r.width <= lines_, "a data block on more lines than the capture has");
        check(r.length >= 1 && r.data.size() <= r.length, "a data block with more bytes than its length");
        check(r.crc16.empty() || r.crc16.size() == r.width, "a data block without one CRC16 a line");
        check(r.crc16.empty() != r.crc16Ok.has_value(), "a data block's CRC16s and their check disagree");
        check(r.endSample >= r.sample, "a data block that ends before it starts");
        check(!r.busy || *r.busy >= 0, "a negative busy");
        stamps(r.sample, r.timestamp);
        stamps(r.endSample, r.endTimestamp);
        dataEnd_ = std::max(dataEnd_, r.endSample);
        any_ = true;
    }

    void begin(uint64_t rate, unsigned lines) {
        base_ = TimeBase(rate, kPicosecondsPerSecond);
        lines_ = lines;
    }
    uint64_t last() const { return std::max(last_, dataEnd_); }
    bool any() const { return any_; }

private:
    void at(uint64_t sample) {
        check(!any_ || sample >= last_, "records out of edge order");
        last_ = sample;
        any_ = true;
    }
    void stamps(uint64_t sample, int64_t timestamp) {
        check(timestamp == base_.timestamp(sample), "a record's timestamp is not that of its sample");
    }

    TimeBase base_;
    uint64_t last_ = 0;
    bool any_ = false;
    uint32_t blockSize_ = 0;
    uint64_t blockNumber_ = 0;
    bool haveBlock_ = false;
    unsigned lines_ = 1;
    uint64_t dataEnd_ = 0;
};

// A ScriptError reads as one line: "source:line: message", or
// "source: message" for line 0, the source being this input or a preset it
// includes.
void checkError(const ScriptError& e) {
    const std::string what = e.what();
    check(!what.empty(), "a script error without text");
    for (const char c : what)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
              "a script error with a control character in it: not one whole line");
    check(!e.message().empty(), "a script error without a message");
    check(e.source() == kName || e.source().rfind("preset ", 0) == 0,
          "a script error naming neither the script nor a preset it includes");
    check(e.line() >= 0, "a script error at a negative line");
    const std::string expected =
        e.source() + (e.line() > 0 ? ":" + std::to_string(e.line()) : std::string()) + ": " + e.message();
    check(what == expected, "a script error not written FILE:LINE: message");
}

void run(const Script& script, const Options& options) {
    CheckingSink sink;
    CheckingRecords records;
    // The rate is known at begin(); records come after it.
    struct Begin : SampleSink {
        CheckingSink& inner;
        CheckingRecords& records;
        Begin(CheckingSink& s, CheckingRecords& r) : inner(s), records(r) {}
        void begin(const CaptureFormat& f) override {
            inner.begin(f);
            records.begin(f.sampleRate, f.dataLines);
        }
        void write(const Run* runs, size_t count) override { inner.write(runs, count); }
        void finish() override { inner.finish(); }
    } front(sink, records);
    Summary s;
    try {
        s = synthesize(script, front, &records, options);
    } catch (const Enough&) {
        return;
    } catch (const ScriptError& e) {
        checkError(e);
        return;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\nthrown: %s\n", e.what());
        fail("the generator threw something other than a ScriptError");
    }
    check(sink.finished(), "a capture without finish");
    check(s.samples == sink.samples(), "the summary's samples are not those written");
    check(s.runs == sink.runs(), "the summary's runs are not those written");
    check(s.sampleRate == sink.rate(), "the summary's sample rate is not the capture's");
    if (options.sampleLimit) check(sink.samples() == options.sampleLimit, "a capture of another length than asked");
    check(!records.any() || records.last() < sink.samples(), "a record beyond the capture's end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Script script = Script::parse(text, kName);
        run(script, Options{});
        Options limited;
        // A limit that varies with the input, cutting it at a varied place.
        limited.sampleLimit = 1 + (size * 2654435761u) % 200000;
        run(script, limited);
    } catch (const ScriptError& e) {
        checkError(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\nthrown: %s\n", e.what());
        fail("the parser threw something other than a ScriptError");
    }
    return 0;
}
