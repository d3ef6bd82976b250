#pragma once

#include <cstddef>

#include "header.hpp"
#include "tensor/image.hpp"

namespace tensor::detail {

// Decodes a whole JPEG file with libjpeg, a row at a time with `stop` asked
// between rows, to 8-bit gray (the file's own luma) or RGB, turned as its
// EXIF orientation says. Nothing is printed: the decoder's warnings about
// damaged data are dropped and its errors become ImageError.
Picture decode_jpeg(const unsigned char* bytes, std::size_t size, const ImageHeader& header, bool color,
                    const StopToken& stop);

}  // namespace tensor::detail
