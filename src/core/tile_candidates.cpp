// The candidate cut: of a tile's gradients, only those that can still
// become edges wait for a global step, packed; the rest of the chain then
// runs from them.

#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "tile_classes.hpp"
#include "tile_common.hpp"
#include "tile_packed.hpp"
#include "tile_settle.hpp"

namespace halvane::core::tile {

void bind_tile_candidates(py::module_& m) {
    // From whole gradients, with one factor for every pixel.
    m.def(
        "tile_prune",
        [](const Image& magnitude, const std::optional<Bytes>& codes, float factor, float low, std::size_t top,
           std::size_t left, std::size_t rows, std::size_t cols) {
            const tensor::ImageView mv = view_of(magnitude);
            const Place at = place_in(mv.rows, mv.cols, top, left, rows, cols);
            const std::uint8_t* c = codes_of(codes, mv.rows, mv.cols);
            CandidateCut cut(mv.rows, mv.cols, c != nullptr ? at : Place{0, 0, mv.rows, mv.cols}, c != nullptr, low);
            without_lock([&](const Stop& stop) {
                for (std::size_t r = 0; r < mv.rows; ++r)
                    cut.row(mv.data + r * mv.cols, c != nullptr ? c + r * mv.cols : nullptr, factor, stop);
                cut.finish();
            });
            return cut.result();
        },
        py::arg("magnitude"), py::arg("codes"), py::arg("factor"), py::arg("low"), py::arg("top"), py::arg("left"),
        py::arg("rows"), py::arg("cols"));

    m.def(
        "tile_edges_packed",
        [](const Bytes& bits, const py::array_t<float, py::array::c_style>& values, const std::optional<Bytes>& codes,
           std::size_t m_rows, std::size_t m_cols, float factor, float low, float high, std::size_t top,
           std::size_t left, std::size_t rows, std::size_t cols, const std::string& suppression) {
            const Packed packed(bits, values, codes, m_rows, m_cols);
            const Place at = place_in(m_rows, m_cols, top, left, rows, cols);
            const Thin thin = thin_of(suppression);
            if (thin == Thin::gradient && !codes) throw py::value_error("gradient suppression needs codes");
            Classifier classifier(m_rows, m_cols, factor, thin, low, high, at);
            return track_in_bands(classifier, m_rows, m_cols, at, kBand, codes.has_value(),
                                  [&](std::size_t first, std::size_t count, float* m, std::uint8_t* band_codes,
                                      const Stop&) { packed.rows(first, count, m, band_codes); });
        },
        py::arg("bits"), py::arg("values"), py::arg("codes"), py::arg("m_rows"), py::arg("m_cols"), py::arg("factor"),
        py::arg("low"), py::arg("high"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"),
        py::arg("suppression"));
}

}  // namespace halvane::core::tile
