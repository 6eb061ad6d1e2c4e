// What the capture's three lines look like, whatever their names say: which
// one toggles like a clock, which is held low whenever the clock runs (an SPI
// chip select); whether CMD frames come out with the lines' roles exchanged;
// and the channel names of an SPI-mode capture. For the hints mmc-decode
// gives where the lines are swapped or misnamed, or the capture is not of SD
// mode at all.
#ifndef MMC_DECODE_LINE_ROLES_H
#define MMC_DECODE_LINE_ROLES_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_reader.h"
#include "change_store.h"
#include "mmc_plugin.h"
#include "mmc_protocol.h"
#include "record_store.h"

namespace mmc::decode {

// The lines by their place in a level byte: CLK, CMD, DAT0.
inline constexpr int kLines = 3;

struct LineActivity {
    uint64_t rising[kLines] = {};     // rising edges of each line
    uint64_t lowAtClock[kLines] = {}; // of CLK's rising edges, those at which CMD, DAT0 is low
};
// One walk of the changes. StoreError if the store cannot be read back.
LineActivity lineActivity(const store::ChangeStore& changes, const std::function<bool()>& stop = {});

// Whether CMD or DAT0 (`line`) is held low whenever the clock runs and
// rises between, as an SPI chip select frames the traffic: low at nine in
// ten of 64 or more rising CLK edges, rising again at least twice, and at
// most once in 8 clock cycles.
bool framesTheClock(const LineActivity& activity, int line);

// An SPI-mode channel name (its last scope, any case): MOSI, MISO, SCK,
// CS, CS#, SS, DI, DO, ... with or without an SPI_ prefix.
bool isSpiName(std::string_view name);
// Whether a name is one of SPI's data lines (MOSI, DI, ...): no SD line.
bool isSpiDataName(std::string_view name);

// The frames among records of the frame mode whose CRC7 holds: all, and the
// card's responses (up to the first, if `toFirstResponse`).
struct SoundFrames {
    uint64_t frames = 0;
    uint64_t responses = 0;
};
SoundFrames soundFrames(const store::Records& records, bool toFirstResponse = false);
// The same, of records as they come (each once, in order).
class SoundFrameCount {
public:
    void add(const MmcRecord& record, const MmcRecord* next);
    const SoundFrames& counts() const { return counts_; }

private:
    protocol::Interpreter interpreter_{false};
    protocol::Meaning meaning_;
    SoundFrames counts_;
};

// The lines' roles exchanged: role k (CLK, CMD, DAT0) taken from line
// `from[k]` of the capture as chosen.
using LineOrder = std::array<int, kLines>;

// Where CMD frames come out with the roles exchanged: the order, and its
// sound frames in the first `changes` changes of the capture.
struct ExchangedRoles {
    LineOrder from{};
    SoundFrames sound;
    uint64_t changes = 0;
};
// Tries the orders in which the new CLK rises more often than the old (and
// 16 times or more), each a decode in frame mode of the first 1M changes
// with the lines exchanged; the one with the most sound frames, if any has
// two or more. `hasDat0`: whether DAT0 is a line of the capture (else it is
// held high, and only CLK and CMD change places). Throws what DecodeHost
// throws.
std::optional<ExchangedRoles> findExchangedRoles(const store::ChangeStore& changes, const LineActivity& activity,
                                                 bool hasDat0, const capture::TickScale& ticksToHost,
                                                 ProtoInterfaceFn entry, const std::string& tempDir,
                                                 const std::function<bool()>& stop = {});

} // namespace mmc::decode

#endif
