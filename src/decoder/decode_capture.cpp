// The capture decoder: one pass over every sample, qualifying CLK rising
// edges and assembling what CMD and DAT0 carry at them.
//
// Per sample the loop does only what finding an edge needs; everything else
// happens per accepted edge.
#include "decoder/decode_capture.h"

#include <cstdint>

#include "host/host_services.h"
#include "mmc_bus.h"
#include "mmc_plugin.h"

namespace {

// isAborted is asked before every sample whose index is a multiple of 4096.
constexpr uint64_t kPollMask = 4096 - 1;
constexpr int64_t kShortFrameBits = mmc::kShortFrameBits;
constexpr int64_t kLongFrameBits = mmc::kLongFrameBits;
constexpr int64_t kNoFrameEnd = INT64_MAX;
constexpr int32_t kBlockBits = mmc::kDat0BlockBytes * 8;

inline void clearFrameBits(MmcRecord& r) {
    r.frameBits[0] = r.frameBits[1] = r.frameBits[2] = r.frameBits[3] = 0;
}

// Where getSample writes one sample: aligned, so that the host's stores
// into it never straddle a cache line.
struct alignas(16) Fetched {
    SampleLevels levels;
};

// The whole decoder state of one call. DataMode is the "<viewDAT>" option,
// read once per call: frames produce records, or DAT0 block bytes do.
//
// The CMD register of the frame slot and the DAT0 register of the data
// target shift on every accepted edge; they are kept here and written to
// their slots whenever the slot changes and before the call returns, so the
// buffer ends up exactly as if every shift had gone to memory.

template <bool DataMode>
class Decoder {
public:
    Decoder(MmcRecord* records, uint64_t capacity) : rec_(records), capacity_(capacity) {}

    int64_t run(ProtoHost* host, uint64_t sampleCount) {
        MmcRecord& first = rec_[0];
        clearFrameBits(first);
        first.datBits = 0;
        first.commandIndex = 0;

        // Sample i is fetched into s[i & 1]; the other one is the sample
        // before it, so nothing is copied per sample.
        Fetched s[2]{};
        int64_t t = 0;
        mmc::host::getSample(host, 0, &t, &s[0].levels);

        // Every sample is examined, however many the capture holds: the
        // index and the count are 64 bits wide. At the rates of real logic
        // analysers more than 2^31 samples is an ordinary capture (21 s at
        // 100 MHz); a 32-bit counter would stop or wrap there, and the rest
        // of the capture would silently go undecoded.
        uint64_t i = 1;
        while (i < sampleCount) {
            const uint64_t nextPoll = (i | kPollMask) + 1;
            const uint64_t end = nextPoll < sampleCount ? nextPoll : sampleCount;
            for (; i < end; ++i) {
                const size_t k = static_cast<size_t>(i & 1);
                if (!sample(host, i, t, s[k], s[k ^ 1])) return finish(DECODE_BUFFER_FULL);
            }
            if (i < sampleCount && mmc::host::isAborted(host) != 0) return finish(DECODE_ABORTED);
        }
        return finish(static_cast<int64_t>(j_));
    }

private:
    // Fetches sample i into `into` and acts on a CLK edge; `before` holds
    // sample i - 1. Per sample this is the fetch and one comparison;
    // everything else is per edge.
    bool sample(ProtoHost* host, uint64_t i, int64_t& t, Fetched& into, const Fetched& before) {
        SampleLevels& cur = into.levels;
        const SampleLevels& prev = before.levels;
        mmc::host::getSample(host, i, &t, &cur);
        const int32_t clk = cur.clk;
        const int32_t was = prev.clk;
        if (clk == was) return true;
        if (was == 1 && clk == 0) {
            lastFall_ = t;
        } else if (was == 0 && clk == 1 && mmc::acceptsRisingEdge(t, lastFall_)) {
            return onEdge(t, prev.cmd, cur.cmd, prev.dat0, cur.dat0);
        }
        return true;
    }

    // One accepted rising edge of CLK. Returns false when the buffer is full.
    bool onEdge(int64_t t, int32_t prevCmd, int32_t cmd, int32_t prevDat, int32_t dat) {
        // Both registers shift on every accepted edge, inside a frame or not.
        frameHigh_ = (frameHigh_ << 1) | (frameLow_ >> 63);
        frameLow_ = (frameLow_ << 1) | (static_cast<uint32_t>(cmd) & 1u);
        datBits_ = (datBits_ << 1) | (static_cast<uint32_t>(dat) & 1u);

        // A start bit is CMD low at the edge and in the sample before it.
        if (!inFrame_ && (prevCmd | cmd) == 0) {
            inFrame_ = true;
            bitCount_ = 0;
            moveFrameSlot(rec_ + j_);
            frameSlot_->timestamp = t;
        }
        if (inFrame_ && !frameBit(cmd)) return false;

        if constexpr (DataMode) {
            if (blockArmed_) return blockBit(t, prevDat, dat);
        }
        return true;
    }

    // The next bit of the frame in progress; ends the frame at its length.
    // The length is known from the transmission bit on: the command before a
    // response cannot change while the response is being received.
    bool frameBit(int32_t cmd) {
        if (bitCount_ == 1) [[unlikely]] {
            direction_ = static_cast<int8_t>(cmd);
            frameSlot_->direction = direction_;
            if (direction_ == 1)
                frameEnd_ = kShortFrameBits;
            else if (direction_ == 0)
                frameEnd_ = mmc::hasLongResponse(lastCommand_) ? kLongFrameBits : kShortFrameBits;
            else
                frameEnd_ = kNoFrameEnd; // not a level the bus can carry
        }
        if (++bitCount_ < frameEnd_) [[likely]] return true;
        if (direction_ == 1) {
            storeFrame();
            lastCommand_ = static_cast<int8_t>(mmcCommandIndexView(*frameSlot_));
            if constexpr (DataMode) {
                dataArgument_ = static_cast<int32_t>(mmcArgumentView(*frameSlot_));
                if (mmc::isBlockCommand(lastCommand_)) {
                    blockArmed_ = true;
                    blockBits_ = 0;
                }
            }
        }
        inFrame_ = false;
        if constexpr (!DataMode) {
            rec_[j_].commandIndex = lastCommand_;
            if (++j_ >= capacity_) return false;
            storeFrame();
            frameSlot_ = rec_ + j_;
            frameLow_ = frameHigh_ = 0;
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
            storeDat();
            datTarget_ = rec_ + j_;
            datBits_ = 0;
        }
        if (blockBits_ % kBlockBits == 0) {
            blockArmed_ = false;
            blockStarted_ = false;
            byteIndex_ = 0;
        }
        return true;
    }

    void storeFrame() {
        frameSlot_->frameBits[0] = static_cast<uint32_t>(frameLow_);
        frameSlot_->frameBits[1] = static_cast<uint32_t>(frameLow_ >> 32);
        frameSlot_->frameBits[2] = static_cast<uint32_t>(frameHigh_);
        frameSlot_->frameBits[3] = static_cast<uint32_t>(frameHigh_ >> 32);
    }
    // A frame that starts in another slot shifts on from what that slot holds.
    void moveFrameSlot(MmcRecord* slot) {
        if (slot == frameSlot_) return;
        storeFrame();
        frameSlot_ = slot;
        frameLow_ = (uint64_t{slot->frameBits[1]} << 32) | slot->frameBits[0];
        frameHigh_ = (uint64_t{slot->frameBits[3]} << 32) | slot->frameBits[2];
    }
    void storeDat() { datTarget_->datBits = static_cast<int32_t>(datBits_); }

    int64_t finish(int64_t result) {
        storeFrame();
        storeDat();
        return result;
    }

    MmcRecord* const rec_;
    const uint64_t capacity_;
    uint64_t j_ = 0; // completed records; slot j_ is the assembly slot
    int64_t lastFall_ = 0;

    // The 128-bit CMD register of frameSlot_ (slot 0, cleared, at first)
    // and the DAT0 register of datTarget_.
    uint64_t frameLow_ = 0;
    uint64_t frameHigh_ = 0;
    uint32_t datBits_ = 0;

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
    int64_t frameEnd_ = kShortFrameBits; // bitCount_ at which the frame ends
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
