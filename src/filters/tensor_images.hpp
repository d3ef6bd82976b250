#pragma once

// 2-D tensors seen as the raw images of the stages, so the Tensor filters
// run the same code: each Tensor form is one of the two shells below.

#include <cstddef>

#include "checks.hpp"
#include "tensor/filters.hpp"
#include "tensor/stages.hpp"

namespace tensor::detail {

inline ImageView view_of(const Tensor<float>& t) {
    return {t.data_, static_cast<std::size_t>(t.dims_[0]), static_cast<std::size_t>(t.dims_[1])};
}

inline ImageSpan span_of(Tensor<float>& t) {
    return {t.data_, static_cast<std::size_t>(t.dims_[0]), static_cast<std::size_t>(t.dims_[1])};
}

// A rows x cols image whose every element the caller then writes: zero
// filling it first would be a whole extra pass over memory.
inline Tensor<float> image_to_fill(int rows, int cols) { return Tensor<float>(rows, cols, uninitialized); }

// The Tensor form of a stage that keeps the size: `stage(in, out)` fills a
// new image of the size of `image`, whose rank must be 2.
template <typename Stage>
Tensor<float> same_size(const Tensor<float>& image, Stage&& stage) {
    require_image_rank(image);
    Tensor<float> out = image_to_fill(image.dims_[0], image.dims_[1]);
    stage(view_of(image), span_of(out));
    return out;
}

// The Tensor form of a valid krows x kcols filter: `stage(in, out)` fills a
// new image that much smaller, refused with conv's messages.
template <typename Stage>
Tensor<float> valid_filtered(const Tensor<float>& image, int krows, int kcols, Stage&& stage) {
    require_conv_rank(image);
    // rows before columns: either may refuse, and which one does stays fixed
    const int out_rows = valid_size(image.dims_[0], krows);
    const int out_cols = valid_size(image.dims_[1], kcols);
    Tensor<float> out = image_to_fill(out_rows, out_cols);
    stage(view_of(image), span_of(out));
    return out;
}

}  // namespace tensor::detail
