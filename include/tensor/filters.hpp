#pragma once

#include <new>

#include "tensor/classes.hpp"
#include "tensor/stop.hpp"
#include "tensor/tensor.hpp"

namespace tensor {

// A kernel two or more longer than the image in an axis would give an output
// of negative size. It derives from std::bad_alloc because the output cannot
// be allocated, so Python sees MemoryError, as for any other impossible size.
class KernelTooLarge : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "conv: kernel larger than image"; }
};

// Valid-mode cross-correlation (the kernel is not flipped): output (i, j) is
// the sum over the window whose top-left corner is image (i, j).
// Each filter asks `stop` between bands of rows and throws Stopped when
// it says so.
Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel, const StopToken& stop = {});

// `times` passes of the normalised 5x5 Gaussian; each pass removes 4 rows and
// 4 columns. Writes nothing (the module's binding prints its progress lines).
Tensor<float> gaussian_blur(const Tensor<float>& image, int times, const StopToken& stop = {});

// Gradient magnitude of the two 3x3 Sobel kernels, scaled so that its
// largest value becomes 255.
Tensor<float> sobel_operator(const Tensor<float>& image, const StopToken& stop = {});

// Keeps an interior element that is >= both neighbours on at least one of
// the four lines through it; everything else, the border included, is 0.
Tensor<float> non_max_suppression(const Tensor<float>& image, const StopToken& stop = {});

// Every element as kStrong, kWeak or kNone.
Tensor<float> double_threshold(const Tensor<float>& image, float low, float high, const StopToken& stop = {});

// kStrong at strong pixels and at weak pixels joined to one through
// 8-connected weak pixels; kNone elsewhere.
Tensor<float> hysterisis(const Tensor<float>& image, float low, float high, const StopToken& stop = {});

}  // namespace tensor
