#include "shape.hpp"
#include "kernels.hpp"

namespace tensor {

Tensor<float> non_max_suppression(const Tensor<float>& image) {
    detail::require_image_rank(image);
    const int rows = image.dims_[0], cols = image.dims_[1];
    Tensor<float> out = detail::image_to_fill(rows, cols);
    simd::kernels().suppress(image.data_, out.data_, static_cast<std::size_t>(rows),
                             static_cast<std::size_t>(cols));
    return out;
}

}  // namespace tensor
