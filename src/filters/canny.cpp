#include <algorithm>
#include <cstdint>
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

namespace {

// The pixel of an axis of n >= 1 pixels that position i (negative, or n
// and beyond, outside the image) shows under `border`; -1 for a zero.
long long source_index(long long i, long long n, Border border) {
    if (i >= 0 && i < n) return i;
    switch (border) {
        case Border::replicate:
            return i < 0 ? 0 : n - 1;
        case Border::reflect: {
            if (n == 1) return 0;
            const long long period = 2 * (n - 1);  // mirrored about 0 and n - 1, again and again
            long long k = i % period;
            if (k < 0) k += period;
            return k >= n ? period - k : k;
        }
        case Border::constant:
        case Border::valid:
            break;
    }
    return -1;
}

template <typename Pixel>
void widen(const void* from, float* __restrict to, std::size_t count) {
    const Pixel* __restrict p = static_cast<const Pixel*>(from);
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<float>(p[i]);
}

// Rows of the image padded by `pad` pixels on every side, as float, made on
// demand: the fused chain reads its input a band at a time.
class PaddedRows {
public:
    PaddedRows(SourceImage in, Border border, std::size_t pad)
        : in_(in), border_(border), pad_(pad), width_(in.cols + 2 * pad), left_(pad), right_(pad) {
        const auto n = static_cast<long long>(in.cols), p = static_cast<long long>(pad);
        for (long long c = 0; c < p; ++c) {
            left_[c] = source_index(c - p, n, border);
            right_[c] = source_index(n + c, n, border);
        }
    }

    std::size_t width() const { return width_; }

    // Padded rows [first, first + count), width() floats each.
    void fill(std::size_t first, std::size_t count, float* to) const {
        const std::size_t cols = in_.cols;
        for (std::size_t r = 0; r < count; ++r, to += width_) {
            const long long source = source_index(static_cast<long long>(first + r) - static_cast<long long>(pad_),
                                                  static_cast<long long>(in_.rows), border_);
            if (source < 0) {
                std::fill(to, to + width_, 0.0f);
                continue;
            }
            float* centre = to + pad_;
            const auto at = static_cast<std::size_t>(source) * cols;
            switch (in_.pixel) {
                case SourceImage::Pixel::float32:
                    std::memcpy(centre, static_cast<const float*>(in_.data) + at, cols * sizeof(float));
                    break;
                case SourceImage::Pixel::uint8:
                    widen<std::uint8_t>(static_cast<const std::uint8_t*>(in_.data) + at, centre, cols);
                    break;
                case SourceImage::Pixel::uint16:
                    widen<std::uint16_t>(static_cast<const std::uint16_t*>(in_.data) + at, centre, cols);
                    break;
            }
            for (std::size_t c = 0; c < pad_; ++c) {
                to[c] = left_[c] < 0 ? 0.0f : centre[left_[c]];
                centre[cols + c] = right_[c] < 0 ? 0.0f : centre[right_[c]];
            }
        }
    }

private:
    SourceImage in_;
    Border border_;
    std::size_t pad_, width_;
    std::vector<long long> left_, right_;  // the pixel each pad column shows, -1 for a zero
};

}  // namespace

void canny(ImageView in, ImageSpan out, double low, double high, int times, CannyOptions options,
           const StopToken& stop) {
    canny(SourceImage{in.data, in.rows, in.cols}, Border::valid, out, low, high, times, options, stop);
}

void canny(SourceImage in, Border border, ImageSpan out, double low, double high, int times, CannyOptions options,
           const StopToken& stop) {
    if (times < 1) throw std::invalid_argument("canny: times must be >= 1");
    const long long shrink = 4LL * times + kSobelShrink;
    if (border == Border::valid)
        detail::require_size(out, static_cast<long long>(in.rows) - shrink, static_cast<long long>(in.cols) - shrink);
    else
        detail::require_size(out, static_cast<long long>(in.rows), static_cast<long long>(in.cols));
    const std::size_t rows = out.rows, cols = out.cols;
    if (rows == 0 || cols == 0) return;

    // A float image read with no border is read in place; anything else is
    // converted and padded a band at a time. Either way the blur reads
    // `width` columns, of which it leaves cols + 2.
    const bool in_place = border == Border::valid && in.pixel == SourceImage::Pixel::float32;
    const PaddedRows padded(in, border, border == Border::valid ? 0 : static_cast<std::size_t>(shrink / 2));
    const std::size_t width = in_place ? in.cols : padded.width();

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
    for (auto& buffer : level) buffer.reset(new float[level_rows * (width - 4)]);
    std::unique_ptr<float[]> input(in_place ? nullptr : new float[(level_rows + 4) * width]);
    // Gradient suppression needs each pixel's direction in the second pass:
    // one byte, kept in the class map's cells until its row is classified.
    const bool directed = options.suppression == Suppression::gradient;
    detail::ClassMap classes(rows, cols);
    float largest = -2147483648.0f;
    for (std::size_t r0 = 0; r0 < rows; r0 += band_rows) {
        const std::size_t band = std::min(band_rows, rows - r0);
        const float* src;
        if (in_place) {
            src = static_cast<const float*>(in.data) + r0 * width;
        } else {
            stop_if_requested(stop);
            padded.fill(r0, band + static_cast<std::size_t>(shrink), input.get());
            src = input.get();
        }
        std::size_t src_cols = width;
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
    input.reset();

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
