/*
 * Gives the expected results for the filter tests, with one plain function per stage. Blur and
 * Sobel are both built on conv, which shrinks the image, while the suppression and threshold
 * stages keep its size. Because results are compared by bits, the order of additions, the rounding
 * to float and the direction of each comparison are part of what these functions define, so a
 * rewrite that is only mathematically equal can change them.
 */
#pragma once

// The filters written plainly, step by step as their algorithms read, through
// the checked element accessor. Slow and obviously right: the real filters
// are compared with these bit for bit.

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

#include "tensor/filters.hpp"

namespace reference {

using Image = tensor::Tensor<float>;

// Slides the kernel without flipping it and keeps only positions where it fits whole: a 5x5 image
// and a 3x3 kernel give 3x3. A kernel one row longer than the image gives zero rows; callers must
// not pass a larger one. The products are summed in row-major kernel order, which fixes the
// rounding.
inline Image conv(const Image& image, const Image& kernel) {
    const int rows = image.dims_[0], cols = image.dims_[1];
    const int krows = kernel.dims_[0], kcols = kernel.dims_[1];
    Image out(rows - krows + 1, cols - kcols + 1);
    for (int i = 0; i < out.dims_[0]; ++i) {
        for (int j = 0; j < out.dims_[1]; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < krows; ++k)
                for (int l = 0; l < kcols; ++l) acc += image(i + k, j + l) * kernel(k, l);
            out(i, j) = acc;
        }
    }
    return out;
}

inline Image from_rows(int rows, int cols, const float* values) {
    Image t(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) t(r, c) = values[r * cols + c];
    return t;
}

// The weights add up to 159, and each is divided and rounded before any pass, not the sum
// afterwards. Every pass takes 4 off each side length, so 10x12 becomes 2x4 after two. With times
// <= 0 the copy is returned as it is.
inline Image gaussian_blur(const Image& image, int times) {
    const float weights[25] = {2, 4, 5, 4, 2, 4, 9, 12, 9, 4, 5, 12, 15, 12, 5, 4, 9, 12, 9, 4, 2, 4, 5, 4, 2};
    const Image weight = from_rows(5, 5, weights);
    Image kernel(5, 5);
    for (int k = 0; k < 5; ++k)
        for (int l = 0; l < 5; ++l) kernel(k, l) = weight(k, l) / 159.0f;
    Image result(image);
    for (int n = 0; n < times; ++n) result = reference::conv(result, kernel);
    return result;
}

inline Image sobel_operator(const Image& image) {
    const float x_taps[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    const float y_taps[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
    const Image gx = reference::conv(image, from_rows(3, 3, x_taps));
    const Image gy = reference::conv(image, from_rows(3, 3, y_taps));
    const int rows = gx.dims_[0], cols = gx.dims_[1];
    Image magnitude(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // Both squares are rounded to float before they are added; a fused multiply-add here
            // could give other bits.
            const float yy = gy(i, j) * gy(i, j);
            const float xx = gx(i, j) * gx(i, j);
            const float sum = yy + xx;
            magnitude(i, j) = std::sqrt(sum);
        }
    }
    // A magnitude is never negative, so any number replaces this start value. NaN fails the
    // comparison and is passed over, and an empty or all-NaN image leaves the start value in
    // place.
    float largest = -2147483648.0f;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (magnitude(i, j) > largest) largest = magnitude(i, j);
    const float factor = largest == 0.0f ? 0.0f : 255.0f / largest;  // flat image: zeros
    Image result(magnitude.rank_, magnitude.dims_);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) result(i, j) = magnitude(i, j) * factor;
    return result;
}

// Keeps a pixel that ties or beats both neighbours along at least one of four lines, so plateaus
// survive whole. The outermost rows and columns are zero, and a NaN pixel fails all the
// comparisons and becomes zero.
inline Image non_max_suppression(const Image& image) {
    const int rows = image.dims_[0], cols = image.dims_[1];
    Image out(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out(i, j) = 0.0f;
    if (rows <= 2 || cols <= 2) return out;
    for (int i = 1; i <= rows - 2; ++i) {
        for (int j = 1; j <= cols - 2; ++j) {
            const float x = image(i, j);
            const bool horizontal = x >= image(i, j - 1) && x >= image(i, j + 1);
            const bool vertical = x >= image(i - 1, j) && x >= image(i + 1, j);
            const bool diagonal = x >= image(i - 1, j - 1) && x >= image(i + 1, j + 1);
            const bool anti = x >= image(i - 1, j + 1) && x >= image(i + 1, j - 1);
            out(i, j) = (horizontal || vertical || diagonal || anti) ? x : 0.0f;
        }
    }
    return out;
}

// Suppression across the edge. The gradient's sector: within 22.5 degrees
// of the row, of the column, else the diagonal its signs point along; the
// pixel must beat the neighbour before it and tie or beat the one after.
inline Image gradient_suppression(const Image& image, const Image& gx, const Image& gy) {
    const float tan22 = 0.414213562373095f, tan67 = 2.414213562373095f;
    const int rows = image.dims_[0], cols = image.dims_[1];
    Image out(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out(i, j) = 0.0f;
    if (rows <= 2 || cols <= 2) return out;
    for (int i = 1; i <= rows - 2; ++i) {
        for (int j = 1; j <= cols - 2; ++j) {
            const float x = gx(i, j), y = gy(i, j);
            const float ax = std::fabs(x), ay = std::fabs(y);
            int di, dj;  // the neighbour after; the one before is opposite
            // A zero gradient lands here, as 0 <= 0, and so do two infinite parts. If either part
            // is NaN, both sector tests and the sign test fail, which leaves the last branch.
            if (ay <= ax * tan22) {
                di = 0, dj = 1;
            } else if (ay >= ax * tan67) {
                di = 1, dj = 0;
            } else if ((x > 0 && y > 0) || (x < 0 && y < 0)) {
                di = 1, dj = 1;
            } else {
                di = 1, dj = -1;
            }
            const float m = image(i, j);
            // The strict test on one side thins a tie to one pixel: in 0 5 5 0 along the row, the
            // first 5 passes 5 > 0 and 5 >= 5, while the second fails 5 > 5.
            const bool keep = m > image(i - di, j - dj) && m >= image(i + di, j + dj);
            out(i, j) = keep ? m : 0.0f;
        }
    }
    return out;
}

// The value at index floor(q * (n - 1)) of the n values that are not NaN,
// sorted with -0 before +0; NaN when there are none.
inline float quantile(const Image& image, double q) {
    std::vector<float> values;
    for (int i = 0; i < image.length(); ++i)
        if (!std::isnan(image.data_[i])) values.push_back(image.data_[i]);
    if (values.empty()) return std::nanf("");
    std::sort(values.begin(), values.end(),
              [](float a, float b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
    // For 4 values and q = 0.5 the index is floor(1.5) = 1, the second smallest; nothing is
    // interpolated.
    return values[static_cast<std::size_t>(std::floor(q * static_cast<double>(values.size() - 1)))];
}

// The high test comes first, so with low 100 and high 50 a value of 60 is already strong. NaN
// fails both tests and gives 0.
inline float classify(float x, float low, float high) {
    if (x >= high) return 255.0f;
    if (x >= low) return 50.0f;
    return 0.0f;
}

inline Image double_threshold(const Image& image, float low, float high) {
    const int rows = image.dims_[0], cols = image.dims_[1];
    Image out(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) out(r, c) = classify(image(r, c), low, high);
    return out;
}

// Floods outwards from the strong pixels over the eight neighbours, turning the weak pixels it
// reaches into edges. Weak pixels that no chain joins to a strong one stay 0 in the result.
inline Image hysterisis(const Image& image, float low, float high) {
    const int rows = image.dims_[0], cols = image.dims_[1];
    Image map(rows, cols);
    std::deque<std::pair<int, int>> queue;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            map(r, c) = classify(image(r, c), low, high);
            if (map(r, c) == 255.0f) queue.emplace_back(r, c);
        }
    }
    Image out(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) out(r, c) = 0.0f;
    while (!queue.empty()) {
        const auto [r, c] = queue.front();
        queue.pop_front();
        out(r, c) = 255.0f;
        for (int nr = r - 1; nr <= r + 1; ++nr) {
            for (int nc = c - 1; nc <= c + 1; ++nc) {
                if ((nr == r && nc == c) || nr < 0 || nr >= rows || nc < 0 || nc >= cols) continue;
                if (map(nr, nc) == 50.0f) {
                    // Marking the pixel strong before it is queued keeps it from being queued
                    // again by another neighbour, so the loop ends.
                    map(nr, nc) = 255.0f;
                    queue.emplace_back(nr, nc);
                }
            }
        }
    }
    return out;
}

}  // namespace reference
