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

// Every sum below starts at its first product and ends with + 0: the same
// bits as adding all its products to 0, in the same order. Until a product
// other than a zero comes, the two differ at most in the sign of a zero,
// and after it not at all; a sum that starts at +0 is never -0, and the
// last + 0 turns a -0 into +0 and changes nothing else. One register fewer
// a sum, without a zero to hold, lets the blur keep nine sums at once.
inline float conv_one(const float* img, std::size_t cols, const float* ker, int krows, int kcols) {
    float acc = img[0] * ker[0];
    for (int k = 0; k < krows; ++k)
        for (int l = k == 0 ? 1 : 0; l < kcols; ++l)
            acc += img[static_cast<std::size_t>(k) * cols + static_cast<std::size_t>(l)] * ker[k * kcols + l];
    return acc + 0.0f;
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
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        const float* p = img + static_cast<std::size_t>(k) * cols;
        T w[5];
#pragma GCC unroll 5
        for (int l = 0; l < 5; ++l) {
            w[l] = Vec::set1(ker[k * 5 + l]);
            // Tied to the sums so far: else the compiler hoists all 25
            // taps to the top, and 25 registers do not fit in 16.
            if (k > 0) __asm__("" : "+v"(w[l]) : "v"(acc[0]));
        }
        // tap by tap across the sums, so that neighbouring additions are independent
#pragma GCC unroll 5
        for (int l = 0; l < 5; ++l) {
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
                const T product = Vec::mul(Vec::load(p + v * W + l), w[l]);
                acc[v] = k == 0 && l == 0 ? product : Vec::add(acc[v], product);
            }
            // and kept in that order: else each sum is emitted whole, one after another
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) __asm__("" : "+v"(acc[v]));
        }
    }
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) Vec::store(out + v * W, Vec::add(acc[v], Vec::zero()));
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
__attribute__((always_inline)) inline void conv5_symmetric_tile(const float* img, std::size_t cols, const T* taps,
                                                                float* out, std::size_t out_cols) {
    T w[6];
#pragma GCC unroll 6
    for (int t = 0; t < 6; ++t) {
        w[t] = taps[t];
        __asm__("" : "+v"(w[t]));  // in a register, not read from memory at every use
    }
    T acc[B][NV];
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
                    const T product = Vec::mul(x, w[kSymmetricTap[k * 5 + l]]);
                    acc[b][v] = k == 0 && l == 0 ? product : Vec::add(acc[b][v], product);
                }
            }
            // kept in this order: else each sum is emitted whole, one after another
#pragma GCC unroll 4
            for (int b = 0; b < B; ++b)
#pragma GCC unroll 4
                for (int v = 0; v < NV; ++v)
                    if (r >= b) __asm__("" : "+v"(acc[b][v]));
        }
    }
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v)
            Vec::store(out + static_cast<std::size_t>(b) * out_cols + v * W, Vec::add(acc[b][v], Vec::zero()));
}

// Tiles of 3 rows by 3 vectors with AVX2: 16 registers hold 9 sums and 6
// taps, and as a sum starts at its first product there is no zero to hold.
// Nine chains of additions hide their latency better than the six of 2 by
// 3 (15.2 cycles a vector here, against 16.6). SSE2 keeps 2 by 3, faster
// there, and AVX-512 its 3 by 2.
constexpr int kBlurTileRows = W == 4 ? 2 : 3;
constexpr int kBlurTileVectors = W == 16 ? 2 : 3;

// A function of its own for each height: inlined into one, the tiles of
// every height spill their sums to the stack.
template <int B>
__attribute__((noinline)) void conv5_symmetric_rows(const float* img, std::size_t cols, const T* w, float* out,
                                                    std::size_t out_cols) {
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
    // the rows left under B in tiles of two where they can be: one row
    // alone has a third of the chains
    std::size_t row = 0;
    for (; row + B <= out_rows && out_rows - row != 4; row += B)
        conv5_symmetric_rows<B>(img + row * cols, cols, w, out + row * out_cols, out_cols);
    for (; row + 2 <= out_rows; row += 2)
        conv5_symmetric_rows<2>(img + row * cols, cols, w, out + row * out_cols, out_cols);
    for (; row < out_rows; ++row) conv5_symmetric_rows<1>(img + row * cols, cols, w, out + row * out_cols, out_cols);
}

// Any kernel size: one vector per step, taps in row-major order.
void conv_any(const float* img, std::size_t cols, const float* ker, int krows, int kcols, float* out,
              std::size_t out_rows, std::size_t out_cols) {
    for (std::size_t row = 0; row < out_rows; ++row) {
        for (std::size_t col = 0; col < out_cols;) {
            if (col + W > out_cols) col = out_cols - W;
            const float* p = img + row * cols + col;
            T acc = Vec::mul(Vec::load(p), Vec::set1(ker[0]));
            for (int k = 0; k < krows; ++k)
                for (int l = k == 0 ? 1 : 0; l < kcols; ++l)
                    acc = Vec::add(acc, Vec::mul(Vec::load(p + static_cast<std::size_t>(k) * cols + l),
                                                 Vec::set1(ker[k * kcols + l])));
            Vec::store(out + row * out_cols + col, Vec::add(acc, Vec::zero()));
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
