#include "class_map.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "bands.hpp"
#include "kernels.hpp"
#include "tensor/classes.hpp"

namespace tensor::detail {

namespace {

// A word's lowest set bit is then its first cell in memory.
static_assert(std::endian::native == std::endian::little, "the seed scan reads cells as little-endian words");

constexpr std::uint64_t kStrongBytes = 0x0202020202020202u;  // the kClassStrong bit of every byte
// The bits of the cells that an edge grows into: one bit per such cell,
// since no class has both.
constexpr unsigned kGrowable = 3;
static_assert((kClassWeak | kClassStrong) == kGrowable && (kClassEdge & kGrowable) == 0 && kClassNone == 0);

std::uint64_t word_at(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace

ClassMap::ClassMap(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), stride_(cols + 2), size_((rows + 2) * (cols + 2)), cells_(size_) {
    // Only the border needs clearing: classify_row writes every inner cell.
    std::uint8_t* cells = cells_.get();
    std::memset(cells, kClassNone, stride_);
    std::memset(cells + (rows + 1) * stride_, kClassNone, stride_);
    for (std::size_t r = 1; r <= rows; ++r) cells[r * stride_] = cells[r * stride_ + cols + 1] = kClassNone;
}

void ClassMap::classify_row(std::size_t r, const float* values, float low, float high) {
    std::uint8_t* __restrict cells = row(r);
    const std::size_t cols = cols_;  // a byte store could alias the member, which blocks vectorising
    // Without branches, so that the compiler turns it into vector compares:
    // a branch per pixel mispredicts along every edge.
    for (std::size_t c = 0; c < cols; ++c) {
        const unsigned strong = values[c] >= high, weak = values[c] >= low;
        cells[c] = static_cast<std::uint8_t>(strong * kClassStrong | (weak & (strong ^ 1u)) * kClassWeak);
    }
}

void ClassMap::seed(std::size_t r, Tracker& tracker) {
    std::uint8_t* cell = row(r);
    std::size_t c = 0;
    // Most of a row holds no seed: a word of eight cells is tested at
    // once, and a seed's place comes from its bit.
    for (; c + 8 <= cols_; c += 8) {
        for (std::uint64_t bits = word_at(cell + c) & kStrongBytes; bits != 0; bits &= bits - 1) {
            std::uint8_t* seed = cell + c + static_cast<std::size_t>(__builtin_ctzll(bits)) / 8;
            *seed = kClassEdge;
            tracker.pending.push_back(seed);
        }
    }
    for (; c < cols_; ++c)
        if (cell[c] == kClassStrong) {
            cell[c] = kClassEdge;
            tracker.pending.push_back(cell + c);
        }
}

void ClassMap::seed(std::size_t r, const std::uint64_t* strong, Tracker& tracker) {
    std::uint8_t* cell = row(r);
    const std::size_t words = (cols_ + 63) / 64;
    for (std::size_t w = 0; w < words; ++w)
        for (std::uint64_t bits = strong[w]; bits != 0; bits &= bits - 1) {
            std::uint8_t* seed = cell + w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            *seed = kClassEdge;
            tracker.pending.push_back(seed);
        }
}

void ClassMap::grow(Tracker& tracker, std::size_t done, const StopToken& stop) {
    const auto s = static_cast<std::ptrdiff_t>(stride_);
    std::vector<std::uint8_t*>& pending = tracker.pending;
    // the edges that waited for this row's classes
    pending.insert(pending.end(), tracker.waiting.begin(), tracker.waiting.end());
    tracker.waiting.clear();
    // Cells before `first` (the row above the tracker's own) and from
    // `unclassed` on (the row below the last grown one, unless the image
    // ends there), each from its left border cell, are not the tracker's.
    const std::uint8_t* first = tracker.top > 0 ? cells_.get() + tracker.top * stride_ + stride_ : nullptr;
    const std::uint8_t* unclassed = done < rows_ ? cells_.get() + (done + 1) * stride_ : nullptr;

    // A pixel becomes kClassEdge when it is pushed, so each is visited once
    // and never pushed again. The eight neighbours are packed into one mask
    // of their weak and strong bits and only those are visited: a branch
    // per neighbour, or a loop per row, would mispredict all along an edge.
    // (Bytes, not words: the cells were just written, and a wider load
    // would wait for them.)
    const std::ptrdiff_t at[9] = {-s - 1, -s, -s + 1, -1, 0, 1, s - 1, s, s + 1};  // the cell of each pair of bits
    const std::uint8_t* emitted = out_ != nullptr ? tracker.emitted : nullptr;
    while (!pending.empty()) {
        std::uint8_t* p = pending.back();
        pending.pop_back();
        bool up = true, down = true;  // whether the rows above and below are the tracker's
        if (first != nullptr && p - s - 1 < first) {
            tracker.above.push_back(p);
            up = false;
        }
        if (unclassed != nullptr && p + s - 1 >= unclassed) {
            tracker.waiting.push_back(p);
            down = false;
        }
        const std::uint8_t *above = p - s - 1, *below = p + s - 1;
        unsigned open = (p[-1] & kGrowable) << 6 | (p[1] & kGrowable) << 10;
        if (up) open |= (above[0] & kGrowable) | (above[1] & kGrowable) << 2 | (above[2] & kGrowable) << 4;
        if (down) open |= (below[0] & kGrowable) << 12 | (below[1] & kGrowable) << 14 | (below[2] & kGrowable) << 16;
        for (; open != 0; open &= open - 1) {
            std::uint8_t* cell = p + at[__builtin_ctz(open) / 2];
            *cell = kClassEdge;
            if (emitted != nullptr && cell < emitted) emit_late(cell);
            pending.push_back(cell);
        }
        if (++tracker.grown % (kBandRows * 1024) == 0) stop_if_requested(stop);
    }
}

void ClassMap::join(Tracker* trackers, std::size_t count, const StopToken& stop) {
    Tracker all;
    all.emitted = cells_.get() + size_;  // every row is emitted by now, if any is
    for (std::size_t i = 0; i < count; ++i) {
        Tracker& t = trackers[i];
        all.pending.insert(all.pending.end(), t.waiting.begin(), t.waiting.end());
        all.pending.insert(all.pending.end(), t.above.begin(), t.above.end());
    }
    grow(all, rows_, stop);
}

void ClassMap::join_pair(Tracker& upper, Tracker& lower, std::size_t end, const StopToken& stop) {
    Tracker across;
    across.top = upper.top;
    across.emitted = cells_.get() + size_;
    across.pending.swap(upper.waiting);
    across.pending.insert(across.pending.end(), lower.above.begin(), lower.above.end());
    lower.above.clear();
    grow(across, end, stop);
    upper.above.insert(upper.above.end(), across.above.begin(), across.above.end());
    lower.waiting.insert(lower.waiting.end(), across.waiting.begin(), across.waiting.end());
}

void ClassMap::track(const StopToken& stop) {
    Tracker tracker;
    for (std::size_t r = 0; r < rows_; ++r) {
        if (r % kBandRows == 0) stop_if_requested(stop);
        seed(r, tracker);
    }
    grow(tracker, rows_, stop);
}

void ClassMap::emit(Tracker& tracker, std::size_t first, std::size_t last) {
    write_edges(out_, on_, first, last);
    tracker.emitted = row(last) - 1;
}

void ClassMap::emit_late(const std::uint8_t* cell) const {
    const auto at = static_cast<std::size_t>(cell - cells_.get());
    out_[(at / stride_ - 1) * cols_ + at % stride_ - 1] = on_;
}

void ClassMap::write_edges(float* out, std::size_t first, std::size_t last) const {
    const std::size_t cols = cols_;
    for (std::size_t r = first; r < last; ++r) {
        const std::uint8_t* __restrict cells = row(r);
        float* __restrict o = out + r * cols;
        // kStrong * 1 or kStrong * 0 (+0, kNone): no branch, so it vectorises
        for (std::size_t c = 0; c < cols; ++c) o[c] = kStrong * static_cast<float>(cells[c] >= kClassStrong);
    }
}

void ClassMap::write_edges(std::uint8_t* out, std::uint8_t on, std::size_t first, std::size_t last) const {
    // kClassEdge is the only class left at or above kClassStrong
    const simd::KernelTable& k = simd::kernels();
    for (std::size_t r = first; r < last; ++r) k.edge_bytes(row(r), out + r * cols_, cols_, on);
}

}  // namespace tensor::detail
