#pragma once
// The gradients a tile keeps across a global step: bits over the window
// (row by row, low bit first) and the kept magnitudes (and direction
// codes) in order. The others read as 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tile_bits.hpp"
#include "tile_common.hpp"

namespace halvane::core::tile {

// Writes the packed gradients row by row. A candidate is a pixel whose
// magnitude times its row's factor is not below `low`. Without codes a
// candidate is compared (>=) with its neighbours only, and one that is not
// a candidate is no larger, so 0 in its place gives the same answer: the
// candidates of the whole window are kept. With codes a candidate is
// compared strictly (>) with a neighbour, which needs its value: the
// candidates within `marked` (the tile) and their neighbours are kept.
class CandidateCut {
public:
    // With the interpreter lock held: the bits' array is made here.
    CandidateCut(std::size_t rows, std::size_t cols, Place marked, bool directed, float low);

    // The window's next row: its magnitudes and codes (null without), and
    // the factor its candidates are scaled by. Any factor no smaller than
    // the one the edges will be scaled by keeps every pixel they need.
    void row(const float* values, const std::uint8_t* codes, float factor, const Stop& stop);

    // After the last row, without the lock.
    void finish();

    // With the lock: (bits, values, codes or None).
    py::tuple result() const;

private:
    // Writes the pending row, once the candidates of the row below it are known.
    void emit();

    std::size_t rows_, cols_, next_ = 0;
    Place marked_;
    bool directed_;
    float low_;
    Bytes bits_;
    BitWriter writer_;
    std::vector<float> values_;
    std::vector<std::uint8_t> codes_;
    // candidates of the row above the pending one, of the pending one, of the row below it
    std::vector<std::uint8_t> above_, here_, below_, column_, kept_;
    // the pending row: given, not yet written
    std::vector<float> pending_values_;
    std::vector<std::uint8_t> pending_codes_;
};

// Reads packed gradients back, a band of rows at a time.
class Packed {
public:
    Packed(const Bytes& bits, const py::array_t<float, py::array::c_style>& values, const std::optional<Bytes>& codes,
           std::size_t rows, std::size_t cols);

    // Rows [first, first + count) into m (and codes, unless null), cols apart.
    void rows(std::size_t first, std::size_t count, float* m, std::uint8_t* codes) const;

private:
    // `count` (at most 64) bits from bit i on, the first in the lowest bit.
    std::uint64_t bits64(std::size_t i, unsigned count) const;

    const std::uint8_t* bits_;
    const float* values_;
    const std::uint8_t* codes_;
    std::size_t cols_;
    std::vector<std::size_t> starts_;
};

// The scale factor 255 / largest of the relative scale (0 for a largest of 0).
inline float factor_of(float largest) { return largest == 0.0f ? 0.0f : 255.0f / largest; }

}  // namespace halvane::core::tile
