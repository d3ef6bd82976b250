/*
 * Classifies pixels against a low and a high threshold through the SIMD kernel table, one band of
 * whole rows at a time so that a stop request is noticed between bands; the Tensor form allocates
 * the result and runs the view form on it.
 */
#include <algorithm>

#include "bands.hpp"
#include "checks.hpp"
#include "kernels.hpp"
#include "tensor_images.hpp"

namespace tensor {

void double_threshold(ImageView in, ImageSpan out, float low, float high, const StopToken& stop) {
    detail::require_same_size(in, out);
    const std::size_t n = in.rows * in.cols;
    const std::size_t step = detail::kBandRows * std::max<std::size_t>(in.cols, 1);
    const simd::KernelTable& k = simd::kernels();
    for (std::size_t i = 0; i < n; i += step) {
        stop_if_requested(stop);
        // The last band may be short, so its count is cut to the n - i pixels left.
        k.classify(in.data + i, out.data + i, std::min(step, n - i), low, high);
    }
}

Tensor<float> double_threshold(const Tensor<float>& image, float low, float high, const StopToken& stop) {
    return detail::same_size(image, [&](ImageView in, ImageSpan out) { double_threshold(in, out, low, high, stop); });
}

}  // namespace tensor
