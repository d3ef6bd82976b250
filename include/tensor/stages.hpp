#pragma once

// The edge-detection stages on raw images: contiguous row-major float32
// buffers that the caller owns, any size that fits in memory. The Tensor
// functions of filters.hpp and the NumPy layer are both thin shells over
// these, so every kernel exists once. Outputs are written in full; the
// caller allocates them with the sizes below.

#include <array>
#include <cstddef>
#include <string_view>

#include "tensor/rules.hpp"
#include "tensor/stop.hpp"

namespace tensor {

struct ImageView {
    const float* data;
    std::size_t rows, cols;
};

struct ImageSpan {
    float* data;
    std::size_t rows, cols;
};

// `times` >= 1 passes of the normalised 5x5 Gaussian.
void gaussian_blur(ImageView in, int times, ImageSpan out, const StopToken& stop = {});

// Sobel magnitude scaled so that its largest value becomes 255.
void sobel_operator(ImageView in, ImageSpan out, const StopToken& stop = {});

// The unscaled Sobel gradients and magnitude, sqrt(gy*gy + gx*gx), each the
// size of `magnitude`. Returns the largest magnitude (NaN never counts;
// kNoMagnitude when there is none).
float sobel_gradients(ImageView in, float* gx, float* gy, ImageSpan magnitude, const StopToken& stop = {});

void non_max_suppression(ImageView in, ImageSpan out, const StopToken& stop = {});

// Suppression across the edge: an interior pixel keeps its value where it
// is > its neighbour before it and >= the one after it along its gradient
// direction, from gx and gy (each the size of `in`) quantised to the row,
// the column or a diagonal by the sectors of +-22.5 degrees around them.
// The border and images under 3x3 become 0, as above.
void non_max_suppression(ImageView in, const float* gx, const float* gy, ImageSpan out, const StopToken& stop = {});

// The q-quantiles (each q in [0, 1]) of the values of `in` that are not
// NaN: with those n values sorted ascending (-0 before +0), the one at
// index floor(q * (n - 1)), computed in double. NaN when n is 0. Exact: one
// pass counts the values by their high 16 bits, a second counts those in
// the quantile's bucket by their low 16 bits, in a few MiB at most.
void quantiles(ImageView in, const double* q, float* out, std::size_t count, const StopToken& stop = {});
void double_threshold(ImageView in, ImageSpan out, float low, float high, const StopToken& stop = {});
void hysteresis(ImageView in, ImageSpan out, float low, float high, const StopToken& stop = {});

// Which suppression the chain uses: the four lines above, or across the
// edge along the gradient direction (one pixel wide).
enum class Suppression { lines, gradient };
// What the thresholds of the chain mean: values of the magnitude scaled to
// 255 at its largest, values of the raw magnitude, or quantiles of the raw
// magnitude over the image (see quantiles).
enum class Scale { relative, absolute, quantile };
// Their names, in the order of the enums (the Python layer reads these).
inline constexpr std::array<std::string_view, 2> kSuppressionNames{"lines", "gradient"};
inline constexpr std::array<std::string_view, 3> kScaleNames{"relative", "absolute", "quantile"};
static_assert(static_cast<std::size_t>(Suppression::gradient) + 1 == kSuppressionNames.size());
static_assert(static_cast<std::size_t>(Scale::quantile) + 1 == kScaleNames.size());

struct CannyOptions {
    Suppression suppression = Suppression::lines;
    Scale scale = Scale::relative;
    // Threads that share the rows (at most one a row); the edges are the
    // same bits for any number.
    int threads = 1;
};

// The chain with the stages' bits (under the default options,
// hysteresis(non_max_suppression(sobel_operator(gaussian_blur(in, times))))),
// in two passes over row bands: the scale needs the largest magnitude of
// the whole image before any pixel is suppressed. Blur, then gx, gy and
// the raw magnitude m; suppression of m (times 255 / its largest under
// Scale::relative) by the chosen rule; hysteresis with low and high
// rounded to float32, or with the quantiles low and high of m, where a
// quantile of 0 becomes the smallest positive float (so only magnitudes
// above 0 pass it). `out` holds the unscaled magnitudes in between, so it
// is the only full-size float image.
void canny(ImageView in, ImageSpan out, double low, double high, int times, CannyOptions options,
           const StopToken& stop = {});

// A gray image for the fused chain: rows x cols pixels in row-major order,
// float or unsigned 8- or 16-bit integers (read as float, which is exact).
struct SourceImage {
    enum class Pixel { float32, uint8, uint16 };
    const void* data;
    std::size_t rows, cols;
    Pixel pixel = Pixel::float32;
};

// What the fused chain sees beyond the image. Border::valid: nothing, so
// the output is 2 * times + 1 pixels smaller on every side. Otherwise the
// output has the image's size and is the valid chain on the image padded by
// 2 * times + 1 pixels on every side: mirrored about its edge pixels
// (again and again where the pad is wider than the image; an image one
// pixel wide repeats it), its edge pixels repeated, or zeros. The padding
// is made band by band, never as a whole image.
enum class Border { reflect, replicate, constant, valid };
inline constexpr std::array<std::string_view, 4> kBorderNames{"reflect", "replicate", "constant", "valid"};
static_assert(static_cast<std::size_t>(Border::valid) + 1 == kBorderNames.size());

void canny(SourceImage in, Border border, ImageSpan out, double low, double high, int times, CannyOptions options,
           const StopToken& stop = {});

// An edge map to fill: 0 / 255 floats, or bytes 0 / `on`.
struct EdgeMap {
    enum class Pixel { float32, uint8 };
    void* data;
    std::size_t rows, cols;
    Pixel pixel = Pixel::float32;
    unsigned char on = 255;
    // A new map that no one sees before the call returns: a byte map's
    // rows are then written as they are classed, not in a pass at the end,
    // and a failed call may leave it half written.
    bool fresh = false;
};

// The same chain into any edge map. A float map holds the raw magnitudes
// in between under the relative and quantile scales; the others are kept
// apart (the whole image of them, or under the absolute scale a band).
void canny(SourceImage in, Border border, EdgeMap out, double low, double high, int times, CannyOptions options,
           const StopToken& stop = {});

// Where the fused chain's time goes, for benchmarks: nanoseconds per phase
// of the calling thread's last call, its own share of the rows only (the
// other threads' shares run alongside). Off by default, as timing costs
// two clock reads a band and phase.
struct CannyPhases {
    long long widen = 0;     // reading the input rows as padded floats
    long long blur = 0;      // every blur level
    long long sobel = 0;     // magnitudes and direction codes
    long long classify = 0;  // suppression and classes
    long long track = 0;     // seeding and growing the edges, joining the shares
    long long output = 0;    // writing the edge map
    long long total = 0;     // the whole call, setting up and freeing included
};
void time_canny_phases(bool on);
CannyPhases last_canny_phases();

}  // namespace tensor
