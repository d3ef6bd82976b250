#include <algorithm>
#include <memory>
#include <utility>

#include "bands.hpp"
#include "checks.hpp"
#include "gaussian.hpp"
#include "kernels.hpp"
#include "tensor_images.hpp"

namespace tensor {

namespace {

// Valid correlation of img (rows `cols` apart) into out, a band of rows at
// a time so that a stop request is seen between bands.
void correlate_rows(const float* img, std::size_t cols, const float* ker, int krows, int kcols, float* out,
                    std::size_t out_rows, std::size_t out_cols, const StopToken& stop) {
    const simd::KernelTable& k = simd::kernels();
    for (std::size_t r = 0; r < out_rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        const std::size_t n = std::min(detail::kBandRows, out_rows - r);
        k.conv(img + r * cols, cols, ker, krows, kcols, out + r * out_cols, n, out_cols);
    }
}

Tensor<float> correlate(const Tensor<float>& image, const float* kernel, int krows, int kcols, const StopToken& stop) {
    return detail::valid_filtered(image, krows, kcols, [&](ImageView in, ImageSpan out) {
        const std::size_t n = out.rows * out.cols;
        if (krows == 0 || kcols == 0) {
            // No taps: every sum stays at its starting 0.
            std::fill(out.data, out.data + n, 0.0f);
        } else if (n > 0) {
            correlate_rows(in.data, in.cols, kernel, krows, kcols, out.data, out.rows, out.cols, stop);
        }
    });
}

}  // namespace

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel, const StopToken& stop) {
    detail::require_conv_rank(image);
    detail::require_conv_rank(kernel);
    return correlate(image, kernel.data_, kernel.dims_[0], kernel.dims_[1], stop);
}

Tensor<float> gaussian_blur(const Tensor<float>& image, int times, const StopToken& stop) {
    const detail::GaussianKernel kernel;
    if (times <= 0) return image;

    // The first pass reads the caller's image; later passes replace the
    // running result, so at most two images are alive at once.
    auto pass = [&](const Tensor<float>& source) { return correlate(source, kernel.taps, 5, 5, stop); };
    Tensor<float> result = pass(image);
    for (int n = 1; n < times; ++n) {
        Tensor<float> next = pass(result);
        result = std::move(next);
    }
    return result;
}

void gaussian_blur(ImageView in, int times, ImageSpan out, const StopToken& stop) {
    if (times < 1) throw std::invalid_argument("gaussian_blur: times must be >= 1");
    detail::require_shrunk_size(in, out, blur_shrink(times));
    if (out.rows == 0 || out.cols == 0) return;
    const detail::GaussianKernel kernel;

    // Passes before the last go back and forth between two scratch images.
    std::unique_ptr<float[]> scratch[2];
    if (times > 1) {
        const std::size_t n = (in.rows - blur_shrink(1)) * (in.cols - blur_shrink(1));
        scratch[0].reset(new float[n]);
        scratch[1].reset(new float[n]);
    }
    const float* src = in.data;
    std::size_t rows = in.rows, cols = in.cols;
    for (int pass = 1; pass <= times; ++pass) {
        float* dst = pass == times ? out.data : scratch[pass % 2].get();
        correlate_rows(src, cols, kernel.taps, 5, 5, dst, rows - blur_shrink(1), cols - blur_shrink(1), stop);
        src = dst;
        rows -= blur_shrink(1);
        cols -= blur_shrink(1);
    }
}

}  // namespace tensor
