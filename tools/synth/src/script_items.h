// The parsed form of a transaction script: one item per script line that
// does something, in order. Shared by the parser and the generator only.
#ifndef MMC_SYNTH_SCRIPT_ITEMS_H
#define MMC_SYNTH_SCRIPT_ITEMS_H

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mmc_common/numbers.h"
#include "mmc_synth/script.h"

namespace mmc::synth::detail {

enum class Unit { Cycles, Samples, Seconds };

// A length as the script gives it, exactly: clock cycles or samples (which
// may have a fraction), or a time in picoseconds.
struct Duration {
    Unit unit = Unit::Cycles;
    common::Decimal count;   // Cycles, Samples
    int64_t picoseconds = 0; // Seconds
    std::string text;        // as written, for messages

    static Duration cycles(uint64_t n) { return {Unit::Cycles, common::Decimal{n, 0}, 0, std::to_string(n)}; }
    // Shorter than `other`, which is in the same unit.
    bool shorterThan(const Duration& other) const {
        return unit == Unit::Seconds ? picoseconds < other.picoseconds : common::compare(count, other.count) < 0;
    }
};

struct SetSampleRate { uint64_t hz; };
struct SetClock { double hz; };
struct SetDuty { double highFraction; };
struct SetJitter {
    double fraction = 0;          // peak edge displacement, fraction of the period
    std::optional<double> seconds; // or an absolute peak displacement
};
struct SetGap { uint64_t cycles; };
struct SetIdleClock { bool stopped; };
struct SetSeed { uint64_t seed; };
struct SetGlitches {
    bool on = false;
    Duration min, max; // width range, drawn uniformly in samples
    double chance = 0; // per clock high phase
};

// A frame on CMD. Response frames whose index field follows the last command
// are completed (index, CRC7) when generated.
struct Frame {
    int direction = 1; // 1 host command, 0 card response
    int length = 48;   // bits on the bus: 48 or 136
    enum class Index { Given, LastCommand, AllOnes } indexKind = Index::Given;
    unsigned index = 0;
    uint32_t argument = 0;           // 48-bit frames
    uint32_t reg[4] = {0, 0, 0, 0};  // 136-bit frames: CID/CSD, reg[0] least significant
    bool crcAllOnes = false;         // R3
    std::optional<uint8_t> crc;      // a deliberately given CRC7
    int cut = -1;                    // emit only this many bits
    int glitchBit = -1;              // bit position (0 = start bit) whose high phase carries a glitch
    Duration glitchWidth;
    std::optional<Duration> busy;    // R1b: DAT0 held low after the response
};

struct Block {
    enum class Data { Random, Fill, Increment, Bytes } data = Data::Random;
    uint8_t fill = 0;
    std::vector<uint8_t> bytes; // repeated to the block size
    uint32_t size = 512;
    unsigned width = 1;                     // DAT lines: 1, 4 or 8 (the bus width where the item stands)
    std::optional<uint16_t> crc[8];         // a CRC16 given for a line (DAT0 first) instead of the right one
    uint8_t badCrc = 0;                     // lines whose CRC16 is sent inverted
    uint8_t badEnd = 0;                     // lines whose end bit is sent 0
    std::optional<Duration> busy; // written block: CRC status token, then busy
    uint8_t token = 0b010;        // status of the token: 010 accepted
    std::optional<uint64_t> after; // idle cycles before the start bit (default: gap)
    bool async = false;            // CMD goes on during the block
    bool poll = false;             // CMD goes on once the CRC status token is sent, during busy
    bool missing = false;          // the block's time passes with DAT0 high
    int cut = -1;                  // emit only this many cycles (start bit included)
    // The command it answers, as the script sends them: the last command
    // before it that carries data (not CMD12, CMD13 or CMD55), whether that
    // followed a CMD55, and the block's place in its transfer.
    int command = -1;
    bool appCommand = false;
    uint64_t transferBlock = 0;
};

struct Idle {
    Duration length;
    std::optional<bool> stopped;
};

struct Stop {
    Duration length;
    bool high = false;
};

struct Glitch { Duration width; };

using Action = std::variant<SetSampleRate, SetClock, SetDuty, SetJitter, SetGap, SetIdleClock, SetSeed,
                            SetGlitches, Frame, Block, Idle, Stop, Glitch>;

struct Item {
    int line = 0;
    int source = 0; // index into ScriptData::sources: the script or an included preset
    Action action;
};

struct ScriptData {
    std::string name;
    std::vector<std::string> sources; // sources[0] is the script itself
    std::vector<Item> items;
    unsigned dataLines = 1; // the widest bus the script uses: 1, 4 or 8
};

} // namespace mmc::synth::detail

#endif
