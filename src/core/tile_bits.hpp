#pragma once
// Bits of a tile kept between its tasks: a bit a pixel, row-major, low bit
// first, as numpy.packbits(..., bitorder="little").

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvane::core::tile {

inline std::size_t bytes_of_bits(std::size_t n) { return (n + 7) / 8; }

inline bool bit(const std::uint8_t* bits, std::size_t i) { return ((bits[i >> 3] >> (i & 7)) & 1u) != 0; }

// The low bit of each of 8 bytes, gathered into one byte (byte k gives bit k).
inline std::uint8_t gather_bits(std::uint64_t word) {
    return static_cast<std::uint8_t>(((word & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
}

inline std::uint64_t load8(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Appends bits to a byte array, low bit first.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}
    void push(unsigned bits, unsigned count) {
        acc_ |= static_cast<std::uint64_t>(bits) << n_;
        n_ += count;
        while (n_ >= 8) {
            *out_++ = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            n_ -= 8;
        }
    }
    void finish() {
        if (n_ != 0) *out_++ = static_cast<std::uint8_t>(acc_);
        n_ = 0;
        acc_ = 0;
    }

private:
    std::uint8_t* out_;
    std::uint64_t acc_ = 0;
    unsigned n_ = 0;
};

}  // namespace halvane::core::tile
