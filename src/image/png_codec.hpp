#pragma once

#include <cstddef>
#include <functional>

#include "header.hpp"
#include "tensor/image.hpp"

namespace tensor::detail {

// Decodes a PNG file row by row with libpng, asking `stop` between rows,
// into gray or RGB of the file's depth (8 or 16 bits; 1, 2 and 4-bit gray
// is scaled to 8 bits, a palette expanded, alpha dropped). Nothing is
// printed: libpng's messages become the ImageError's text.
Picture decode_png(ByteSource& source, const ImageHeader& header, bool color, const StopToken& stop);

// Fills row `r` of the image with samples of the target depth: bytes for 8
// bits, native-order uint16 for 16 bits, 8 pixels a byte (first pixel in
// the high bit) for 1 bit.
using RowFiller = std::function<void(std::size_t r, unsigned char* out)>;

// Encodes rows x cols pixels of `channels` (1 gray, 3 RGB) samples of
// `bits` (1, 8 or 16) as PNG straight into the open file `fd`, a row at a
// time, asking `stop` between rows.
void encode_png(int fd, std::size_t rows, std::size_t cols, std::size_t channels, int bits, const RowFiller& fill,
                const StopToken& stop);

// Writes all of `size` bytes to `fd`; throws std::system_error.
void write_fully(int fd, const unsigned char* data, std::size_t size);

}  // namespace tensor::detail
