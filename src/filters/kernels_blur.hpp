// Part of kernels_impl.hpp: widening pixels to floats, and the convolution of
// the blur.

// ---- conversion -----------------------------------------------------------

void widen_bytes(const std::uint8_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
#pragma GCC unroll 4
        for (std::size_t v = 0; v < 4; ++v) Vec::store(out + i + v * W, Vec::load_bytes(in + i + v * W));
    }
    for (; i + W <= n; i += W) Vec::store(out + i, Vec::load_bytes(in + i));
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

// A plain loop: each set's compiler makes it vectors of its own width.
void widen_words(const std::uint16_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

// ---- convolution ----------------------------------------------------------

inline float conv_one(const float* img, std::size_t cols, const float* ker, int krows, int kcols) {
    float acc = 0.0f;
    for (int k = 0; k < krows; ++k)
        for (int l = 0; l < kcols; ++l)
            acc += img[static_cast<std::size_t>(k) * cols + static_cast<std::size_t>(l)] * ker[k * kcols + l];
    return acc;
}

void conv_scalar(const float* img, std::size_t cols, const float* ker, int krows, int kcols, float* out,
                 std::size_t out_rows, std::size_t out_cols) {
    for (std::size_t r = 0; r < out_rows; ++r)
        for (std::size_t c = 0; c < out_cols; ++c)
            out[r * out_cols + c] = conv_one(img + r * cols + c, cols, ker, krows, kcols);
}

// One output row of a 5x5 kernel, NV vectors at once: a kernel row's five
// taps are broadcast once for all NV sums, and each sum still adds its 25
// products in row-major order. Loads, not arithmetic, bound the blur, so
// the taps stay in registers and only the pixels are loaded.
template <int NV>
inline void conv5_strip(const float* img, std::size_t cols, const float* ker, float* out) {
    T acc[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[v] = Vec::zero();
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        const float* p = img + static_cast<std::size_t>(k) * cols;
        T w[5];
#pragma GCC unroll 5
        for (int l = 0; l < 5; ++l) {
            w[l] = Vec::set1(ker[k * 5 + l]);
            // Tied to the sums so far: else the compiler hoists all 25
            // taps to the top, and 25 registers do not fit in 16.
            __asm__("" : "+v"(w[l]) : "v"(acc[0]));
        }
        // tap by tap across the sums, so that neighbouring additions are independent
#pragma GCC unroll 5
        for (int l = 0; l < 5; ++l) {
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) acc[v] = Vec::add(acc[v], Vec::mul(Vec::load(p + v * W + l), w[l]));
                // and kept in that order: else each sum is emitted whole, one after another
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) __asm__("" : "+v"(acc[v]));
        }
    }
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) Vec::store(out + v * W, acc[v]);
}

void conv5(const float* img, std::size_t cols, const float* ker, float* out, std::size_t out_rows,
           std::size_t out_cols) {
    constexpr int NV = 8;
    for (std::size_t row = 0; row < out_rows; ++row, img += cols, out += out_cols) {
        std::size_t col = 0;
        for (; col + NV * W <= out_cols; col += NV * W) conv5_strip<NV>(img + col, cols, ker, out + col);
        for (; col + W <= out_cols; col += W) conv5_strip<1>(img + col, cols, ker, out + col);
        if (col < out_cols) conv5_strip<1>(img + out_cols - W, cols, ker, out + out_cols - W);
    }
}

// A 5x5 kernel symmetric about its middle row, its middle column and its
// diagonal (the Gaussian) has six taps; which one each place holds.
constexpr int kSymmetricTap[25] = {0, 1, 2, 1, 0, 1, 3, 4, 3, 1, 2, 4, 5, 4, 2, 1, 3, 4, 3, 1, 0, 1, 2, 1, 0};
constexpr int kSymmetricPlace[6] = {0, 1, 2, 6, 7, 12};  // a place of each tap

bool symmetric5(const float* ker) {
    for (int i = 0; i < 25; ++i)
        if (__builtin_memcmp(&ker[i], &ker[kSymmetricPlace[kSymmetricTap[i]]], sizeof(float)) != 0) return false;
    return true;
}

// B output rows by NV vectors of a symmetric 5x5 kernel, its six taps in
// registers: each pixel vector is loaded once for the B rows that use it,
// so loads no longer bound the blur. Input rows are walked top to bottom,
// so output row b still adds its products in kernel row-major order.
template <int B, int NV>
inline void conv5_symmetric_tile(const float* img, std::size_t cols, const T* taps, float* out, std::size_t out_cols) {
    T w[6];
#pragma GCC unroll 6
    for (int t = 0; t < 6; ++t) {
        w[t] = taps[t];
        __asm__("" : "+v"(w[t]));  // in a register, not read from memory at every use
    }
    T acc[B][NV];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[b][v] = Vec::zero();
#pragma GCC unroll 8
    for (int r = 0; r < B + 4; ++r) {
        const float* p = img + static_cast<std::size_t>(r) * cols;
        __asm__("" : "+r"(p));  // one address a row, not one induction variable per load
#pragma GCC unroll 5
        for (int l = 0; l < 5; ++l) {
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                T x = Vec::load(p + v * W + l);
                __asm__("" : "+v"(x));  // one load for all B rows, not one each
#pragma GCC unroll 4
                for (int b = 0; b < B; ++b) {
                    const int k = r - b;
                    if (k < 0 || k >= 5) continue;
                    acc[b][v] = Vec::add(acc[b][v], Vec::mul(x, w[kSymmetricTap[k * 5 + l]]));
                }
            }
            // kept in this order: else each sum is emitted whole, one after another
#pragma GCC unroll 4
            for (int b = 0; b < B; ++b)
#pragma GCC unroll 4
                for (int v = 0; v < NV; ++v) __asm__("" : "+v"(acc[b][v]));
        }
    }
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) Vec::store(out + static_cast<std::size_t>(b) * out_cols + v * W, acc[b][v]);
}

// Tiles of 2 rows by 3 vectors where 16 registers hold 6 sums, 6 taps, a
// pixel and a product: fewer loads a sum than 3 rows by 2, and 6 chains of
// sums at every row (3 by 2 has 2 at its first and last), which is faster
// with SSE2 and AVX2 here. AVX-512 has 32 registers, and keeps 3 by 2.
constexpr int kBlurTileRows = W == 16 ? 3 : 2;
constexpr int kBlurTileVectors = W == 16 ? 2 : 3;

template <int B>
void conv5_symmetric_rows(const float* img, std::size_t cols, const T* w, float* out, std::size_t out_cols) {
    constexpr int NV = kBlurTileVectors;
    std::size_t col = 0;
    for (; col + NV * W <= out_cols; col += NV * W)
        conv5_symmetric_tile<B, NV>(img + col, cols, w, out + col, out_cols);
    for (; col + W <= out_cols; col += W) conv5_symmetric_tile<B, 1>(img + col, cols, w, out + col, out_cols);
    if (col < out_cols) conv5_symmetric_tile<B, 1>(img + out_cols - W, cols, w, out + out_cols - W, out_cols);
}

void conv5_symmetric(const float* img, std::size_t cols, const float* ker, float* out, std::size_t out_rows,
                     std::size_t out_cols) {
    constexpr std::size_t B = kBlurTileRows;
    T w[6];
    for (int t = 0; t < 6; ++t) w[t] = Vec::set1(ker[kSymmetricPlace[t]]);
    std::size_t row = 0;
    for (; row + B <= out_rows; row += B)
        conv5_symmetric_rows<B>(img + row * cols, cols, w, out + row * out_cols, out_cols);
    for (; row < out_rows; ++row) conv5_symmetric_rows<1>(img + row * cols, cols, w, out + row * out_cols, out_cols);
}

// Any kernel size: one vector per step, taps in row-major order.
void conv_any(const float* img, std::size_t cols, const float* ker, int krows, int kcols, float* out,
              std::size_t out_rows, std::size_t out_cols) {
    for (std::size_t row = 0; row < out_rows; ++row) {
        for (std::size_t col = 0; col < out_cols;) {
            if (col + W > out_cols) col = out_cols - W;
            const float* p = img + row * cols + col;
            T acc = Vec::zero();
            for (int k = 0; k < krows; ++k)
                for (int l = 0; l < kcols; ++l)
                    acc = Vec::add(acc, Vec::mul(Vec::load(p + static_cast<std::size_t>(k) * cols + l),
                                                 Vec::set1(ker[k * kcols + l])));
            Vec::store(out + row * out_cols + col, acc);
            col += W;
        }
    }
}

void conv(const float* img, std::size_t cols, const float* ker, int krows, int kcols, float* out, std::size_t out_rows,
          std::size_t out_cols) {
    if (out_cols < W)
        conv_scalar(img, cols, ker, krows, kcols, out, out_rows, out_cols);
    else if (krows == 5 && kcols == 5 && symmetric5(ker))
        conv5_symmetric(img, cols, ker, out, out_rows, out_cols);
    else if (krows == 5 && kcols == 5)
        conv5(img, cols, ker, out, out_rows, out_cols);
    else
        conv_any(img, cols, ker, krows, kcols, out, out_rows, out_cols);
}
