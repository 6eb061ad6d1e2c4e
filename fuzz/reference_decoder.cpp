/*
 * Walks a capture once, sample by sample, and decodes only at rising clock edges that end a long
 * enough low phase. At each such edge CMD and DAT0 are shifted into registers kept in the caller's
 * records, then one state machine looks for the end of a frame and another for the end of a data
 * byte. They share `j`, the record being completed, and `lastCommand`, through which a finished
 * frame arms the data side. Frames complete records when `dataMode` is off, bytes when it is on.
 */
#include "reference_decoder.h"

namespace mmc::fuzz {

namespace {

// With a 48-bit frame fully shifted in, its last bit is bit 0 of word 0, so the index lies in bits
// 40 to 45, which are bits 8 to 13 of word 1.
uint32_t indexView(const MmcRecord& r) { return (r.frameBits[1] >> 8) & 0x3Fu; }
uint32_t argumentView(const MmcRecord& r) { return ((r.frameBits[1] & 0xFFu) << 24) | (r.frameBits[0] >> 8); }

} // namespace

ReferenceResult referenceDecode(const CaptureCase& c, bool dataMode, std::vector<MmcRecord>& slots) {
    ReferenceResult out;
    const uint64_t n = c.samples.size();
    const uint64_t capacity = slots.size();
    // Tested before the capacity, so an empty capture gives 0 even with no slots.
    if (n == 0) return out;
    if (capacity == 0) {
        out.result = -1;
        return out;
    }

    uint64_t j = 0;
    int64_t lastFall = 0;
    bool inFrame = false;
    int32_t bitCount = 0;
    uint64_t frameSlot = 0, datTarget = 0;
    int8_t lastCommand = 0;
    bool blockArmed = false, blockStarted = false;
    int32_t blockBits = 0, byteIndex = 0, dataArgument = 0;

    for (uint32_t& w : slots[0].frameBits) w = 0;
    slots[0].datBits = 0;
    slots[0].commandIndex = 0;
    SampleLevels current = c.samples[0].levels;
    out.fetched = 1;

    auto stop = [&](int64_t result) {
        out.result = result;
        out.completed = j;
        return out;
    };

    for (uint64_t i = 1; i < n;) {
        if (i % 4096 == 0) {
            ++out.polls;
            // `polls` is at least 1 here, so abortAtPoll 0 never stops the call; 1 stops it with
            // 4096 samples fetched.
            if (out.polls == c.abortAtPoll) return stop(-2);
        }
        const SampleLevels previous = current;
        current = c.samples[i].levels;
        const int64_t t = c.samples[i].timestamp;
        ++i;
        ++out.fetched;

        if (previous.clk == 1 && current.clk == 0) lastFall = t;
        // Subtracting as unsigned lets extreme timestamps wrap instead of overflowing. A low phase
        // of 256 is rejected below, one of 257 accepted.
        const int64_t low = static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(lastFall));
        if (!(previous.clk == 0 && current.clk == 1 && low > 256)) continue;

        // Both registers take the line levels at every accepted edge.
        uint32_t* w = slots[frameSlot].frameBits;
        // Highest word first: each takes the top bit of the word below it, which must not have
        // been shifted yet.
        w[3] = (w[3] << 1) | (w[2] >> 31);
        w[2] = (w[2] << 1) | (w[1] >> 31);
        w[1] = (w[1] << 1) | (w[0] >> 31);
        w[0] = (w[0] << 1) | static_cast<uint32_t>(current.cmd);
        MmcRecord& dat = slots[datTarget];
        dat.datBits = static_cast<int32_t>((static_cast<uint32_t>(dat.datBits) << 1) | static_cast<uint32_t>(current.dat0));

        if (!inFrame && previous.cmd == 0 && current.cmd == 0) {
            inFrame = true;
            bitCount = 0;
            frameSlot = j;
            slots[j].timestamp = t;
        }
        if (inFrame) {
            MmcRecord& f = slots[frameSlot];
            if (bitCount == 1) f.direction = static_cast<int8_t>(current.cmd);
            ++bitCount;
            bool ended = false;
            if (f.direction == 1 && bitCount >= 48) {
                ended = true;
                lastCommand = static_cast<int8_t>(indexView(f));
                if (dataMode) {
                    dataArgument = static_cast<int32_t>(argumentView(f));
                    if (lastCommand == 17 || lastCommand == 18 || lastCommand == 24 || lastCommand == 25) {
                        blockArmed = true;
                        blockBits = 0;
                    }
                }
            } else if (f.direction == 0) {
                // Only host frames set `lastCommand`, so here it is the command being answered.
                // After 2, 9 or 10 the response has 136 bits, of which the register holds the last
                // 128.
                const bool longResponse = lastCommand == 2 || lastCommand == 9 || lastCommand == 10;
                ended = bitCount >= (longResponse ? 136 : 48);
            }
            if (ended) {
                inFrame = false;
                if (!dataMode) {
                    slots[j].commandIndex = lastCommand;
                    ++j;
                    // Full is reported once the last slot is complete, even if no frame follows:
                    // three frames in three slots give -1 with `completed` at 3.
                    if (j >= capacity) return stop(-1);
                    for (uint32_t& word : slots[j].frameBits) word = 0;
                    frameSlot = j;
                }
            }
        }

        if (dataMode && blockArmed) {
            if (!blockStarted) {
                if (previous.dat0 == 0 && current.dat0 == 0) {
                    blockStarted = true;
                    blockBits = 0;
                }
            } else {
                ++blockBits;
                if (blockBits % 8 == 0) {
                    MmcRecord& r = slots[j];
                    r.timestamp = t;
                    r.byteIndex = byteIndex;
                    r.argument = dataArgument;
                    r.commandIndex = lastCommand;
                    ++byteIndex;
                    ++j;
                    if (j >= capacity) return stop(-1);
                    // The byte's last bit was shifted in above, so the target can move now. From
                    // here the next record collects DAT0 levels, starting from zero.
                    datTarget = j;
                    slots[j].datBits = 0;
                }
                // 4096 bits are 512 bytes. Another of the four block commands must then arm the
                // next block.
                if (blockBits % 4096 == 0) {
                    blockArmed = false;
                    blockStarted = false;
                    byteIndex = 0;
                }
            }
        }
    }
    return stop(static_cast<int64_t>(j));
}

} // namespace mmc::fuzz
