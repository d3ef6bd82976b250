/*
 * Runs the Sobel kernels over bands of rows, checking the stop token before each band and folding
 * the band maxima into one. The scaled form needs a second pass, because its factor depends on the
 * largest magnitude of the whole image. sobel_gradients leaves the magnitudes unscaled and returns
 * that maximum along with both gradients.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "bands.hpp"
#include "checks.hpp"
#include "kernels.hpp"
#include "tensor_images.hpp"

namespace tensor {

// gx, gy, the magnitude and its largest value are computed in one pass per
// window (the same operations per element as four separate passes), then
// the magnitudes are scaled in place.
void sobel_operator(ImageView in, ImageSpan out, const StopToken& stop) {
    detail::require_shrunk_size(in, out, kSobelShrink);
    const std::size_t n = out.rows * out.cols;
    if (n == 0) return;
    const simd::KernelTable& k = simd::kernels();
    float largest = kNoMagnitude;
    for (std::size_t r = 0; r < out.rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        const std::size_t band = std::min(detail::kBandRows, out.rows - r);
        const float m = k.sobel_magnitude(in.data + r * in.cols, in.cols, out.data + r * out.cols, band, out.cols);
        // A NaN maximum fails this test and leaves `largest` as it was.
        if (m > largest) largest = m;
    }
    const float factor = scale_factor(largest);
    for (std::size_t r = 0; r < out.rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        const std::size_t band = std::min(detail::kBandRows, out.rows - r);
        k.scale(out.data + r * out.cols, band * out.cols, factor);
    }
}

float sobel_gradients(ImageView in, float* gx, float* gy, ImageSpan magnitude, const StopToken& stop) {
    detail::require_shrunk_size(in, magnitude, kSobelShrink);
    const simd::KernelTable& k = simd::kernels();
    float largest = kNoMagnitude;
    if (magnitude.cols == 0) return largest;
    for (std::size_t r = 0; r < magnitude.rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        const std::size_t band = std::min(detail::kBandRows, magnitude.rows - r);
        // gx and gy are packed like the magnitude, so one offset serves all three.
        const std::size_t at = r * magnitude.cols;
        const float m = k.sobel_gradients(in.data + r * in.cols, in.cols, gx + at, gy + at, magnitude.data + at, band,
                                          magnitude.cols);
        if (m > largest) largest = m;
    }
    return largest;
}

Tensor<float> sobel_operator(const Tensor<float>& image, const StopToken& stop) {
    return detail::valid_filtered(image, 3, 3, [&](ImageView in, ImageSpan out) { sobel_operator(in, out, stop); });
}

namespace simd {

// The smallest float whose rounded square root is at least `low`, so squares can be compared
// without taking roots. For 1.25 the square is 1.5625, but the root of the float just below also
// rounds to 1.25, so that lower float is returned.
float least_square_reaching(float low) {
    // Written as a negation so that NaN also gives 0.
    if (!(low > 0.0f)) return 0.0f;
    float s = low * low;  // a step or two off at most, from the two roundings
    while (s > 0.0f && std::sqrt(std::nextafter(s, 0.0f)) >= low) s = std::nextafter(s, 0.0f);
    while (std::sqrt(s) < low) s = std::nextafter(s, std::numeric_limits<float>::infinity());
    return s;
}

}  // namespace simd

}  // namespace tensor
