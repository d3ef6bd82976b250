#include <iostream>
#include <utility>

#include "shape.hpp"
#include "kernels.hpp"

namespace tensor {

namespace {

// Integer weights of the 5x5 Gaussian, row by row; they sum to 159.
constexpr float kGaussianWeights[25] = {
    2, 4,  5,  4,  2,  //
    4, 9,  12, 9,  4,  //
    5, 12, 15, 12, 5,  //
    4, 9,  12, 9,  4,  //
    2, 4,  5,  4,  2,
};

Tensor<float> correlate(const Tensor<float>& image, const float* kernel, int krows, int kcols) {
    detail::require_conv_rank(image);
    const int rows = image.dims_[0], cols = image.dims_[1];
    const int out_rows = detail::valid_size(rows, krows);
    const int out_cols = detail::valid_size(cols, kcols);
    Tensor<float> out = detail::image_to_fill(out_rows, out_cols);
    const std::size_t n = static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(out_cols);
    if (krows == 0 || kcols == 0) {
        // No taps: every sum stays at its starting 0.
        for (std::size_t i = 0; i < n; ++i) out.data_[i] = 0.0f;
    } else if (n > 0) {
        simd::kernels().conv(image.data_, static_cast<std::size_t>(cols), kernel, krows, kcols,
                             out.data_, static_cast<std::size_t>(out_rows),
                             static_cast<std::size_t>(out_cols));
    }
    return out;
}

}  // namespace

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel) {
    detail::require_conv_rank(image);
    detail::require_conv_rank(kernel);
    return correlate(image, kernel.data_, kernel.dims_[0], kernel.dims_[1]);
}

Tensor<float> gaussian_blur(const Tensor<float>& image, int times) {
    // Each weight is normalised on its own, in single precision.
    float kernel[25];
    for (int t = 0; t < 25; ++t) kernel[t] = kGaussianWeights[t] / 159.0f;

    if (times <= 0) return image;

    // The first pass reads the caller's image; later passes replace the
    // running result, so at most two images are alive at once.
    auto pass = [&kernel](const Tensor<float>& source) {
        std::cout << "gaussian_blur\n" << std::flush;
        return correlate(source, kernel, 5, 5);
    };
    Tensor<float> result = pass(image);
    for (int n = 1; n < times; ++n) {
        Tensor<float> next = pass(result);
        result = std::move(next);
    }
    return result;
}

}  // namespace tensor
