// AVX-512 kernels (built with -mavx512f only: no FMA).
#include <immintrin.h>

#include "kernels.hpp"
#include "tensor/classes.hpp"

namespace tensor::simd::avx512 {
namespace {

struct Vec {
    using T = __m512;
    using M = __mmask16;
    static constexpr std::size_t W = 16;
    static T load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
    static T set1(float x) { return _mm512_set1_ps(x); }
    static T zero() { return _mm512_setzero_ps(); }
    static T add(T a, T b) { return _mm512_add_ps(a, b); }
    static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
    static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    // The all-lanes masked forms: GCC 12 warns about the unmasked ones'
    // undefined pass-through operand.
    static T sqrt(T a) { return _mm512_mask_sqrt_ps(a, 0xFFFF, a); }
    static T max_gt(T cur, T v) { return _mm512_mask_max_ps(v, 0xFFFF, v, cur); }
    static M ge(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static M gt(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static T abs(T a) { return _mm512_abs_ps(a); }
    static M mand(M a, M b) { return static_cast<M>(a & b); }
    static M mor(M a, M b) { return static_cast<M>(a | b); }
    static bool any(M m) { return m != 0; }
    static bool all(M m) { return m == 0xffff; }
    // lane i true: bit i
    static unsigned bits(M m) { return m; }
    // Sign bits equal and neither NaN.
    static M same_sign(T a, T b) {
        const __m512i signs = _mm512_xor_si512(_mm512_castps_si512(a), _mm512_castps_si512(b));
        return _mm512_mask_cmp_ps_mask(_mm512_cmpge_epi32_mask(signs, _mm512_setzero_si512()), a, b, _CMP_ORD_Q);
    }
    static T select(M m, T yes, T no) { return _mm512_mask_blend_ps(m, no, yes); }
    // W small whole numbers (0 to 255) to and from W bytes.
    static T load_bytes(const std::uint8_t* p) {
        const __m512i whole = _mm512_mask_cvtepu8_epi32(_mm512_setzero_si512(), 0xFFFF,
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), 0xFFFF, whole);
    }
    static void store_bytes(std::uint8_t* p, T v) {
        const __m512i whole = _mm512_mask_cvttps_epi32(_mm512_setzero_si512(), 0xFFFF, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_mask_cvtepi32_epi8(_mm_setzero_si128(), 0xFFFF, whole));
    }
    // Four vectors' bytes, a's first (vpmovdb already gives one store each).
    static void store_bytes4(std::uint8_t* p, T a, T b, T c, T d) {
        store_bytes(p, a);
        store_bytes(p + W, b);
        store_bytes(p + 2 * W, c);
        store_bytes(p + 3 * W, d);
    }
};

#include "kernels_impl.hpp"

}  // namespace

HALVANE_KERNEL_TABLE;

}  // namespace tensor::simd::avx512
