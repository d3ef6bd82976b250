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

// Tiles of B output rows by NV vectors of a symmetric 5x5 kernel, its six
// taps in registers: each pixel vector is loaded once for the rows of the
// tile that use it, so loads do not bound the blur. A tile's input rows
// are walked top to bottom, so each sum still adds its products in kernel
// row-major order. Its first B - 1 rows begin few sums and its last B - 1
// finish few, whose chains of additions alone would wait on each other:
// each of its last rows is taken with one of the next tile's first, tap
// by tap, and the two tiles' sums together fill the adders.

// Pixel vector v of an input row R at p, tap l, into the sums of output
// rows b in [From, To): kernel row R - b.
template <int B, int NV, int R, int From, int To>
__attribute__((always_inline)) inline void add_pixels(const float* p, int l, int v, const T (&w)[6], T (&acc)[B][NV]) {
    T x = Vec::load(p + v * W + l);
    __asm__("" : "+v"(x));  // one load for all its rows, not one each
#pragma GCC unroll 4
    for (int b = From; b < To; ++b) {
        const int k = R - b;
        if (k < 0 || k >= 5) continue;
        const T product = Vec::mul(x, w[kSymmetricTap[k * 5 + l]]);
        acc[b][v] = k == 0 && l == 0 ? product : Vec::add(acc[b][v], product);
    }
}

// Input row R1 of a tile at p1 into the sums of its output rows [From1,
// To1); and, if From2 < To2, input row R2 of the next tile at p2 into its
// rows [From2, To2), tap by tap with the first.
template <int B, int NV, int R1, int From1, int To1, int R2 = 0, int From2 = 0, int To2 = 0>
__attribute__((always_inline)) inline void tile_row(const float* p1, const float* p2, const T (&w)[6],
                                                    T (&acc)[B][NV]) {
#pragma GCC unroll 5
    for (int l = 0; l < 5; ++l) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            add_pixels<B, NV, R1, From1, To1>(p1, l, v, w, acc);
            if constexpr (From2 < To2) add_pixels<B, NV, R2, From2, To2>(p2, l, v, w, acc);
        }
        // kept in this order: else each sum is emitted whole, one after another
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b)
            if ((b >= From1 && b < To1 && R1 >= b) || (b >= From2 && b < To2 && R2 >= b))
#pragma GCC unroll 4
                for (int v = 0; v < NV; ++v) __asm__("" : "+v"(acc[b][v]));
    }
}

// Input rows R .. End - 1 of a tile into all its sums.
template <int B, int NV, int R, int End>
__attribute__((always_inline)) inline void tile_rows(const float* img, std::size_t cols, const T (&w)[6],
                                                     T (&acc)[B][NV]) {
    if constexpr (R < End) {
        const float* p = img + static_cast<std::size_t>(R) * cols;
        __asm__("" : "+r"(p));  // one address a row, not one induction variable per load
        tile_row<B, NV, R, 0, B>(p, nullptr, w, acc);
        tile_rows<B, NV, R + 1, End>(img, cols, w, acc);
    }
}

template <int NV>
__attribute__((always_inline)) inline void store_sums(float* out, const T (&sums)[NV]) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) Vec::store(out + v * W, Vec::add(sums[v], Vec::zero()));
}

// A tile's input rows 5 + J .. B + 3, whose sums of rows J + 1 .. B - 1 are
// stored as each is done, each with input row J of the next tile at `next`
// when Next: those begin its sums of rows 0 .. J, held where the first
// tile's rows 0 .. J were.
template <int B, int NV, int J, bool Next>
__attribute__((always_inline)) inline void tile_ends(const float* img, const float* next, std::size_t cols,
                                                     const T (&w)[6], T (&acc)[B][NV], float* out,
                                                     std::size_t out_cols) {
    if constexpr (J < B - 1) {
        const float* p = img + static_cast<std::size_t>(5 + J) * cols;
        __asm__("" : "+r"(p));
        if constexpr (Next) {
            const float* q = next + static_cast<std::size_t>(J) * cols;
            __asm__("" : "+r"(q));
            tile_row<B, NV, 5 + J, J + 1, B, J, 0, J + 1>(p, q, w, acc);
        } else {
            tile_row<B, NV, 5 + J, J + 1, B>(p, nullptr, w, acc);
        }
        store_sums<NV>(out + static_cast<std::size_t>(J + 1) * out_cols, acc[J + 1]);
        tile_ends<B, NV, J + 1, Next>(img, next, cols, w, acc, out, out_cols);
    }
}

// `tiles` tiles side by side (tiles >= 1), from left to right.
template <int B, int NV>
__attribute__((always_inline)) inline void conv5_symmetric_tiles(const float* img, std::size_t cols, const T (&w)[6],
                                                                 float* out, std::size_t out_cols, std::size_t tiles) {
    constexpr std::size_t step = NV * W;
    T acc[B][NV];
    tile_rows<B, NV, 0, B - 1>(img, cols, w, acc);
    for (std::size_t t = 1; t < tiles; ++t, img += step, out += step) {
        tile_rows<B, NV, B - 1, 5>(img, cols, w, acc);
        store_sums<NV>(out, acc[0]);
        tile_ends<B, NV, 0, true>(img, img + step, cols, w, acc, out, out_cols);
    }
    tile_rows<B, NV, B - 1, 5>(img, cols, w, acc);
    store_sums<NV>(out, acc[0]);
    tile_ends<B, NV, 0, false>(img, nullptr, cols, w, acc, out, out_cols);
}

// Tiles of 4 rows by 2 vectors with AVX2 and SSE2: their 8 sums, the 6
// taps, a pixel and a product fit the 16 registers, and with each tile's
// last rows taken with the next one's first it makes 14.0 cycles a vector
// here against 15.2 for tiles of 3 by 3 one at a time (SSE2: 13.7 against
// 15.9 for 2 by 3). AVX-512, not measured here, keeps its 3 by 2.
constexpr int kBlurTileRows = W == 16 ? 3 : 4;
constexpr int kBlurTileVectors = 2;

// A function of its own for each height: inlined into one, the tiles of
// every height spill their sums to the stack.
template <int B>
__attribute__((noinline)) void conv5_symmetric_rows(const float* img, std::size_t cols, const T* taps, float* out,
                                                    std::size_t out_cols) {
    T w[6];
#pragma GCC unroll 6
    for (int t = 0; t < 6; ++t) {
        w[t] = taps[t];
        __asm__("" : "+v"(w[t]));  // in a register, not read from memory at every use
    }
    constexpr std::size_t NV = kBlurTileVectors;
    const std::size_t wide = out_cols / (NV * W), col = wide * NV * W, narrow = (out_cols - col) / W;
    if (wide > 0) conv5_symmetric_tiles<B, NV>(img, cols, w, out, out_cols, wide);
    if (narrow > 0) conv5_symmetric_tiles<B, 1>(img + col, cols, w, out + col, out_cols, narrow);
    if (col + narrow * W < out_cols)
        conv5_symmetric_tiles<B, 1>(img + out_cols - W, cols, w, out + out_cols - W, out_cols, 1);
}

void conv5_symmetric(const float* img, std::size_t cols, const float* ker, float* out, std::size_t out_rows,
                     std::size_t out_cols) {
    constexpr std::size_t B = kBlurTileRows;
    T w[6];
    for (int t = 0; t < 6; ++t) w[t] = Vec::set1(ker[kSymmetricPlace[t]]);
    // The rows left under B in tiles of three, then of two, where they can
    // be: a row alone has few chains. Four left of tiles of three are 2 + 2.
    std::size_t row = 0;
    for (; row + B <= out_rows && !(B == 3 && out_rows - row == 4); row += B)
        conv5_symmetric_rows<B>(img + row * cols, cols, w, out + row * out_cols, out_cols);
    if constexpr (B > 3) {
        if (row + 3 <= out_rows) {
            conv5_symmetric_rows<3>(img + row * cols, cols, w, out + row * out_cols, out_cols);
            row += 3;
        }
    }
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
