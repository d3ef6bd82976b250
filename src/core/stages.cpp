#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include "core.hpp"
#include "names.hpp"
#include "tensor/filters.hpp"
#include "tensor/simd.hpp"

namespace halvane::core {

namespace {

using Stop = tensor::StopToken;

// Size left by a valid filter; the Python package has refused images that
// are too small already, so a negative size here is a caller's bug.
std::size_t shrunk(std::size_t size, std::size_t by) {
    if (size < by) throw tensor::KernelTooLarge();
    return size - by;
}

tensor::Suppression suppression_of(const std::string& name) {
    return named<tensor::Suppression>(tensor::kSuppressionNames, name, "suppression");
}

tensor::Scale scale_of(const std::string& name) { return named<tensor::Scale>(tensor::kScaleNames, name, "scale"); }

tensor::Border border_of(const std::string& name) { return named<tensor::Border>(tensor::kBorderNames, name, "border"); }

// A C-contiguous 2-D float32, uint8 or uint16 array, read in place.
tensor::SourceImage source_of(const py::array& image) {
    using Pixel = tensor::SourceImage::Pixel;
    Pixel pixel;
    if (py::isinstance<py::array_t<float, py::array::c_style>>(image))
        pixel = Pixel::float32;
    else if (py::isinstance<py::array_t<std::uint8_t, py::array::c_style>>(image))
        pixel = Pixel::uint8;
    else if (py::isinstance<py::array_t<std::uint16_t, py::array::c_style>>(image))
        pixel = Pixel::uint16;
    else
        throw py::type_error("image must be a C-contiguous float32, uint8 or uint16 array");
    if (image.ndim() != 2) throw py::value_error("expected a 2-D image");
    return {image.data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1)), pixel};
}

// The types an edge map can be returned in.
enum class EdgeType { uint8, boolean, float32 };

EdgeType edge_type_of(const std::string& name) {
    return chosen<EdgeType>(
        name, {{"uint8", EdgeType::uint8}, {"bool", EdgeType::boolean}, {"float32", EdgeType::float32}},
        "dtype must be one of uint8, bool, float32");
}

py::dtype numpy_type(EdgeType type) {
    switch (type) {
        case EdgeType::uint8: return py::dtype::of<std::uint8_t>();
        case EdgeType::boolean: return py::dtype::of<bool>();
        case EdgeType::float32: break;
    }
    return py::dtype::of<float>();
}

// Whether `out` is a C-contiguous array of `type`, whatever its byte order is called.
bool holds(const py::object& out, EdgeType type) {
    switch (type) {
        case EdgeType::uint8: return py::isinstance<py::array_t<std::uint8_t, py::array::c_style>>(out);
        case EdgeType::boolean: return py::isinstance<py::array_t<bool, py::array::c_style>>(out);
        case EdgeType::float32: break;
    }
    return py::isinstance<py::array_t<float, py::array::c_style>>(out);
}

// A new rows x cols image that `stage(span, stop)` fills without the lock.
template <typename Stage>
py::array_t<float> filled(std::size_t rows, std::size_t cols, Stage&& stage) {
    auto out = new_image(rows, cols);
    tensor::ImageSpan span = span_of(out);
    without_lock([&](const tensor::StopToken& stop) { stage(span, stop); });
    return out;
}

// Binds a stage that classes each pixel of an image by two thresholds.
using Thresholds = void (*)(tensor::ImageView, tensor::ImageSpan, float, float, const Stop&);
void def_thresholds(py::module_& m, const char* name, Thresholds stage) {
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
    m.attr("SUPPRESSIONS") = names_of(tensor::kSuppressionNames);
    m.attr("SCALES") = names_of(tensor::kScaleNames);
    m.attr("BORDERS") = names_of(tensor::kBorderNames);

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
            std::vector<float> at(q.size());
            without_lock([&](const tensor::StopToken& stop) { tensor::quantiles(in, q.data(), at.data(), q.size(), stop); });
            return at;
        },
        py::arg("image"), py::arg("q"));

    def_thresholds(m, "double_threshold", &tensor::double_threshold);
    def_thresholds(m, "hysteresis", &tensor::hysteresis);

    m.def(
        "canny",
        [](const py::array& image, double low, double high, int times, const std::string& suppression,
           const std::string& scale, const std::string& border, const std::string& dtype,
           const py::object& out, int threads) -> py::array {
            const tensor::SourceImage in = source_of(image);
            const tensor::Border edge = border_of(border);
            const tensor::CannyOptions options{suppression_of(suppression), scale_of(scale), threads};
            if (options.scale == tensor::Scale::quantile && !(low >= 0.0 && low <= high && high <= 1.0))
                throw py::value_error("quantiles must satisfy 0 <= low <= high <= 1");
            const EdgeType type = edge_type_of(dtype);
            // The core refuses times < 1 and threads < 1 before it looks at the output.
            const std::size_t by = edge == tensor::Border::valid && times >= 1 ? tensor::chain_shrink(times) : 0;
            const std::size_t rows = shrunk(in.rows, by), cols = shrunk(in.cols, by);

            // Edges as bytes are written straight from the chain's classes,
            // and only once they are complete, so a failed call leaves
            // `out` as it was. A float map holds the magnitudes in between:
            // a float `out` is filled from a new image at the end.
            std::optional<py::array> result;
            if (!out.is_none()) {
                // the Python package has checked these with its own messages
                if (!holds(out, type)) throw py::value_error("out must be a C-contiguous array of the dtype asked for");
                result = py::reinterpret_borrow<py::array>(out);
                if (result->ndim() != 2 || static_cast<std::size_t>(result->shape(0)) != rows ||
                    static_cast<std::size_t>(result->shape(1)) != cols)
                    throw py::value_error("out must have the result's shape");
                if (!result->writeable()) throw py::value_error("out must be writable");
            } else if (type != EdgeType::float32) {
                result = py::array(numpy_type(type), {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
            }
            if (type != EdgeType::float32) {
                const tensor::EdgeMap map{result->mutable_data(), rows, cols, tensor::EdgeMap::Pixel::uint8,
                                          static_cast<unsigned char>(type == EdgeType::uint8 ? 255 : 1)};
                without_lock([&](const Stop& stop) { tensor::canny(in, edge, map, low, high, times, options, stop); });
                return *result;
            }
            auto edges = new_image(rows, cols);
            tensor::ImageSpan span = span_of(edges);
            void* to = result ? result->mutable_data() : nullptr;
            without_lock([&](const Stop& stop) {
                tensor::canny(in, edge, span, low, high, times, options, stop);
                if (to != nullptr) std::memcpy(to, span.data, rows * cols * sizeof(float));
            });
            if (result) return *result;
            return edges;
        },
        py::arg("image"), py::arg("low"), py::arg("high"), py::arg("times"), py::arg("suppression"),
        py::arg("scale"), py::arg("border"), py::arg("dtype") = "float32", py::arg("out") = py::none(),
        py::arg("threads") = 1);

    // For the benchmarks: where canny's time goes (bench/bench_phases.py).
    m.def("time_canny_phases", [](bool on) { tensor::time_canny_phases(on); }, py::arg("on"));
    m.def("last_canny_phases", [] {
        const tensor::CannyPhases p = tensor::last_canny_phases();
        py::dict ns;
        ns["widen"] = p.widen, ns["blur"] = p.blur, ns["sobel"] = p.sobel, ns["classify"] = p.classify;
        ns["track"] = p.track, ns["output"] = p.output, ns["total"] = p.total;
        return ns;
    });
}

}  // namespace halvane::core
