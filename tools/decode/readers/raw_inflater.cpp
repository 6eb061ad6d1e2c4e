/*
 * Drives zlib's inflate over input pulled piece by piece from a callback. read() asks for a new
 * piece only when zlib has used up the last one, so the callback may reuse its buffer. Once ended_
 * or damaged_ is set it stays set, and later reads return 0.
 */
#include "raw_inflater.h"

#include <algorithm>
#include <zlib.h>

namespace mmc::capture {

namespace {

// zlib counts in 32 bits.
constexpr size_t kMaxStep = size_t{1} << 30;

} // namespace

struct RawInflater::State {
    z_stream z{};
    bool ready = false;
};

RawInflater::Input RawInflater::whole(std::span<const uint8_t> deflated) {
    return [deflated, given = false]() mutable {
        const bool first = !given;
        given = true;
        return first ? deflated : std::span<const uint8_t>();
    };
}

RawInflater::RawInflater(Input input) : state_(std::make_unique<State>()), input_(std::move(input)) {
    // Negative window bits mean raw deflate, without zlib's header or checksum, so a CRC is left
    // to the caller. If the setup fails, damaged_ keeps read() from touching the stream.
    state_->ready = inflateInit2(&state_->z, -MAX_WBITS) == Z_OK;
    damaged_ = !state_->ready;
}

RawInflater::~RawInflater() {
    if (state_->ready) inflateEnd(&state_->z);
}

uint64_t RawInflater::consumed() const { return state_->z.total_in; }

size_t RawInflater::read(uint8_t* out, size_t n) {
    z_stream& z = state_->z;
    size_t made = 0;
    while (made < n && !damaged_ && !ended_) {
        if (z.avail_in == 0) {
            if (pending_.empty() && !inputDone_) {
                pending_ = input_();
                inputDone_ = pending_.empty();
            }
            // A 3 GiB piece goes to zlib in three steps, the rest waiting in pending_.
            const size_t take = std::min(pending_.size(), kMaxStep);
            z.next_in = const_cast<Bytef*>(pending_.data());
            z.avail_in = static_cast<uInt>(take);
            pending_ = pending_.subspan(take);
        }
        const size_t room = std::min(n - made, kMaxStep);
        z.next_out = out + made;
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t got = room - z.avail_out;
        // Counted before rc is judged, so bytes made ahead of an error are still returned.
        made += got;
        if (rc == Z_STREAM_END) ended_ = true;
        else if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) damaged_ = true;
        else if (got == 0 && z.avail_in == 0 && inputDone_) break; // the input is all used: cut here
        else if (rc == Z_BUF_ERROR && got == 0) break;
    }
    return made;
}

} // namespace mmc::capture
