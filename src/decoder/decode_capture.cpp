// The capture decoder: one pass over every sample, qualifying CLK rising
// edges and assembling what CMD and DAT0 carry at them.
//
// Per sample the loop does only what finding an edge needs; everything else
// happens per accepted edge.
#include "decoder/decode_capture.h"

#include "host/host_services.h"
#include "mmc_plugin.h"

namespace {

// A low phase of this many time units or fewer is a glitch, not a clock.
constexpr int64_t kMinLowPhase = 256;
// isAborted is asked before every sample whose index is a multiple of 4096.
constexpr uint64_t kPollMask = 4096 - 1;
constexpr int64_t kShortFrameBits = 48;
constexpr int64_t kLongFrameBits = 136;
constexpr int32_t kBlockBits = 512 * 8;

constexpr bool isLongResponseCommand(int c) { return c == 2 || c == 9 || c == 10; }
constexpr bool isBlockCommand(int c) { return c == 17 || c == 18 || c == 24 || c == 25; }

inline void shiftIn(uint32_t (&w)[4], uint32_t bit) {
    w[3] = (w[3] << 1) | (w[2] >> 31);
    w[2] = (w[2] << 1) | (w[1] >> 31);
    w[1] = (w[1] << 1) | (w[0] >> 31);
    w[0] = (w[0] << 1) | bit;
}

inline void clearFrameBits(MmcRecord& r) {
    r.frameBits[0] = r.frameBits[1] = r.frameBits[2] = r.frameBits[3] = 0;
}

// The whole decoder state of one call. DataMode is the "<viewDAT>" option,
// read once per call: frames produce records, or DAT0 block bytes do.
template <bool DataMode>
class Decoder {
public:
    Decoder(MmcRecord* records, uint64_t capacity) : rec_(records), capacity_(capacity) {}

    int64_t run(ProtoHost* host, uint64_t sampleCount) {
        MmcRecord& first = rec_[0];
        clearFrameBits(first);
        first.datBits = 0;
        first.commandIndex = 0;

        SampleLevels cur{};
        int64_t t = 0;
        mmc::host::getSample(host, 0, &t, &cur);
        int32_t prevClk = cur.clk;
        int32_t prevCmd = cur.cmd;
        int32_t prevDat = cur.dat0;

        uint64_t i = 1;
        while (i < sampleCount) {
            const uint64_t nextPoll = (i | kPollMask) + 1;
            const uint64_t end = nextPoll < sampleCount ? nextPoll : sampleCount;
            for (; i < end; ++i) {
                mmc::host::getSample(host, i, &t, &cur);
                const int32_t clk = cur.clk;
                if (prevClk == 1 && clk == 0) {
                    lastFall_ = t;
                } else if (prevClk == 0 && clk == 1 &&
                           static_cast<int64_t>(static_cast<uint64_t>(t) -
                                                static_cast<uint64_t>(lastFall_)) > kMinLowPhase) {
                    if (!onEdge(t, prevCmd, cur.cmd, prevDat, cur.dat0)) return DECODE_BUFFER_FULL;
                }
                prevClk = clk;
                prevCmd = cur.cmd;
                prevDat = cur.dat0;
            }
            if (i < sampleCount && mmc::host::isAborted(host) != 0) return DECODE_ABORTED;
        }
        return static_cast<int64_t>(j_);
    }

private:
    // One accepted rising edge of CLK. Returns false when the buffer is full.
    bool onEdge(int64_t t, int32_t prevCmd, int32_t cmd, int32_t prevDat, int32_t dat) {
        // Both registers shift on every accepted edge, inside a frame or not.
        shiftIn(frameSlot_->frameBits, static_cast<uint32_t>(cmd) & 1u);
        datTarget_->datBits = static_cast<int32_t>((static_cast<uint32_t>(datTarget_->datBits) << 1) |
                                                   (static_cast<uint32_t>(dat) & 1u));

        // A start bit is CMD low at the edge and in the sample before it.
        if (!inFrame_ && prevCmd == 0 && cmd == 0) {
            inFrame_ = true;
            bitCount_ = 0;
            frameSlot_ = rec_ + j_;
            frameSlot_->timestamp = t;
        }
        if (inFrame_ && !frameBit(cmd)) return false;

        if constexpr (DataMode) {
            if (blockArmed_) return blockBit(t, prevDat, dat);
        }
        return true;
    }

    // The next bit of the frame in progress; ends the frame at its length.
    bool frameBit(int32_t cmd) {
        if (bitCount_ == 1) {
            direction_ = static_cast<int8_t>(cmd);
            frameSlot_->direction = direction_;
        }
        ++bitCount_;
        if (direction_ == 1) {
            if (bitCount_ < kShortFrameBits) return true;
            lastCommand_ = static_cast<int8_t>(mmcCommandIndexView(*frameSlot_));
            if constexpr (DataMode) {
                dataArgument_ = static_cast<int32_t>(mmcArgumentView(*frameSlot_));
                if (isBlockCommand(lastCommand_)) {
                    blockArmed_ = true;
                    blockBits_ = 0;
                }
            }
        } else if (direction_ == 0) {
            const int64_t length = isLongResponseCommand(lastCommand_) ? kLongFrameBits : kShortFrameBits;
            if (bitCount_ < length) return true;
        } else {
            return true; // not a level the bus can carry: the frame never ends
        }
        inFrame_ = false;
        if constexpr (!DataMode) {
            rec_[j_].commandIndex = lastCommand_;
            if (++j_ >= capacity_) return false;
            frameSlot_ = rec_ + j_;
            clearFrameBits(*frameSlot_);
        }
        return true;
    }

    // One edge of an armed DAT0 block: its start bit, or a data bit.
    bool blockBit(int64_t t, int32_t prevDat, int32_t dat) {
        if (!blockStarted_) {
            if (prevDat == 0 && dat == 0) {
                blockStarted_ = true;
                blockBits_ = 0;
            }
            return true;
        }
        ++blockBits_;
        if ((blockBits_ & 7) == 0) {
            MmcRecord& r = rec_[j_];
            r.timestamp = t;
            r.byteIndex = static_cast<int32_t>(byteIndex_);
            r.argument = dataArgument_;
            r.commandIndex = lastCommand_;
            ++byteIndex_;
            if (++j_ >= capacity_) return false;
            datTarget_ = rec_ + j_;
            datTarget_->datBits = 0;
        }
        if (blockBits_ % kBlockBits == 0) {
            blockArmed_ = false;
            blockStarted_ = false;
            byteIndex_ = 0;
        }
        return true;
    }

    MmcRecord* const rec_;
    const uint64_t capacity_;
    uint64_t j_ = 0; // completed records; slot j_ is the assembly slot
    int64_t lastFall_ = 0;

    // CMD frame assembly
    bool inFrame_ = false;
    int64_t bitCount_ = 0;
    int8_t direction_ = 0;
    int8_t lastCommand_ = 0;
    MmcRecord* frameSlot_ = rec_;
    MmcRecord* datTarget_ = rec_;

    // DAT0 block capture
    bool blockArmed_ = false;
    bool blockStarted_ = false;
    int32_t blockBits_ = 0;
    uint32_t byteIndex_ = 0;
    int32_t dataArgument_ = 0;
};

} // namespace

extern "C" int64_t DecodeCapture(ProtoHost* host, MmcRecord* records, uint64_t capacity,
                                 void* /*ignored*/, uint64_t sampleCount, int32_t* viewDat) {
    if (sampleCount == 0) return 0;
    if (capacity == 0) return DECODE_BUFFER_FULL;
    if (viewDat != nullptr && *viewDat != 0)
        return Decoder<true>(records, capacity).run(host, sampleCount);
    return Decoder<false>(records, capacity).run(host, sampleCount);
}
