// Baseline kernels: SSE2 is part of every x86-64 CPU.
#include <emmintrin.h>

#include "kernels.hpp"
#include "tensor/classes.hpp"

namespace tensor::simd::sse2 {
namespace {

struct Vec {
    using T = __m128;
    using M = __m128;
    static constexpr std::size_t W = 4;
    static T load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, T v) { _mm_storeu_ps(p, v); }
    static T set1(float x) { return _mm_set1_ps(x); }
    static T zero() { return _mm_setzero_ps(); }
    static T add(T a, T b) { return _mm_add_ps(a, b); }
    static T sub(T a, T b) { return _mm_sub_ps(a, b); }
    static T mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T sqrt(T a) { return _mm_sqrt_ps(a); }
    // v where v > cur, else cur (maxps returns its second operand for NaN).
    static T max_gt(T cur, T v) { return _mm_max_ps(v, cur); }
    static M ge(T a, T b) { return _mm_cmpge_ps(a, b); }  // ordered: false for NaN
    static M gt(T a, T b) { return _mm_cmpgt_ps(a, b); }
    static T abs(T a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static M mand(M a, M b) { return _mm_and_ps(a, b); }
    static M mor(M a, M b) { return _mm_or_ps(a, b); }
    static bool any(M m) { return _mm_movemask_ps(m) != 0; }
    static bool all(M m) { return _mm_movemask_ps(m) == 0xf; }
    // lane i true: bit i
    static unsigned bits(M m) { return _mm_movemask_ps(m); }
    // Sign bits equal and neither NaN.
    static M same_sign(T a, T b) {
        const __m128i differ = _mm_srai_epi32(_mm_castps_si128(_mm_xor_ps(a, b)), 31);
        return _mm_andnot_ps(_mm_castsi128_ps(differ), _mm_cmpord_ps(a, b));
    }
    static T select(M m, T yes, T no) { return _mm_or_ps(_mm_and_ps(m, yes), _mm_andnot_ps(m, no)); }
    // W small whole numbers (0 to 255) to and from W bytes.
    static T load_bytes(const std::uint8_t* p) {
        int four;
        __builtin_memcpy(&four, p, sizeof four);
        const __m128i zero = _mm_setzero_si128();
        const __m128i words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
    }
    static void store_bytes(std::uint8_t* p, T v) {
        const __m128i words = _mm_packs_epi32(_mm_cvttps_epi32(v), _mm_setzero_si128());
        const int four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        __builtin_memcpy(p, &four, sizeof four);
    }
    // Four vectors' bytes in one store, a's first.
    static void store_bytes4(std::uint8_t* p, T a, T b, T c, T d) {
        const __m128i ab = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        const __m128i cd = _mm_packs_epi32(_mm_cvttps_epi32(c), _mm_cvttps_epi32(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(ab, cd));
    }
};

#include "kernels_impl.hpp"

}  // namespace

HALVANE_KERNEL_TABLE;

}  // namespace tensor::simd::sse2
