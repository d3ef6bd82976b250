#pragma once

#include <cstddef>

namespace tensor::detail {

// Rows handled between two looks at the stop token, and the height of the
// bands of the fused chain's second pass.
inline constexpr std::size_t kBandRows = 64;
// The height of the fused chain's bands from the input to the magnitudes:
// a band's input, blur levels and magnitudes stay in the core's own cache,
// and each band takes the rows it shares with the last from it. 24 rows
// make whole tiles of the blur's four rows and of the Sobel's three.
inline constexpr std::size_t kCachedBandRows = 24;

}  // namespace tensor::detail
