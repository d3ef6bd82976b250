#include "class_map.hpp"

#include <cstring>
#include <vector>

#include "shape.hpp"

namespace tensor::detail {

ClassMap::ClassMap(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), stride_(cols + 2), cells_(new std::uint8_t[(rows + 2) * (cols + 2)]) {
    // Only the border needs clearing: classify_row writes every inner cell.
    std::uint8_t* cells = cells_.get();
    std::memset(cells, kClassNone, stride_);
    std::memset(cells + (rows + 1) * stride_, kClassNone, stride_);
    for (std::size_t r = 1; r <= rows; ++r) cells[r * stride_] = cells[r * stride_ + cols + 1] = kClassNone;
}

void ClassMap::classify_row(std::size_t r, const float* values, float low, float high) {
    std::uint8_t* cells = row(r);
    for (std::size_t c = 0; c < cols_; ++c)
        cells[c] = values[c] >= high ? kClassStrong : values[c] >= low ? kClassWeak : kClassNone;
}

void ClassMap::track(const StopToken& stop) {
    const auto s = static_cast<std::ptrdiff_t>(stride_);
    const std::ptrdiff_t around[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    constexpr std::uint64_t kStrongBytes = 0x0202020202020202u;  // kClassStrong in every byte
    std::vector<std::uint8_t*> pending;
    std::size_t grown = 0;

    for (std::size_t r = 0; r < rows_; ++r) {
        if (r % kBandRows == 0) stop_if_requested(stop);
        std::uint8_t* cell = row(r);
        for (std::size_t c = 0; c < cols_;) {
            // skip eight cells at a time while none is strong
            if (c + 8 <= cols_) {
                std::uint64_t eight;
                std::memcpy(&eight, cell + c, sizeof eight);
                if ((eight & kStrongBytes) == 0) {
                    c += 8;
                    continue;
                }
            }
            if (cell[c] == kClassStrong) {
                // grow: a weak pixel becomes strong when it is queued, so
                // it is queued once
                pending.push_back(cell + c);
                while (!pending.empty()) {
                    std::uint8_t* p = pending.back();
                    pending.pop_back();
                    for (const std::ptrdiff_t d : around) {
                        if (p[d] == kClassWeak) {
                            p[d] = kClassStrong;
                            pending.push_back(p + d);
                        }
                    }
                    if (++grown % (kBandRows * 1024) == 0) stop_if_requested(stop);
                }
            }
            ++c;
        }
    }
}

void ClassMap::write_edges(float* out) const {
    for (std::size_t r = 0; r < rows_; ++r) {
        const std::uint8_t* cells = row(r);
        float* o = out + r * cols_;
        for (std::size_t c = 0; c < cols_; ++c) o[c] = cells[c] == kClassStrong ? kStrong : kNone;
    }
}

}  // namespace tensor::detail
