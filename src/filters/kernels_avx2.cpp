// AVX2 kernels (built with -mavx2 only: no FMA, so every product is rounded
// before it is added, as in the plain algorithm).
#include <immintrin.h>

#include "kernels.hpp"
#include "tensor/classes.hpp"

namespace tensor::simd::avx2 {
namespace {

struct Vec {
    using T = __m256;
    using M = __m256;
    static constexpr std::size_t W = 8;
    static T load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T set1(float x) { return _mm256_set1_ps(x); }
    static T zero() { return _mm256_setzero_ps(); }
    static T add(T a, T b) { return _mm256_add_ps(a, b); }
    static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T sqrt(T a) { return _mm256_sqrt_ps(a); }
    static T max_gt(T cur, T v) { return _mm256_max_ps(v, cur); }
    static M ge(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static M gt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static T abs(T a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static M mand(M a, M b) { return _mm256_and_ps(a, b); }
    static M mor(M a, M b) { return _mm256_or_ps(a, b); }
    static bool any(M m) { return _mm256_movemask_ps(m) != 0; }
    static bool all(M m) { return _mm256_movemask_ps(m) == 0xff; }
    // lane i true: bit i
    static unsigned bits(M m) { return _mm256_movemask_ps(m); }
    // Sign bits equal and neither NaN.
    static M same_sign(T a, T b) {
        const __m256i differ = _mm256_srai_epi32(_mm256_castps_si256(_mm256_xor_ps(a, b)), 31);
        return _mm256_andnot_ps(_mm256_castsi256_ps(differ), _mm256_cmp_ps(a, b, _CMP_ORD_Q));
    }
    static T select(M m, T yes, T no) { return _mm256_blendv_ps(no, yes, m); }
    // W small whole numbers (0 to 255) to and from W bytes.
    static T load_bytes(const std::uint8_t* p) {
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static void store_bytes(std::uint8_t* p, T v) {
        const __m256i whole = _mm256_cvttps_epi32(v);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
    }
    // Four vectors' bytes in one store, a's first: the packs work within
    // 128-bit halves, so the 4-byte groups come out of order and one
    // permutation puts them back.
    static void store_bytes4(std::uint8_t* p, T a, T b, T c, T d) {
        const __m256i ab = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
        const __m256i cd = _mm256_packs_epi32(_mm256_cvttps_epi32(c), _mm256_cvttps_epi32(d));
        const __m256i bytes = _mm256_packus_epi16(ab, cd);  // a0-3 b0-3 c0-3 d0-3 a4-7 b4-7 c4-7 d4-7
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                            _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
};

#include "kernels_impl.hpp"

}  // namespace

HALVANE_KERNEL_TABLE;

}  // namespace tensor::simd::avx2
