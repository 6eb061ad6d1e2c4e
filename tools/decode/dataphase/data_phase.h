// The data-phase decoder: follows the DAT lines clock edge by clock edge
// beside the CMD line's frames, and finds each block of the data phase a
// command starts, in bounded memory, giving each as it completes.
//
// It is told, in time order, each frame record as it begins (frame(): at the
// clock edge of its start bit, before that edge's step()) and every change
// of the capture as the clock-edge walker gives it (step()); then finish().
// From the frames it knows which command starts a data phase, and which
// stops one; from the edges, where frames and blocks begin and end:
//   - a read's first block may start from the clock edge after its
//     command's end bit (before or while the response comes); a write's
//     after the response's end bit;
//   - a block: a start bit (every line it runs on low at the edge and in the
//     sample before, as the decoder takes a start bit), the bytes (one line:
//     MSB first; four: a nibble a clock, high nibble first, DAT3 its MSB;
//     eight: a byte a clock, DAT7 its MSB), a CRC16 on each line, an end bit
//     on each line;
//   - a written block: the card's CRC status token on DAT0 (start bit, three
//     status bits, end bit), then its busy: how long DAT0 is held low (from
//     the change that takes it low to the one that releases it);
//   - blocks follow one another until the count (1, or CMD23's) or until a
//     stop command (CMD12): a block still on the lines two clock edges after
//     the stop's end bit is cut there;
//   - an R1b response: the busy after its end bit, likewise.
// The lines a block runs on are forced (--bus-width), or as the CMD line set
// them, or, where the capture does not show it, told by the start bit: all
// of DAT0..DAT7 low together is eight lines, DAT0..DAT3 four, DAT0 alone one.
//
// The sink hears each block when it is complete (a write after its busy),
// and the notes of frame records when they are final. firstOpenFrame() and
// openBlockStart() tell a caller that writes records in time order what it
// still has to wait for.
#ifndef MMC_DATAPHASE_DATA_PHASE_H
#define MMC_DATAPHASE_DATA_PHASE_H

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "clock_edges.h"
#include "data_block.h"
#include "mmc_protocol.h"
#include "mmc_record.h"

namespace mmc::dataphase {

struct DataPhaseSettings {
    // What the user says of the card: its command set, and (busWidth) the
    // lines every transfer runs on (1, 4 or 8), whatever the CMD line says.
    protocol::CardRules rules;
    uint32_t lines = datBit(0); // the DAT lines the capture has (bits of the levels); the others read high
};

class DataPhaseSink {
public:
    virtual ~DataPhaseSink() = default;
    virtual void block(DataBlock&& block) = 0;
    // The final note of a frame record that has one (a command without a
    // block, an R1b response).
    virtual void note(uint64_t record, const FrameNote& note) = 0;
    virtual void bus(const BusEvent& event) = 0;
};

class DataPhaseDecoder {
public:
    DataPhaseDecoder(const DataPhaseSettings& settings, DataPhaseSink& sink);

    // Frame record `index` (with its meaning) begins at the clock edge that
    // the next step() gives. widthSaid: the CMD line has set the bus width
    // (the transfer's width holds); else the start bit tells it.
    void frame(uint64_t index, const MmcRecord& record, const protocol::Meaning& meaning, bool widthSaid);
    // The next change of the capture.
    void step(const decode::ClockStep& s) { step(s.time, s.change.levels, s.before, s.accepted); }
    // The same from its parts: the time, the levels and those of the sample
    // before, and whether it is a rising CLK edge the decoder accepts.
    void step(int64_t time, uint32_t levels, uint32_t before, bool accepted) {
        if (watching_) [[unlikely]] watchBusy({time, levels, before}, accepted);
        if (!accepted) return;
        if (dat_ == Dat::Data && !x_.stopped) [[likely]] {
            dataBit(levels); // the path most edges take
        } else if (dat_ != Dat::Idle) {
            datEdge({time, levels, before});
        }
        if (frame_.left > 0 && --frame_.left == 0) frameEnded(time, levels);
    }
    // The capture ends with its last sample at `time`: a block in progress
    // is cut there, a busy left unmeasured.
    void finish(int64_t time);

    // The first frame record whose note may still change (a data command
    // that no block has answered yet, an R1b response whose busy goes on).
    std::optional<uint64_t> firstOpenFrame() const {
        if (open_.empty()) return std::nullopt;
        return open_.front();
    }
    // The start of the block in progress, if one is.
    std::optional<int64_t> openBlockStart() const {
        if (dat_ < Dat::Data) return std::nullopt;
        return block_.start;
    }
    // Whether a frame's clock edges are still being counted (its end bit
    // not yet come).
    bool inFrame() const { return frame_.left > 0; }
    // Whether it looks at every change now (a busy being measured), not only
    // at the clock edges it takes.
    bool watching() const { return watching_; }
    // Whether its steps until the next frame() change nothing: no transfer,
    // no busy measured, and no frame counted whose end does anything (with
    // no transfer, only a data command's and an R1b response's do). A walk
    // may then leave those steps out; the frame in progress, if one is, is
    // ended by frame() as it is where a coarse time unit cuts it short.
    // The clock edges from here that are only data bits of the block in
    // progress (0: the next is not): no stop, busy or frame's end among
    // them. dataEdges() takes n of them (at most that many) by their
    // levels, as step() would.
    uint32_t dataEdges() const {
        if (dat_ != Dat::Data || x_.stopped || watching_) return 0;
        return frame_.left > 0 ? std::min<uint32_t>(left_, static_cast<uint32_t>(frame_.left - 1)) : left_;
    }
    void dataEdges(const uint32_t* levels, uint32_t n) {
        dataBits(levels, n);
        if (frame_.left > 0) frame_.left -= static_cast<int>(n);
    }
    bool idleUntilNextFrame() const {
        return dat_ == Dat::Idle && !x_.active && !watching_ &&
               (frame_.left == 0 || (frame_.command ? !frame_.data : !frame_.r1b));
    }

private:
    enum class Dat : uint8_t {
        Idle,          // no transfer
        AwaitResponse, // a write: its command sent, its response not yet ended
        Search,        // for the next block's start bit
        Data,          // the block's bytes
        Crc,           // its CRC16s
        EndBit,        // its end bits
        TokenSearch,   // a written block: for the CRC status token's start bit
        Token,         // its status bits and end bit
        Busy,          // DAT0 held low after the token
    };
    struct Frame {
        int left = 0; // clock edges to its end bit; 0: none in progress
        bool command = false;
        uint64_t record = 0;
        std::optional<uint64_t> answers;
        protocol::CommandId id;
        std::string_view name;
        int64_t time = 0;
        std::optional<protocol::DataTransfer> data;
        bool stops = false;
        bool reset = false;
        bool r1b = false;
        bool widthSaid = false;
    };
    struct Transfer {
        bool active = false;
        uint64_t record = 0;
        protocol::CommandId id;
        std::string_view name;
        protocol::DataTransfer data;
        int64_t commandTime = 0;
        bool widthSaid = false;
        uint32_t blocks = 0; // started
        bool stopped = false;
        uint32_t stopLeft = 0; // clock edges until the stop takes effect
    };
    struct Watch {
        uint64_t record = 0;
        int64_t from = 0;    // the end bit it follows, then the change that took DAT0 low
        uint32_t window = 0; // clock edges left for DAT0 to go low
        bool low = false;
    };

    // A change as the decoder looks at it.
    struct Edge {
        int64_t time;
        uint32_t now, before; // levels
    };
    void frameEnded(int64_t time, uint32_t levels);
    void datEdge(Edge e);
    void watchBusy(Edge e, bool accepted);
    void search(Edge e);
    void beginBlock(Edge e, uint8_t width);
    void endBits(Edge e);
    // A byte in hand with the data bit on each line at an edge shifted in
    // (DAT0 the lowest line).
    static uint32_t shiftIn(uint32_t acc, uint32_t levels, unsigned width, uint32_t missing) {
        return (acc << width) | (((levels | missing) >> kDat0Shift) & ((1u << width) - 1));
    }
    // A data bit on each line of the block.
    void dataBit(uint32_t levels) {
        acc_ = shiftIn(acc_, levels, block_.width, missing_);
        if ((accBits_ += block_.width) == 8) {
            block_.bytes.push_back(static_cast<uint8_t>(acc_));
            acc_ = 0;
            accBits_ = 0;
        }
        if (--left_ == 0) dataDone();
    }
    // n of them (n at most left_), from the levels at their edges.
    void dataBits(const uint32_t* levels, uint32_t n) {
        const unsigned w = block_.width;
        const uint32_t missing = missing_;
        uint32_t acc = acc_;
        unsigned bits = accBits_;
        // The bytes completed, a few at a time.
        uint8_t done[64];
        unsigned count = 0;
        uint32_t k = 0;
        // Whole bytes while one begins at an edge: their bits apart.
        const auto whole = [&]<unsigned W>() {
            constexpr unsigned kEdges = 8 / W;
            for (; bits == 0 && n - k >= kEdges; k += kEdges) {
                uint32_t byte = 0;
                for (unsigned j = 0; j < kEdges; ++j) byte = shiftIn(byte, levels[k + j], W, missing);
                done[count++] = static_cast<uint8_t>(byte);
                if (count == std::size(done)) {
                    block_.bytes.insert(block_.bytes.end(), done, done + count);
                    count = 0;
                }
            }
        };
        switch (w) {
        case 1: whole.template operator()<1>(); break;
        case 4: whole.template operator()<4>(); break;
        case 8: whole.template operator()<8>(); break;
        default: break;
        }
        for (; k < n; ++k) {
            acc = shiftIn(acc, levels[k], w, missing);
            if ((bits += w) == 8) {
                done[count++] = static_cast<uint8_t>(acc);
                acc = 0;
                bits = 0;
                if (count == std::size(done)) {
                    block_.bytes.insert(block_.bytes.end(), done, done + count);
                    count = 0;
                }
            }
        }
        block_.bytes.insert(block_.bytes.end(), done, done + count);
        acc_ = acc;
        accBits_ = bits;
        if ((left_ -= n) == 0) dataDone();
    }
    void dataDone() {
        dat_ = Dat::Crc;
        left_ = 16;
    }
    void token(Edge e);
    void emitBlock();
    void afterBlock();
    void cutBlock(int64_t at);
    void endTransfer(int64_t at);
    void resolve(uint64_t record, const FrameNote* note);
    bool stopReached() const { return x_.stopped && x_.stopLeft == 0; }
    uint32_t datValue(Edge e) const { return (e.now | missing_) >> kDat0Shift; }

    DataPhaseSettings settings_;
    DataPhaseSink& sink_;
    uint32_t missing_; // the DAT lines the capture lacks, read high
    Frame frame_;
    Transfer x_;
    Dat dat_ = Dat::Idle;
    DataBlock block_;
    uint32_t left_ = 0;   // edges left in this part of the block
    uint32_t acc_ = 0;    // bits of the byte in hand
    unsigned accBits_ = 0;
    uint8_t token_ = 0;
    unsigned tokenBits_ = 0;
    Watch blockBusy_;     // of the written block, in Busy
    std::vector<Watch> watches_; // R1b responses' busy
    bool watching_ = false;      // Busy, or a watch open
    std::vector<uint64_t> open_; // frame records whose notes may change, in order
    uint8_t lastWidth_ = 0;      // of the last block
    bool saidDdr_ = false;
    uint32_t saidMissing_ = 0;
};

} // namespace mmc::dataphase

#endif
