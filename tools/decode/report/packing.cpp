/*
 * Prepares byte buffers for a page that holds its data as text. joinColumns lays columns end to
 * end with their lengths, deflateRaw shrinks such a buffer, and base64 turns bytes into characters
 * that can stand in JSON. The functions share no state and leave their input as it was.
 */
#include "packing.h"

#include <libdeflate.h>
#include <memory>
#include <new>

namespace mmc::report {

Bytes deflateRaw(std::span<const uint8_t> data, int level) {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
        libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!c) throw std::bad_alloc();
    Bytes out(libdeflate_deflate_compress_bound(c.get(), data.size()));
    const size_t n = libdeflate_deflate_compress(c.get(), data.data(), data.size(), out.data(), out.size());
    out.resize(n); // the bound always suffices
    out.shrink_to_fit(); // chunks are kept by the thousand: not at their raw size
    return out;
}

std::string base64(std::span<const uint8_t> data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t k = 0;
    for (; k + 3 <= data.size(); k += 3) {
        const uint32_t v = (uint32_t{data[k]} << 16) | (uint32_t{data[k + 1]} << 8) | data[k + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (k < data.size()) {
        const bool two = k + 1 < data.size();
        // A tail of one or two bytes is padded with zero bits and '='. The single byte 0x4D gives
        // v = 0x4D0000, so the indexes 19 and 16, and "TQ==".
        const uint32_t v = (uint32_t{data[k]} << 16) | (two ? uint32_t{data[k + 1]} << 8 : 0u);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Bytes joinColumns(const std::vector<Bytes>& columns) {
    // A 64-bit varint takes at most 10 bytes, so this covers every length and the buffer never
    // grows.
    size_t total = 16;
    for (const auto& c : columns) total += c.size() + 10;
    Bytes out;
    out.reserve(total);
    putVarint(out, columns.size());
    for (const auto& c : columns) {
        putVarint(out, c.size());
        putBytes(out, c);
    }
    return out;
}

} // namespace mmc::report
