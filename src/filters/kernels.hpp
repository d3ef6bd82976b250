#pragma once

// Hot loops of the filters, one table per instruction set. The per-set
// translation units use only this header, the class values and intrinsics:
// an inline function or template shared with the rest of the program would
// be emitted there with wider instructions, and that copy could be the one
// the linker keeps (tests/python/test_isa_objects.py checks the objects).

#include <cstddef>
#include <cstdint>

namespace tensor::simd {

// The pixel queue of hysteresis tracking: row in the high half of an entry,
// column in the low half. Allocated once by the caller, with room for every
// pixel plus the slots that tracking writes ahead (kQueueAhead).
struct PixelQueue {
    std::uint64_t* data;
};
inline constexpr std::size_t kQueueAhead = 9;

struct KernelTable {
    // Valid cross-correlation: img is contiguous, cols wide; ker holds
    // krows x kcols taps; out is out_rows x out_cols, contiguous.
    void (*conv)(const float* img, std::size_t cols, const float* ker, int krows, int kcols,
                 float* out, std::size_t out_rows, std::size_t out_cols);
    // Sobel magnitude of every 3x3 window into out (out_rows x out_cols);
    // returns the largest by strict > from -2^31, so NaN never wins.
    float (*sobel_magnitude)(const float* img, std::size_t cols, float* out,
                             std::size_t out_rows, std::size_t out_cols);
    void (*scale)(float* data, std::size_t n, float factor);
    // Non-maximum suppression of a rows x cols image; the border becomes 0.
    void (*suppress)(const float* in, float* out, std::size_t rows, std::size_t cols);
    // Class values of n elements.
    void (*classify)(const float* in, float* out, std::size_t n, float low, float high);
    // Hysteresis of a rows x cols image (not empty) into out.
    void (*hysteresis)(const float* in, float* out, std::size_t rows, std::size_t cols, float low,
                       float high, PixelQueue& queue);
};

extern const KernelTable sse2_kernels;
extern const KernelTable avx2_kernels;
extern const KernelTable avx512_kernels;

// The table of the active level.
const KernelTable& kernels();

}  // namespace tensor::simd
