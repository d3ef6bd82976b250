#include <cstdint>
#include <memory>

#include "kernels.hpp"
#include "shape.hpp"

namespace tensor {

Tensor<float> hysterisis(const Tensor<float>& image, float low, float high) {
    detail::require_image_rank(image);
    const int rows = image.dims_[0], cols = image.dims_[1];
    Tensor<float> out = detail::image_to_fill(rows, cols);
    const std::size_t n = static_cast<std::size_t>(out.length());
    if (n == 0) return out;

    // A pixel enters the queue at most once per tracking run, so room for
    // every pixel is enough; the pages a run never reaches are never touched.
    std::unique_ptr<std::uint64_t[]> entries(new std::uint64_t[n + simd::kQueueAhead]);
    simd::PixelQueue queue{entries.get()};
    simd::kernels().hysteresis(image.data_, out.data_, static_cast<std::size_t>(rows),
                               static_cast<std::size_t>(cols), low, high, queue);
    return out;
}

}  // namespace tensor
