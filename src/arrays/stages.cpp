/*
 * Exposes the single steps of edge detection, and the whole Canny chain in one call, as Python
 * functions that return new data. The image bindings share one order: take views of the inputs and
 * check the arguments with the interpreter lock held, allocate the output at its final size, then
 * run the kernel with the lock released and a stop token. `filled` keeps that order for bindings
 * that return a single image; `sobel` and `quantiles` spell it out because they return something
 * else.
 */
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "arrays.hpp"
#include "tensor/filters.hpp"

namespace halvane::arrays {

namespace {

// Size left by a valid filter; the Python package has refused images that
// are too small already, so a negative size here is a caller's bug.
std::size_t shrunk(std::size_t size, std::size_t by) {
    // The test comes before the subtraction because sizes are unsigned: 3 - 4 would wrap round to
    // a huge size. A size equal to `by` passes and leaves an empty dimension, 4 - 4 = 0.
    if (size < by) throw tensor::KernelTooLarge();
    return size - by;
}

// Names match exactly, case included, so "Lines" is refused with a ValueError.
tensor::Suppression suppression_of(const std::string& name) {
    if (name == "lines") return tensor::Suppression::lines;
    if (name == "gradient") return tensor::Suppression::gradient;
    throw py::value_error("suppression must be 'lines' or 'gradient'");
}

tensor::Scale scale_of(const std::string& name) {
    if (name == "relative") return tensor::Scale::relative;
    if (name == "absolute") return tensor::Scale::absolute;
    if (name == "quantile") return tensor::Scale::quantile;
    throw py::value_error("scale must be 'relative', 'absolute' or 'quantile'");
}

using Stop = tensor::StopToken;

// A new rows x cols image that `stage(span, stop)` fills without the lock.
template <typename Stage>
py::array_t<float> filled(std::size_t rows, std::size_t cols, Stage&& stage) {
    auto out = new_image(rows, cols);
    // The span is taken while the lock is still held, since it comes from a Python object. The
    // stage then sees only raw memory, which `out` keeps alive. If the stage throws, `out` is
    // dropped on the way out and no half-filled image reaches Python.
    tensor::ImageSpan span = span_of(out);
    without_lock([&](const tensor::StopToken& stop) { stage(span, stop); });
    return out;
}

}  // namespace

void bind_stages(py::module_& m) {
    m.def("simd", [] { return tensor::simd::name(tensor::simd::active()); });

    m.def(
        "gaussian_blur",
        [](const Image& image, int times) {
            const tensor::ImageView in = view_of(image);
            if (times < 1) throw py::value_error("times must be >= 1");
            // Both dimensions lose 4 per pass: times = 2 turns 100 x 80 into 92 x 72. The check
            // above has to come first, because a negative count would become a huge size in the
            // cast. The cast precedes the product so that a large count does not overflow int.
            const std::size_t by = 4 * static_cast<std::size_t>(times);
            return filled(shrunk(in.rows, by), shrunk(in.cols, by), [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::gaussian_blur(in, times, span, stop);
            });
        },
        py::arg("image"), py::arg("times"));

    m.def(
        "sobel_operator",
        [](const Image& image) {
            const tensor::ImageView in = view_of(image);
            return filled(shrunk(in.rows, tensor::kSobelShrink), shrunk(in.cols, tensor::kSobelShrink), [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::sobel_operator(in, span, stop);
            });
        },
        py::arg("image"));

    m.def(
        "sobel",
        [](const Image& image) {
            const tensor::ImageView in = view_of(image);
            const std::size_t rows = shrunk(in.rows, tensor::kSobelShrink);
            const std::size_t cols = shrunk(in.cols, tensor::kSobelShrink);
            // All three arrays have the same shape, but only the magnitude carries it to the
            // kernel, in its span. gx and gy go as bare pointers, so they must be allocated at
            // exactly rows x cols.
            auto gx = new_image(rows, cols), gy = new_image(rows, cols), magnitude = new_image(rows, cols);
            float* x = gx.mutable_data();
            float* y = gy.mutable_data();
            tensor::ImageSpan span = span_of(magnitude);
            const float largest = without_lock(
                [&](const tensor::StopToken& stop) { return tensor::sobel_gradients(in, x, y, span, stop); });
            return py::make_tuple(gx, gy, magnitude, largest);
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
            // The kernel gets gx and gy as pointers without sizes, so a smaller gradient would be
            // read past its end. The gradients from `sobel` match the magnitude it returns, not
            // the larger image it was given.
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
            // The range test is negated so that NaN is refused too: each comparison with NaN is
            // false.
            for (const double v : q)
                if (!(v >= 0.0 && v <= 1.0)) throw py::value_error("quantiles must be in [0, 1]");
            // `q` is a C++ copy of the Python sequence, made by pybind11, so the kernel can read
            // it without the lock.
            std::vector<float> at(q.size());
            without_lock([&](const tensor::StopToken& stop) { tensor::quantiles(in, q.data(), at.data(), q.size(), stop); });
            return at;
        },
        py::arg("image"), py::arg("q"));

    m.def(
        "double_threshold",
        [](const Image& image, float low, float high) {
            const tensor::ImageView in = view_of(image);
            return filled(in.rows, in.cols, [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::double_threshold(in, span, low, high, stop);
            });
        },
        py::arg("image"), py::arg("low"), py::arg("high"));

    m.def(
        "hysteresis",
        [](const Image& image, float low, float high) {
            const tensor::ImageView in = view_of(image);
            return filled(in.rows, in.cols, [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::hysteresis(in, span, low, high, stop);
            });
        },
        py::arg("image"), py::arg("low"), py::arg("high"));

    m.def(
        "canny",
        [](const Image& image, double low, double high, int times, const std::string& suppression,
           const std::string& scale) {
            const tensor::ImageView in = view_of(image);
            if (times < 1) throw py::value_error("times must be >= 1");
            const tensor::CannyOptions options{suppression_of(suppression), scale_of(scale)};
            // Only quantiles are held to [0, 1] and to their order here; for the other scales the
            // thresholds go on as given. NaN in either one fails the test as well.
            if (options.scale == tensor::Scale::quantile && !(low >= 0.0 && low <= high && high <= 1.0))
                throw py::value_error("quantiles must satisfy 0 <= low <= high <= 1");
            // The blur's margin plus the Sobel margin, so the result has the size that
            // `gaussian_blur` followed by `sobel_operator` would leave; suppression and hysteresis
            // keep the size.
            const std::size_t by = 4 * static_cast<std::size_t>(times) + tensor::kSobelShrink;
            return filled(shrunk(in.rows, by), shrunk(in.cols, by), [&](tensor::ImageSpan span, const Stop& stop) {
                tensor::canny(in, span, low, high, times, options, stop);
            });
        },
        py::arg("image"), py::arg("low"), py::arg("high"), py::arg("times"), py::arg("suppression") = "lines",
        py::arg("scale") = "relative");
}

}  // namespace halvane::arrays
