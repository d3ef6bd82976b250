#include "class_map.hpp"
#include "bands.hpp"
#include "checks.hpp"
#include "tensor_images.hpp"

namespace tensor {

void hysteresis(ImageView in, ImageSpan out, float low, float high, const StopToken& stop) {
    detail::require_size(out, static_cast<long long>(in.rows), static_cast<long long>(in.cols));
    if (in.rows == 0 || in.cols == 0) return;
    detail::ClassMap classes(in.rows, in.cols);
    for (std::size_t r = 0; r < in.rows; ++r) {
        if (r % detail::kBandRows == 0) stop_if_requested(stop);
        classes.classify_row(r, in.data + r * in.cols, low, high);
    }
    classes.track(stop);
    classes.write_edges(out.data);
}

Tensor<float> hysterisis(const Tensor<float>& image, float low, float high, const StopToken& stop) {
    detail::require_image_rank(image);
    Tensor<float> out = detail::image_to_fill(image.dims_[0], image.dims_[1]);
    hysteresis(detail::view_of(image), detail::span_of(out), low, high, stop);
    return out;
}

}  // namespace tensor
