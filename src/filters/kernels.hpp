#pragma once

// Hot loops of the filters, one table per instruction set. The per-set
// translation units use only this header, the class values and intrinsics:
// an inline function or template shared with the rest of the program would
// be emitted there with wider instructions, and that copy could be the one
// the linker keeps (tests/python/test_isa_objects.py checks the objects).

#include <cstddef>

namespace tensor::simd {

struct KernelTable {
    // Valid cross-correlation: img rows are `cols` apart; ker holds
    // krows x kcols taps; out is out_rows x out_cols, contiguous.
    void (*conv)(const float* img, std::size_t cols, const float* ker, int krows, int kcols,
                 float* out, std::size_t out_rows, std::size_t out_cols);
    // Sobel magnitude of every 3x3 window into out (out_rows x out_cols);
    // returns the largest by strict > from -2^31, so NaN never wins.
    float (*sobel_magnitude)(const float* img, std::size_t cols, float* out,
                             std::size_t out_rows, std::size_t out_cols);
    // The same with gx and gy kept, each computed with all nine taps.
    float (*sobel_gradients)(const float* img, std::size_t cols, float* gx, float* gy, float* out,
                             std::size_t out_rows, std::size_t out_cols);
    void (*scale)(float* data, std::size_t n, float factor);
    // Non-maximum suppression of `count` whole rows of a cols-wide image
    // (cols >= 3): in points at the first row, whose neighbours above and
    // below exist. The border columns become 0.
    void (*suppress_rows)(const float* in, float* out, std::size_t cols, std::size_t count);
    // Class values of n elements.
    void (*classify)(const float* in, float* out, std::size_t n, float low, float high);
};

extern const KernelTable sse2_kernels;
extern const KernelTable avx2_kernels;
extern const KernelTable avx512_kernels;

// The table of the active level.
const KernelTable& kernels();

}  // namespace tensor::simd
