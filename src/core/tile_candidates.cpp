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
#include "tile_window.hpp"

namespace halvane::core::tile {

// tile_candidates and tile_prune both feed a CandidateCut row by row and return its packed result;
// they differ in where the magnitudes come from and in how the factor is chosen. tile_edges_packed
// later takes packed candidates and runs suppression, thresholds and edge tracking on them.
void bind_tile_candidates(py::module_& m) {
    // From the window: the gradients and their cut in one pass, a band at a
    // time, each band's candidates scaled by the window's largest magnitude
    // so far (no larger than the image's, so the factor is no smaller).
    m.def(
        "tile_candidates",
        [](const Grid& pieces, const std::optional<Order>& row_order, const std::optional<Order>& col_order, int times,
           bool directed, float low, std::size_t top, std::size_t left, std::size_t rows, std::size_t cols) {
            // Checked before band_rows_for, where casting a negative `times` to an unsigned size
            // would ask for an enormous band.
            if (times < 1) throw py::value_error("times must be >= 1");
            const Window window(pieces, row_order, col_order);
            // For times = 10 a band has at least 160 rows and reads 42 more than it gives, so the
            // repeated work stays a modest share.
            const std::size_t band = band_rows_for(times);
            Gradients gradients(window, times, band);
            const std::size_t m_rows = gradients.rows(), m_cols = gradients.cols();
            const Place at = place_in(m_rows, m_cols, top, left, rows, cols);
            CandidateCut cut(m_rows, m_cols, directed ? at : Place{0, 0, m_rows, m_cols}, directed, low);
            // Room for one band, overwritten by the next, so the window's whole magnitude is not
            // held at once. The codes get a buffer just when `directed` asks for them.
            const tensor::detail::Scratch<float> m(band * m_cols);
            const tensor::detail::Scratch<std::uint8_t> codes =
                directed ? tensor::detail::Scratch<std::uint8_t>(band * m_cols)
                         : tensor::detail::Scratch<std::uint8_t>();
            const float largest = without_lock([&](const Stop& stop) {
                float largest = tensor::kNoMagnitude;
                for (std::size_t r0 = 0; r0 < m_rows; r0 += band) {
                    // The last band may be short: 400 rows in bands of 160 give counts of 160, 160
                    // and 80.
                    const std::size_t count = std::min(band, m_rows - r0);
                    const float top_of_band = gradients.compute(r0, count, m.get(), codes.get(), m_cols, stop);
                    // The maximum takes in this band before the factor is computed, so no band is
                    // scaled by a maximum below its own. Bands peaking at 50, 200 and 100 are cut
                    // with the factors of 50, 200 and 200. The first may keep pixels that the
                    // final factor would drop, which costs space but loses no candidate.
                    if (top_of_band > largest) largest = top_of_band;
                    const float factor = factor_of(largest);
                    // CandidateCut::row takes no row number, so the rows must arrive from the top,
                    // each once, with finish() after the last. Bands may not be skipped or
                    // reordered.
                    for (std::size_t r = 0; r < count; ++r)
                        cut.row(m.get() + r * m_cols, codes ? codes.get() + r * m_cols : nullptr, factor, stop);
                }
                cut.finish();
                return largest;
            });
            // Built after without_lock returns, since making tuples needs the interpreter lock.
            // The shape goes along because tile_edges_packed asks for m_rows and m_cols, and
            // `largest` covers this window alone.
            return py::make_tuple(cut.result(), py::make_tuple(m_rows, m_cols), largest);
        },
        py::arg("pieces"), py::arg("row_order"), py::arg("col_order"), py::arg("times"), py::arg("directed"),
        py::arg("low"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"));

    // From whole gradients, with one factor for every pixel.
    m.def(
        "tile_prune",
        [](const Image& magnitude, const std::optional<Bytes>& codes, float factor, float low, std::size_t top,
           std::size_t left, std::size_t rows, std::size_t cols) {
            const tensor::ImageView mv = view_of(magnitude);
            const Place at = place_in(mv.rows, mv.cols, top, left, rows, cols);
            const std::uint8_t* c = codes_of(codes, mv.rows, mv.cols);
            // The presence of codes settles both the place given to the cut and whether it is
            // directed, in the same pairing as in tile_candidates, so the two must change
            // together.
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
            // The classifier copies a row of codes for each row it suppresses by gradient, so a
            // null pointer must not get that far. Codes given with another suppression are
            // accepted.
            if (thin == Thin::gradient && !codes) throw py::value_error("gradient suppression needs codes");
            Classifier classifier(m_rows, m_cols, factor, thin, low, high, at);
            // Bands have the plain kBand height here: no blur is recomputed, so there are no extra
            // rows to spread over a taller band. The callback unpacks the rows it is asked for
            // into the band's buffers.
            return track_in_bands(classifier, m_rows, m_cols, at, kBand, codes.has_value(),
                                  [&](std::size_t first, std::size_t count, float* m, std::uint8_t* band_codes,
                                      const Stop&) { packed.rows(first, count, m, band_codes); });
        },
        py::arg("bits"), py::arg("values"), py::arg("codes"), py::arg("m_rows"), py::arg("m_cols"), py::arg("factor"),
        py::arg("low"), py::arg("high"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"),
        py::arg("suppression"));
}

}  // namespace halvane::core::tile
