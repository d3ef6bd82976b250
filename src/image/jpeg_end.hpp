#pragma once

#include <cstddef>

namespace tensor::detail {

// Whether the bytes start like a JPEG file, as the decoder recognises one.
bool looks_like_jpeg(const unsigned char* data, std::size_t size);

// Whether a JPEG file reaches its end-of-image marker. The decoder fills
// whatever a cut-short file lacks with gray and only warns; a file that
// stops before the marker is cut short. Bytes after the marker are allowed.
bool jpeg_reaches_end(const unsigned char* data, std::size_t size);

}  // namespace tensor::detail
