#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core.hpp"
#include "names.hpp"
#include "tensor/filters.hpp"

namespace halvane::core {

namespace {

using Stop = tensor::StopToken;

tensor::Suppression suppression_of(const std::string& name) {
    return named<tensor::Suppression>(tensor::kSuppressionNames, name, "suppression");
}

tensor::Scale scale_of(const std::string& name) { return named<tensor::Scale>(tensor::kScaleNames, name, "scale"); }

tensor::Border border_of(const std::string& name) {
    return named<tensor::Border>(tensor::kBorderNames, name, "border");
}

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
    return chosen<EdgeType>(name,
                            {{"uint8", EdgeType::uint8}, {"bool", EdgeType::boolean}, {"float32", EdgeType::float32}},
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

}  // namespace

// hv.canny: the fused chain, and the timers of its phases.
void bind_chain(py::module_& m) {
    m.def(
        "canny",
        [](const py::array& image, double low, double high, int times, const std::string& suppression,
           const std::string& scale, const std::string& border, const std::string& dtype, const py::object& out,
           int threads) -> py::array {
            const tensor::SourceImage in = source_of(image);
            const tensor::Border edge = border_of(border);
            const tensor::CannyOptions options{suppression_of(suppression), scale_of(scale), threads};
            const EdgeType type = edge_type_of(dtype);
            // The core refuses times < 1, threads < 1 and quantiles out of order
            // before it looks at the output.
            const std::size_t by = edge == tensor::Border::valid && times >= 1 ? tensor::chain_shrink(times) : 0;
            const std::size_t rows = shrunk(in.rows, by), cols = shrunk(in.cols, by);

            // Edges as bytes are written straight from the chain's classes:
            // into a new array as rows are classed, into `out` only once
            // they are complete, so a failed call leaves `out` as it was.
            // A float map holds the magnitudes in between: a float `out` is
            // filled from a new image at the end.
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
                const tensor::EdgeMap map{result->mutable_data(),
                                          rows,
                                          cols,
                                          tensor::EdgeMap::Pixel::uint8,
                                          static_cast<unsigned char>(type == EdgeType::uint8 ? 255 : 1),
                                          out.is_none()};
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
        py::arg("image"), py::arg("low"), py::arg("high"), py::arg("times"), py::arg("suppression"), py::arg("scale"),
        py::arg("border"), py::arg("dtype") = "float32", py::arg("out") = py::none(), py::arg("threads") = 1);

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
