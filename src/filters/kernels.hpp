#pragma once

// Hot loops of the filters, one table per instruction set. The per-set
// translation units use only this header, the class values and intrinsics:
// an inline function or template shared with the rest of the program would
// be emitted there with wider instructions, and that copy could be the one
// the linker keeps (tests/python/test_isa_objects.py checks the objects).

#include <cstddef>
#include <cstdint>

#include "tensor/rules.hpp"

namespace tensor::simd {

// The neighbour pair that a pixel is compared with, from its gradient
// direction quantised to four: one byte a pixel.
inline constexpr std::uint8_t kLeftRight = 0;        // gradient within 22.5 degrees of the row
inline constexpr std::uint8_t kUpDown = 1;           // within 22.5 degrees of the column
inline constexpr std::uint8_t kUpLeftDownRight = 2;  // between them, gx and gy of one sign
inline constexpr std::uint8_t kUpRightDownLeft = 3;  // between them, signs opposite (or NaN)

// tan(22.5 degrees) and tan(67.5 degrees), rounded to float32: the sector
// tests are |gy| <= |gx| * kTan22 and |gy| >= |gx| * kTan67, each product
// one rounded float32 multiplication.
inline constexpr float kTan22 = 0.414213562373095f;
inline constexpr float kTan67 = 2.414213562373095f;

// Every kernel once, as X(name, result, (parameters)): the fields of
// KernelTable and each set's table are made from this list, so a new kernel
// is its code in a part of kernels_impl.hpp and one entry here.
#define HALVANE_KERNELS(X)                                                                                             \
    /* n bytes to n floats. */                                                                                         \
    X(widen_bytes, void, (const std::uint8_t* in, float* out, std::size_t n))                                          \
    /* n 16-bit words to n floats. */                                                                                  \
    X(widen_words, void, (const std::uint16_t* in, float* out, std::size_t n))                                         \
    /* Valid cross-correlation: img rows are `cols` apart; ker holds krows x kcols taps; out is out_rows x */          \
    /* out_cols, contiguous. */                                                                                        \
    X(conv, void,                                                                                                      \
      (const float* img, std::size_t cols, const float* ker, int krows, int kcols, float* out, std::size_t out_rows,   \
       std::size_t out_cols))                                                                                          \
    /* Sobel magnitude of every 3x3 window into out (out_rows x out_cols); returns the largest by strict > */          \
    /* from kNoMagnitude, so NaN never wins. */                                                                        \
    X(sobel_magnitude, float,                                                                                          \
      (const float* img, std::size_t cols, float* out, std::size_t out_rows, std::size_t out_cols))                    \
    /* The same with gx and gy kept, each computed with all nine taps. */                                              \
    X(sobel_gradients, float,                                                                                          \
      (const float* img, std::size_t cols, float* gx, float* gy, float* out, std::size_t out_rows,                     \
       std::size_t out_cols))                                                                                          \
    X(scale, void, (float* data, std::size_t n, float factor))                                                         \
    /* Non-maximum suppression of `count` whole rows of a cols-wide image (cols >= 3): in points at the first */       \
    /* row, whose neighbours above and below exist. The border columns become 0. */                                    \
    X(suppress_rows, void, (const float* in, float* out, std::size_t cols, std::size_t count))                         \
    /* Class values of n elements. */                                                                                  \
    X(classify, void, (const float* in, float* out, std::size_t n, float low, float high))                             \
    /* sobel_magnitude with the direction code of every pixel kept in place of gx and gy; the codes of output */       \
    /* row r start at codes + r * code_stride. Pixels whose squared gradient is under `under` may come out as */       \
    /* magnitude 0 and code 0 (0: none do), left out of the largest. With `finite`, the caller knows img holds */      \
    /* no inf or NaN (a blur of integer pixels), and the rows are not checked for them. Without find_largest */        \
    /* it returns kNoMagnitude, and may skip finding the largest. Unless live is null, row r's live_words(out_cols) */ \
    /* words at live + r * live_stride get bit i set (bit i % 64 of word i / 64) for each vector i of W columns, */    \
    /* [i * W, i * W + W), that was not cut, and the rest 0. */                                                        \
    X(sobel_directions, float,                                                                                         \
      (const float* img, std::size_t cols, float* out, std::uint8_t* codes, std::size_t code_stride,                   \
       std::size_t out_rows, std::size_t out_cols, float under, bool finite, bool find_largest, std::uint64_t* live,   \
       std::size_t live_stride))                                                                                       \
    /* The direction code (kLeftRight ...) of each of n pixels from its gx and gy. */                                  \
    X(gradient_directions, void, (const float* gx, const float* gy, std::uint8_t* codes, std::size_t n))               \
    /* Non-maximum suppression along each pixel's gradient direction, laid out as suppress_rows; the codes of */       \
    /* row r start at codes + r * code_stride. */                                                                      \
    X(suppress_directed_rows, void,                                                                                    \
      (const float* in, const std::uint8_t* codes, std::size_t code_stride, float* out, std::size_t cols,              \
       std::size_t count))                                                                                             \
    /* Suppression (along the gradient when `directed`, the codes read from the cells) of `count` whole rows */        \
    /* laid out as suppress_rows, every magnitude first multiplied by `factor` when `scaled`, each result then */      \
    /* classed: 2 at or above high, else 1 at or above low, else 0, written over the cells of row r at */              \
    /* classes + r * stride. The strong cells of row r are also its set bits in the cols / 64 + 2 words at */          \
    /* strong + r * strong_stride (bit c % 64 of word c / 64, the rest 0), for seeding without a scan of the cells. */ \
    /* With live bits from sobel_directions (row r's at live + r * live_stride) and low above 0, only the pixels */    \
    /* that meet a live vector are looked at: the cut ones' cells hold code 0, which is class 0 as it stands. */       \
    X(suppress_classify_rows, void,                                                                                    \
      (const float* in, std::uint8_t* classes, std::size_t stride, std::size_t cols, std::size_t count, bool directed, \
       bool scaled, float factor, float low, float high, std::uint64_t* strong, std::size_t strong_stride,             \
       const std::uint64_t* live, std::size_t live_stride))                                                            \
    /* n bytes of an edge map from n tracked classes: `on` where the class is an edge (2 or more), else 0. */          \
    X(edge_bytes, void, (const std::uint8_t* classes, std::uint8_t* out, std::size_t n, std::uint8_t on))

#define HALVANE_KERNEL_FIELD(name, result, parameters) result(*name) parameters;
struct KernelTable {
    HALVANE_KERNELS(HALVANE_KERNEL_FIELD)
};
#undef HALVANE_KERNEL_FIELD

// Each set's table, defined by its kernels_<set>.cpp with
// HALVANE_KERNEL_TABLE in the set's namespace, after kernels_impl.hpp.
namespace sse2 {
extern const KernelTable table;
}
namespace avx2 {
extern const KernelTable table;
}
namespace avx512 {
extern const KernelTable table;
}

// Every field bound to the kernel of its name; a kernel whose code does not
// match its entry in the list fails to compile.
#define HALVANE_KERNEL_ENTRY(name, result, parameters) .name = name,
#define HALVANE_KERNEL_TABLE const KernelTable table = {HALVANE_KERNELS(HALVANE_KERNEL_ENTRY)}

// Words of sobel_directions' live bits a row of cols columns needs, on any
// path (vectors of 4 floats or more).
inline constexpr std::size_t live_words(std::size_t cols) { return cols / 256 + 2; }

// The table of the active level.
const KernelTable& kernels();

// sobel_directions' `under` for a threshold `low`: the least float whose
// square root reaches low, so that a magnitude is under low exactly when its
// square is under this (the root rounds monotonically). Infinity when even
// the largest float's root falls short; 0 (no cut) for low <= 0, where a
// magnitude of 0 would be weak. Defined in sobel.cpp.
float least_square_reaching(float low);

}  // namespace tensor::simd
