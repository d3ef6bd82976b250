/*
 * Suppresses non-maxima band by band, either from the magnitudes alone or with directions derived
 * from gx and gy. Both forms first settle the border through zero_border, and go on only if inner
 * rows remain. A stop request between bands can leave `out` partly written.
 */
#include <algorithm>
#include <cstdint>
#include <memory>

#include "bands.hpp"
#include "checks.hpp"
#include "kernels.hpp"
#include "tensor_images.hpp"

namespace tensor {

namespace {

// Zeroes what suppression never keeps: all of an image smaller than 3x3,
// else its first and last rows (the row kernels zero the border columns).
// True when there are inner rows left to suppress.
bool zero_border(ImageView in, ImageSpan out) {
    detail::require_same_size(in, out);
    const std::size_t rows = in.rows, cols = in.cols;
    // Returning here also keeps `rows - 1` below from wrapping when there are no rows.
    if (rows < 3 || cols < 3) {
        std::fill(out.data, out.data + rows * cols, 0.0f);
        return false;
    }
    std::fill(out.data, out.data + cols, 0.0f);
    std::fill(out.data + (rows - 1) * cols, out.data + rows * cols, 0.0f);
    return true;
}

}  // namespace

void non_max_suppression(ImageView in, ImageSpan out, const StopToken& stop) {
    if (!zero_border(in, out)) return;
    const std::size_t rows = in.rows, cols = in.cols;
    const simd::KernelTable& k = simd::kernels();
    for (std::size_t r = 1; r + 1 < rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        // The last row is left out: with 100 rows, the bands start at 1 and 65 and hold 64 and 34
        // rows, ending at row 98.
        const std::size_t band = std::min(detail::kBandRows, rows - 1 - r);
        k.suppress_rows(in.data + r * cols, out.data + r * cols, cols, band);
    }
}

void non_max_suppression(ImageView in, const float* gx, const float* gy, ImageSpan out, const StopToken& stop) {
    if (!zero_border(in, out)) return;
    const std::size_t rows = in.rows, cols = in.cols;
    const simd::KernelTable& k = simd::kernels();
    // One code per pixel of a band, reused by each band and left uninitialized, since the
    // directions are written before they are read.
    std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[detail::kBandRows * cols]);
    for (std::size_t r = 1; r + 1 < rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        const std::size_t band = std::min(detail::kBandRows, rows - 1 - r);
        k.gradient_directions(gx + r * cols, gy + r * cols, codes.get(), band * cols);
        // The codes restart at the band's first row, while the image pointers advance by `r *
        // cols`.
        k.suppress_directed_rows(in.data + r * cols, codes.get(), cols, out.data + r * cols, cols, band);
    }
}

Tensor<float> non_max_suppression(const Tensor<float>& image, const StopToken& stop) {
    return detail::same_size(image, [&](ImageView in, ImageSpan out) { non_max_suppression(in, out, stop); });
}

}  // namespace tensor
