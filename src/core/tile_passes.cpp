// A tile's passes straight from its window: its gradients whole (kept
// across a global step), or the whole chain on the absolute scale with one
// band of gradients held at a time; and the rest of the chain from whole
// gradients.

#include <memory>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "../filters/kernels.hpp"
#include "tile_classes.hpp"
#include "tile_common.hpp"
#include "tile_settle.hpp"
#include "tile_window.hpp"

namespace halvane::core::tile {

// tile_gradients and tile_edges are two halves of one chain: the first returns the tile's largest
// magnitude, and the second takes a factor, so a scale shared by several tiles can be settled
// between the two calls. tile_canny needs no such step and runs through in one call.
void bind_tile_passes(py::module_& m) {
    m.def(
        "tile_gradients",
        [](const Grid& pieces, const std::optional<Order>& row_order, const std::optional<Order>& col_order, int times,
           bool directed) {
            // Gradients sizes its blur buffers from times - 1, so at least one blur is required.
            if (times < 1) throw py::value_error("times must be >= 1");
            const Window window(pieces, row_order, col_order);
            Gradients gradients(window, times, band_rows_for(times));
            const std::size_t rows = gradients.rows(), cols = gradients.cols();
            auto magnitude = new_image(rows, cols);
            py::object codes = py::none();
            std::uint8_t* code_data = nullptr;
            // The arrays are made and their raw pointers taken while the interpreter lock is held;
            // the computation below runs without it and touches only those pointers.
            if (directed) {
                auto c = new_array2<std::uint8_t>(rows, cols);
                code_data = c.mutable_data();
                codes = c;
            }
            float* m_data = magnitude.mutable_data();
            // No value is passed for under, so it stays 0: the thresholds are not known at this
            // point, and no magnitude may be dropped on their account.
            const float largest = without_lock(
                [&](const Stop& stop) { return gradients.compute(0, rows, m_data, code_data, cols, stop); });
            return py::make_tuple(magnitude, codes, largest);
        },
        py::arg("pieces"), py::arg("row_order"), py::arg("col_order"), py::arg("times"), py::arg("directed"));

    m.def(
        "tile_canny",
        [](const Grid& pieces, const std::optional<Order>& row_order, const std::optional<Order>& col_order, int times,
           const std::string& suppression, float low, float high, std::size_t top, std::size_t left, std::size_t rows,
           std::size_t cols) {
            if (times < 1) throw py::value_error("times must be >= 1");
            const Thin thin = thin_of(suppression);
            // Checked before any window or buffer is built.
            if (thin == Thin::none) throw py::value_error("the chain suppresses by 'lines' or 'gradient'");
            const Window window(pieces, row_order, col_order);
            // Only the bands' magnitude rows (and one more each side) are ever held.
            const std::size_t band = band_rows_for(times);
            // A band of tile rows needs one more magnitude row on each side, so track_in_bands
            // asks for up to band + 2 rows at a time. With buffers of that height, compute()
            // serves each request in a single pass.
            Gradients gradients(window, times, band + 2);
            const Place at = place_in(gradients.rows(), gradients.cols(), top, left, rows, cols);
            // A factor of 1 leaves the magnitudes as they are, so low and high are on the absolute
            // scale.
            Classifier classifier(gradients.rows(), gradients.cols(), 1.0f, thin, low, high, at);
            // magnitudes under low only meet larger ones: as in the fused chain
            const float under = tensor::simd::least_square_reaching(low);
            return track_in_bands(
                classifier, gradients.rows(), gradients.cols(), at, band, thin == Thin::gradient,
                [&](std::size_t first, std::size_t count, float* m, std::uint8_t* codes, const Stop& stop) {
                    // The codes are laid out with the same stride as the magnitudes. When
                    // suppression is by lines, codes is null and compute() makes no use of under.
                    gradients.compute(first, count, m, codes, gradients.cols(), stop, under);
                });
        },
        py::arg("pieces"), py::arg("row_order"), py::arg("col_order"), py::arg("times"), py::arg("suppression"),
        py::arg("low"), py::arg("high"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"));

    m.def(
        "tile_edges",
        [](const Image& magnitude, const std::optional<Bytes>& codes, float factor, float low, float high,
           std::size_t top, std::size_t left, std::size_t rows, std::size_t cols, const std::string& suppression) {
            const tensor::ImageView mv = view_of(magnitude);
            const Place at = place_in(mv.rows, mv.cols, top, left, rows, cols);
            const Thin thin = thin_of(suppression);
            const std::uint8_t* c = codes_of(codes, mv.rows, mv.cols);
            // Gradient suppression reads a direction for its pixels, so magnitudes made with
            // directed = false can only be used with another suppression.
            if (thin == Thin::gradient && c == nullptr) throw py::value_error("gradient suppression needs codes");
            Classifier classifier(mv.rows, mv.cols, factor, thin, low, high, at);
            // The class map is as wide as the whole magnitude array, and left picks out the tile's
            // columns in it.
            return track_tile(mv.cols, left, rows, cols,
                              [&](ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop) {
                                  // The magnitudes are already whole, so one call covers all the
                                  // tile's rows, where tile_canny makes one call per band.
                                  classifier.rows(mv.data, c, 0, mv.rows, 0, rows, classes, tracker, stop);
                              });
        },
        py::arg("magnitude"), py::arg("codes"), py::arg("factor"), py::arg("low"), py::arg("high"), py::arg("top"),
        py::arg("left"), py::arg("rows"), py::arg("cols"), py::arg("suppression"));
}

}  // namespace halvane::core::tile
