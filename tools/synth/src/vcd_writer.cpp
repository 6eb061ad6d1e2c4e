/*
 * Turns runs of equal samples into a VCD text dump with one wire per bus line, writing only levels
 * that change. begin() sets the time base and wire count that write() depends on, and finish()
 * adds the closing time. Text collects in buf_ and goes to the stream once it reaches 1 MiB, the
 * rest at finish(). The sample position and the previous levels carry over between write() calls,
 * so runs may be delivered in any grouping. The two file helpers turn temporary-file errors into
 * WriteError and also serve the .sr writer.
 */
#include <cerrno>
#include <cstring>

#include "mmc_common/printable.h"
#include "mmc_synth/writers.h"

namespace mmc::synth {

namespace {
// One wire a line: CLK, CMD, DAT0, then DAT1 to DAT7 where the capture has them.
constexpr char kIds[10] = {'!', '"', '#', '$', '%', '&', '\'', '(', ')', '*'};
constexpr const char* kNames[10] = {"CLK", "CMD", "DAT0", "DAT1", "DAT2", "DAT3", "DAT4", "DAT5", "DAT6", "DAT7"};
} // namespace

std::unique_ptr<common::ReplacingFile> replacingFile(const std::string& path) {
    try {
        return std::make_unique<common::ReplacingFile>(path);
    } catch (const common::TempFileError& e) {
        throw WriteError(e.what());
    }
}

void commitFile(common::ReplacingFile& file) {
    try {
        file.commit();
    } catch (const common::TempFileError& e) {
        throw WriteError(e.what());
    }
}

VcdWriter::VcdWriter(std::string path) : path_(std::move(path)) {}

VcdWriter::VcdWriter(std::FILE* stream, std::string name) : path_(std::move(name)), file_(stream), replacing_(false) {}

VcdWriter::~VcdWriter() = default;

void VcdWriter::fail(const std::string& what) const {
    throw WriteError(common::printable(path_) + ": " + what +
                     (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

void VcdWriter::out(const char* data, size_t size) {
    buf_.insert(buf_.end(), data, data + size);
    if (buf_.size() >= (1u << 20)) {
        if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) fail("cannot write");
        buf_.clear();
    }
}

void VcdWriter::begin(const CaptureFormat& format) {
    if (replacing_) {
        out_ = replacingFile(path_);
        file_ = out_->stream();
    }
    // Picoseconds serve when a sample lasts a whole number of them: 125000 at 8 MHz. At 3 GHz it
    // lasts 333.33, so femtoseconds are used. The rate must not be zero.
    const bool wholePs = kPicosecondsPerSecond % format.sampleRate == 0;
    time_ = TimeBase(format.sampleRate, wholePs ? kPicosecondsPerSecond : kPicosecondsPerSecond * 1000);
    const std::string head = "$version mmc-synth $end\n"
                             "$comment samplerate " +
                             std::to_string(format.sampleRate) +
                             " Hz $end\n"
                             "$timescale 1 " +
                             (wholePs ? "ps" : "fs") +
                             " $end\n"
                             "$scope module sdbus $end\n";
    out(head.data(), head.size());
    wires_ = 2 + format.dataLines;
    for (unsigned w = 0; w < wires_; ++w) {
        const std::string var = std::string("$var wire 1 ") + kIds[w] + " " + kNames[w] + " $end\n";
        out(var.data(), var.size());
    }
    const std::string end = "$upscope $end\n$enddefinitions $end\n";
    out(end.data(), end.size());
}

void VcdWriter::write(const Run* runs, size_t count) {
    char line[48];
    for (size_t i = 0; i < count; ++i) {
        // Bits without a declared wire are masked off, so a change in them alone writes no
        // timestamp.
        const int v = static_cast<int>(runs[i].levels & ((1u << wires_) - 1));
        if (v != last_) {
            int n = std::snprintf(line, sizeof line, "#%lld\n", static_cast<long long>(time_.timestamp(index_)));
            out(line, static_cast<size_t>(n));
            if (last_ < 0) out("$dumpvars\n", 10);
            for (unsigned c = 0; c < wires_; ++c) {
                // A negative last_ means nothing is written yet, so the first run dumps each wire.
                // Later only differing bits pass: from 0b101 to 0b111 just CMD is written.
                if (last_ >= 0 && ((v ^ last_) >> c & 1) == 0) continue;
                line[0] = (v >> c & 1) ? '1' : '0';
                line[1] = kIds[c];
                line[2] = '\n';
                out(line, 3);
            }
            if (last_ < 0) out("$end\n", 5);
            last_ = v;
        }
        // Advances even when the levels repeat, so equal neighbouring runs merge and later times
        // stay right.
        index_ += runs[i].count;
    }
}

void VcdWriter::finish() {
    if (finished_) return;
    finished_ = true;
    // The time of the end of the last sample, so that readers see its length.
    char line[32];
    const int n = std::snprintf(line, sizeof line, "#%lld\n", static_cast<long long>(time_.timestamp(index_)));
    out(line, static_cast<size_t>(n));
    // Cleared so that a failure below reports its own cause.
    errno = 0;
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) fail("cannot write");
    buf_.clear();
    std::FILE* f = file_;
    file_ = nullptr;
    // A replaced file is committed only after the buffered text has been written; a caller's
    // stream is flushed and left open.
    if (replacing_) commitFile(*out_);
    else if (std::fflush(f) != 0) fail("cannot write");
}

} // namespace mmc::synth
