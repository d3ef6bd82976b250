#pragma once

// 2-D tensors seen as the raw images of the stages, so the Tensor filters
// run the same code.

#include <cstddef>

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
inline Tensor<float> image_to_fill(int rows, int cols) {
    return Tensor<float>(rows, cols, uninitialized);
}

}  // namespace tensor::detail
