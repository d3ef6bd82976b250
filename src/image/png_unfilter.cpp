#include "png_unfilter.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Sub, Average and Paeth depend on the pixel to the left, so a row is a
// chain of pixels; for 3 and 4-byte pixels one SSE2 register holds a whole
// pixel and the chain is as short as it gets. Integer arithmetic only: any
// way of computing gives the same bytes.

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

// One pixel of 3 or 4 bytes in and out of the low lanes of a register.
template <std::size_t Bpp>
__m128i load(const unsigned char* p) {
    std::int32_t v = 0;
    std::memcpy(&v, p, Bpp);
    return _mm_cvtsi32_si128(v);
}

template <std::size_t Bpp>
void store(unsigned char* p, __m128i v) {
    const std::int32_t w = _mm_cvtsi128_si32(v);
    std::memcpy(p, &w, Bpp);
}

template <std::size_t Bpp>
void sub_pixels(unsigned char* row, std::size_t size) {
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bpp <= size; i += Bpp) {
        a = _mm_add_epi8(a, load<Bpp>(row + i));
        store<Bpp>(row + i, a);
    }
}

template <std::size_t Bpp>
void average_pixels(unsigned char* row, const unsigned char* prior, std::size_t size) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bpp <= size; i += Bpp) {
        const __m128i b = load<Bpp>(prior + i);
        // (a + b) >> 1 without widening: the rounded-up mean less the odd bit.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(load<Bpp>(row + i), mean);
        store<Bpp>(row + i, a);
    }
}

__m128i absolute(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

__m128i pick(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <std::size_t Bpp>
void paeth_pixels(unsigned char* row, const unsigned char* prior, std::size_t size) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;  // in 16-bit lanes
    for (std::size_t i = 0; i + Bpp <= size; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(load<Bpp>(prior + i), zero);
        const __m128i to_b = _mm_sub_epi16(b, c), to_a = _mm_sub_epi16(a, c);
        const __m128i pa = absolute(to_b), pb = absolute(to_a), pc = absolute(_mm_add_epi16(to_b, to_a));
        const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i nearest =
            pick(_mm_cmpeq_epi16(least, pa), a, pick(_mm_cmpeq_epi16(least, pb), b, c));
        const __m128i x = _mm_unpacklo_epi8(load<Bpp>(row + i), zero);
        a = _mm_and_si128(_mm_add_epi16(x, nearest), _mm_set1_epi16(0xFF));
        store<Bpp>(row + i, _mm_packus_epi16(a, zero));
        c = b;
    }
}

template <std::size_t Bpp>
void unfilter_pixels(int filter, unsigned char* row, const unsigned char* prior, std::size_t size) {
    switch (filter) {
        case 1: sub_pixels<Bpp>(row, size); return;
        case 3: average_pixels<Bpp>(row, prior, size); return;
        case 4: paeth_pixels<Bpp>(row, prior, size); return;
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
    if (bpp == 3 && size % 3 == 0) {
        unfilter_pixels<3>(filter, row, prior, size);
    } else if (bpp == 4 && size % 4 == 0) {
        unfilter_pixels<4>(filter, row, prior, size);
    } else if (filter == 1) {
        sub_any(row, size, bpp);
    } else if (filter == 3) {
        average_any(row, prior, size, bpp);
    } else {
        paeth_any(row, prior, size, bpp);
    }
    return true;
}

}  // namespace tensor::detail
