/*
 * Carries out a parsed command line: lists the presets, prints one, or synthesizes a capture with
 * optional JSON records. For synthesis, the script is loaded and checked against the chosen format
 * before an output is opened. Samples then go through a sink to a temporary file or to standard
 * output, and temporary files replace their targets only after synthesis has returned. Exceptions
 * from these stages end in one handler, which turns them into a message and an exit code.
 */
#include "command.h"

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "mmc_common/printable.h"
#include "mmc_common/temp_file.h"
#include "mmc_synth/records_json.h"

namespace mmc::synth::command {
namespace {

// "1 block", "2 blocks".
std::string counted(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The files being written: each a temporary file beside its target until
// both are complete, then renamed over the targets.
struct Outputs {
    // Members are destroyed in reverse order, so the writers declared below go before the files
    // whose streams they were given.
    std::unique_ptr<common::ReplacingFile> captureFile, recordsFile;
    std::unique_ptr<SampleSink> capture;
    std::unique_ptr<JsonRecordWriter> records;

    void commit() {
        // The records go first: if this commit throws, the capture's target has not been replaced
        // yet.
        if (recordsFile) commitFile(*recordsFile);
        if (captureFile) commitFile(*captureFile);
    }
};

Script loadScript(const CommandLine& c) {
    // A preset name takes precedence over a script path.
    return c.preset.empty() ? Script::load(c.scriptPath) : Script::preset(c.preset);
}

Outputs openOutputs(const CommandLine& c) {
    Outputs o;
    // When the capture goes to standard output, captureFile stays null and commit() has nothing to
    // rename for it.
    std::FILE* stream = stdout;
    if (!c.toStdout()) {
        o.captureFile = replacingFile(c.output);
        stream = o.captureFile->stream();
    }
    if (c.format == CaptureFormat::Sr) o.capture = std::make_unique<SrWriter>(stream, c.outputName(), c.sr);
    else o.capture = std::make_unique<VcdWriter>(stream, c.outputName());
    if (!c.recordsPath.empty()) {
        o.recordsFile = replacingFile(c.recordsPath);
        o.records = std::make_unique<JsonRecordWriter>(o.recordsFile->stream(), c.recordsPath);
    }
    return o;
}

void sayWritten(const CommandLine& c, const Summary& s, double seconds, std::FILE* err) {
    const std::string what = counted(s.frames, "frame", "frames") + ", " +
                             counted(s.bytes, "data byte", "data bytes") + " in " +
                             counted(s.blocks, "block", "blocks") + ", " + counted(s.glitches, "glitch", "glitches");
    // Bus time is samples divided by rate: 2,000,000 samples at 1,000,000 per second print as
    // 2.000000 s.
    std::fprintf(err, "%s: %s at %s (%.6f s of bus time): %s; made in %.2f s\n",
                 common::printable(c.outputName()).c_str(),
                 counted(s.samples, "sample", "samples").c_str(), sigrokRateText(s.sampleRate).c_str(),
                 static_cast<double>(s.samples) / static_cast<double>(s.sampleRate), what.c_str(), seconds);
}

// The options that depend on the script: a .sr needs a channel for each
// of its DAT lines.
void checkAgainst(const Script& script, const CommandLine& c) {
    if (c.format != CaptureFormat::Sr) return;
    try {
        // Called only for its check; the result is dropped. Rethrowing as CommandLineError makes
        // failed() return kExitUsage instead of kExitFailed and puts the option in front of the
        // message.
        srSampleBytes(c.sr, script.dataLines());
    } catch (const std::invalid_argument& e) {
        throw CommandLineError("--channels " + std::to_string(srChannels(c.sr, script.dataLines())) + ": " + e.what());
    }
}

int synthesizeFiles(const CommandLine& c, std::FILE* err) {
    const Script script = loadScript(c);
    checkAgainst(script, c);
    Outputs outputs = openOutputs(c);
    const auto t0 = std::chrono::steady_clock::now();
    // The records pointer is null when no records path was given.
    const Summary s = synthesize(script, *outputs.capture, outputs.records.get(), c.synth);
    outputs.commit();
    // Read after commit(), so the reported time includes putting the files in place.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!c.quiet) sayWritten(c, s, seconds, err);
    return kExitOk;
}

// What went wrong, as one line and an exit code. Nothing half written
// stays: the outputs' temporary files went as the stages unwound.
int failed(const std::exception_ptr& error, std::FILE* err) {
    const auto say = [err](const std::string& what) { std::fprintf(err, "mmc-synth: %s\n", what.c_str()); };
    try {
        // Rethrowing lets the handlers below sort the error by type. std::exception has to stay
        // after the specific types, or it would take bad_alloc first and print the library's own
        // text.
        std::rethrow_exception(error);
    } catch (const CommandLineError& e) {
        say(e.what());
        return kExitUsage;
    } catch (const ScriptError& e) {
        say(e.what());
    } catch (const WriteError& e) {
        say(e.what());
    } catch (const std::bad_alloc&) {
        say("out of memory");
    } catch (const std::exception& e) {
        say(e.what());
    } catch (...) {
        say("failed for a reason it cannot name");
    }
    return kExitFailed;
}

} // namespace

int runCommand(const CommandLine& c, std::FILE* out, std::FILE* err) {
    try {
        switch (c.action) {
        case Action::ListPresets:
            for (const auto& name : presetNames())
                std::fprintf(out, "%s\t%s\n", name.c_str(), presetSummary(name).c_str());
            return kExitOk;
        case Action::PrintPreset: {
            const std::string_view text = presetText(c.preset);
            // Written by length, because a string_view need not end in a zero byte.
            std::fwrite(text.data(), 1, text.size(), out);
            return kExitOk;
        }
        case Action::Synthesize: return synthesizeFiles(c, err);
        }
    } catch (...) {
        return failed(std::current_exception(), err);
    }
    // Reached only when the action is none of the three cases above.
    return kExitFailed;
}

} // namespace mmc::synth::command
