#include <algorithm>

#include "kernels.hpp"
#include "bands.hpp"
#include "checks.hpp"
#include "tensor_images.hpp"

namespace tensor {

void double_threshold(ImageView in, ImageSpan out, float low, float high, const StopToken& stop) {
    detail::require_size(out, static_cast<long long>(in.rows), static_cast<long long>(in.cols));
    const std::size_t n = in.rows * in.cols;
    const std::size_t step = detail::kBandRows * std::max<std::size_t>(in.cols, 1);
    const simd::KernelTable& k = simd::kernels();
    for (std::size_t i = 0; i < n; i += step) {
        stop_if_requested(stop);
        k.classify(in.data + i, out.data + i, std::min(step, n - i), low, high);
    }
}

Tensor<float> double_threshold(const Tensor<float>& image, float low, float high, const StopToken& stop) {
    detail::require_image_rank(image);
    Tensor<float> out = detail::image_to_fill(image.dims_[0], image.dims_[1]);
    double_threshold(detail::view_of(image), detail::span_of(out), low, high, stop);
    return out;
}

}  // namespace tensor
