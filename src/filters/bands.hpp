#pragma once

#include <cstddef>

namespace tensor::detail {

// Rows handled between two looks at the stop token, and the height of the
// bands that the fused chain keeps in cache.
inline constexpr std::size_t kBandRows = 64;

}  // namespace tensor::detail
