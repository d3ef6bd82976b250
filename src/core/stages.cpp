/*
 * Exposes the single image stages to Python, one call per stage. A stage binding views its input
 * array, allocates its output while the interpreter lock is held, then runs the tensor code
 * through without_lock with a stop token. Blur and Sobel outputs are smaller than the input, while
 * the suppression and threshold outputs keep its shape. Stages with one output image go through
 * filled(); sobel and quantiles take the same steps by hand because they return something else.
 */
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core.hpp"
#include "names.hpp"
#include "tensor/filters.hpp"
#include "tensor/simd.hpp"

namespace halvane::core {

namespace {

using Stop = tensor::StopToken;

// A new rows x cols image that `stage(span, stop)` fills without the lock.
template <typename Stage>
py::array_t<float> filled(std::size_t rows, std::size_t cols, Stage&& stage) {
    // Creating the array needs the interpreter lock, so it comes before without_lock; the stage
    // then touches just the raw span. If the stage throws, `out` is released and no half-filled
    // image reaches the caller.
    auto out = new_image(rows, cols);
    tensor::ImageSpan span = span_of(out);
    without_lock([&](const tensor::StopToken& stop) { stage(span, stop); });
    return out;
}

// Binds a stage that classes each pixel of an image by two thresholds.
using Thresholds = void (*)(tensor::ImageView, tensor::ImageSpan, float, float, const Stop&);
void def_thresholds(py::module_& m, const char* name, Thresholds stage) {
    // The lambda copies the function pointer because the binding outlives this call; a reference
    // to `stage` would dangle.
    m.def(
        name,
        [stage](const Image& image, float low, float high) {
            const tensor::ImageView in = view_of(image);
            return filled(in.rows, in.cols,
                          [&](tensor::ImageSpan span, const Stop& stop) { stage(in, span, low, high, stop); });
        },
        py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace

void bind_stages(py::module_& m) {
    // Pixels per side a valid stage takes off, and the names of the options.
    m.attr("BLUR_SHRINK") = tensor::kBlurMargin;
    m.attr("SOBEL_SHRINK") = tensor::kSobelMargin;
    // The relative scale's rule, and the largest magnitude before any is seen.
    m.attr("NO_MAGNITUDE") = tensor::kNoMagnitude;
    m.def("scale_factor", &tensor::scale_factor, py::arg("largest"));
    m.attr("SUPPRESSIONS") = names_of(tensor::kSuppressionNames);
    m.attr("SCALES") = names_of(tensor::kScaleNames);
    m.attr("BORDERS") = names_of(tensor::kBorderNames);

    // Asked anew on each call, unlike the attributes above, which are fixed when the module is
    // bound.
    m.def("simd", [] { return tensor::simd::name(tensor::simd::active()); });

    m.def(
        "gaussian_blur",
        [](const Image& image, int times) {
            const tensor::ImageView in = view_of(image);
            // The core refuses times < 1 before it looks at the output.
            const std::size_t by = times < 1 ? 0 : tensor::blur_shrink(times);
            return filled(shrunk(in.rows, by), shrunk(in.cols, by), [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::gaussian_blur(in, times, span, stop);
            });
        },
        py::arg("image"), py::arg("times"));

    m.def(
        "sobel_operator",
        [](const Image& image) {
            const tensor::ImageView in = view_of(image);
            return filled(shrunk(in.rows, tensor::kSobelShrink), shrunk(in.cols, tensor::kSobelShrink),
                          [&](tensor::ImageSpan span, const Stop& stop) { tensor::sobel_operator(in, span, stop); });
        },
        py::arg("image"));

    m.def(
        "sobel",
        [](const Image& image) {
            const tensor::ImageView in = view_of(image);
            const std::size_t rows = shrunk(in.rows, tensor::kSobelShrink);
            const std::size_t cols = shrunk(in.cols, tensor::kSobelShrink);
            // The two gradients reach the kernel as bare pointers with no shape of their own, so
            // all three arrays must share the same shrunk rows and cols.
            auto gx = new_image(rows, cols), gy = new_image(rows, cols), magnitude = new_image(rows, cols);
            float* x = gx.mutable_data();
            float* y = gy.mutable_data();
            tensor::ImageSpan span = span_of(magnitude);
            without_lock([&](const tensor::StopToken& stop) { tensor::sobel_gradients(in, x, y, span, stop); });
            return py::make_tuple(gx, gy, magnitude);
        },
        py::arg("image"));

    m.def(
        "non_max_suppression",
        [](const Image& image) {
            const tensor::ImageView in = view_of(image);
            return filled(in.rows, in.cols, [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::non_max_suppression(in, span, stop);
            });
        },
        py::arg("image"));

    m.def(
        "gradient_suppression",
        [](const Image& image, const Image& gx, const Image& gy) {
            const tensor::ImageView in = view_of(image), x = view_of(gx), y = view_of(gy);
            // The kernel gets gx and gy as bare pointers and knows just the image's shape, so a
            // smaller array would be read past its end. Rows and columns are compared apart: an 80
            // x 100 gx is refused for a 100 x 80 image although the pixel counts agree.
            if (x.rows != in.rows || x.cols != in.cols || y.rows != in.rows || y.cols != in.cols)
                throw py::value_error("gx and gy must have the image's shape");
            return filled(in.rows, in.cols, [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::non_max_suppression(in, x.data, y.data, span, stop);
            });
        },
        py::arg("image"), py::arg("gx"), py::arg("gy"));

    m.def(
        "quantiles",
        [](const Image& image, const std::vector<double>& q) {
            const tensor::ImageView in = view_of(image);
            // One slot per requested quantile, so an empty q gives an empty list. Both vectors are
            // plain C++ memory, which lets the kernel use them without the interpreter lock.
            std::vector<float> at(q.size());
            without_lock(
                [&](const tensor::StopToken& stop) { tensor::quantiles(in, q.data(), at.data(), q.size(), stop); });
            return at;
        },
        py::arg("image"), py::arg("q"));

    def_thresholds(m, "double_threshold", &tensor::double_threshold);
    def_thresholds(m, "hysteresis", &tensor::hysteresis);
}

}  // namespace halvane::core
