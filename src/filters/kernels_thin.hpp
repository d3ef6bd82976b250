// Part of kernels_impl.hpp: non-maximum suppression (along lines, or along
// the gradient, with the Sobel that makes its direction codes), thresholds,
// and suppression and classes in one pass.

// ---- non-maximum suppression ---------------------------------------------

void suppress_rows(const float* in, float* out, std::size_t cols, std::size_t count) {
    const std::size_t last = cols - 1;  // the right border column
    for (std::size_t r = 0; r < count; ++r) {
        const float* mid = in + r * cols;
        const float* up = mid - cols;
        const float* down = mid + cols;
        float* o = out + r * cols;
        o[0] = o[last] = 0.0f;
        if (last - 1 < W) {
            for (std::size_t c = 1; c < last; ++c) {
                const float x = mid[c];
                const bool keep = (x >= mid[c - 1] && x >= mid[c + 1]) || (x >= up[c] && x >= down[c]) ||
                                  (x >= up[c - 1] && x >= down[c + 1]) || (x >= up[c + 1] && x >= down[c - 1]);
                o[c] = keep ? x : 0.0f;
            }
            continue;
        }
        const T zero = Vec::zero();
        for (std::size_t c = 1; c < last;) {
            if (c + W > last) c = last - W;
            const T x = Vec::load(mid + c);
            const M horizontal = Vec::mand(Vec::ge(x, Vec::load(mid + c - 1)), Vec::ge(x, Vec::load(mid + c + 1)));
            const M vertical = Vec::mand(Vec::ge(x, Vec::load(up + c)), Vec::ge(x, Vec::load(down + c)));
            const M diagonal = Vec::mand(Vec::ge(x, Vec::load(up + c - 1)), Vec::ge(x, Vec::load(down + c + 1)));
            const M anti = Vec::mand(Vec::ge(x, Vec::load(up + c + 1)), Vec::ge(x, Vec::load(down + c - 1)));
            const M keep = Vec::mor(Vec::mor(horizontal, vertical), Vec::mor(diagonal, anti));
            Vec::store(o + c, Vec::select(keep, x, zero));
            c += W;
        }
    }
}

// ---- thresholds ----------------------------------------------------------

void classify(const float* in, float* out, std::size_t n, float low, float high) {
    const T lo = Vec::set1(low), hi = Vec::set1(high);
    const T strong = Vec::set1(kStrong), weak = Vec::set1(kWeak), none = Vec::set1(kNone);
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const T x = Vec::load(in + i);
        Vec::store(out + i, Vec::select(Vec::ge(x, hi), strong, Vec::select(Vec::ge(x, lo), weak, none)));
    }
    for (; i < n; ++i) out[i] = in[i] >= high ? kStrong : in[i] >= low ? kWeak : kNone;
}

// ---- suppression along the gradient --------------------------------------

// Masks and selects on one float, for rows narrower than a vector.
struct ScalarMasks {
    using T = float;
    using M = bool;
    static float load(const float* p) { return *p; }
    static float set1(float x) { return x; }
    static float zero() { return 0.0f; }
    static float mul(float a, float b) { return a * b; }
    static float abs(float a) { return __builtin_fabsf(a); }
    static bool ge(float a, float b) { return a >= b; }
    static bool gt(float a, float b) { return a > b; }
    static bool mand(bool a, bool b) { return a && b; }
    static bool mor(bool a, bool b) { return a || b; }
    static bool same_sign(float a, float b) {
        return !__builtin_isnan(a) && !__builtin_isnan(b) && __builtin_signbit(a) == __builtin_signbit(b);
    }
    static float select(bool m, float yes, float no) { return m ? yes : no; }
    static float load_bytes(const std::uint8_t* p) { return static_cast<float>(*p); }
    static void store_bytes(std::uint8_t* p, float v) { *p = static_cast<std::uint8_t>(v); }
};

// The direction code as a float: the first sector test that holds wins, so
// a zero gradient is kLeftRight, and a NaN in gx or gy falls through to
// kUpRightDownLeft. The diagonal sectors are reached only with gx and gy
// both non-zero, so the sign of a zero never matters, and there "both
// positive or both negative" is "sign bits equal, neither NaN".
template <typename Ops>
inline typename Ops::T direction_of(typename Ops::T gx, typename Ops::T gy) {
    using V = typename Ops::T;
    const V ax = Ops::abs(gx), ay = Ops::abs(gy);
    const auto row = Ops::ge(Ops::mul(ax, Ops::set1(kTan22)), ay);
    const auto column = Ops::ge(ay, Ops::mul(ax, Ops::set1(kTan67)));
    const auto same_sign = Ops::same_sign(gx, gy);
    return Ops::select(row, Ops::set1(kLeftRight),
                       Ops::select(column, Ops::set1(kUpDown),
                                   Ops::select(same_sign, Ops::set1(kUpLeftDownRight), Ops::set1(kUpRightDownLeft))));
}

// Whether every lane of all N squares of gradients is under `under`.
template <int N>
inline bool all_under(T under, const T (&m)[N]) {
    auto cut = Vec::gt(under, m[0]);
#pragma GCC unroll 4
    for (int i = 1; i < N; ++i) cut = Vec::mand(cut, Vec::gt(under, m[i]));
    return Vec::all(cut);
}

// Marks vectors first .. last (indices of W columns) of a row as live.
inline void mark_live(std::uint64_t* live, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) live[i / 64] |= std::uint64_t{1} << (i % 64);
}

// NV vectors of a row from column c on: magnitudes, codes and the largest.
// Where every square of their gradients is under `under`, the magnitudes
// and codes are 0 instead, and the largest is left as it was; else the
// vectors are marked in `live` (unless it is null).
template <bool Finite, int NV>
inline T sobel_directions_at(const float* p, std::size_t cols, float* o, T* d, std::size_t c, T lanes, T under,
                             std::uint64_t* live) {
    T x[NV], y[NV], m[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
        const std::size_t at = c + v * W;
        if (Finite)
            sobel_finite_parts_at<T, Vec>(p + at, p + cols + at, p + 2 * cols + at, x[v], y[v]);
        else
            sobel_parts_at<T, Vec>(p + at, p + cols + at, p + 2 * cols + at, x[v], y[v]);
    }
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) m[v] = square_of<T, Vec>(x[v], y[v]);
    if (all_under(under, m)) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            Vec::store(o + c + v * W, Vec::zero());
            d[v] = Vec::zero();
        }
        return lanes;
    }
    if (live != nullptr) mark_live(live, c / W, c / W + NV - 1);
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
        m[v] = Vec::sqrt(m[v]);
        __asm__("" : "+v"(m[v]));  // the square roots start before the codes are worked out
    }
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
        Vec::store(o + c + v * W, m[v]);
        d[v] = direction_of<Vec>(x[v], y[v]);
        lanes = Vec::max_gt(lanes, m[v]);
    }
    return lanes;
}

// A row's vectors from column c on, one at a time, the last flush with the
// row's end.
template <bool Finite>
T sobel_directions_tail(const float* p, std::size_t cols, float* o, std::uint8_t* code, std::size_t c,
                        std::size_t out_cols, T lanes, std::uint64_t* live) {
    if (live != nullptr && c < out_cols) mark_live(live, c / W, (out_cols - 1) / W);
    for (; c < out_cols;) {
        if (c + W > out_cols) c = out_cols - W;
        T x, y;
        if (Finite)
            sobel_finite_parts_at<T, Vec>(p + c, p + cols + c, p + 2 * cols + c, x, y);
        else
            sobel_parts_at<T, Vec>(p + c, p + cols + c, p + 2 * cols + c, x, y);
        const T m = magnitude_of<T, Vec>(x, y);
        Vec::store(o + c, m);
        Vec::store_bytes(code + c, direction_of<Vec>(x, y));
        lanes = Vec::max_gt(lanes, m);
        c += W;
    }
    return lanes;
}

template <bool Finite>
T sobel_directions_row(const float* p, std::size_t cols, float* o, std::uint8_t* code, std::size_t out_cols, T lanes,
                       T under, std::uint64_t* live) {
    // Four vectors at a time, their codes in one store. One cut test for
    // all four mispredicts less often than one for each two, at the edge
    // of every flat stretch, and that outweighs what fewer cuts cost.
    std::size_t c = 0;
    for (; c + 4 * W <= out_cols; c += 4 * W) {
        T d[4];
        lanes = sobel_directions_at<Finite, 4>(p, cols, o, d, c, lanes, under, live);
        Vec::store_bytes4(code + c, d[0], d[1], d[2], d[3]);
    }
    return sobel_directions_tail<Finite>(p, cols, o, code, c, out_cols, lanes, live);
}

// Output rows r to r + 2 of finite input at once, from input rows r to
// r + 4, a vector of each row a step: the three middle rows are loaded once
// for all that use them, and one cut test serves the three vectors. 1.5%
// off the 1920x1080 chain against two rows of two vectors a step; four rows
// spill their gradients. Without Largest the lanes are left as they are.
// A step not cut marks its vector in the three rows' `live` words.
template <bool Largest>
T sobel_directions_three(const float* p, std::size_t cols, float* o, std::size_t out_cols, std::uint8_t* code,
                         std::size_t code_stride, T lanes, T under, std::uint64_t* live, std::size_t live_stride) {
    constexpr int R = 3;
    // The codes of cut vectors are 0: the rows' codes are cleared first, in
    // long stores, and a cut vector stores no code of its own.
#pragma GCC unroll 3
    for (int k = 0; k < R; ++k) __builtin_memset(code + static_cast<std::size_t>(k) * code_stride, 0, out_cols);
    std::size_t c = 0;
    for (; c + W <= out_cols; c += W) {
        T a[R + 2][3];
#pragma GCC unroll 5
        for (int i = 0; i < R + 2; ++i) {
            const float* q = p + static_cast<std::size_t>(i) * cols + c;
            a[i][0] = Vec::load(q);
            a[i][1] = Vec::load(q + 1);
            a[i][2] = Vec::load(q + 2);
        }
        T x[R], y[R], m[R];
#pragma GCC unroll 3
        for (int k = 0; k < R; ++k) {
            sobel_finite_parts<T, Vec>(a[k][0], a[k][1], a[k][2], a[k + 1][0], a[k + 1][2], a[k + 2][0], a[k + 2][1],
                                       a[k + 2][2], x[k], y[k]);
            m[k] = square_of<T, Vec>(x[k], y[k]);
        }
        if (all_under(under, m)) {
#pragma GCC unroll 3
            for (int k = 0; k < R; ++k) Vec::store(o + static_cast<std::size_t>(k) * out_cols + c, Vec::zero());
            continue;
        }
        if (live != nullptr)
            for (int k = 0; k < R; ++k) mark_live(live + static_cast<std::size_t>(k) * live_stride, c / W, c / W);
#pragma GCC unroll 3
        for (int k = 0; k < R; ++k) {
            const T root = Vec::sqrt(m[k]);
            Vec::store(o + static_cast<std::size_t>(k) * out_cols + c, root);
            Vec::store_bytes(code + static_cast<std::size_t>(k) * code_stride + c, direction_of<Vec>(x[k], y[k]));
            if (Largest)
                lanes = Vec::max_gt(lanes, root);
            else
                __asm__("" ::"v"(root));  // each root and code in turn, not all roots first
        }
    }
#pragma GCC unroll 3
    for (int k = 0; k < R; ++k)
        lanes = sobel_directions_tail<true>(
            p + static_cast<std::size_t>(k) * cols, cols, o + static_cast<std::size_t>(k) * out_cols,
            code + static_cast<std::size_t>(k) * code_stride, c, out_cols, lanes,
            live == nullptr ? nullptr : live + static_cast<std::size_t>(k) * live_stride);
    return lanes;
}

// The Sobel magnitude as sobel_magnitude, with the direction code of each
// pixel instead of gx and gy: row r's codes start at codes + r * code_stride.
float sobel_directions(const float* img, std::size_t cols, float* out, std::uint8_t* codes, std::size_t code_stride,
                       std::size_t out_rows, std::size_t out_cols, float under, bool finite, bool find_largest,
                       std::uint64_t* live, std::size_t live_stride) {
    float largest = kNoMagnitude;
    if (live != nullptr)
        for (std::size_t r = 0; r < out_rows; ++r)
            for (std::size_t w = 0; w < live_words(out_cols); ++w) live[r * live_stride + w] = 0;
    auto live_row = [&](std::size_t r) { return live == nullptr ? nullptr : live + r * live_stride; };
    if (out_cols < W) {
        for (std::size_t r = 0; r < out_rows; ++r) {
            if (live != nullptr && out_cols > 0) mark_live(live_row(r), 0, (out_cols - 1) / W);  // none cut
            const float* p = img + r * cols;
            for (std::size_t c = 0; c < out_cols; ++c) {
                float x, y;
                sobel_parts_at<float, Scalar>(p + c, p + cols + c, p + 2 * cols + c, x, y);
                const float m = magnitude_of<float, Scalar>(x, y);
                out[r * out_cols + c] = m;
                ScalarMasks::store_bytes(codes + r * code_stride + c, direction_of<ScalarMasks>(x, y));
                if (m > largest) largest = m;
            }
        }
        return find_largest ? largest : kNoMagnitude;
    }
    const T cut = Vec::set1(under);
    if (finite) {
        T lanes = Vec::set1(kNoMagnitude);
        std::size_t r = 0;
        for (; r + 3 <= out_rows; r += 3) {
            const float* p = img + r * cols;
            float* o = out + r * out_cols;
            std::uint8_t* code = codes + r * code_stride;
            lanes = find_largest ? sobel_directions_three<true>(p, cols, o, out_cols, code, code_stride, lanes, cut,
                                                                live_row(r), live_stride)
                                 : sobel_directions_three<false>(p, cols, o, out_cols, code, code_stride, lanes, cut,
                                                                 live_row(r), live_stride);
        }
        // the one or two rows left
        for (; r < out_rows; ++r)
            lanes = sobel_directions_row<true>(img + r * cols, cols, out + r * out_cols, codes + r * code_stride,
                                               out_cols, lanes, cut, live_row(r));
        return find_largest ? largest_lane(lanes) : kNoMagnitude;
    }
    largest = largest_over_rows(img, cols, out_rows, [&](std::size_t r, bool finite_rows, T lanes) {
        const float* p = img + r * cols;
        float* o = out + r * out_cols;
        std::uint8_t* code = codes + r * code_stride;
        return finite_rows ? sobel_directions_row<true>(p, cols, o, code, out_cols, lanes, cut, live_row(r))
                           : sobel_directions_row<false>(p, cols, o, code, out_cols, lanes, cut, live_row(r));
    });
    return find_largest ? largest : kNoMagnitude;
}

void gradient_directions(const float* gx, const float* gy, std::uint8_t* codes, std::size_t n) {
    if (n < W) {
        for (std::size_t i = 0; i < n; ++i)
            ScalarMasks::store_bytes(codes + i, direction_of<ScalarMasks>(gx[i], gy[i]));
        return;
    }
    for (std::size_t i = 0; i < n;) {
        if (i + W > n) i = n - W;
        Vec::store_bytes(codes + i, direction_of<Vec>(Vec::load(gx + i), Vec::load(gy + i)));
        i += W;
    }
}

// A pixel stays when it is larger than its neighbour before it (left, up,
// up-left or up-right) and at least as large as the one after it: of two
// equal maxima side by side, the first stays and the second goes.
template <typename Ops>
inline typename Ops::T directed_at(const float* up, const float* mid, const float* down, const std::uint8_t* code) {
    using V = typename Ops::T;
    const V c = Ops::load_bytes(code);
    const auto is_row = Ops::gt(Ops::set1(0.5f), c), is_column = Ops::gt(Ops::set1(1.5f), c);
    const auto is_down_right = Ops::gt(Ops::set1(2.5f), c);
    const V before = Ops::select(
        is_row, Ops::load(mid - 1),
        Ops::select(is_column, Ops::load(up), Ops::select(is_down_right, Ops::load(up - 1), Ops::load(up + 1))));
    const V after = Ops::select(
        is_row, Ops::load(mid + 1),
        Ops::select(is_column, Ops::load(down), Ops::select(is_down_right, Ops::load(down + 1), Ops::load(down - 1))));
    const V x = Ops::load(mid);
    return Ops::select(Ops::mand(Ops::gt(x, before), Ops::ge(x, after)), x, Ops::zero());
}

void suppress_directed_rows(const float* in, const std::uint8_t* codes, std::size_t code_stride, float* out,
                            std::size_t cols, std::size_t count) {
    const std::size_t last = cols - 1;  // the right border column
    for (std::size_t r = 0; r < count; ++r) {
        const float* mid = in + r * cols;
        const float* up = mid - cols;
        const float* down = mid + cols;
        const std::uint8_t* code = codes + r * code_stride;
        float* o = out + r * cols;
        o[0] = o[last] = 0.0f;
        if (last - 1 < W) {
            for (std::size_t c = 1; c < last; ++c) o[c] = directed_at<ScalarMasks>(up + c, mid + c, down + c, code + c);
            continue;
        }
        for (std::size_t c = 1; c < last;) {
            if (c + W > last) c = last - W;
            Vec::store(o + c, directed_at<Vec>(up + c, mid + c, down + c, code + c));
            c += W;
        }
    }
}

// ---- suppression and classes in one pass ----------------------------------

// The suppressed value of a pixel, as suppress_rows (Directed: as
// suppress_directed_rows) would leave it, with every magnitude read first
// multiplied by `factor` when Scaled: the bits of suppressing the scaled rows.
template <typename Ops, bool Directed, bool Scaled>
inline typename Ops::T thin_at(const float* up, const float* mid, const float* down, const std::uint8_t* code,
                               typename Ops::T factor) {
    using V = typename Ops::T;
    auto at = [&](const float* p) {
        const V v = Ops::load(p);
        return Scaled ? Ops::mul(v, factor) : v;
    };
    const V x = at(mid);
    if constexpr (Directed) {
        const V c = Ops::load_bytes(code);
        const auto is_row = Ops::gt(Ops::set1(0.5f), c), is_column = Ops::gt(Ops::set1(1.5f), c);
        const auto is_down_right = Ops::gt(Ops::set1(2.5f), c);
        const V before = Ops::select(
            is_row, at(mid - 1), Ops::select(is_column, at(up), Ops::select(is_down_right, at(up - 1), at(up + 1))));
        const V after =
            Ops::select(is_row, at(mid + 1),
                        Ops::select(is_column, at(down), Ops::select(is_down_right, at(down + 1), at(down - 1))));
        return Ops::select(Ops::mand(Ops::gt(x, before), Ops::ge(x, after)), x, Ops::zero());
    } else {
        const auto horizontal = Ops::mand(Ops::ge(x, at(mid - 1)), Ops::ge(x, at(mid + 1)));
        const auto vertical = Ops::mand(Ops::ge(x, at(up)), Ops::ge(x, at(down)));
        const auto diagonal = Ops::mand(Ops::ge(x, at(up - 1)), Ops::ge(x, at(down + 1)));
        const auto anti = Ops::mand(Ops::ge(x, at(up + 1)), Ops::ge(x, at(down - 1)));
        return Ops::select(Ops::mor(Ops::mor(horizontal, vertical), Ops::mor(diagonal, anti)), x, Ops::zero());
    }
}

// The class code (0 none, 1 weak, 2 strong) of suppressed values, as a float.
template <typename Ops>
inline typename Ops::T class_of(typename Ops::T v, typename Ops::T low, typename Ops::T high) {
    return Ops::select(Ops::ge(v, high), Ops::set1(2.0f), Ops::select(Ops::ge(v, low), Ops::set1(1.0f), Ops::zero()));
}

// Sets the bits of columns c, c + 1, ... of a row's strong bits from
// `mask` (bit i: column c + i). Without branches, which would mispredict
// along every edge: the word after c's is always written, so a row's
// words run one past its last column's.
inline void mark_strong(std::uint64_t* bits, std::size_t c, std::uint64_t mask) {
    const std::size_t word = c / 64, shift = c % 64;
    bits[word] |= mask << shift;
    bits[word + 1] |= (mask >> 1) >> (63 - shift);  // mask >> (64 - shift), 0 for a shift of 0
}

template <bool Directed, bool Scaled>
void suppress_classify_rows_as(const float* in, std::uint8_t* classes, std::size_t stride, std::size_t cols,
                               std::size_t count, float factor, float low, float high, std::uint64_t* strong,
                               std::size_t strong_stride, const std::uint64_t* live, std::size_t live_stride) {
    const std::size_t last = cols - 1;  // the right border column
    // the border columns are suppressed to 0
    const auto border = static_cast<std::uint8_t>(class_of<ScalarMasks>(0.0f, low, high));
    const std::uint64_t border_bit = border == 2 ? 1 : 0;  // strong
    for (std::size_t r = 0; r < count; ++r) {
        const float* mid = in + r * cols;
        const float* up = mid - cols;
        const float* down = mid + cols;
        std::uint8_t* cell = classes + r * stride;
        std::uint64_t* bits = strong + r * strong_stride;
        for (std::size_t w = 0; w <= cols / 64 + 1; ++w) bits[w] = 0;
        mark_strong(bits, 0, border_bit);
        mark_strong(bits, last, border_bit);
        if (last - 1 < W) {
            for (std::size_t c = 1; c < last; ++c) {
                const float v = thin_at<ScalarMasks, Directed, Scaled>(up + c, mid + c, down + c, cell + c, factor);
                ScalarMasks::store_bytes(cell + c, class_of<ScalarMasks>(v, low, high));
                mark_strong(bits, c, v >= high ? 1 : 0);
            }
        } else {
            const T f = Vec::set1(factor), lo = Vec::set1(low), hi = Vec::set1(high);
            // Codes and classes share the cells: the vector flush with the
            // row's end overlaps the one before it, so it reads its codes
            // before any class is written and is stored last.
            const std::size_t end = last - W;
            const T tail_value = thin_at<Vec, Directed, Scaled>(up + end, mid + end, down + end, cell + end, f);
            const T tail = class_of<Vec>(tail_value, lo, hi);
            mark_strong(bits, end, Vec::bits(Vec::ge(tail_value, hi)));
            // one vector from column at on
            auto classify_at = [&](std::size_t at) {
                const T v = thin_at<Vec, Directed, Scaled>(up + at, mid + at, down + at, cell + at, f);
                mark_strong(bits, at, Vec::bits(Vec::ge(v, hi)));
                Vec::store_bytes(cell + at, class_of<Vec>(v, lo, hi));
            };
            if (live != nullptr) {
                // Only the vectors that meet one the Sobel did not cut, found
                // by their bits with no branch per vector: vector i, columns
                // 1 + iW on, meets the Sobel's i and i + 1.
                const std::uint64_t* lv = live + r * live_stride;
                const std::size_t vectors = (end - 1 + W - 1) / W;  // those with 1 + iW < end
                for (std::size_t w = 0; w * 64 < vectors; ++w) {
                    std::uint64_t word = lv[w] | lv[w] >> 1 | lv[w + 1] << 63;
                    if (vectors - w * 64 < 64) word &= (std::uint64_t{1} << (vectors - w * 64)) - 1;
                    for (; word != 0; word &= word - 1)
                        classify_at(1 + (w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))) * W);
                }
            } else {
                std::size_t c = 1;
                // NV vectors at once, each step done for all before the next,
                // so that their chains overlap; all read their codes first.
                constexpr int NV = 4;
                // With low above 0 a pixel under low is no edge, kept or
                // suppressed: where a whole group is, its classes are 0 without
                // looking at its neighbours. Most of a photograph is such groups.
                const bool below_is_none = low > 0.0f;
                for (; c + NV * W <= end; c += NV * W) {
                    if (below_is_none) {
                        auto reaches = Vec::ge(Scaled ? Vec::mul(Vec::load(mid + c), f) : Vec::load(mid + c), lo);
#pragma GCC unroll 4
                        for (int i = 1; i < NV; ++i) {
                            const T x = Vec::load(mid + c + static_cast<std::size_t>(i) * W);
                            reaches = Vec::mor(reaches, Vec::ge(Scaled ? Vec::mul(x, f) : x, lo));
                        }
                        if (!Vec::any(reaches)) {
                            const T none = Vec::zero();
                            Vec::store_bytes4(cell + c, none, none, none, none);
                            continue;
                        }
                    }
                    T v[NV];
#pragma GCC unroll 4
                    for (int i = 0; i < NV; ++i) {
                        const std::size_t at = c + static_cast<std::size_t>(i) * W;
                        v[i] = thin_at<Vec, Directed, Scaled>(up + at, mid + at, down + at, cell + at, f);
                        __asm__("" : "+v"(v[i]));
                    }
                    std::uint64_t mask = 0;
#pragma GCC unroll 4
                    for (int i = 0; i < NV; ++i) {
                        mask |= static_cast<std::uint64_t>(Vec::bits(Vec::ge(v[i], hi))) << (i * W);
                        v[i] = class_of<Vec>(v[i], lo, hi);
                        __asm__("" : "+v"(v[i]));
                    }
                    mark_strong(bits, c, mask);
                    Vec::store_bytes4(cell + c, v[0], v[1], v[2], v[3]);
                }
                for (; c < end; c += W) classify_at(c);
            }
            Vec::store_bytes(cell + end, tail);
        }
        cell[0] = cell[last] = border;
    }
}

// Non-maximum suppression of `count` whole rows (as suppress_rows, or
// suppress_directed_rows with the codes read from the cells), each
// magnitude first multiplied by `factor` when `scaled`, then classed
// against low and high: 0, 1 or 2 into the cells of row r at
// classes + r * stride, over the codes; the strong ones' bits into the
// row's words at strong + r * strong_stride.
void suppress_classify_rows(const float* in, std::uint8_t* classes, std::size_t stride, std::size_t cols,
                            std::size_t count, bool directed, bool scaled, float factor, float low, float high,
                            std::uint64_t* strong, std::size_t strong_stride, const std::uint64_t* live,
                            std::size_t live_stride) {
    if (directed) {
        if (scaled)
            suppress_classify_rows_as<true, true>(in, classes, stride, cols, count, factor, low, high, strong,
                                                  strong_stride, live, live_stride);
        else
            suppress_classify_rows_as<true, false>(in, classes, stride, cols, count, factor, low, high, strong,
                                                   strong_stride, live, live_stride);
    } else {
        if (scaled)
            suppress_classify_rows_as<false, true>(in, classes, stride, cols, count, factor, low, high, strong,
                                                   strong_stride, live, live_stride);
        else
            suppress_classify_rows_as<false, false>(in, classes, stride, cols, count, factor, low, high, strong,
                                                    strong_stride, live, live_stride);
    }
}

// A plain loop: each set's compiler makes it vectors of its own width, and
// the edge map of a band is written while its classes are in the cache.
void edge_bytes(const std::uint8_t* classes, std::uint8_t* out, std::size_t n, std::uint8_t on) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(on * (classes[i] >= 2));
}
