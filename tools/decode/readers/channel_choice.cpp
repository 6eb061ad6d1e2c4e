/*
 * Works out which channel of a capture carries each bus line, from a name or index given for it or
 * else from a list of usual names. chooseChannels() drives this: requested lines are resolved
 * first, the channels they leave free are searched by usual name, and the result is checked for a
 * channel used twice. Both searches go through matchBy(), which yields one index, several equal
 * candidates or nothing. For the usual names, a decode turns candidates, or a missing CLK or CMD,
 * into an error, while a listing keeps the candidates for channelLines() to mark.
 */
#include "channel_choice.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "mmc_common/printable.h"
#include "readers_internal.h"

namespace mmc::capture {

// Indexed by the enum's value, so the table must keep the order of Role; the same holds for
// roleOption().
const char* roleName(Role role) {
    static const char* const kNames[kRoles] = {"CLK",  "CMD",  "DAT0", "DAT1", "DAT2",
                                               "DAT3", "DAT4", "DAT5", "DAT6", "DAT7"};
    return kNames[static_cast<size_t>(role)];
}

const char* roleOption(Role role) {
    static const char* const kOptions[kRoles] = {"--clk",  "--cmd",  "--dat",  "--dat1", "--dat2",
                                                 "--dat3", "--dat4", "--dat5", "--dat6", "--dat7"};
    return kOptions[static_cast<size_t>(role)];
}

// Counts on Dat0 to Dat7 being consecutive in Role: n = 3 gives 2 + 3 = 5, which is Dat3. n is not
// checked and must be below kDatLines.
Role datRole(unsigned n) { return static_cast<Role>(static_cast<unsigned>(Role::Dat0) + n); }

// `maxName` limits each name by itself, not the whole string. With 11 aliases, eight are written
// and the text ends in " and 3 more)".
std::string displayName(const Channel& channel, size_t maxName) {
    constexpr size_t kAliasesShown = 8;
    std::string s = common::printable(channel.name.str(), maxName);
    if (channel.aliases.empty()) return s;
    s += " (also ";
    const size_t shown = std::min(channel.aliases.size(), kAliasesShown);
    for (size_t k = 0; k < shown; ++k) s += (k ? ", " : "") + common::printable(channel.aliases[k].str(), maxName);
    if (shown < channel.aliases.size()) s += " and " + std::to_string(channel.aliases.size() - shown) + " more";
    return s + ")";
}

namespace {

// A name's scope path and rest, read as one.
struct Joined {
    // Views only, so a Joined must not outlive the text of the name it was made from.
    std::string_view a, b;
    explicit Joined(const ChannelName& n) : a(n.scopes()), b(n.rest()) {}
    size_t size() const { return a.size() + b.size(); }
    // Nothing is put between the two parts: a dot that separates them has to be in one of them. i
    // must be below size().
    char at(size_t i) const { return i < a.size() ? a[i] : b[i - a.size()]; }
    // Whether the bytes from `from` on are `s`.
    bool endsWith(size_t from, std::string_view s, bool ignoreCase) const {
        // The rest must have exactly the length of `s`, so from = 0 tests the whole name, and at()
        // below stays in range.
        if (from + s.size() != size()) return false;
        for (size_t k = 0; k < s.size(); ++k) {
            const char x = at(from + k), y = s[k];
            if (x != y && !(ignoreCase && std::tolower(static_cast<unsigned char>(x)) ==
                                              std::tolower(static_cast<unsigned char>(y))))
                return false;
        }
        return true;
    }
};

// Whether `name` is `choice`, or (hierarchical) ends with "." + choice.
bool nameFits(const ChannelName& name, std::string_view choice, bool hierarchical, bool ignoreCase, bool whole) {
    const Joined n(name);
    if (whole) return n.endsWith(0, choice, ignoreCase);
    // The name must be strictly longer than the choice, which keeps at - 1 below from wrapping and
    // leaves room for the dot.
    if (!hierarchical || n.size() <= choice.size()) return false;
    const size_t at = n.size() - choice.size();
    // For "clk" in "tb.host.clk", at is 11 - 3 = 8 and byte 7 is the dot, so it fits; in
    // "tb.sdclk" the byte before is 'd', so it does not.
    return n.at(at - 1) == '.' && n.endsWith(at, choice, ignoreCase);
}

// Whether the name's last component (all of it if it has no scopes) is
// `usual`, ignoring case.
bool lastComponentIs(const ChannelName& name, bool hierarchical, std::string_view usual) {
    const Joined n(name);
    // In a flat name a dot is an ordinary character: "x.clk" does not fit "CLK" here.
    if (!hierarchical) return n.endsWith(0, usual, true);
    // The length test keeps the subtraction below from wrapping; a usual name with a dot would
    // span more than one component.
    if (n.size() < usual.size() || usual.find('.') != std::string_view::npos) return false;
    const size_t at = n.size() - usual.size();
    return (at == 0 || n.at(at - 1) == '.') && n.endsWith(at, usual, true);
}

// The channels that fit by one way of matching; stops at the first way
// that fits any.
ChannelMatch matchBy(const std::vector<Channel>& channels,
                     const std::function<bool(const ChannelName&, bool)>& fits) {
    ChannelMatch m;
    for (const auto& c : channels) {
        bool hit = fits(c.name, c.hierarchical);
        // An alias is matched under the same hierarchical flag as the channel's own name, and one
        // fit among them is enough.
        for (const auto& alias : c.aliases) hit = hit || fits(alias, c.hierarchical);
        // An index already listed is not added again, so a channel that appears twice is not
        // ambiguous with itself.
        if (hit && std::none_of(m.candidates.begin(), m.candidates.end(),
                                [&](const Channel& k) { return k.index == c.index; }))
            m.candidates.push_back(c);
    }
    // With a single fit the list is emptied, so a match has either an index or candidates, never
    // both; callers rely on this when they copy the two separately.
    if (m.candidates.size() == 1) {
        m.index = m.candidates.front().index;
        m.candidates.clear();
    }
    return m;
}

} // namespace

// Four passes, from strict to loose: exact in full, exact by trailing components, then both again
// ignoring case. With a flat "CLK" and a hierarchical "tb.clk", the choice "clk" takes "tb.clk",
// since exact case comes before a full match. An ambiguous pass ends the search too; a looser one
// could not settle it.
ChannelMatch findChannel(const std::vector<Channel>& channels, std::string_view choice) {
    for (const bool ignoreCase : {false, true})
        for (const bool whole : {true, false}) {
            ChannelMatch m = matchBy(channels, [&](const ChannelName& name, bool hierarchical) {
                return nameFits(name, choice, hierarchical, ignoreCase, whole);
            });
            if (m.index || m.ambiguous()) return m;
        }
    ChannelMatch m;
    // Reached only when no name fits, so a channel named "3" wins over the channel with index 3.
    if (const auto n = parseUnsigned(choice))
        for (const auto& c : channels)
            if (c.index == *n) m.index = c.index;
    return m;
}

namespace {

// The usual names of DATn, in order of preference: "#" stands for n. Bit n
// of a DAT vector: the bus's own name before a port's ("dat" of a host and
// of a card model, two nets of a testbench, would be ambiguous). A plain
// "DAT" is DAT0.
constexpr std::string_view kDatPatterns[] = {"DAT#",      "DAT",      "SDDAT#",     "SD_DAT#", "SD DAT#",
                                             "SD_D#",     "DATA#",    "D#",         "SD_DAT[#]", "SDDAT[#]",
                                             "SD_DATA[#]", "DAT[#]",  "DATA[#]"};

std::vector<std::string> datNames(unsigned n) {
    std::vector<std::string> names;
    for (const std::string_view pattern : kDatPatterns) {
        const size_t at = pattern.find('#');
        // A pattern without "#" cannot tell the lines apart, so it serves n = 0 alone. For n = 3
        // the list starts "DAT3", "SDDAT3"; for n = 0 it starts "DAT0", "DAT", "SDDAT0".
        if (at == std::string_view::npos) {
            if (n == 0) names.emplace_back(pattern);
            continue;
        }
        names.push_back(std::string(pattern.substr(0, at)) + std::to_string(n) + std::string(pattern.substr(at + 1)));
    }
    return names;
}

} // namespace

const std::vector<std::string_view>& usualNames(Role role) {
    static const std::vector<std::string_view> clk{"CLK", "SDCLK", "SD_CLK", "SD CLK", "CLOCK"};
    static const std::vector<std::string_view> cmd{"CMD", "SDCMD", "SD_CMD", "SD CMD", "COMMAND"};
    static const auto dat = [] {
        std::array<std::vector<std::string>, kDatLines> names;
        for (unsigned n = 0; n < kDatLines; ++n) names[n] = datNames(n);
        return names;
    }();
    // These views point into the strings of `dat`, which therefore has to be initialized first and
    // stay unchanged. Being static, both outlast the call, and the returned reference stays valid.
    static const auto datViews = [] {
        std::array<std::vector<std::string_view>, kDatLines> views;
        for (unsigned n = 0; n < kDatLines; ++n) views[n].assign(dat[n].begin(), dat[n].end());
        return views;
    }();
    switch (role) {
    case Role::Clk: return clk;
    case Role::Cmd: return cmd;
    default: return datViews[static_cast<size_t>(role) - static_cast<size_t>(Role::Dat0)];
    }
}

// The order of the usual names decides, not that of the channels: with "SD_CLK" and "CLK" both
// present, "CLK" is taken without any ambiguity. If two channels fit the same usual name, the
// search stops there and does not try the next one.
ChannelMatch findUsualChannel(const std::vector<Channel>& channels, Role role) {
    for (const auto usual : usualNames(role)) {
        ChannelMatch m = matchBy(channels, [&](const ChannelName& name, bool hierarchical) {
            return lastComponentIs(name, hierarchical, usual);
        });
        if (m.index || m.ambiguous()) return m;
    }
    return {};
}


namespace {

// The most bytes of a name a message shows.
constexpr size_t kNameInMessage = 100;

// "0 CLK, 1 CMD, 2 (unnamed), ..." for a message: at most 24, each name
// cut short past 100 bytes.
std::string channelList(const std::vector<Channel>& channels) {
    std::string s;
    size_t shown = 0;
    for (const auto& c : channels) {
        // Tested before a channel is added, so a list of exactly 24 ends without the dots.
        if (shown == 24) {
            s += ", ...";
            break;
        }
        if (shown++) s += ", ";
        s += std::to_string(c.index) + " " + (c.name.empty() ? "(unnamed)" : displayName(c, kNameInMessage));
    }
    return s.empty() ? "none" : s;
}

std::string channelWord(Format f) { return f == Format::Vcd ? "wire" : "channel"; }

// Holds because CLK and CMD are the only roles before Dat0 in the enum.
bool isDat(Role role) { return role >= Role::Dat0; }

// The channel a line is given by name or index.
std::optional<uint32_t> namedChannel(const CaptureReader& r, Role role, const std::string& choice) {
    // Decided before any name is looked up, so these two words never select a channel for a DAT
    // line; for CLK and CMD they are searched for like other names.
    if (isDat(role) && (choice == "none" || choice == "-")) return std::nullopt;
    const std::string word = channelWord(r.format());
    const auto found = findChannel(r.channels(), choice);
    if (found) return *found;
    if (found.ambiguous())
        r.fail(std::string(roleOption(role)) + " " + common::printable(choice, kNameInMessage) + ": " +
               std::to_string(found.candidates.size()) + " " + word + "s have that name (" +
               channelList(found.candidates) + "); give one in full or by index");
    r.fail("no " + word + " named " + common::printable(choice, kNameInMessage) + " or with that index, for " +
           roleOption(role) + " (there are: " + channelList(r.channels()) + ")");
}

// The channel a line has by its usual names among `free`, for a decode.
std::optional<uint32_t> usualChannel(const CaptureReader& r, const std::vector<Channel>& free, Role role) {
    const std::string word = channelWord(r.format());
    // Only the free channels are searched, but the message for a missing line below lists all of
    // the reader's channels.
    const auto usual = findUsualChannel(free, role);
    if (usual) return *usual;
    if (usual.ambiguous())
        r.fail(std::to_string(usual.candidates.size()) + " " + word + "s could be " + roleName(role) + " (" +
               channelList(usual.candidates) + "); choose one with " + roleOption(role));
    if (isDat(role)) return std::nullopt; // held high
    r.fail(std::string("no ") + roleName(role) + " " + word + " among its " + word + "s (" + channelList(r.channels()) +
           "); name one with " + roleOption(role));
}

const Channel* channelOf(const CaptureReader& r, uint32_t index) {
    // Compares the index each channel carries instead of using it as a position in the list.
    for (const auto& c : r.channels())
        if (c.index == index) return &c;
    return nullptr;
}

// One channel for two lines is an error.
void checkDistinct(const CaptureReader& r, const ChannelChoice& choice) {
    for (size_t a = 0; a < kRoles; ++a)
        for (size_t b = a + 1; b < kRoles; ++b) {
            // Two empty optionals compare equal, so without the first test two DAT lines that have
            // no channel would count as a clash.
            if (!choice.line[a] || choice.line[a] != choice.line[b]) continue;
            const Channel* c = channelOf(r, *choice.line[a]);
            const auto ra = static_cast<Role>(a), rb = static_cast<Role>(b);
            r.fail(channelWord(r.format()) + " " + std::to_string(*choice.line[a]) + " " +
                   (c ? displayName(*c, kNameInMessage) : std::string("?")) + " is chosen for both " + roleName(ra) + " and " +
                   roleName(rb) + " (" + roleOption(ra) + " and " + roleOption(rb) + "): each needs its own");
        }
}

} // namespace

Selection ChannelChoice::selection() const {
    Selection s;
    // After a decode's chooseChannels() CLK and CMD are both set, as it fails otherwise. A listing
    // may leave them empty, and they then read as channel 0 here.
    s.clk = line[static_cast<size_t>(Role::Clk)].value_or(0);
    s.cmd = line[static_cast<size_t>(Role::Cmd)].value_or(0);
    s.dat0 = line[static_cast<size_t>(Role::Dat0)];
    // DAT0 has its own field, so the array is shifted by one: DAT1 goes to element 0 and DAT7 to
    // element 6.
    for (unsigned n = 1; n < kDatLines; ++n) s.upperDat[n - 1] = line[static_cast<size_t>(datRole(n))];
    return s;
}

ChannelChoice chooseChannels(const CaptureReader& r, const ChannelRequest& request, bool listing) {
    ChannelChoice choice;
    // The lines named by an option first: the usual names of the others
    // are looked for among the channels left.
    for (size_t k = 0; k < kRoles; ++k)
        if (request[k]) choice.line[k] = namedChannel(r, static_cast<Role>(k), *request[k]);
    std::vector<Channel> free;
    // A line still empty equals no index, so only channels taken by a request are left out.
    for (const auto& c : r.channels())
        if (std::find(choice.line.begin(), choice.line.end(), c.index) == choice.line.end()) free.push_back(c);
    for (size_t k = 0; k < kRoles; ++k) {
        const auto role = static_cast<Role>(k);
        if (request[k]) continue;
        // In a listing a usual name that fits nothing or several is no error: the line stays
        // empty, and `maybe` gets the candidates, if any.
        if (listing) {
            const auto usual = findUsualChannel(free, role);
            choice.line[k] = usual.index;
            for (const auto& c : usual.candidates) choice.maybe[k].push_back(c.index);
        } else {
            choice.line[k] = usualChannel(r, free, role);
        }
    }
    // Still needed after the split above: two requests can name the same channel, and `free` does
    // not shrink as usual names are found, so a channel with aliases "CLK" and "CMD" could be
    // taken for both. It runs for listings as well.
    checkDistinct(r, choice);
    return choice;
}

std::vector<std::string> channelLines(const CaptureReader& r, const ChannelChoice& choice) {
    std::vector<std::string> lines;
    for (const auto& c : r.channels()) {
        // A 32-bit index has at most ten digits, so it fits with the terminator even where it
        // exceeds the padded width of five.
        char index[16];
        std::snprintf(index, sizeof index, "%5u", c.index);
        std::string line = std::string(index) + "  " + displayName(c);
        // Goes through every role without stopping, because one channel can be a candidate for
        // several lines and then gets a mark for each.
        for (size_t k = 0; k < kRoles; ++k) {
            if (choice.line[k] == c.index)
                line += std::string("  <- ") + roleName(static_cast<Role>(k));
            else if (std::find(choice.maybe[k].begin(), choice.maybe[k].end(), c.index) != choice.maybe[k].end())
                line += std::string("  <- ") + roleName(static_cast<Role>(k)) + "?";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace mmc::capture
