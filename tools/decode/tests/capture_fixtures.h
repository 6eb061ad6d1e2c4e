// Small hand-made captures for the reader and command tests: bus traffic
// built bit by bit, written as a sigrok session, a VCD or a CSV.
#ifndef MMC_DECODE_TESTS_CAPTURE_FIXTURES_H
#define MMC_DECODE_TESTS_CAPTURE_FIXTURES_H

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mmc::fixtures {

// Samples at `rate` Hz, one level byte each (bit0 CLK, bit1 CMD, bit2 DAT0);
// every clock is `half` samples low then `half` high, CMD and DAT0 change
// as CLK falls.
class Traffic {
public:
    Traffic(uint64_t rateHz, unsigned half) : rate(rateHz), half_(half) {}

    Traffic& idle(unsigned clocks);
    Traffic& command(unsigned index, uint32_t argument);           // 48 bits, valid CRC7
    Traffic& response(unsigned index, uint32_t payload);           // 48 bits, valid CRC7
    Traffic& longResponse(const std::array<uint8_t, 16>& reg);     // 136 bits; reg[15] first
    Traffic& block(const std::array<uint8_t, 512>& bytes);         // on DAT0, CMD idle
    Traffic& clock(int cmd, int dat);                              // one clock period
    Traffic& hold(unsigned samples);                               // levels unchanged, CLK low

    uint64_t rate;
    std::vector<uint8_t> levels;
    // Sample index of the clock edge of each frame's start bit, in order.
    std::vector<size_t> frameEdges;

private:
    Traffic& frame(const std::vector<int>& bits);
    unsigned half_;
    uint8_t lineState_ = 0b110; // CMD and DAT0 high, CLK low
};

// Some traffic with every kind of record: CMD0, CMD2 with a CID, CMD9 with a
// CSD, CMD7, CMD17 with its block, CMD13.
Traffic sampleTraffic(uint64_t rateHz = 100000000, unsigned half = 2);

struct SrLayout {
    unsigned unitSize = 1;
    unsigned clkBit = 0, cmdBit = 1, datBit = 2;
    bool withDat = true;
    std::string clkName = "CLK", cmdName = "CMD", datName = "DAT0";
    std::vector<std::pair<unsigned, std::string>> otherProbes; // bit, name (bits set to a pattern)
    size_t chunkSamples = size_t{1} << 20;
    bool store = false;    // members stored, not deflated
    bool withRate = true;
    std::string rateText;  // default: "<rate/1e6> MHz" or Hz
};
void writeSr(const std::string& path, const Traffic& t, const SrLayout& layout = {});

struct ZipMember {
    std::string name;
    std::string data;
    bool store = false;
};
void writeZip(const std::string& path, const std::vector<ZipMember>& members);
std::string srMetadata(const std::string& deviceLines);

// VCD with a timescale of one sample period (rate must be 1, 10 or 100 of a unit).
std::string vcdText(const Traffic& t, bool withDat = true, const std::string& clk = "CLK",
                    const std::string& cmd = "CMD", const std::string& dat = "DAT0");

enum class CsvStyle {
    SigrokRows,   // sigrok's comments and header, one row per sample, no time
    TimeSeconds,  // "Time [s]" column, a row per change
    TimeMicros,   // "Time [us]" column, a row per change, values with exponents
    SampleNumber, // "Sample" column, a row per change, rate in a comment
};
std::string csvText(const Traffic& t, CsvStyle style);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

} // namespace mmc::fixtures

#endif
