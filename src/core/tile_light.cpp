// The last pass of a tile: its edge map, once the join has said which of
// its open components are lit.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tile_bits.hpp"
#include "tile_common.hpp"

namespace halvane::core::tile {

void bind_tile_light(py::module_& m) {
    m.def(
        "tile_light",
        [](const Bytes& edges, const Bytes& open, std::size_t rows, std::size_t cols, const CodeLine& top_line,
           const CodeLine& bottom_line, const CodeLine& left_line, const CodeLine& right_line, const Flags& lit_flags,
           std::uint8_t on) {
            const std::size_t n = area(rows, cols), bytes = bytes_of_bits(n);
            // Bits are packed across row ends, with no padding per row: a 5 x 5 tile has 25 bits
            // and needs exactly 4 bytes.
            if (static_cast<std::size_t>(edges.size()) != bytes || static_cast<std::size_t>(open.size()) != bytes)
                throw py::value_error("the bits do not match the tile's shape");
            // The flood below indexes these lines by row or column without further checks, so
            // their lengths must match first.
            if (static_cast<std::size_t>(top_line.size()) != cols ||
                static_cast<std::size_t>(bottom_line.size()) != cols ||
                static_cast<std::size_t>(left_line.size()) != rows ||
                static_cast<std::size_t>(right_line.size()) != rows)
                throw py::value_error("the summary does not match the tile's shape");
            const std::int32_t* top = top_line.data();
            const std::int32_t* bottom = bottom_line.data();
            const std::int32_t* left = left_line.data();
            const std::int32_t* right = right_line.data();
            const bool* lit = lit_flags.data();
            const auto lit_count = static_cast<std::size_t>(lit_flags.size());
            auto out = new_array2<std::uint8_t>(rows, cols);
            std::uint8_t* o = out.mutable_data();
            const std::uint8_t* e = edges.data();
            const std::uint8_t* op = open.data();
            without_lock([&](const Stop& stop) {
                // 8 pixels a byte of bits
                std::uint64_t spread[256];
                // Entry v holds the 8 output pixels of one byte of bits: v = 5 sets bytes 0 and 2
                // to `on` and leaves the rest 0. Copying the word out puts byte k at pixel k on a
                // little-endian host.
                for (unsigned v = 0; v < 256; ++v) {
                    spread[v] = 0;
                    for (unsigned k = 0; k < 8; ++k)
                        if ((v >> k) & 1u) spread[v] |= static_cast<std::uint64_t>(on) << (8 * k);
                }
                // Whole bytes write 8 pixels at a time; the remaining n % 8 go one by one, since
                // another 8-byte copy would run past the output. For n = 25 that is 24 pixels and
                // then 1.
                for (std::size_t i = 0; i < n / 8; ++i) std::memcpy(o + 8 * i, &spread[e[i]], 8);
                for (std::size_t i = n / 8 * 8; i < n; ++i) o[i] = bit(e, i) ? on : 0;
                // Without a lit component the edges alone are the answer, so the summary lines
                // need no scan.
                if (std::find(lit, lit + lit_count, true) == lit + lit_count) return;
                // Flood each lit component from its border pixels through open pixels; a
                // pixel is lit once, when it turns `on` (open pixels start at 0).
                std::vector<std::size_t> pending;
                // Codes 0 and 1 name no open component and are passed over. Open components are
                // numbered from 2, so code 5 reads flag 3.
                auto seed = [&](std::size_t r, std::size_t c, std::int32_t code) {
                    if (code < kFirstOpen) return;
                    const auto k = static_cast<std::size_t>(code - kFirstOpen);
                    if (k >= lit_count) throw std::out_of_range("a summary code beyond the lit flags");
                    // A pixel already `on` was reached by an earlier seed of its component, so a
                    // component touching the border in many places is flooded once.
                    if (!lit[k] || o[r * cols + c] == on) return;
                    // Marked before it is pushed, here and in the loop below, so no pixel enters
                    // `pending` twice and the stack cannot outgrow the tile.
                    o[r * cols + c] = on;
                    pending.push_back(r * cols + c);
                    std::size_t grown = 0;
                    while (!pending.empty()) {
                        const std::size_t i = pending.back();
                        pending.pop_back();
                        // The stop token is polled once in kBand * 1024 pixels taken from the
                        // stack, which keeps its cost out of the inner loop; the count restarts
                        // with each seed.
                        if (++grown % (kBand * 1024) == 0) tensor::stop_if_requested(stop);
                        const std::size_t y = i / cols, x = i % cols;
                        // Visits the 3 x 3 block around the pixel, diagonals included, clipped to
                        // the tile. Testing for 0 first keeps the unsigned y - 1 and x - 1 from
                        // wrapping. The centre needs no exception, being `on` already.
                        for (std::size_t v = y == 0 ? 0 : y - 1; v <= std::min(y + 1, rows - 1); ++v)
                            for (std::size_t u = x == 0 ? 0 : x - 1; u <= std::min(x + 1, cols - 1); ++u) {
                                const std::size_t j = v * cols + u;
                                if (o[j] != on && bit(op, j)) {
                                    o[j] = on;
                                    pending.push_back(j);
                                }
                            }
                    }
                };
                // The order of the four sides does not matter. A corner belongs to two lines, and
                // its second visit finds the pixel `on` and returns.
                for (std::size_t c = 0; c < cols; ++c) seed(0, c, top[c]);
                for (std::size_t c = 0; c < cols; ++c) seed(rows - 1, c, bottom[c]);
                for (std::size_t r = 0; r < rows; ++r) seed(r, 0, left[r]);
                for (std::size_t r = 0; r < rows; ++r) seed(r, cols - 1, right[r]);
            });
            return out;
        },
        py::arg("edges"), py::arg("open"), py::arg("rows"), py::arg("cols"), py::arg("top"), py::arg("bottom"),
        py::arg("left"), py::arg("right"), py::arg("lit"), py::arg("on"));
}

}  // namespace halvane::core::tile
