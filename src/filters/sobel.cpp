#include "shape.hpp"
#include "kernels.hpp"

namespace tensor {

// gx, gy, the magnitude and its largest value are computed in one pass per
// window (the same operations per element as four separate passes), then
// the magnitudes are scaled in place.
Tensor<float> sobel_operator(const Tensor<float>& image) {
    detail::require_conv_rank(image);
    const int cols = image.dims_[1];
    const int out_rows = detail::valid_size(image.dims_[0], 3);
    const int out_cols = detail::valid_size(cols, 3);
    Tensor<float> out = detail::image_to_fill(out_rows, out_cols);
    const std::size_t n = static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(out_cols);
    if (n == 0) return out;

    const simd::KernelTable& k = simd::kernels();
    const float largest = k.sobel_magnitude(image.data_, static_cast<std::size_t>(cols), out.data_,
                                            static_cast<std::size_t>(out_rows),
                                            static_cast<std::size_t>(out_cols));
    // Scale to 255. A flat image (largest 0) stays all zeros instead of 0 * inf = NaN.
    const float factor = largest == 0.0f ? 0.0f : 255.0f / largest;
    k.scale(out.data_, n, factor);
    return out;
}

}  // namespace tensor
