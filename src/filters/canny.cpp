#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "class_map.hpp"
#include "gaussian.hpp"
#include "kernels.hpp"
#include "shape.hpp"

namespace tensor {

void canny(ImageView in, ImageSpan out, float low, float high, int times, const StopToken& stop) {
    canny(in, out, low, high, times, CannyOptions{}, stop);
}

void canny(ImageView in, ImageSpan out, double low, double high, int times, CannyOptions options,
           const StopToken& stop) {
    if (times < 1) throw std::invalid_argument("canny: times must be >= 1");
    const long long shrink = 4LL * times + kSobelShrink;
    detail::require_size(out, static_cast<long long>(in.rows) - shrink, static_cast<long long>(in.cols) - shrink);
    const std::size_t rows = out.rows, cols = out.cols;
    if (rows == 0 || cols == 0) return;

    const detail::GaussianKernel gaussian;
    const float* taps = gaussian.taps;
    const simd::KernelTable& k = simd::kernels();
    constexpr std::size_t kBand = detail::kBandRows;

    // blur and gradient magnitude, band by band: a band of magnitude rows
    // needs 2 more blurred rows, and each blur level 4 more of the one
    // below. Bands overlap in what they read, never in what they write; the
    // rows read twice are 2 * times per band, so bands grow with `times`.
    const std::size_t band_rows = std::max<std::size_t>(kBand, 16u * static_cast<std::size_t>(times));
    const std::size_t level_rows = std::min(band_rows, rows) + kSobelShrink + 4u * static_cast<std::size_t>(times - 1);
    std::unique_ptr<float[]> level[2];  // blur levels take turns
    for (auto& buffer : level) buffer.reset(new float[level_rows * (in.cols - 4)]);
    // Gradient suppression needs each pixel's direction in the second pass:
    // one byte, kept in the class map's cells until its row is classified.
    const bool directed = options.suppression == Suppression::gradient;
    detail::ClassMap classes(rows, cols);
    float largest = -2147483648.0f;
    for (std::size_t r0 = 0; r0 < rows; r0 += band_rows) {
        const std::size_t band = std::min(band_rows, rows - r0);
        const float* src = in.data + r0 * in.cols;
        std::size_t src_cols = in.cols;
        for (int l = 1; l <= times; ++l) {
            stop_if_requested(stop);
            float* dst = level[l % 2].get();
            k.conv(src, src_cols, taps, 5, 5, dst, band + kSobelShrink + 4u * static_cast<std::size_t>(times - l),
                   src_cols - 4);
            src = dst;
            src_cols -= 4;
        }
        float m;
        if (directed)
            m = k.sobel_directions(src, src_cols, out.data + r0 * cols, classes.scratch_row(r0), classes.stride(),
                                   band, cols);
        else
            m = k.sobel_magnitude(src, src_cols, out.data + r0 * cols, band, cols);
        if (m > largest) largest = m;
    }
    for (auto& buffer : level) buffer.reset();

    // the thresholds: on the magnitudes scaled to 255 (in the second pass),
    // on the raw ones, or quantiles of the raw ones
    const bool relative = options.scale == Scale::relative;
    const float factor = largest == 0.0f ? 0.0f : 255.0f / largest;
    float lo = static_cast<float>(low), hi = static_cast<float>(high);
    if (options.scale == Scale::quantile) {
        const double q[2] = {low, high};
        float at[2];
        quantiles(ImageView{out.data, rows, cols}, q, at, 2, stop);
        // A quantile of 0 (an image mostly flat) would make every zero
        // magnitude, suppressed pixels included, an edge. Magnitudes are
        // >= 0, so ">= the smallest positive float" is "> 0".
        constexpr float kAboveZero = std::numeric_limits<float>::denorm_min();
        lo = at[0] == 0.0f ? kAboveZero : at[0];
        hi = at[1] == 0.0f ? kAboveZero : at[1];
    }

    // suppress and classify, band by band: a band of suppressed rows needs
    // the (scaled) magnitude rows on either side of it
    std::unique_ptr<float[]> scaled(relative ? new float[(kBand + 2) * cols] : nullptr);
    std::unique_ptr<float[]> thin(new float[kBand * cols]);
    const bool interior = rows >= 3 && cols >= 3;
    if (!interior) std::fill(thin.get(), thin.get() + cols, 0.0f);
    for (std::size_t r0 = 0; r0 < rows; r0 += kBand) {
        stop_if_requested(stop);
        const std::size_t band = std::min(kBand, rows - r0);
        if (interior) {
            // interior rows of this band: [a, b)
            const std::size_t a = std::max<std::size_t>(r0, 1), b = std::min(r0 + band, rows - 1);
            if (a < b) {
                const float* around = out.data + (a - 1) * cols;
                if (relative) {
                    const std::size_t n = (b - a + 2) * cols;
                    std::memcpy(scaled.get(), around, n * sizeof(float));
                    k.scale(scaled.get(), n, factor);
                    around = scaled.get();
                }
                float* to = thin.get() + (a - r0) * cols;
                if (directed)
                    k.suppress_directed_rows(around + cols, classes.scratch_row(a), classes.stride(), to, cols, b - a);
                else
                    k.suppress_rows(around + cols, to, cols, b - a);
            }
            // the border rows are suppressed entirely
            if (r0 == 0) std::fill(thin.get(), thin.get() + cols, 0.0f);
            if (r0 + band == rows) std::fill(thin.get() + (band - 1) * cols, thin.get() + band * cols, 0.0f);
        }
        for (std::size_t i = 0; i < band; ++i)
            classes.classify_row(r0 + i, thin.get() + (interior ? i * cols : 0), lo, hi);
    }
    scaled.reset();
    thin.reset();

    // track, then write the edges over the magnitudes
    classes.track(stop);
    classes.write_edges(out.data);
}

}  // namespace tensor
