/*
 * Turns a grid of array pieces into padded float rows on demand, and those rows into gradient
 * magnitudes and direction codes. The Window constructor checks the pieces and resolves both
 * orders once, into row sources, column segments and zero columns, so that fill only has to copy
 * or widen. Gradients::compute asks fill for one band of input at a time, blurs it through two
 * alternating buffers and hands the last level to a Sobel kernel. Window keeps bare pointers into
 * the pieces, and Gradients a reference to its Window, so the arrays must outlive the Window and
 * the Window the Gradients.
 */
#include "tile_window.hpp"

#include <algorithm>
#include <cstring>

#include "../filters/kernels.hpp"

namespace halvane::core::tile {

// Heights are taken from the first piece of each row of pieces and widths from the first row; each
// piece is then held to both. Heights of 4 and 2 give row_edges 0, 4, 6.
Window::Window(const Grid& grid, const std::optional<Order>& row_order, const std::optional<Order>& col_order) {
    if (grid.empty() || grid[0].empty()) throw py::value_error("a window needs pieces");
    std::vector<std::size_t> row_edges{0}, col_edges{0};
    for (const auto& line : grid) {
        if (line.size() != grid[0].size()) throw py::value_error("every row of pieces needs as many pieces");
        row_edges.push_back(row_edges.back() + static_cast<std::size_t>(line[0].shape(0)));
    }
    for (const auto& p : grid[0]) col_edges.push_back(col_edges.back() + static_cast<std::size_t>(p.shape(1)));
    for (std::size_t i = 0; i < grid.size(); ++i) {
        pieces_.emplace_back();
        for (std::size_t j = 0; j < grid[i].size(); ++j) {
            const PieceArray& p = grid[i][j];
            if (p.ndim() != 2 || static_cast<std::size_t>(p.shape(0)) != row_edges[i + 1] - row_edges[i] ||
                static_cast<std::size_t>(p.shape(1)) != col_edges[j + 1] - col_edges[j])
                throw py::value_error("the pieces of a window do not fit together");
            Kind kind;
            if (py::isinstance<py::array_t<float>>(p))
                kind = Kind::f32;
            else if (py::isinstance<py::array_t<std::uint8_t>>(p))
                kind = Kind::u8;
            else if (py::isinstance<py::array_t<std::uint16_t>>(p))
                kind = Kind::u16;
            else
                throw py::type_error("a piece must hold float32, uint8 or uint16");
            // fill takes a segment as one run of memory, so neighbouring pixels must be adjacent.
            // With a single column the stride steps nowhere, and NumPy may report any value for
            // it.
            if (p.shape(1) > 1 && p.strides(1) != p.itemsize())
                throw py::value_error("the pieces' rows must be contiguous");
            if (p.strides(0) % p.itemsize() != 0) throw py::value_error("the pieces' rows must be aligned");
            pieces_.back().push_back({static_cast<const char*>(p.data()), p.strides(0), kind});
            // A single float piece makes this false for the whole window.
            integer_ = integer_ && kind != Kind::f32;
        }
    }
    const std::size_t region_rows = row_edges.back(), region_cols = col_edges.back();
    auto order = [](const std::optional<Order>& o, std::size_t n) {
        std::vector<std::int64_t> out;
        if (!o) {
            for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::int64_t>(k));
            return out;
        }
        if (o->ndim() != 1) throw py::value_error("an order must be 1-D");
        out.assign(o->data(), o->data() + o->size());
        for (const std::int64_t v : out)
            if (v < -1 || v >= static_cast<std::int64_t>(n)) throw py::value_error("an order leaves the region");
        return out;
    };
    for (const std::int64_t r : order(row_order, region_rows)) {
        if (r < 0) {
            rows_.push_back({-1, 0});
            continue;
        }
        const auto u = static_cast<std::size_t>(r);
        // The first edge beyond u ends the piece that holds it. With edges 0, 4, 6, row 4 finds
        // index 2, so piece 1 at its row 0. A piece of no height repeats an edge and is passed
        // over.
        const std::size_t i =
            static_cast<std::size_t>(std::upper_bound(row_edges.begin(), row_edges.end(), u) - row_edges.begin()) - 1;
        rows_.push_back({static_cast<std::ptrdiff_t>(i), u - row_edges[i]});
    }
    const std::vector<std::int64_t> cols = order(col_order, region_cols);
    cols_ = cols.size();
    for (std::size_t w = 0; w < cols.size(); ++w) {
        if (cols[w] < 0) {
            zero_cols_.push_back(w);
            continue;
        }
        const auto u = static_cast<std::size_t>(cols[w]);
        const std::size_t j =
            static_cast<std::size_t>(std::upper_bound(col_edges.begin(), col_edges.end(), u) - col_edges.begin()) - 1;
        const std::size_t src = u - col_edges[j];
        if (!segments_.empty()) {
            Segment& last = segments_.back();
            // A run grows only while source and destination both advance by one. The order 0, -1,
            // 1 gives two segments, because the zero column parts their destinations; a mirrored
            // stretch such as 2, 1, 0 gives one segment a column.
            if (last.piece == j && last.src + last.len == src && last.dst + last.len == w) {
                ++last.len;
                continue;
            }
        }
        segments_.push_back({j, src, w, 1});
    }
}

// first + count must stay within rows(). Segments and zero columns together cover each window
// column once, so out needs no clearing beforehand.
void Window::fill(std::size_t first, std::size_t count, float* out) const {
    for (std::size_t w = first; w < first + count; ++w, out += cols_) {
        const RowSource& from = rows_[w];
        if (from.piece < 0) {
            std::fill(out, out + cols_, 0.0f);
            continue;
        }
        const std::vector<PieceRow>& line = pieces_[static_cast<std::size_t>(from.piece)];
        for (const Segment& s : segments_) {
            const PieceRow& p = line[s.piece];
            const char* row = p.data + static_cast<std::ptrdiff_t>(from.row) * p.stride;
            switch (p.kind) {
                case Kind::f32: std::memcpy(out + s.dst, row + s.src * sizeof(float), s.len * sizeof(float)); break;
                case Kind::u8:
                    tensor::simd::kernels().widen_bytes(reinterpret_cast<const std::uint8_t*>(row) + s.src, out + s.dst,
                                                        s.len);
                    break;
                case Kind::u16:
                    tensor::simd::kernels().widen_words(reinterpret_cast<const std::uint16_t*>(row) + s.src,
                                                        out + s.dst, s.len);
                    break;
            }
        }
        for (const std::size_t c : zero_cols_) out[c] = 0.0f;
    }
}

Gradients::Gradients(const Window& window, int times, std::size_t band_rows)
    : window_(window), times_(times), band_rows_(band_rows) {
    const std::size_t shrink = tensor::chain_shrink(times);
    if (window.rows() < shrink || window.cols() < shrink) throw py::value_error("the window is too small");
    rows_ = window.rows() - shrink;
    cols_ = window.cols() - shrink;
    const std::size_t band = std::min(band_rows_, rows_);
    input_ = tensor::detail::Scratch<float>((band + shrink) * window.cols());
    // Level 1 is the tallest and widest, so buffers of its size hold the later levels too. For 2
    // blurs and a band of 24, the input has 34 rows, the levels 30 and 26, and the Sobel leaves
    // 24.
    const std::size_t level_rows = band + tensor::kSobelShrink + tensor::blur_shrink(times - 1);
    for (auto& buffer : level_) buffer = tensor::detail::Scratch<float>(level_rows * (window.cols() - 4));
}

// The buffers are members, so one object serves one call at a time. Nothing is carried between
// bands: the rows two bands share are read and blurred again. With no rows or columns asked for,
// kNoMagnitude comes back.
float Gradients::compute(std::size_t first, std::size_t count, float* m, std::uint8_t* codes, std::size_t code_stride,
                         const Stop& stop, float under) {
    const tensor::simd::KernelTable& k = tensor::simd::kernels();
    const std::size_t shrink = tensor::chain_shrink(times_);
    float largest = tensor::kNoMagnitude;
    if (cols_ == 0) return largest;
    for (std::size_t r0 = 0; r0 < count; r0 += band_rows_) {
        tensor::stop_if_requested(stop);
        const std::size_t band = std::min(band_rows_, count - r0);
        window_.fill(first + r0, band + shrink, input_.get());
        const float* src = input_.get();
        std::size_t src_cols = window_.cols();
        for (int l = 1; l <= times_; ++l) {
            // Level 1 reads input_ and writes level_[1], level 2 writes level_[0], and so on, so
            // no level overwrites the rows it reads.
            float* dst = level_[l % 2].get();
            k.conv(src, src_cols, gaussian_.taps, 5, 5, dst,
                   band + tensor::kSobelShrink + tensor::blur_shrink(times_ - l), src_cols - 4);
            src = dst;
            src_cols -= 4;
        }
        const float top = codes != nullptr
                              ? k.sobel_directions(src, src_cols, m + r0 * cols_, codes + r0 * code_stride, code_stride,
                                                   band, cols_, under, window_.integer(), true, nullptr, 0)
                              : k.sobel_magnitude(src, src_cols, m + r0 * cols_, band, cols_);
        // A comparison with NaN is false, so a NaN never replaces the largest so far.
        if (top > largest) largest = top;
    }
    return largest;
}

}  // namespace halvane::core::tile
