// The kernels of one instruction set. Included by each kernels_<set>.cpp
// inside its own anonymous namespace, after it has defined `Vec`: the vector
// type, its width W and its operations. It includes nothing but its own
// parts, which belong inside that namespace too.
//
// Exactness: a vector lane computes one output element with exactly the
// scalar operations of the plain algorithm, in the same order. Speed comes
// only from how many lanes, rows and vectors are in flight. Where a row is
// not a whole number of vectors, the last vector is placed flush with the
// row's end and overlaps the previous one: it recomputes the same bits.

using T = Vec::T;
using M = Vec::M;
constexpr std::size_t W = Vec::W;

#include "kernels_blur.hpp"
#include "kernels_sobel.hpp"
#include "kernels_thin.hpp"
