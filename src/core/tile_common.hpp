#pragma once
// What every part of a tile's chain shares: the array types of its
// bindings, the classes and summary codes, where a tile sits in its window.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../filters/bands.hpp"
#include "../filters/class_map.hpp"
#include "core.hpp"

namespace halvane::core::tile {

using Stop = tensor::StopToken;
using tensor::detail::ClassMap;
using Bytes = py::array_t<std::uint8_t, py::array::c_style>;
using Order = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using CodeLine = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;
// Pieces of a window: float32, uint8 or uint16 (whose values float32 holds
// exactly), with contiguous rows, any row stride.
using PieceArray = py::array;
using Grid = std::vector<std::vector<PieceArray>>;

inline constexpr std::size_t kBand = tensor::detail::kBandRows;
inline constexpr std::uint8_t kWeak = tensor::detail::kClassWeak;
inline constexpr std::uint8_t kEdge = tensor::detail::kClassEdge;
// A weak pixel of a component that reaches the tile's border without an edge.
inline constexpr std::uint8_t kOpen = 8;
static_assert(kEdge == 4 && kOpen == 8, "the bit packing reads these bits");
// Summary codes of a border pixel: no component 0, an edge, open components from 2.
inline constexpr std::int32_t kLit = 1, kFirstOpen = 2;
// Magnitude rows computed at once: each band reads 4 times + 2 rows more
// than it gives, so bands grow with `times`, as in the fused chain.
inline std::size_t band_rows_for(int times) {
    return std::max<std::size_t>(kBand, 16u * static_cast<std::size_t>(times));
}

enum class Thin { none, lines, gradient };

Thin thin_of(const std::string& name);

// Where a tile's rows and columns are within its magnitude window.
struct Place {
    std::size_t top, left, rows, cols;
};

Place place_in(std::size_t m_rows, std::size_t m_cols, std::size_t top, std::size_t left, std::size_t rows,
               std::size_t cols);

// rows * cols, refused when it cannot be the size of an array.
std::size_t area(std::size_t rows, std::size_t cols);

template <typename T>
py::array_t<T> new_array2(std::size_t rows, std::size_t cols) {
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

template <typename T>
py::array_t<T> new_array1(std::size_t n) {
    return py::array_t<T>({static_cast<py::ssize_t>(n)});
}

template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
    auto out = new_array1<T>(values.size());
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// The codes' data, checked against the magnitude's shape; null without codes.
const std::uint8_t* codes_of(const std::optional<Bytes>& codes, std::size_t rows, std::size_t cols);

// The bindings, by the file that holds them.
void bind_tile_passes(py::module_& m);
void bind_tile_candidates(py::module_& m);
void bind_tile_light(py::module_& m);
void bind_tile_counts(py::module_& m);

}  // namespace halvane::core::tile
