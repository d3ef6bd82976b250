/*
 * Classes every pixel against the two thresholds, grows edges from strong pixels through touching
 * weak ones, then writes the edge map as floats.
 */
#include "bands.hpp"
#include "checks.hpp"
#include "class_map.hpp"
#include "tensor_images.hpp"

namespace tensor {

void hysteresis(ImageView in, ImageSpan out, float low, float high, const StopToken& stop) {
    detail::require_same_size(in, out);
    if (in.rows == 0 || in.cols == 0) return;
    detail::ClassMap classes(in.rows, in.cols);
    for (std::size_t r = 0; r < in.rows; ++r) {
        if (r % detail::kBandRows == 0) stop_if_requested(stop);
        classes.classify_row(r, in.data + r * in.cols, low, high);
    }
    // Every row must be classed by now, since the ClassMap constructor clears only the border
    // cells.
    classes.track(stop);
    classes.write_edges(out.data);
}

Tensor<float> hysterisis(const Tensor<float>& image, float low, float high, const StopToken& stop) {
    return detail::same_size(image, [&](ImageView in, ImageSpan out) { hysteresis(in, out, low, high, stop); });
}

}  // namespace tensor
