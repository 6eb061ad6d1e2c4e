// Raw deflate data (a zip member's, as stored) inflated as far as it goes,
// through zlib: from memory, or from pieces handed in as it needs them (a
// member too large to hold). A cut stream gives its sound part, then
// nothing more.
#ifndef MMC_CAPTURE_RAW_INFLATER_H
#define MMC_CAPTURE_RAW_INFLATER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace mmc::capture {

class RawInflater {
public:
    // The next piece of the deflate data, empty at its end; it stays valid
    // until the next call.
    using Input = std::function<std::span<const uint8_t>()>;
    // Data in memory, in one piece.
    static Input whole(std::span<const uint8_t> deflated);

    explicit RawInflater(std::span<const uint8_t> deflated) : RawInflater(whole(deflated)) {}
    explicit RawInflater(Input input);
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // Up to `n` bytes, fewer only when the stream ended, the input ran out,
    // or the data is bad (damaged()).
    size_t read(uint8_t* out, size_t n);
    bool damaged() const { return damaged_; } // bad deflate data: what came before is suspect too
    bool ended() const { return ended_; }     // the stream's own end came (it was not cut)
    uint64_t consumed() const;                // input bytes used

private:
    struct State;
    std::unique_ptr<State> state_;
    Input input_;
    std::span<const uint8_t> pending_; // of the last piece, not yet handed to zlib
    bool inputDone_ = false;
    bool damaged_ = false;
    bool ended_ = false;
};

} // namespace mmc::capture

#endif
