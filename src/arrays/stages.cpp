#include <cstddef>
#include <stdexcept>

#include "arrays.hpp"
#include "tensor/filters.hpp"

namespace halvane::arrays {

namespace {

// Size left by a valid filter; the Python package has refused images that
// are too small already, so a negative size here is a caller's bug.
std::size_t shrunk(std::size_t size, std::size_t by) {
    if (size < by) throw tensor::KernelTooLarge();
    return size - by;
}

}  // namespace

void bind_stages(py::module_& m) {
    m.def("simd", [] { return tensor::simd::name(tensor::simd::active()); });

    m.def(
        "gaussian_blur",
        [](const Image& image, int times) {
            const tensor::ImageView in = view_of(image);
            if (times < 1) throw py::value_error("times must be >= 1");
            const std::size_t by = 4 * static_cast<std::size_t>(times);
            auto out = new_image(shrunk(in.rows, by), shrunk(in.cols, by));
            tensor::ImageSpan span = span_of(out);
            without_lock([&](const tensor::StopToken& stop) { tensor::gaussian_blur(in, times, span, stop); });
            return out;
        },
        py::arg("image"), py::arg("times"));

    m.def(
        "sobel_operator",
        [](const Image& image) {
            const tensor::ImageView in = view_of(image);
            auto out = new_image(shrunk(in.rows, tensor::kSobelShrink), shrunk(in.cols, tensor::kSobelShrink));
            tensor::ImageSpan span = span_of(out);
            without_lock([&](const tensor::StopToken& stop) { tensor::sobel_operator(in, span, stop); });
            return out;
        },
        py::arg("image"));

    m.def(
        "sobel",
        [](const Image& image) {
            const tensor::ImageView in = view_of(image);
            const std::size_t rows = shrunk(in.rows, tensor::kSobelShrink);
            const std::size_t cols = shrunk(in.cols, tensor::kSobelShrink);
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
            auto out = new_image(in.rows, in.cols);
            tensor::ImageSpan span = span_of(out);
            without_lock([&](const tensor::StopToken& stop) { tensor::non_max_suppression(in, span, stop); });
            return out;
        },
        py::arg("image"));

    m.def(
        "double_threshold",
        [](const Image& image, float low, float high) {
            const tensor::ImageView in = view_of(image);
            auto out = new_image(in.rows, in.cols);
            tensor::ImageSpan span = span_of(out);
            without_lock([&](const tensor::StopToken& stop) { tensor::double_threshold(in, span, low, high, stop); });
            return out;
        },
        py::arg("image"), py::arg("low"), py::arg("high"));

    m.def(
        "hysteresis",
        [](const Image& image, float low, float high) {
            const tensor::ImageView in = view_of(image);
            auto out = new_image(in.rows, in.cols);
            tensor::ImageSpan span = span_of(out);
            without_lock([&](const tensor::StopToken& stop) { tensor::hysteresis(in, span, low, high, stop); });
            return out;
        },
        py::arg("image"), py::arg("low"), py::arg("high"));

    m.def(
        "canny",
        [](const Image& image, float low, float high, int times) {
            const tensor::ImageView in = view_of(image);
            if (times < 1) throw py::value_error("times must be >= 1");
            const std::size_t by = 4 * static_cast<std::size_t>(times) + tensor::kSobelShrink;
            auto out = new_image(shrunk(in.rows, by), shrunk(in.cols, by));
            tensor::ImageSpan span = span_of(out);
            without_lock([&](const tensor::StopToken& stop) { tensor::canny(in, span, low, high, times, stop); });
            return out;
        },
        py::arg("image"), py::arg("low"), py::arg("high"), py::arg("times"));
}

}  // namespace halvane::arrays
