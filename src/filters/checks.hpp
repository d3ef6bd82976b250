#pragma once

// What the filters refuse: outputs of the wrong size, tensors of the wrong
// rank, kernels larger than the image.

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "tensor/filters.hpp"
#include "tensor/stages.hpp"

namespace tensor::detail {

// A raw output of the wrong size is the caller's bug, never the user's.
inline void require_size(const ImageSpan& out, long long rows, long long cols) {
    if (rows < 0 || cols < 0) throw KernelTooLarge();
    if (static_cast<long long>(out.rows) != rows || static_cast<long long>(out.cols) != cols)
        throw std::invalid_argument("output image has the wrong size");
}

// out the size of `in` less `shrink` rows and columns.
inline void require_shrunk_size(ImageView in, const ImageSpan& out, std::size_t shrink) {
    const auto by = static_cast<long long>(shrink);
    require_size(out, static_cast<long long>(in.rows) - by, static_cast<long long>(in.cols) - by);
}

inline void require_same_size(ImageView in, const ImageSpan& out) { require_shrunk_size(in, out, 0); }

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

}  // namespace tensor::detail
