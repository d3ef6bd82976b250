#pragma once

#include <optional>

#include "header.hpp"
#include "tensor/image.hpp"

namespace tensor::detail {

// Decodes a plain PNG file (not interlaced, every chunk's CRC right, at
// most 128 MiB of pixel data) with one inflate of its whole IDAT stream,
// into exactly what decode_png gives for it. Returns nothing for every
// other file, damaged ones included, which decode_png then reads or
// refuses. HALVANE_PNG_DECODER=libpng in the environment sends every file
// to decode_png, so that the two can be compared.
std::optional<Picture> decode_png_whole(ByteSource& source, const ImageHeader& header, bool color,
                                        const StopToken& stop);

}  // namespace tensor::detail
