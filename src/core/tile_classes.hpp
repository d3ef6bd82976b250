#pragma once
// Suppression and thresholds of a tile's rows, and the seeds of its edges.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tile_common.hpp"

namespace halvane::core::tile {

// Classes tile rows into `classes`, a map as wide as the magnitude window
// (the tile's columns from at.left): the magnitude times `factor` (unless
// it is 1), suppressed as in the whole image (a window row or column
// without both neighbours is the image's border), classed; then seeds and
// grows the tile's edges through them. The window's columns beside the
// tile are cleared first, so edges never leave the tile.
class Classifier {
public:
    Classifier(std::size_t m_rows, std::size_t m_cols, float factor, Thin thin, float low, float high, Place at);

    // Tile rows [r0, r1), from the magnitude rows [first, last) at m (and
    // their codes at codes), which hold every row those need.
    void rows(const float* m, const std::uint8_t* codes, std::size_t first, std::size_t last, std::size_t r0,
              std::size_t r1, ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop);

private:
    std::size_t m_rows_, m_cols_;
    float factor_;
    Thin thin_;
    float low_, high_;
    Place at_;
    std::uint8_t zero_;  // the class of a suppressed pixel
    std::unique_ptr<float[]> scaled_;
};

}  // namespace halvane::core::tile
