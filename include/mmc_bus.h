// The rules of the bus as the plug-in reads it, named once: which rising CLK
// edges clock a bit, how long a CMD-line frame is, how long the DAT0 block
// is. The plug-in's decoder and every tool that follows the bus the way the
// plug-in does (the report's spans and waveform, the clock-filter hint, the
// summary's clock rates, the data-phase decoder) use these and nothing else.
#ifndef MMC_BUS_H
#define MMC_BUS_H

#include <cstdint>

namespace mmc {

// A rising CLK edge clocks a bit only after a low phase of more than this
// many host time units, measured from the last falling edge (from time 0
// before the first one): a shorter low phase is a glitch, not a clock.
inline constexpr int64_t kGlitchLowPhase = 256;

// Whether a rising CLK edge at `t` counts, the last falling edge having been
// at `lastFall`. The difference is taken as the plug-in takes it: the two
// timestamps subtracted as unsigned 64-bit values and the result read as
// signed, so that timestamps far apart wrap the same way everywhere.
constexpr bool acceptsRisingEdge(int64_t t, int64_t lastFall) {
    return static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(lastFall)) > kGlitchLowPhase;
}

// Bits of a CMD-line frame: a command or a short response, and a long
// response (an R2 after the commands of mmc_commands.h's hasLongResponse).
inline constexpr int kShortFrameBits = 48;
inline constexpr int kLongFrameBits = 136;
// Of a long response's 136 bits the frame register keeps the last 128.
inline constexpr int kFrameRegisterBits = 128;

// Bytes of the DAT0 block after a block command, as the plug-in reads it.
inline constexpr int kDat0BlockBytes = 512;

} // namespace mmc

#endif
