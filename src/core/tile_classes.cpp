/*
 * Turns magnitude rows into class cells one band at a time and grows edges through them. In each
 * band the cells come from plain thresholds or from the suppression kernel, those beside the tile
 * are cleared, the rows are seeded into the tracker, and only then is the map grown up to the
 * band's end. Suppressed rows also carry a bit mask of their strong cells, which has to stay in
 * step with the cells themselves.
 */
#include "tile_classes.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../filters/kernels.hpp"
#include "../filters/scratch.hpp"

namespace halvane::core::tile {

// A magnitude of 0 can still reach a threshold: with low 0 and high 5 its class is weak, so zero_
// is worked out here instead of taken as none. The row buffer exists only for scaling without
// suppression, since the suppression kernel is handed the factor itself.
Classifier::Classifier(std::size_t m_rows, std::size_t m_cols, float factor, Thin thin, float low, float high, Place at)
    : m_rows_(m_rows),
      m_cols_(m_cols),
      factor_(factor),
      thin_(thin),
      low_(low),
      high_(high),
      at_(at),
      zero_(0.0f >= high  ? tensor::detail::kClassStrong
            : 0.0f >= low ? tensor::detail::kClassWeak
                          : tensor::detail::kClassNone),
      scaled_(thin == Thin::none && factor != 1.0f ? new float[m_cols] : nullptr) {}

void Classifier::rows(const float* m, const std::uint8_t* codes, std::size_t first, std::size_t last, std::size_t r0,
                      std::size_t r1, ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop) {
    const tensor::simd::KernelTable& k = tensor::simd::kernels();
    const std::size_t cols = m_cols_, right = at_.left + at_.cols;
    // Here w counts rows of the window, while m starts at window row `first`.
    auto row_of = [&](std::size_t w) { return m + (w - first) * cols; };
    // the strong cells' bits of a band's suppressed rows, for seeding
    const std::size_t words = classes.strong_words();
    tensor::detail::Scratch<std::uint64_t> strong;
    if (thin_ != Thin::none && r1 > r0)
        strong = tensor::detail::Scratch<std::uint64_t>(std::min(kBand, r1 - r0) * words);
    for (std::size_t t0 = r0; t0 < r1; t0 += kBand) {
        tensor::stop_if_requested(stop);
        const std::size_t band = std::min(kBand, r1 - t0), t1 = t0 + band;
        const std::size_t w0 = at_.top + t0, w1 = w0 + band;
        // window rows of this band with both neighbours, [a, b), when suppressed; the others are 0
        std::size_t a = w1, b = w1;
        if (thin_ == Thin::none) {
            for (std::size_t t = t0; t < t1; ++t) {
                const float* row = row_of(at_.top + t);
                if (scaled_) {
                    std::memcpy(scaled_.get(), row, cols * sizeof(float));
                    k.scale(scaled_.get(), cols, factor_);
                    row = scaled_.get();
                }
                classes.classify_row(t, row, low_, high_);
            }
        } else {
            if (m_rows_ >= 3 && m_cols_ >= 3) {
                a = std::max<std::size_t>(w0, 1);
                // In a window of 10 rows, a band over rows 0 to 9 gives a = 1 and b = 9. A band
                // holding row 9 alone gives 9 and 9: the outer max keeps b from falling below a,
                // so b - a cannot wrap.
                b = std::max(a, std::min(w1, m_rows_ - 1));
            }
            for (std::size_t w = w0; w < w1; ++w)
                if (w < a || w >= b) std::memset(classes.scratch_row(w - at_.top), zero_, cols);
            if (a < b) {
                // Suppressing rows a to b - 1 also reads rows a - 1 and b. Since a is at least 1
                // here, a - 1 cannot wrap.
                if (a - 1 < first || b + 1 > last) throw std::logic_error("a band lacks its neighbours");
                const bool directed = thin_ == Thin::gradient;
                // the kernel reads the direction codes from the cells it classes
                if (directed)
                    for (std::size_t w = a; w < b; ++w)
                        std::memcpy(classes.scratch_row(w - at_.top), codes + (w - first) * cols, cols);
                k.suppress_classify_rows(row_of(a), classes.scratch_row(a - at_.top), classes.stride(), cols, b - a,
                                         directed, factor_ != 1.0f, factor_, low_, high_, strong.get(), words, nullptr,
                                         0);
            }
        }
        for (std::size_t t = t0; t < t1; ++t) {
            std::uint8_t* cells = classes.scratch_row(t);
            if (at_.left > 0) std::memset(cells, tensor::detail::kClassNone, at_.left);
            if (right < cols) std::memset(cells + right, tensor::detail::kClassNone, cols - right);
            const std::size_t w = at_.top + t;
            if (w < a || w >= b) {
                classes.seed(t, tracker);
                continue;
            }
            // The mask's rows count from a, the first row the kernel classed. Its bits span the
            // whole window width, so those beside the tile are cleared too; otherwise seeding
            // would still see strong cells there.
            std::uint64_t* bits = strong.get() + (w - a) * words;
            for (std::size_t c = 0; c < at_.left; ++c) bits[c / 64] &= ~(std::uint64_t{1} << (c % 64));
            for (std::size_t c = right; c < cols; ++c) bits[c / 64] &= ~(std::uint64_t{1} << (c % 64));
            classes.seed(t, bits, tracker);
        }
        classes.grow(tracker, t1, stop);
    }
}

}  // namespace halvane::core::tile
