#pragma once

#include <cstddef>

#include "png_codec.hpp"

namespace tensor::detail {

// Whether encode_png_whole takes an image of `raw_size` bytes of filtered
// rows: one deflate call cannot be interrupted, so it is kept short.
bool fits_png_whole(std::size_t raw_size);

// Encodes as encode_png does, but with one filter for every row and the
// whole image deflated at once by libdeflate's fastest level: several times
// faster than libpng with zlib, and the files no larger.
void encode_png_whole(int fd, std::size_t rows, std::size_t cols, std::size_t channels, int bits, const RowFiller& fill,
                      const StopToken& stop);

}  // namespace tensor::detail
