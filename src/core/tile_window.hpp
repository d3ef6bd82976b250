#pragma once
// A tile's window and its gradients. A window is never assembled whole: it
// is the tile's own block and strips of its neighbours (a grid of pieces),
// read in the padded order of rows and columns band by band, as the blur
// needs them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../filters/gaussian.hpp"
#include "../filters/scratch.hpp"
#include "tile_common.hpp"

namespace halvane::core::tile {

// The window of a tile: a grid of pieces (each row of pieces equally tall,
// each column equally wide) that make a region, read in an order of its
// rows and of its columns (-1: a zero of the constant border).
class Window {
public:
    Window(const Grid& grid, const std::optional<Order>& row_order, const std::optional<Order>& col_order);

    std::size_t rows() const { return rows_.size(); }
    std::size_t cols() const { return cols_; }

    // Window rows [first, first + count) into out, cols() apart.
    void fill(std::size_t first, std::size_t count, float* out) const;
    // Every piece holds integer pixels (uint8 or uint16).
    bool integer() const { return integer_; }

private:
    enum class Kind { f32, u8, u16 };
    struct PieceRow {
        const char* data;
        std::ptrdiff_t stride;  // in bytes
        Kind kind;
    };
    struct RowSource {
        std::ptrdiff_t piece;  // row of pieces, -1 for zeros
        std::size_t row;
    };
    struct Segment {
        std::size_t piece, src, dst, len;
    };
    std::vector<std::vector<PieceRow>> pieces_;
    std::vector<RowSource> rows_;
    std::vector<Segment> segments_;
    std::vector<std::size_t> zero_cols_;
    std::size_t cols_ = 0;
    bool integer_ = true;
};

// Blur `times` times and Sobel, band by band as the fused chain does, on
// rows of a window read as they are needed.
class Gradients {
public:
    // Bands of band_rows magnitude rows: each reads 4 times + 2 more window rows.
    Gradients(const Window& window, int times, std::size_t band_rows);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    // Magnitude rows [first, first + count) into m (cols() apart), their
    // direction codes into codes (code_stride apart) unless it is null.
    // Returns their largest magnitude (NaN never counts).
    // With codes, squares under `under` may come out as magnitude 0 and
    // code 0 (see sobel_directions).
    float compute(std::size_t first, std::size_t count, float* m, std::uint8_t* codes, std::size_t code_stride,
                  const Stop& stop, float under = 0.0f);

private:
    const Window& window_;
    int times_;
    std::size_t rows_, cols_, band_rows_;
    const tensor::detail::GaussianKernel gaussian_;
    tensor::detail::Scratch<float> input_, level_[2];
};

}  // namespace halvane::core::tile
