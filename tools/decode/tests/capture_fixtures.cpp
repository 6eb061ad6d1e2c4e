/*
 * Builds synthetic bus captures and renders them in several capture formats. Traffic turns clocks,
 * frames and data blocks into one level byte per sample and notes the sample at which each frame
 * starts; its calls append, so their order is the order on the bus. sampleTraffic() chains them
 * into a short exchange between host and card. From the same levels, writeSr() makes a zip archive
 * of packed samples, vcdText() a list of changes and csvText() rows of text.
 */
#include "capture_fixtures.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <zip.h>

#include "bus_builder.h"

namespace mmc::fixtures {

namespace {

// Masks within a level byte: 5 means clock and data high, command low. vcdText() also writes them
// as the plain numbers 7 (all three) and 3 (without data), which must change along with these.
constexpr uint8_t kClk = 1, kCmd = 2, kDat = 4;

// The bits of a 48-bit frame, as the plug-in tests' bus builder makes it.
std::vector<int> shortFrame(bool host, unsigned index, uint32_t argument) {
    const uint64_t frame = test::frame48(host, index, argument);
    std::vector<int> bits;
    // Most significant bit first: bit 47 goes out on the first clock, bit 0 on the last.
    for (int k = 47; k >= 0; --k) bits.push_back(static_cast<int>((frame >> k) & 1u));
    return bits;
}

// One sample period as "<n><unit>" with n 1, 10 or 100.
std::string timescaleOf(uint64_t rate) {
    static const char* units[] = {"s", "ms", "us", "ns", "ps", "fs"};
    // period = 1/rate s = 10^(3u) / rate of unit u
    uint64_t scale = 1;
    // Tries ever smaller units until the period is a whole 1, 10 or 100 of one: 100 MHz fails at
    // us and gives 1000000000 / 100000000 = 10, so "10ns". 25 MHz would need 40 ns, which VCD
    // cannot express, and ends in the exception.
    for (int u = 0; u < 6; ++u, scale *= 1000) {
        if (scale % rate != 0) continue;
        const uint64_t n = scale / rate;
        if (n == 1 || n == 10 || n == 100) return std::to_string(n) + units[u];
    }
    throw std::invalid_argument("no VCD timescale for this rate");
}

// Integer arithmetic only, so no digit is lost to floating point: 120000 ps gives
// "0.000000120000".
std::string exactSeconds(uint64_t ps) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu.%012llu", static_cast<unsigned long long>(ps / 1000000000000ull),
                  static_cast<unsigned long long>(ps % 1000000000000ull));
    return buf;
}

} // namespace

// One clock is half_ samples low, then half_ samples high. The lines change with the falling edge
// and are steady across the rising one.
Traffic& Traffic::clock(int cmd, int dat) {
    uint8_t low = static_cast<uint8_t>((cmd ? kCmd : 0) | (dat ? kDat : 0));
    levels.insert(levels.end(), half_, low);
    levels.insert(levels.end(), half_, static_cast<uint8_t>(low | kClk));
    lineState_ = low;
    return *this;
}

// Stretches the low phase without another clock edge; command and data keep the levels of the last
// clock.
Traffic& Traffic::hold(unsigned samples) {
    levels.insert(levels.end(), samples, lineState_);
    return *this;
}

Traffic& Traffic::idle(unsigned clocks) {
    for (unsigned k = 0; k < clocks; ++k) clock(1, 1);
    return *this;
}

Traffic& Traffic::frame(const std::vector<int>& bits) {
    // The index of the first high sample of the frame's first bit, its rising edge: with 47
    // samples so far and half_ 2, that is 49. It must be taken before the bits are appended.
    frameEdges.push_back(levels.size() + half_);
    for (int b : bits) clock(b, 1);
    return *this;
}

Traffic& Traffic::command(unsigned index, uint32_t argument) { return frame(shortFrame(true, index, argument)); }

Traffic& Traffic::response(unsigned index, uint32_t payload) { return frame(shortFrame(false, index, payload)); }

Traffic& Traffic::longResponse(const std::array<uint8_t, 16>& reg) {
    // 136 bits in all: these 8, then 127 from the register, highest byte first, then the end bit.
    // Bit 0 of reg[0] is left out because the end bit takes its place.
    std::vector<int> bits{0, 0, 1, 1, 1, 1, 1, 1};
    for (int byte = 15; byte >= 0; --byte)
        for (int b = 7; b >= (byte == 0 ? 1 : 0); --b) bits.push_back((reg[static_cast<size_t>(byte)] >> b) & 1);
    bits.push_back(1);
    return frame(bits);
}

// Takes 4114 clocks (1 + 4096 + 16 + 1) with the command line high throughout, and adds nothing to
// frameEdges.
Traffic& Traffic::block(const std::array<uint8_t, 512>& bytes) {
    clock(1, 0); // start bit
    for (uint8_t v : bytes)
        for (int b = 7; b >= 0; --b) clock(1, (v >> b) & 1);
    for (int k = 0; k < 16; ++k) clock(1, k & 1); // a CRC16 nobody checks
    clock(1, 1);                                  // end bit
    return *this;
}

Traffic sampleTraffic(uint64_t rateHz, unsigned half) {
    Traffic t(rateHz, half);
    std::array<uint8_t, 16> cid{};
    const uint8_t cidBytes[16] = {0x03, 0x53, 0x44, 0x53, 0x55, 0x33, 0x32, 0x47,
                                  0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x4A, 0x01};
    // The table is in the order sent, while longResponse() sends index 15 first, so it is
    // reversed: 0x03 lands in cid[15].
    for (int k = 0; k < 16; ++k) cid[static_cast<size_t>(15 - k)] = cidBytes[k];
    std::array<uint8_t, 16> csd{};
    for (size_t k = 0; k < 16; ++k) csd[k] = static_cast<uint8_t>(0x11 * k + 3);
    std::array<uint8_t, 512> data{};
    // Wraps at 8 bits: byte 36 is 253, byte 37 is 4. The pattern repeats after 256 bytes.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + 1);

    // Every command and every answer adds one frameEdges entry, 11 in all.
    t.hold(7).idle(10);
    t.command(0, 0).idle(8);
    t.command(2, 0).idle(2).longResponse(cid).idle(8);
    t.command(9, 0x12340000).idle(2).longResponse(csd).idle(8);
    t.command(7, 0x12340000).idle(2).response(7, 0x00000700).idle(8);
    t.command(17, 0x00000800).idle(2).response(17, 0x00000900).idle(3).block(data).idle(8);
    t.command(13, 0x12340000).idle(2).response(13, 0x00000900).idle(12);
    return t;
}

// The capturefile value must match the "logic-1-" prefix that writeSr() gives its sample members.
// deviceLines goes last, under [device 1], and brings its own line ends.
std::string srMetadata(const std::string& deviceLines) {
    return "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n" + deviceLines;
}

void writeZip(const std::string& path, const std::vector<ZipMember>& members) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) throw std::runtime_error("cannot create " + path);
    for (const auto& m : members) {
        // The 0 leaves the buffer with the caller: libzip reads it only in zip_close, so members
        // must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
        const zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_OVERWRITE);
        if (idx < 0) throw std::runtime_error("cannot add " + m.name);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    }
    // The archive is written here, so a full disk or bad path can first show at this point.
    if (zip_close(z) != 0) throw std::runtime_error("cannot write " + path);
}

void writeSr(const std::string& path, const Traffic& t, const SrLayout& layout) {
    std::ostringstream meta;
    // Counts every bit of a sample unit, named or not; the probe numbers below start at 1, the bit
    // numbers at 0.
    meta << "total probes=" << layout.unitSize * 8 << "\n";
    if (layout.withRate) {
        // rateText goes in word for word, whatever the real rate. Otherwise 25000000 becomes "25
        // MHz" and 32768 becomes "32768 Hz".
        if (!layout.rateText.empty()) meta << "samplerate=" << layout.rateText << "\n";
        else if (t.rate % 1000000 == 0) meta << "samplerate=" << t.rate / 1000000 << " MHz\n";
        else meta << "samplerate=" << t.rate << " Hz\n";
    }
    meta << "total analog=0\n";
    meta << "probe" << layout.clkBit + 1 << "=" << layout.clkName << "\n";
    meta << "probe" << layout.cmdBit + 1 << "=" << layout.cmdName << "\n";
    if (layout.withDat) meta << "probe" << layout.datBit + 1 << "=" << layout.datName << "\n";
    for (const auto& [bit, name] : layout.otherProbes) meta << "probe" << bit + 1 << "=" << name << "\n";
    meta << "unitsize=" << layout.unitSize << "\n";

    std::vector<ZipMember> members{{"version", "2", true}, {"metadata", srMetadata(meta.str()), false}};
    const size_t n = t.levels.size();
    // Members are numbered from 1: 2500 samples in chunks of 1000 give logic-1-1 to logic-1-3, the
    // last with 500. chunkSamples must not be 0, or first would never advance.
    for (size_t first = 0, chunk = 1; first < n; first += layout.chunkSamples, ++chunk) {
        const size_t count = std::min(layout.chunkSamples, n - first);
        std::string data(count * layout.unitSize, '\0');
        for (size_t k = 0; k < count; ++k) {
            const uint8_t l = t.levels[first + k];
            auto set = [&](unsigned bit, bool v) {
                // Lowest bit first within a unit: with unitSize 2, bit 9 of sample 3 is bit 1 of
                // byte 7. The data starts as zeros, so only high levels need writing.
                if (v) data[k * layout.unitSize + bit / 8] = static_cast<char>(data[k * layout.unitSize + bit / 8] | (1 << (bit % 8)));
            };
            set(layout.clkBit, l & kClk);
            set(layout.cmdBit, l & kCmd);
            if (layout.withDat) set(layout.datBit, l & kDat);
            // Square waves on the other probes: bit 7 flips every 4 samples. Counting from first +
            // k keeps them continuous across chunks.
            for (const auto& [bit, name] : layout.otherProbes) set(bit, ((first + k) >> (bit % 5)) & 1);
        }
        members.push_back({"logic-1-" + std::to_string(chunk), std::move(data), layout.store});
    }
    writeZip(path, members);
}

std::string vcdText(const Traffic& t, bool withDat, const std::string& clk, const std::string& cmd,
                    const std::string& dat) {
    std::ostringstream o;
    o << "$date\n  today\n$end\n$version fixtures $end\n$comment two\nlines $end\n";
    o << "$timescale " << timescaleOf(t.rate) << " $end\n";
    o << "$scope module sd $end\n";
    o << "$var wire 1 ! " << clk << " $end\n";
    o << "$var wire 8 % bus [7:0] $end\n";
    o << "$var wire 1 \" " << cmd << " $end\n";
    // This identifier has two characters and begins with the sign that opens a timestamp line; a
    // change such as "1#a" still starts with its value.
    if (withDat) o << "$var reg 1 #a " << dat << " $end\n";
    o << "$upscope $end\n$enddefinitions $end\n";
    auto put = [&](uint8_t l, uint8_t changed) {
        if (changed & kClk) o << ((l & kClk) ? '1' : '0') << "!\n";
        if (changed & kCmd) o << ((l & kCmd) ? '1' : '0') << "\"\n";
        if (withDat && (changed & kDat)) o << ((l & kDat) ? '1' : '0') << "#a\n";
    };
    o << "#0\n$dumpvars\n";
    // 0xFF marks every line as changed, so the dump holds all starting levels. Needs at least one
    // sample.
    put(t.levels.front(), 0xFF);
    o << "b00000000 %\n$end\n";
    for (size_t i = 1; i < t.levels.size(); ++i) {
        const uint8_t changed = static_cast<uint8_t>(t.levels[i] ^ t.levels[i - 1]);
        // Without the data wire, a sample where only data changed would leave a timestamp with
        // nothing under it.
        if (!(changed & (withDat ? 7 : 3))) continue;
        o << '#' << i << '\n';
        put(t.levels[i], changed);
        if (i % 97 == 0) o << "b1010 %\n"; // another wire's change, to be ignored
    }
    // One past the last sample, so the length of the final level is not lost.
    o << '#' << t.levels.size() << '\n';
    return o.str();
}

std::string csvText(const Traffic& t, CsvStyle style) {
    std::ostringstream o;
    // Whole picoseconds, exact when the rate divides 10^12: 25 MHz gives 40000.
    const uint64_t periodPs = 1000000000000ull / t.rate;
    auto row = [&](uint8_t l) { o << ((l & kClk) ? 1 : 0) << ',' << ((l & kCmd) ? 1 : 0) << ',' << ((l & kDat) ? 1 : 0) << '\n'; };
    switch (style) {
    case CsvStyle::SigrokRows:
        o << "; CSV generated by libsigrok 0.5.2\n; from fixture on Mon Jan  1 00:00:00 2024\n";
        o << "; Channels (3/3): CLK, CMD, DAT0\n; Samplerate: " << t.rate / 1000000 << " MHz\n";
        o << "CLK,CMD,DAT0\n";
        for (uint8_t l : t.levels) row(l);
        break;
    case CsvStyle::TimeSeconds:
    case CsvStyle::TimeMicros:
    case CsvStyle::SampleNumber:
        if (style == CsvStyle::SampleNumber) o << "# Samplerate: " << t.rate / 1000000 << " MHz\nSample, CLK, CMD, DAT0\n";
        else if (style == CsvStyle::TimeSeconds) o << "Time [s], CLK, CMD, DAT0\n";
        else o << "\"Time [us]\",\"CLK\",\"CMD\",\"DAT0\"\r\n";
        for (size_t i = 0; i < t.levels.size(); ++i) {
            // These three styles give a row only where a level changed, and always one for sample
            // 0; SigrokRows above has a row for every sample.
            if (i > 0 && t.levels[i] == t.levels[i - 1]) continue;
            if (style == CsvStyle::SampleNumber) o << i << ", ";
            else if (style == CsvStyle::TimeSeconds) o << exactSeconds(i * periodPs) << ", ";
            else o << i * periodPs << "e-6,";
            row(t.levels[i]);
        }
        break;
    }
    return o.str();
}

// A path that cannot be opened gives an empty string, the same as an empty file, and no exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held; a path that cannot be opened throws.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
}

} // namespace mmc::fixtures
