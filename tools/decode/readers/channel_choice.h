// Which of a capture's channels carry the bus lines: by name (in full, by
// trailing scopes, under an alias, exactly before ignoring case) or index,
// else by the usual names; a name that fits several channels, or one
// channel for two lines, is an error that says which. The decode and
// --list-channels choose alike through chooseChannels().
#ifndef MMC_CAPTURE_CHANNEL_CHOICE_H
#define MMC_CAPTURE_CHANNEL_CHOICE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_reader.h"

namespace mmc::capture {

// The bus lines a channel can carry: CLK, CMD, DAT0, and DAT1 to DAT7 of a
// 4- or 8-line bus.
enum class Role { Clk, Cmd, Dat0, Dat1, Dat2, Dat3, Dat4, Dat5, Dat6, Dat7 };
inline constexpr size_t kRoles = 10;
// DATn.
Role datRole(unsigned n);
// "CLK", "CMD", "DAT0", "DAT1" ...
const char* roleName(Role role);
// The option that names the line's channel: "--clk", "--cmd", "--dat",
// "--dat1" ...
const char* roleOption(Role role);

// "tb.sd_clk (also tb.host.clk)", or the name, printable (capture_reader.h):
// each name cut short past `maxName` bytes (0: whole), at most eight of its
// aliases ("and 12 more").
std::string displayName(const Channel& channel, size_t maxName = 0);

// What a choice of channel found: one channel, none, or several that it
// fits equally well (then `index` is empty and `candidates` lists them).
// It reads as the index found, where an optional index is expected.
struct ChannelMatch {
    std::optional<uint32_t> index;
    std::vector<Channel> candidates;

    bool ambiguous() const { return !index && candidates.size() > 1; }
    explicit operator bool() const { return index.has_value(); }
    uint32_t operator*() const { return index.value(); }
    operator std::optional<uint32_t>() const { return index; }
    friend bool operator==(const ChannelMatch& m, std::optional<uint32_t> i) { return m.index == i; }
};

// A channel by name or by index. Names are tried exactly, then ignoring
// case; a hierarchical name matches in full or by its trailing components
// ("clk" and "host.clk" for "tb.host.clk", also under an alias). The first
// of these ways that fits any channel decides: one channel is the choice,
// several are ambiguous. A number that is no name is an index.
ChannelMatch findChannel(const std::vector<Channel>& channels, std::string_view choice);

// The usual names, in order of preference, ignoring case; a hierarchical
// name is matched by its last component. The first usual name that any
// channel has decides (ambiguous when several have it).
const std::vector<std::string_view>& usualNames(Role role);
ChannelMatch findUsualChannel(const std::vector<Channel>& channels, Role role);

// What was asked for each line (by Role): a name or index, "none" (or "-")
// for a DAT line without a channel (DAT0 held high), or nothing for the
// usual names.
using ChannelRequest = std::array<std::optional<std::string>, kRoles>;

// The channel of each line (none for a DAT line without one), and, for a
// listing, the channels a usual name fits where it fits several.
struct ChannelChoice {
    std::array<std::optional<uint32_t>, kRoles> line;
    std::array<std::vector<uint32_t>, kRoles> maybe;

    Selection selection() const;
};

// Chooses the channel of each line of `reader`'s channels: those `request`
// names first, then the others by their usual names among the channels
// left (an option's choice wins over a usual name of another line). For a
// decode (`listing` false) a usual name that fits several channels is an error;
// for a listing those are kept in `maybe`. CaptureError ("name: what") for
// a name that fits none or several, a missing CLK or CMD (decode), and one
// channel chosen for two lines.
ChannelChoice chooseChannels(const CaptureReader& reader, const ChannelRequest& request, bool listing = false);

// The lines --list-channels shows, one a channel: its index, its name (and
// aliases), and the lines chosen for it ("  <- CLK"), or that a usual name
// fits it among others ("  <- DAT0?").
std::vector<std::string> channelLines(const CaptureReader& reader, const ChannelChoice& choice);

} // namespace mmc::capture

#endif
