#include "png_unfilter.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// Sub, Average and Paeth depend on the pixel to the left, so a row is a
// chain of pixels. Sub is a running sum, done a block at a time; for the
// other two, one SSE2 register holds a whole pixel (up to 8 bytes) and the
// chain is as short as it gets. Integer arithmetic only: any way of
// computing gives the same bytes.

namespace tensor::detail {

namespace {

int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

void sub_any(unsigned char* row, std::size_t size, std::size_t bpp) {
    for (std::size_t i = bpp; i < size; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
}

void up_any(unsigned char* row, const unsigned char* prior, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
}

void average_any(unsigned char* row, const unsigned char* prior, std::size_t size, std::size_t bpp) {
    for (std::size_t i = 0; i < bpp && i < size; ++i) row[i] = static_cast<unsigned char>(row[i] + (prior[i] >> 1));
    for (std::size_t i = bpp; i < size; ++i)
        row[i] = static_cast<unsigned char>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
}

void paeth_any(unsigned char* row, const unsigned char* prior, std::size_t size, std::size_t bpp) {
    for (std::size_t i = 0; i < bpp && i < size; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
    for (std::size_t i = bpp; i < size; ++i)
        row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - bpp], prior[i], prior[i - bpp]));
}

// Rows go in blocks of whole pixels, 16 bytes (12 for 3 and 6-byte pixels)
// loaded and stored at once; loading a whole block before storing it keeps
// the processor's store-to-load forwarding out of the chain.
template <std::size_t Bpp>
constexpr std::size_t kBlock = 16 / Bpp * Bpp == 16 ? 16 : 12;

template <int Bytes>
__m128i up_by(__m128i x) {
    if constexpr (Bytes >= 16)
        return _mm_setzero_si128();
    else
        return _mm_slli_si128(x, Bytes);
}

template <int Bytes>
__m128i down_by(__m128i x) {
    if constexpr (Bytes >= 16)
        return _mm_setzero_si128();
    else
        return _mm_srli_si128(x, Bytes);
}

__m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <std::size_t Bytes>
void store_block(unsigned char* p, __m128i v) {
    if constexpr (Bytes == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
        const std::int32_t high = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
        std::memcpy(p + 8, &high, 4);
    }
}

// The pixel that ends a block, alone in the low bytes.
template <std::size_t Bpp>
__m128i last_pixel(__m128i x) {
    constexpr int kBytes = static_cast<int>(kBlock<Bpp>);
    return down_by<16 - static_cast<int>(Bpp)>(up_by<16 - kBytes>(x));
}

// Sum of each pixel and those before it in the block, by doubling shifts.
template <std::size_t Bpp>
__m128i running_sum(__m128i x) {
    constexpr int b = static_cast<int>(Bpp);
    x = _mm_add_epi8(x, up_by<b>(x));
    x = _mm_add_epi8(x, up_by<2 * b>(x));
    x = _mm_add_epi8(x, up_by<4 * b>(x));
    return _mm_add_epi8(x, up_by<8 * b>(x));
}

// Sub is a running sum of pixels. Each block's own sum is made apart from
// the blocks before; what they add (`carry`, their sum in every pixel of
// the block) costs one addition a block on the chain.
template <std::size_t Bpp>
void sub_blocks(unsigned char* row, std::size_t size) {
    __m128i carry = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= size; i += kBlock<Bpp>) {
        const __m128i own = running_sum<Bpp>(load16(row + i));
        store_block<kBlock<Bpp>>(row + i, _mm_add_epi8(own, carry));
        carry = _mm_add_epi8(carry, running_sum<Bpp>(last_pixel<Bpp>(own)));
    }
    for (std::size_t k = i < Bpp ? Bpp : i; k < size; ++k) row[k] = static_cast<unsigned char>(row[k] + row[k - Bpp]);
}

__m128i absolute(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

__m128i pick(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Average and Paeth, pixel by pixel in 16-bit lanes; `a` and `c` carry the
// left and upper-left pixels from one pixel to the next.
struct Average {
    static __m128i next(__m128i x, __m128i a, __m128i b, __m128i) {
        return _mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1));
    }
};

struct Paeth {
    static __m128i next(__m128i x, __m128i a, __m128i b, __m128i c) {
        const __m128i to_b = _mm_sub_epi16(b, c), to_a = _mm_sub_epi16(a, c);
        const __m128i pa = absolute(to_b), pb = absolute(to_a), pc = absolute(_mm_add_epi16(to_b, to_a));
        const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i nearest = pick(_mm_cmpeq_epi16(least, pa), a, pick(_mm_cmpeq_epi16(least, pb), b, c));
        return _mm_add_epi16(x, nearest);
    }
};

template <std::size_t Bpp, int K, class Filter>
void pixel_in_block(__m128i xs, __m128i bs, __m128i& a, __m128i& c, __m128i& out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i b = _mm_unpacklo_epi8(down_by<K* static_cast<int>(Bpp)>(bs), zero);
    const __m128i x = _mm_unpacklo_epi8(down_by<K* static_cast<int>(Bpp)>(xs), zero);
    a = _mm_and_si128(Filter::next(x, a, b, c), _mm_set1_epi16(0xFF));
    c = b;
    // The pixel's bytes alone (the lanes past it hold the next pixels' guesses).
    const __m128i bytes = up_by<16 - static_cast<int>(Bpp)>(_mm_packus_epi16(a, zero));
    out = _mm_or_si128(out, down_by<16 - static_cast<int>(Bpp) - K* static_cast<int>(Bpp)>(bytes));
}

template <std::size_t Bpp, class Filter>
void chain_blocks(unsigned char* row, const unsigned char* prior, std::size_t size) {
    constexpr std::size_t kPixels = kBlock<Bpp> / Bpp;
    __m128i a = _mm_setzero_si128(), c = a;
    std::size_t i = 0;
    for (; i + 16 <= size; i += kBlock<Bpp>) {
        const __m128i xs = load16(row + i), bs = load16(prior + i);
        __m128i out = _mm_setzero_si128();
        pixel_in_block<Bpp, 0, Filter>(xs, bs, a, c, out);
        pixel_in_block<Bpp, 1, Filter>(xs, bs, a, c, out);
        if constexpr (kPixels > 2) {
            pixel_in_block<Bpp, 2, Filter>(xs, bs, a, c, out);
            pixel_in_block<Bpp, 3, Filter>(xs, bs, a, c, out);
        }
        store_block<kBlock<Bpp>>(row + i, out);
    }
    // The last pixels one at a time, with the scalar rule.
    for (std::size_t k = i; k < size; ++k) {
        const int left = k >= Bpp ? row[k - Bpp] : 0, up = prior[k], corner = k >= Bpp ? prior[k - Bpp] : 0;
        const int guess = std::is_same_v<Filter, Paeth> ? paeth(left, up, corner) : (left + up) >> 1;
        row[k] = static_cast<unsigned char>(row[k] + guess);
    }
}

template <std::size_t Bpp>
void unfilter_blocks(int filter, unsigned char* row, const unsigned char* prior, std::size_t size) {
    switch (filter) {
        case 1: sub_blocks<Bpp>(row, size); return;
        case 3: chain_blocks<Bpp, Average>(row, prior, size); return;
        case 4: chain_blocks<Bpp, Paeth>(row, prior, size); return;
        default: return;
    }
}

}  // namespace

bool unfilter_row(int filter, unsigned char* row, const unsigned char* prior, std::size_t size, std::size_t bpp) {
    if (filter == 0) return true;
    if (filter == 2) {
        up_any(row, prior, size);
        return true;
    }
    if (filter > 4 || filter < 0) return false;
    switch (bpp) {
        case 1:
            if (filter == 1) return sub_blocks<1>(row, size), true;
            break;
        case 2:
            if (filter == 1) return sub_blocks<2>(row, size), true;
            break;
        case 3: return unfilter_blocks<3>(filter, row, prior, size), true;
        case 4: return unfilter_blocks<4>(filter, row, prior, size), true;
        case 6: return unfilter_blocks<6>(filter, row, prior, size), true;
        case 8: return unfilter_blocks<8>(filter, row, prior, size), true;
        default: break;
    }
    if (filter == 1)
        sub_any(row, size, bpp);
    else if (filter == 3)
        average_any(row, prior, size, bpp);
    else
        paeth_any(row, prior, size, bpp);
    return true;
}

}  // namespace tensor::detail
