// What a run of mmc-decode works with besides its options: where it prints,
// how it shows progress, Ctrl-C, how it opens a capture; and how it ends.
#ifndef MMC_DECODE_ENVIRONMENT_H
#define MMC_DECODE_ENVIRONMENT_H

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "capture_reader.h"
#include "mmc_common/interrupt_flag.h"

namespace mmc::decode {

// Exit codes.
inline constexpr int kExitOk = 0;
// The plug-in cannot be loaded or misbehaves, more records than allowed,
// the output cannot be written, or the program itself failed (out of
// memory, a thread that cannot start).
inline constexpr int kExitFailure = 1;
// Bad input or usage: one line on stderr names the file and the problem.
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitInterrupted = 130;

// Thrown by a stage that stops because the run was interrupted.
struct Interrupted {};

// Shown while a long read runs; cleared before anything else goes to stderr.
class Progress {
public:
    virtual ~Progress() = default;
    // Samples done of `total` (0: not known yet) in `pass` (0: the first
    // reading, 1, 2...: the decoder's passes).
    virtual void update(uint64_t done, uint64_t total, unsigned pass) = 0;
    virtual void clear() noexcept = 0;
};

struct Environment {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // Whether --color auto shows colours: stdout is a terminal, NO_COLOR unset.
    bool colourOnAuto = false;
    // Set from a signal handler: the run stops at the next chance.
    const mmc::common::InterruptFlag* interrupted = nullptr;
    Progress* progress = nullptr; // none: nothing shown
    std::function<std::unique_ptr<capture::CaptureReader>(const std::string& path,
                                                          const capture::ReaderOptions& options)>
        openCapture = [](const std::string& path, const capture::ReaderOptions& options) {
            return capture::openCapture(path, options);
        };

    bool wasInterrupted() const { return interrupted && *interrupted; }
    void clearProgress() const noexcept {
        if (progress) progress->clear();
    }
};

} // namespace mmc::decode

#endif
