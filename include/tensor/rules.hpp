#pragma once

// Sizes and values every layer of the chain agrees on, written once: the
// stages, the fused chain, the tiles of the NumPy layer and (through
// halvane._core) the Python package all read them from here.

#include <cstddef>

namespace tensor {

// Pixels a valid stage takes off each side of its input: the 5x5 blur 2
// a pass, the 3x3 Sobel 1, so the chain 2 * times + 1. Outputs are that
// much smaller on both sides; the other stages keep the size.
inline constexpr int kBlurMargin = 2;
inline constexpr int kSobelMargin = 1;
constexpr std::size_t chain_margin(int times) {
    return static_cast<std::size_t>(kBlurMargin) * static_cast<std::size_t>(times) + kSobelMargin;
}
// Rows (or columns) fewer in all, both sides counted.
constexpr std::size_t blur_shrink(int times) {
    return 2 * static_cast<std::size_t>(kBlurMargin) * static_cast<std::size_t>(times);
}
inline constexpr std::size_t kSobelShrink = 2 * kSobelMargin;
constexpr std::size_t chain_shrink(int times) { return 2 * chain_margin(times); }

// The largest magnitude before any is seen: below every magnitude, so the
// first one replaces it, and what an empty image reports.
inline constexpr float kNoMagnitude = -2147483648.0f;

// The relative scale's factor, magnitudes to 0..255. A flat image (largest
// 0) stays all zeros instead of 0 * inf = NaN.
constexpr float scale_factor(float largest) { return largest == 0.0f ? 0.0f : 255.0f / largest; }

}  // namespace tensor
