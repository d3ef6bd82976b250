#include "class_map.hpp"

#include <emmintrin.h>  // SSE2, part of every x86-64 CPU

#include <cstring>
#include <vector>

#include "shape.hpp"

namespace tensor::detail {

namespace {

// Eight cells as one word. Classes are 0, 1 and 2, so bit 0 of a byte says
// weak and bit 1 says strong.
std::uint64_t eight(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

constexpr std::uint64_t kLowBits = 0x0101010101010101u;

// Bit 0 of each byte: the cell at that column is strong and one of its
// eight neighbours is weak, for the eight cells from p on.
std::uint64_t seeds(const std::uint8_t* p, std::size_t stride) {
    const std::uint64_t strong = (eight(p) >> 1) & kLowBits;
    if (strong == 0) return 0;
    std::uint64_t weak = 0;
    for (const std::uint8_t* row : {p - stride, p, p + stride}) weak |= eight(row - 1) | eight(row) | eight(row + 1);
    // a strong cell has bit 0 clear, so the centre adds nothing
    return strong & weak & kLowBits;
}

}  // namespace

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
    // sixteen at a time: comparisons only, so the width changes no result
    const __m128 lo = _mm_set1_ps(low), hi = _mm_set1_ps(high);
    const __m128i one = _mm_set1_epi32(kClassWeak), two = _mm_set1_epi32(kClassStrong);
    auto classes = [&](const float* p) {
        const __m128 x = _mm_loadu_ps(p);
        const __m128i strong = _mm_castps_si128(_mm_cmpge_ps(x, hi));  // ordered: false for NaN
        const __m128i weak = _mm_castps_si128(_mm_cmpge_ps(x, lo));
        return _mm_or_si128(_mm_and_si128(strong, two), _mm_and_si128(_mm_andnot_si128(strong, weak), one));
    };
    std::size_t c = 0;
    for (; c + 16 <= cols_; c += 16) {
        const __m128i low_half = _mm_packs_epi32(classes(values + c), classes(values + c + 4));
        const __m128i high_half = _mm_packs_epi32(classes(values + c + 8), classes(values + c + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + c), _mm_packus_epi16(low_half, high_half));
    }
    for (; c < cols_; ++c)
        cells[c] = values[c] >= high ? kClassStrong : values[c] >= low ? kClassWeak : kClassNone;
}

void ClassMap::track(const StopToken& stop) {
    const auto s = static_cast<std::ptrdiff_t>(stride_);
    const std::ptrdiff_t around[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    std::vector<std::uint8_t*> pending;
    std::size_t grown = 0;

    // grow from p: a weak cell becomes strong when it is queued, so it is
    // queued once
    auto grow = [&](std::uint8_t* p) {
        pending.push_back(p);
        while (!pending.empty()) {
            std::uint8_t* q = pending.back();
            pending.pop_back();
            for (const std::ptrdiff_t d : around) {
                if (q[d] == kClassWeak) {
                    q[d] = kClassStrong;
                    pending.push_back(q + d);
                }
            }
            if (++grown % (kBandRows * 1024) == 0) stop_if_requested(stop);
        }
    };

    // seeds: strong cells with a weak neighbour, found eight at a time
    for (std::size_t r = 0; r < rows_; ++r) {
        if (r % kBandRows == 0) stop_if_requested(stop);
        std::uint8_t* cell = row(r);
        std::size_t c = 0;
        for (; c + 8 <= cols_; c += 8) {
            std::uint64_t found = seeds(cell + c, stride_);
            while (found != 0) {
                grow(cell + c + static_cast<std::size_t>(__builtin_ctzll(found) / 8));
                found &= found - 1;
            }
        }
        for (; c < cols_; ++c)
            if (cell[c] == kClassStrong) grow(cell + c);
    }
}

void ClassMap::write_edges(float* out) const {
    const __m128i two = _mm_set1_epi8(static_cast<char>(kClassStrong));
    const __m128 strong = _mm_set1_ps(kStrong);  // kNone is +0.0: all bits clear
    for (std::size_t r = 0; r < rows_; ++r) {
        const std::uint8_t* cells = row(r);
        float* o = out + r * cols_;
        std::size_t c = 0;
        for (; c + 16 <= cols_; c += 16) {
            // a byte mask of the strong cells, widened to one mask per float
            const __m128i m8 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + c)), two);
            const __m128i m16[2] = {_mm_unpacklo_epi8(m8, m8), _mm_unpackhi_epi8(m8, m8)};
            for (int h = 0; h < 2; ++h) {
                const __m128i m32lo = _mm_unpacklo_epi16(m16[h], m16[h]), m32hi = _mm_unpackhi_epi16(m16[h], m16[h]);
                _mm_storeu_ps(o + c + 8 * h, _mm_and_ps(_mm_castsi128_ps(m32lo), strong));
                _mm_storeu_ps(o + c + 8 * h + 4, _mm_and_ps(_mm_castsi128_ps(m32hi), strong));
            }
        }
        for (; c < cols_; ++c) o[c] = cells[c] == kClassStrong ? kStrong : kNone;
    }
}

}  // namespace tensor::detail
