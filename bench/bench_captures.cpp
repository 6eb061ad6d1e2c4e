// The bench captures, made by the synthesizer from the scripts below: a
// 100 MHz sample grid and a clock of 100 MHz / samplesPerCycle, the script
// repeated until the capture holds the samples asked for.
#include "bench_captures.h"

#include <string>

#include "mmc_synth/synth.h"

namespace mmc::bench {
namespace {

// Every kind of frame the decoder tells apart (48-bit commands and
// responses, 136-bit CID/CSD responses), two cycles apart.
constexpr const char* kCommands = R"(
gap 2
cmd 0 0
cmd 8 0x1AA
r7
cmd 55 0
r1 state=idle app_cmd
cmd 41 0x40300000
r3 0x00FF8000
cmd 55 0
r1 state=idle app_cmd
cmd 41 0x40300000
r3 0xC0FF8000
cmd 2 0
r2 cid
cmd 3 0
r6 rca=0x1234 state=ident
cmd 9 0x12340000
r2 csd
cmd 7 0x12340000
r1 state=stby
cmd 13 0x12340000
r1 state=tran ready_for_data
cmd 13 0x12340000
r1 state=tran ready_for_data
cmd 13 0x12340000
r1 state=tran ready_for_data
cmd 13 0x12340000
r1 state=tran ready_for_data
)";

// Single- and multiple-block reads, the blocks two cycles after the
// response and after each other.
constexpr const char* kBlocks = R"(
gap 2
cmd 17 0x1000
r1 state=tran ready_for_data
block random after=2
cmd 17 0x1001
r1 state=tran ready_for_data
block random after=2
cmd 17 0x1002
r1 state=tran ready_for_data
block random after=2
cmd 18 0x2000
r1 state=tran ready_for_data
block random after=2
block random after=2
block random after=2
block random after=2
cmd 12 0
r1b state=data ready_for_data busy=8
)";

constexpr const char* kIdle = R"(
idle 4096
)";

} // namespace

const char* trafficName(Traffic traffic) {
    switch (traffic) {
    case Traffic::Idle: return "idle bus";
    case Traffic::Commands: return "dense CMD traffic";
    case Traffic::Blocks: return "dense DAT0 blocks";
    }
    return "?";
}

Samples makeCapture(Traffic traffic, uint64_t samples, unsigned samplesPerCycle) {
    const char* body = traffic == Traffic::Idle ? kIdle : traffic == Traffic::Commands ? kCommands : kBlocks;
    const std::string script = "samplerate 100M\nclock " + std::to_string(100000 / samplesPerCycle) + "k\n" + body;
    synth::Options options;
    options.sampleLimit = samples;
    const synth::Synthesis synthesis = synth::synthesizeInMemory(synth::Script::parse(script, trafficName(traffic)), options);
    const synth::SampleRuns& runs = synthesis.capture;

    Samples out;
    out.name = std::string(trafficName(traffic)) + ", " + std::to_string(samplesPerCycle) + " samples/cycle";
    out.timestamps.resize(runs.size());
    out.levels.resize(runs.size());
    for (uint64_t i = 0; i < runs.size(); ++i) {
        const uint8_t v = runs.levels(i);
        out.timestamps[i] = runs.timestamp(i);
        out.levels[i] = {v & synth::kClk ? 1 : 0, v & synth::kCmd ? 1 : 0, v & synth::kDat0 ? 1 : 0};
    }
    return out;
}

} // namespace mmc::bench
