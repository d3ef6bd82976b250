// One tile of the edge chain, for halvane.dask: the chain's kernels run on
// a window of a larger image, and hysteresis stops at the tile's border,
// leaving open what a neighbour may still light. The passes are in
// tile_passes.cpp and tile_candidates.cpp, the last one in tile_light.cpp,
// the counts of the quantile scale in tile_counts.cpp.

#include "tile_common.hpp"

namespace halvane::core {

namespace tile {

Thin thin_of(const std::string& name) {
    if (name == "none") return Thin::none;
    if (name == "lines") return Thin::lines;
    if (name == "gradient") return Thin::gradient;
    throw py::value_error("suppression must be 'none', 'lines' or 'gradient'");
}

Place place_in(std::size_t m_rows, std::size_t m_cols, std::size_t top, std::size_t left, std::size_t rows,
               std::size_t cols) {
    if (top > m_rows || rows > m_rows - top || left > m_cols || cols > m_cols - left)
        throw py::value_error("the tile must lie in its window");
    return {top, left, rows, cols};
}

std::size_t area(std::size_t rows, std::size_t cols) {
    if (cols != 0 && rows > static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()) / cols)
        throw py::value_error("the shape is too large");
    return rows * cols;
}

const std::uint8_t* codes_of(const std::optional<Bytes>& codes, std::size_t rows, std::size_t cols) {
    if (!codes) return nullptr;
    if (codes->ndim() != 2 || static_cast<std::size_t>(codes->shape(0)) != rows ||
        static_cast<std::size_t>(codes->shape(1)) != cols)
        throw py::value_error("codes must have the magnitude's shape");
    return codes->data();
}

}  // namespace tile

void bind_tiles(py::module_& m) {
    tile::bind_tile_passes(m);
    tile::bind_tile_candidates(m);
    tile::bind_tile_light(m);
    tile::bind_tile_counts(m);
}

}  // namespace halvane::core
