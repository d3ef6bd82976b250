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
    static M mand(M a, M b) { return _mm256_and_ps(a, b); }
    static M mor(M a, M b) { return _mm256_or_ps(a, b); }
    static T select(M m, T yes, T no) { return _mm256_blendv_ps(no, yes, m); }
};

#include "kernels_impl.hpp"

}  // namespace
}  // namespace tensor::simd::avx2

namespace tensor::simd {

const KernelTable avx2_kernels = {
    .conv = avx2::conv,
    .sobel_magnitude = avx2::sobel_magnitude,
    .sobel_gradients = avx2::sobel_gradients,
    .scale = avx2::scale,
    .suppress_rows = avx2::suppress_rows,
    .classify = avx2::classify,
};

}  // namespace tensor::simd
