#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tensor/stop.hpp"

namespace tensor::detail {

// The classes of hysteresis tracking, one byte a pixel.
inline constexpr std::uint8_t kClassNone = 0;
inline constexpr std::uint8_t kClassWeak = 1;    // >= low only
inline constexpr std::uint8_t kClassStrong = 2;  // >= high, or joined to such a pixel

// The classes of a rows x cols image inside a border of kClassNone, so that
// tracking looks at all eight neighbours without bounds checks. A quarter of
// the memory of a float map, and a whole row of bytes is tested at once.
class ClassMap {
public:
    ClassMap(std::size_t rows, std::size_t cols);

    // Classes the cols values of image row r.
    void classify_row(std::size_t r, const float* values, float low, float high);
    // Makes strong every weak pixel joined to a strong one through weak
    // pixels, 8-connected.
    void track(const StopToken& stop);
    // kStrong for strong pixels and kNone for the rest, rows x cols.
    void write_edges(float* out) const;

private:
    std::size_t rows_, cols_, stride_;
    std::unique_ptr<std::uint8_t[]> cells_;

    std::uint8_t* row(std::size_t r) const { return cells_.get() + (r + 1) * stride_ + 1; }
};

}  // namespace tensor::detail
