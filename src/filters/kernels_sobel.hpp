// Part of kernels_impl.hpp: the Sobel magnitude, with gx and gy or alone.

// ---- Sobel ----------------------------------------------------------------

// gx and gy with all nine taps each (a zero tap still turns inf into NaN).
// p0..p2 are the window's three rows.
// The window's taps of gx and of gy, row-major.
constexpr float kSobelX[9] = {-1.0f, 0.0f, 1.0f, -2.0f, 0.0f, 2.0f, -1.0f, 0.0f, 1.0f};
constexpr float kSobelY[9] = {-1.0f, -2.0f, -1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 1.0f};

template <typename V, typename Ops>
inline void sobel_parts_at(const float* p0, const float* p1, const float* p2, V& gx, V& gy) {
    const float* rows[3] = {p0, p1, p2};
    V x[9];
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) x[i] = Ops::load(rows[i / 3] + i % 3);
    gx = Ops::zero();
    gy = Ops::zero();
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) gx = Ops::add(gx, Ops::mul(x[i], Ops::set1(kSobelX[i])));
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) gy = Ops::add(gy, Ops::mul(x[i], Ops::set1(kSobelY[i])));
}

template <typename V, typename Ops>
inline V square_of(V gx, V gy) {
    return Ops::add(Ops::mul(gy, gy), Ops::mul(gx, gx));
}

template <typename V, typename Ops>
inline V magnitude_of(V gx, V gy) {
    return Ops::sqrt(square_of<V, Ops>(gx, gy));
}

template <typename V, typename Ops>
inline V sobel_at(const float* p0, const float* p1, const float* p2) {
    V gx, gy;
    sobel_parts_at<V, Ops>(p0, p1, p2, gx, gy);
    return magnitude_of<V, Ops>(gx, gy);
}

// The same magnitude for a window of finite values, in fewer operations.
// Every partial sum of gx and gy is the one above up to the sign of a zero:
// a zero tap of a finite value adds +-0, which changes nothing else; x * -1
// is -x; -a - b is -(a + b); x * 2 is x + x, overflow included. Squaring
// drops the sign of zero, so the magnitude has the same bits, and the
// direction codes never look at the sign of a zero.
// xij: the window's row i, column j. The doublings are products, not sums,
// x * 2 being x + x: the adders have the rest, and with the Sobel in rows
// of three that took 1.5% off the 1920x1080 chain.
template <typename V, typename Ops>
inline void sobel_finite_parts(V x00, V x01, V x02, V x10, V x12, V x20, V x21, V x22, V& gx, V& gy) {
    V two = Ops::set1(2.0f);
    __asm__("" : "+v"(two));  // else x * 2 is made x + x again
    gx = Ops::sub(x02, x00);
    gx = Ops::sub(gx, Ops::mul(x10, two));
    gx = Ops::add(gx, Ops::mul(x12, two));
    gx = Ops::sub(gx, x20);
    gx = Ops::add(gx, x22);
    const V top = Ops::add(Ops::add(x00, Ops::mul(x01, two)), x02);  // minus the first three partial sums
    gy = Ops::sub(x20, top);
    gy = Ops::add(gy, Ops::mul(x21, two));
    gy = Ops::add(gy, x22);
}

template <typename V, typename Ops>
inline void sobel_finite_parts_at(const float* p0, const float* p1, const float* p2, V& gx, V& gy) {
    sobel_finite_parts<V, Ops>(Ops::load(p0), Ops::load(p0 + 1), Ops::load(p0 + 2), Ops::load(p1), Ops::load(p1 + 2),
                               Ops::load(p2), Ops::load(p2 + 1), Ops::load(p2 + 2), gx, gy);
}

template <typename V, typename Ops>
inline V sobel_finite_at(const float* p0, const float* p1, const float* p2) {
    V gx, gy;
    sobel_finite_parts_at<V, Ops>(p0, p1, p2, gx, gy);
    return magnitude_of<V, Ops>(gx, gy);
}

// The same operations on one float, for images narrower than a vector.
struct Scalar {
    static float load(const float* p) { return *p; }
    static float set1(float x) { return x; }
    static float zero() { return 0.0f; }
    static float add(float a, float b) { return a + b; }
    static float mul(float a, float b) { return a * b; }
    static float sqrt(float a) { return __builtin_sqrtf(a); }
};

// True when a row holds no inf or NaN (x * 0 is then +-0 for all of them).
// Only whether a NaN shows up counts, so four sums keep the additions apart.
bool row_finite(const float* row, std::size_t n) {
    T acc = Vec::zero(), acc1 = Vec::zero(), acc2 = Vec::zero(), acc3 = Vec::zero();
    const T zero = Vec::zero();
    std::size_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        acc = Vec::add(acc, Vec::mul(Vec::load(row + i), zero));
        acc1 = Vec::add(acc1, Vec::mul(Vec::load(row + i + W), zero));
        acc2 = Vec::add(acc2, Vec::mul(Vec::load(row + i + 2 * W), zero));
        acc3 = Vec::add(acc3, Vec::mul(Vec::load(row + i + 3 * W), zero));
    }
    acc = Vec::add(Vec::add(acc, acc1), Vec::add(acc2, acc3));
    for (; i + W <= n; i += W) acc = Vec::add(acc, Vec::mul(Vec::load(row + i), zero));
    float sum = 0.0f;
    for (; i < n; ++i) sum += row[i] * 0.0f;
    float lane[W];
    Vec::store(lane, acc);
    for (std::size_t l = 0; l < W; ++l) sum += lane[l];
    return sum == 0.0f;
}

template <bool Finite>
T sobel_row(const float* p, std::size_t cols, float* o, std::size_t out_cols, T lanes) {
    for (std::size_t c = 0; c < out_cols;) {
        if (c + W > out_cols) c = out_cols - W;
        const T m = Finite ? sobel_finite_at<T, Vec>(p + c, p + cols + c, p + 2 * cols + c)
                           : sobel_at<T, Vec>(p + c, p + cols + c, p + 2 * cols + c);
        Vec::store(o + c, m);
        lanes = Vec::max_gt(lanes, m);
        c += W;
    }
    return lanes;
}

// The largest of per-lane largest magnitudes.
inline float largest_lane(T lanes) {
    float lane[W];
    Vec::store(lane, lanes);
    float largest = kNoMagnitude;
    for (std::size_t i = 0; i < W; ++i)
        if (lane[i] > largest) largest = lane[i];
    return largest;
}

// Calls row(r, finite, lanes) for each output row, finite when the three
// input rows in its reach hold no inf or NaN (those rows take the plain
// form), and returns the largest of the per-lane largest it gives back;
// max is order-free for magnitudes (never -0, NaN skipped).
template <typename Row>
float largest_over_rows(const float* img, std::size_t cols, std::size_t out_rows, Row&& row) {
    auto is_finite = [&](std::size_t r) { return row_finite(img + r * cols, cols); };
    T lanes = Vec::set1(kNoMagnitude);
    bool finite[3] = {is_finite(0), is_finite(1), false};
    for (std::size_t r = 0; r < out_rows; ++r) {
        finite[2] = is_finite(r + 2);
        lanes = row(r, finite[0] && finite[1] && finite[2], lanes);
        finite[0] = finite[1];
        finite[1] = finite[2];
    }
    return largest_lane(lanes);
}

float sobel_magnitude(const float* img, std::size_t cols, float* out, std::size_t out_rows, std::size_t out_cols) {
    float largest = kNoMagnitude;
    if (out_cols < W) {
        for (std::size_t r = 0; r < out_rows; ++r) {
            const float* p = img + r * cols;
            for (std::size_t c = 0; c < out_cols; ++c) {
                const float m = sobel_at<float, Scalar>(p + c, p + cols + c, p + 2 * cols + c);
                out[r * out_cols + c] = m;
                if (m > largest) largest = m;
            }
        }
        return largest;
    }
    return largest_over_rows(img, cols, out_rows, [&](std::size_t r, bool finite, T lanes) {
        const float* p = img + r * cols;
        return finite ? sobel_row<true>(p, cols, out + r * out_cols, out_cols, lanes)
                      : sobel_row<false>(p, cols, out + r * out_cols, out_cols, lanes);
    });
}

// gx, gy and the magnitude kept, all in the plain form: the short form's
// zeros may differ in sign, which the magnitude hides but gx and gy do not.
float sobel_gradients(const float* img, std::size_t cols, float* gx, float* gy, float* out, std::size_t out_rows,
                      std::size_t out_cols) {
    float largest = kNoMagnitude;
    for (std::size_t r = 0; r < out_rows; ++r) {
        const float* p = img + r * cols;
        const std::size_t o = r * out_cols;
        std::size_t c = 0;
        if (out_cols >= W) {
            T lanes = Vec::set1(kNoMagnitude);
            for (; c < out_cols;) {
                if (c + W > out_cols) c = out_cols - W;
                T x, y;
                sobel_parts_at<T, Vec>(p + c, p + cols + c, p + 2 * cols + c, x, y);
                const T m = magnitude_of<T, Vec>(x, y);
                Vec::store(gx + o + c, x);
                Vec::store(gy + o + c, y);
                Vec::store(out + o + c, m);
                lanes = Vec::max_gt(lanes, m);
                c += W;
            }
            float lane[W];
            Vec::store(lane, lanes);
            for (std::size_t i = 0; i < W; ++i)
                if (lane[i] > largest) largest = lane[i];
            continue;
        }
        for (; c < out_cols; ++c) {
            float x, y;
            sobel_parts_at<float, Scalar>(p + c, p + cols + c, p + 2 * cols + c, x, y);
            const float m = magnitude_of<float, Scalar>(x, y);
            gx[o + c] = x;
            gy[o + c] = y;
            out[o + c] = m;
            if (m > largest) largest = m;
        }
    }
    return largest;
}

void scale(float* data, std::size_t n, float factor) {
    const T f = Vec::set1(factor);
    std::size_t i = 0;
    for (; i + W <= n; i += W) Vec::store(data + i, Vec::mul(Vec::load(data + i), f));
    for (; i < n; ++i) data[i] = data[i] * factor;
}
