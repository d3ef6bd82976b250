#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::detail {

// What a plain PNG file holds, as far as the whole-buffer decoder needs it.
struct PngLayout {
    std::uint32_t width = 0, height = 0;
    int depth = 0;                       // bits per sample: 1, 2, 4, 8 or 16
    int color_type = 0;                  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
    unsigned char palette[256][3] = {};  // entries past the file's are black, as libpng has them
    int palette_size = 0;
    std::uint32_t gamma = 0;  // gAMA in 1/100000, 0 when the file gives none
    bool srgb = false, iccp = false, chrm = false;
    std::size_t idat_size = 0;  // the IDAT payloads, moved together at the start of the buffer
};

// Walks the chunks of a whole PNG file in `file` (size bytes) and moves the
// IDAT payloads to the start of the same buffer. Returns false for anything
// outside the plain layout this decoder takes (interlaced, a bad CRC, an
// unknown critical chunk, chunks out of order, ...): those files go to
// libpng, which accepts or refuses them in its own words.
bool parse_png_chunks(unsigned char* file, std::size_t size, PngLayout* layout);

}  // namespace tensor::detail
