#pragma once

#include <cstddef>

#include "png_codec.hpp"

namespace tensor::detail {

// Whether encode_png_whole takes an image of `raw_size` bytes of filtered
// rows: one deflate call cannot be interrupted, so it is kept short.
bool fits_png_whole(std::size_t raw_size);

// Encodes as encode_png does, but every row unfiltered and the whole image
// deflated at once by libdeflate's fastest level: for edge maps, whose
// long runs need no filter, several times faster than libpng with zlib.
void encode_png_whole(int fd, std::size_t rows, std::size_t cols, std::size_t channels, int bits,
                      const RowFiller& fill, const StopToken& stop);

}  // namespace tensor::detail
