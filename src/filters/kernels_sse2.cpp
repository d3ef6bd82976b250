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
    static M mand(M a, M b) { return _mm_and_ps(a, b); }
    static M mor(M a, M b) { return _mm_or_ps(a, b); }
    static T select(M m, T yes, T no) { return _mm_or_ps(_mm_and_ps(m, yes), _mm_andnot_ps(m, no)); }
};

#include "kernels_impl.hpp"

}  // namespace
}  // namespace tensor::simd::sse2

namespace tensor::simd {

const KernelTable sse2_kernels = {
    .conv = sse2::conv,
    .sobel_magnitude = sse2::sobel_magnitude,
    .sobel_gradients = sse2::sobel_gradients,
    .scale = sse2::scale,
    .suppress_rows = sse2::suppress_rows,
    .classify = sse2::classify,
};

}  // namespace tensor::simd
