#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "tensor/filters.hpp"
#include "tensor/stages.hpp"

namespace tensor::detail {

// Rows handled between two looks at the stop token, and the height of the
// bands that the fused chain keeps in cache.
inline constexpr std::size_t kBandRows = 64;

// A raw output of the wrong size is the caller's bug, never the user's.
inline void require_size(const ImageSpan& out, long long rows, long long cols) {
    if (rows < 0 || cols < 0) throw KernelTooLarge();
    if (static_cast<long long>(out.rows) != rows || static_cast<long long>(out.cols) != cols)
        throw std::invalid_argument("output image has the wrong size");
}

inline ImageView view_of(const Tensor<float>& t) {
    return {t.data_, static_cast<std::size_t>(t.dims_[0]), static_cast<std::size_t>(t.dims_[1])};
}

inline ImageSpan span_of(Tensor<float>& t) {
    return {t.data_, static_cast<std::size_t>(t.dims_[0]), static_cast<std::size_t>(t.dims_[1])};
}

inline void require_conv_rank(const Tensor<float>& t) {
    if (t.rank_ != 2) throw std::runtime_error("conv: must have rank 2");
}

inline void require_image_rank(const Tensor<float>& t) {
    if (t.rank_ != 2) throw std::runtime_error("Error: incorrect number of indexes");
}

// Output length of a valid correlation along one axis. Negative means the
// kernel does not fit at all: refused, so no tensor of negative size exists.
inline int valid_size(int image, int kernel) {
    const std::int64_t size = std::int64_t{image} - kernel + 1;
    if (size < 0) throw KernelTooLarge();
    if (size > std::numeric_limits<int>::max()) throw std::bad_array_new_length();
    return static_cast<int>(size);
}

// A rows x cols image whose every element the caller then writes: zero
// filling it first would be a whole extra pass over memory.
inline Tensor<float> image_to_fill(int rows, int cols) {
    return Tensor<float>(rows, cols, uninitialized);
}

}  // namespace tensor::detail
