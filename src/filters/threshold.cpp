#include "shape.hpp"
#include "kernels.hpp"

namespace tensor {

Tensor<float> double_threshold(const Tensor<float>& image, float low, float high) {
    detail::require_image_rank(image);
    Tensor<float> out = detail::image_to_fill(image.dims_[0], image.dims_[1]);
    simd::kernels().classify(image.data_, out.data_, static_cast<std::size_t>(out.length()), low, high);
    return out;
}

}  // namespace tensor
