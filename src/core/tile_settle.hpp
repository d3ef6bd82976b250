#pragma once
// Hysteresis within a tile: its edges tracked through its own classes,
// then the weak components that reach its border left open for the join.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../filters/scratch.hpp"
#include "tile_bits.hpp"
#include "tile_classes.hpp"
#include "tile_common.hpp"

namespace halvane::core::tile {

// The tile's result: edge and open bits (row-major, low bit first, as
// numpy.packbits(..., bitorder="little")) and the codes of its four edges.
struct Tracked {
    Bytes edges, open;
    std::vector<std::int32_t> top, bottom, left, right;
    std::int32_t count = 0;
};

// After tracking: marks kOpen every weak component of the tile (rows x
// cols of the map from column `left`) that reaches the tile's border,
// numbering them in the order their first border pixel is met (top row,
// bottom row, left column, right column), and writes the codes of the
// edges and the bits.
void settle(ClassMap& classes, std::size_t left, std::size_t rows, std::size_t cols, Tracked& t, const Stop& stop);

CodeLine line_array(const std::vector<std::int32_t>& codes);

// The tile's classes and edges (written by fill into a map `width` wide,
// the tile's columns from `left`), settled: (edge bits, open bits, top,
// bottom, left, right, open count).
template <typename Fill>
py::tuple track_tile(std::size_t width, std::size_t left, std::size_t rows, std::size_t cols, Fill&& fill) {
    Tracked t;
    const std::size_t bytes = bytes_of_bits(rows * cols);
    t.edges = new_array1<std::uint8_t>(bytes);
    t.open = new_array1<std::uint8_t>(bytes);
    t.top.assign(cols, 0);
    t.bottom.assign(cols, 0);
    t.left.assign(rows, 0);
    t.right.assign(rows, 0);
    without_lock([&](const Stop& stop) {
        if (rows == 0 || cols == 0) return;
        ClassMap classes(rows, width);
        ClassMap::Tracker tracker;
        fill(classes, tracker, stop);
        settle(classes, left, rows, cols, t, stop);
    });
    return py::make_tuple(t.edges, t.open, line_array(t.top), line_array(t.bottom), line_array(t.left),
                          line_array(t.right), t.count);
}

// track_tile of a tile whose magnitude rows come a band at a time:
// rows(first, count, m, codes, stop) writes the magnitude window's rows
// [first, first + count) into m (and their codes into codes unless it is
// null), m_cols apart. A band of tile rows takes its own rows and one more
// each side, for suppression.
template <typename Rows>
py::tuple track_in_bands(Classifier& classifier, std::size_t m_rows, std::size_t m_cols, Place at, std::size_t band,
                         bool with_codes, Rows&& rows) {
    const tensor::detail::Scratch<float> m((band + 2) * m_cols);
    const tensor::detail::Scratch<std::uint8_t> codes = with_codes
                                                            ? tensor::detail::Scratch<std::uint8_t>((band + 2) * m_cols)
                                                            : tensor::detail::Scratch<std::uint8_t>();
    return track_tile(m_cols, at.left, at.rows, at.cols,
                      [&](ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop) {
                          for (std::size_t r0 = 0; r0 < at.rows; r0 += band) {
                              const std::size_t r1 = std::min(at.rows, r0 + band);
                              const std::size_t first = at.top + r0 == 0 ? 0 : at.top + r0 - 1;
                              const std::size_t last = std::min(m_rows, at.top + r1 + 1);
                              rows(first, last - first, m.get(), codes.get(), stop);
                              classifier.rows(m.get(), codes.get(), first, last, r0, r1, classes, tracker, stop);
                          }
                      });
}

}  // namespace halvane::core::tile
