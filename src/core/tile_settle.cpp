/*
 * Finishes a tile once its own edges are tracked. It walks the four borders, floods each weak
 * component met there and gives it a number, and records codes along the borders so that
 * components can be matched with those of neighbouring tiles. Then it packs the edge and open
 * cells into bits. The flood must come before the packing, since it is what turns weak cells into
 * open ones.
 */
#include "tile_settle.hpp"

#include <algorithm>

namespace halvane::core::tile {

// The tile must have at least one row and one column, as rows - 1 and cols - 1 are used as
// indexes; track_tile returns early otherwise.
void settle(ClassMap& classes, std::size_t left, std::size_t rows, std::size_t cols, Tracked& t, const Stop& stop) {
    const auto s = static_cast<std::ptrdiff_t>(classes.stride());
    auto cell_at = [&](std::size_t r, std::size_t c) { return classes.scratch_row(r) + left + c; };
    const std::uint8_t* origin = cell_at(0, 0) - s - 1;  // where row -1, column -1 of the tile would be
    // A corner belongs to two borders and is written to both; in a tile of one row each cell goes
    // to top and bottom.
    auto mark = [&](std::size_t r, std::size_t c, std::int32_t code) {
        if (r == 0) t.top[c] = code;
        if (r + 1 == rows) t.bottom[c] = code;
        if (c == 0) t.left[r] = code;
        if (c + 1 == cols) t.right[r] = code;
    };
    std::vector<std::uint8_t*> pending;
    // The cells around the tile are never weak (the map's border, or window
    // columns cleared before tracking), so a flood stays in the tile.
    auto flood = [&](std::uint8_t* seed, std::int32_t code) {
        *seed = kOpen;
        // Cells are marked kOpen before they are pushed, so none is pushed twice.
        pending.push_back(seed);
        while (!pending.empty()) {
            std::uint8_t* p = pending.back();
            pending.pop_back();
            const auto d = static_cast<std::size_t>(p - origin);
            // Undoes the offset of origin: with stride 10, the cell at row 2, column 3 has d = 34,
            // giving 34 / 10 - 1 = 2 and 34 % 10 - 1 = 3.
            const std::size_t r = d / static_cast<std::size_t>(s) - 1, c = d % static_cast<std::size_t>(s) - 1;
            if (r == 0 || c == 0 || r + 1 == rows || c + 1 == cols) mark(r, c, code);
            for (const std::ptrdiff_t step :
                 {-s - 1, -s, -s + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1}, s - 1, s, s + 1}) {
                std::uint8_t* q = p + step;
                if (*q == kWeak) {
                    *q = kOpen;
                    pending.push_back(q);
                }
            }
        }
    };
    // A border cell already flooded is neither kEdge nor kWeak and is skipped, so a component that
    // touches the border several times gets one number.
    auto visit = [&](std::size_t r, std::size_t c) {
        std::uint8_t* p = cell_at(r, c);
        if (*p == kEdge)
            mark(r, c, kLit);
        else if (*p == kWeak)
            flood(p, kFirstOpen + t.count++);
    };
    tensor::stop_if_requested(stop);
    for (std::size_t c = 0; c < cols; ++c) visit(0, c);
    for (std::size_t c = 0; c < cols; ++c) visit(rows - 1, c);
    for (std::size_t r = 0; r < rows; ++r) visit(r, 0);
    for (std::size_t r = 0; r < rows; ++r) visit(r, cols - 1);

    BitWriter edges(t.edges.mutable_data()), open(t.open.mutable_data());
    for (std::size_t r = 0; r < rows; ++r) {
        if (r % kBand == 0) tensor::stop_if_requested(stop);
        const std::uint8_t* cell = cell_at(r, 0);
        std::size_t c = 0;
        for (; c + 8 <= cols; c += 8) {
            const std::uint64_t word = load8(cell + c);
            // The shift brings bit 2 of each cell to the bottom of its byte; the open bits come
            // from bit 3 in the same way.
            edges.push(gather_bits(word >> 2), 8);
            open.push(gather_bits(word >> 3), 8);
        }
        // The leftover columns go one by one, because a load of 8 would take in cells beyond the
        // tile.
        for (; c < cols; ++c) {
            edges.push((cell[c] >> 2) & 1u, 1);
            open.push((cell[c] >> 3) & 1u, 1);
        }
    }
    edges.finish();
    open.finish();
}

// Creates a Python array, so it needs the interpreter lock; track_tile calls it after the work
// done without the lock.
CodeLine line_array(const std::vector<std::int32_t>& codes) {
    CodeLine out(static_cast<py::ssize_t>(codes.size()));
    std::copy(codes.begin(), codes.end(), out.mutable_data());
    return out;
}

}  // namespace halvane::core::tile
