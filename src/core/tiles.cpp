// One tile of the edge chain, for halvane.dask: the chain's kernels run on
// a window of a larger image, and hysteresis stops at the tile's border,
// leaving open what a neighbour may still light.
//
// A window is never assembled whole: it is the tile's own block and strips
// of its neighbours (a grid of pieces), read in the padded order of rows
// and columns band by band, as the blur needs them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "../filters/class_map.hpp"
#include "../filters/gaussian.hpp"
#include "../filters/kernels.hpp"
#include "../filters/bands.hpp"
#include "core.hpp"

namespace halvane::core {

namespace {

using Stop = tensor::StopToken;
using tensor::detail::ClassMap;
using Bytes = py::array_t<std::uint8_t, py::array::c_style>;
using Order = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using CodeLine = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;
// Pieces of a window: float32, uint8 or uint16 (whose values float32 holds
// exactly), with contiguous rows, any row stride.
using PieceArray = py::array;

constexpr std::size_t kBand = tensor::detail::kBandRows;
constexpr std::uint8_t kWeak = tensor::detail::kClassWeak;
constexpr std::uint8_t kEdge = tensor::detail::kClassEdge;
// A weak pixel of a component that reaches the tile's border without an edge.
constexpr std::uint8_t kOpen = 8;
static_assert(kEdge == 4 && kOpen == 8, "the bit packing reads these bits");
// Summary codes of a border pixel: no component 0, an edge, open components from 2.
constexpr std::int32_t kLit = 1, kFirstOpen = 2;
// Magnitude rows computed at once: each band reads 4 times + 2 rows more
// than it gives, so bands grow with `times`, as in the fused chain.
std::size_t band_rows_for(int times) { return std::max<std::size_t>(kBand, 16u * static_cast<std::size_t>(times)); }

enum class Thin { none, lines, gradient };

Thin thin_of(const std::string& name) {
    if (name == "none") return Thin::none;
    if (name == "lines") return Thin::lines;
    if (name == "gradient") return Thin::gradient;
    throw py::value_error("suppression must be 'none', 'lines' or 'gradient'");
}

// Where a tile's rows and columns are within its magnitude window.
struct Place {
    std::size_t top, left, rows, cols;
};

Place place_in(std::size_t m_rows, std::size_t m_cols, std::size_t top, std::size_t left, std::size_t rows,
               std::size_t cols) {
    if (top > m_rows || rows > m_rows - top || left > m_cols || cols > m_cols - left)
        throw py::value_error("the tile must lie in its window");
    return {top, left, rows, cols};
}

// rows * cols, refused when it cannot be the size of an array.
std::size_t area(std::size_t rows, std::size_t cols) {
    if (cols != 0 && rows > static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()) / cols)
        throw py::value_error("the shape is too large");
    return rows * cols;
}

template <typename T>
py::array_t<T> new_array2(std::size_t rows, std::size_t cols) {
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

template <typename T>
py::array_t<T> new_array1(std::size_t n) {
    return py::array_t<T>({static_cast<py::ssize_t>(n)});
}

std::size_t bytes_of_bits(std::size_t n) { return (n + 7) / 8; }

bool bit(const std::uint8_t* bits, std::size_t i) { return ((bits[i >> 3] >> (i & 7)) & 1u) != 0; }

// The low bit of each of 8 bytes, gathered into one byte (byte k gives bit k).
std::uint8_t gather_bits(std::uint64_t word) {
    return static_cast<std::uint8_t>(((word & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
}

std::uint64_t load8(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Appends bits to a byte array, low bit first.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}
    void push(unsigned bits, unsigned count) {
        acc_ |= static_cast<std::uint64_t>(bits) << n_;
        n_ += count;
        while (n_ >= 8) {
            *out_++ = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            n_ -= 8;
        }
    }
    void finish() {
        if (n_ != 0) *out_++ = static_cast<std::uint8_t>(acc_);
        n_ = 0;
        acc_ = 0;
    }

private:
    std::uint8_t* out_;
    std::uint64_t acc_ = 0;
    unsigned n_ = 0;
};

const std::uint8_t* codes_of(const std::optional<Bytes>& codes, std::size_t rows, std::size_t cols) {
    if (!codes) return nullptr;
    if (codes->ndim() != 2 || static_cast<std::size_t>(codes->shape(0)) != rows ||
        static_cast<std::size_t>(codes->shape(1)) != cols)
        throw py::value_error("codes must have the magnitude's shape");
    return codes->data();
}

// --- windows ------------------------------------------------------------------------------

// The window of a tile: a grid of pieces (each row of pieces equally tall,
// each column equally wide) that make a region, read in an order of its
// rows and of its columns (-1: a zero of the constant border).
class Window {
public:
    Window(const std::vector<std::vector<PieceArray>>& grid, const std::optional<Order>& row_order,
           const std::optional<Order>& col_order) {
        if (grid.empty() || grid[0].empty()) throw py::value_error("a window needs pieces");
        std::vector<std::size_t> row_edges{0}, col_edges{0};
        for (const auto& line : grid) {
            if (line.size() != grid[0].size()) throw py::value_error("every row of pieces needs as many pieces");
            row_edges.push_back(row_edges.back() + static_cast<std::size_t>(line[0].shape(0)));
        }
        for (const auto& p : grid[0]) col_edges.push_back(col_edges.back() + static_cast<std::size_t>(p.shape(1)));
        for (std::size_t i = 0; i < grid.size(); ++i) {
            pieces_.emplace_back();
            for (std::size_t j = 0; j < grid[i].size(); ++j) {
                const PieceArray& p = grid[i][j];
                if (p.ndim() != 2 || static_cast<std::size_t>(p.shape(0)) != row_edges[i + 1] - row_edges[i] ||
                    static_cast<std::size_t>(p.shape(1)) != col_edges[j + 1] - col_edges[j])
                    throw py::value_error("the pieces of a window do not fit together");
                Kind kind;
                if (py::isinstance<py::array_t<float>>(p))
                    kind = Kind::f32;
                else if (py::isinstance<py::array_t<std::uint8_t>>(p))
                    kind = Kind::u8;
                else if (py::isinstance<py::array_t<std::uint16_t>>(p))
                    kind = Kind::u16;
                else
                    throw py::type_error("a piece must hold float32, uint8 or uint16");
                if (p.shape(1) > 1 && p.strides(1) != p.itemsize())
                    throw py::value_error("the pieces' rows must be contiguous");
                if (p.strides(0) % p.itemsize() != 0) throw py::value_error("the pieces' rows must be aligned");
                pieces_.back().push_back({static_cast<const char*>(p.data()), p.strides(0), kind});
            }
        }
        const std::size_t region_rows = row_edges.back(), region_cols = col_edges.back();
        auto order = [](const std::optional<Order>& o, std::size_t n) {
            std::vector<std::int64_t> out;
            if (!o) {
                for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::int64_t>(k));
                return out;
            }
            if (o->ndim() != 1) throw py::value_error("an order must be 1-D");
            out.assign(o->data(), o->data() + o->size());
            for (const std::int64_t v : out)
                if (v < -1 || v >= static_cast<std::int64_t>(n)) throw py::value_error("an order leaves the region");
            return out;
        };
        for (const std::int64_t r : order(row_order, region_rows)) {
            if (r < 0) {
                rows_.push_back({-1, 0});
                continue;
            }
            const auto u = static_cast<std::size_t>(r);
            const std::size_t i = static_cast<std::size_t>(std::upper_bound(row_edges.begin(), row_edges.end(), u) -
                                                           row_edges.begin()) - 1;
            rows_.push_back({static_cast<std::ptrdiff_t>(i), u - row_edges[i]});
        }
        const std::vector<std::int64_t> cols = order(col_order, region_cols);
        cols_ = cols.size();
        for (std::size_t w = 0; w < cols.size(); ++w) {
            if (cols[w] < 0) {
                zero_cols_.push_back(w);
                continue;
            }
            const auto u = static_cast<std::size_t>(cols[w]);
            const std::size_t j = static_cast<std::size_t>(std::upper_bound(col_edges.begin(), col_edges.end(), u) -
                                                           col_edges.begin()) - 1;
            const std::size_t src = u - col_edges[j];
            if (!segments_.empty()) {
                Segment& last = segments_.back();
                if (last.piece == j && last.src + last.len == src && last.dst + last.len == w) {
                    ++last.len;
                    continue;
                }
            }
            segments_.push_back({j, src, w, 1});
        }
    }

    std::size_t rows() const { return rows_.size(); }
    std::size_t cols() const { return cols_; }

    // Window rows [first, first + count) into out, cols() apart.
    void fill(std::size_t first, std::size_t count, float* out) const {
        for (std::size_t w = first; w < first + count; ++w, out += cols_) {
            const RowSource& from = rows_[w];
            if (from.piece < 0) {
                std::fill(out, out + cols_, 0.0f);
                continue;
            }
            const std::vector<PieceRow>& line = pieces_[static_cast<std::size_t>(from.piece)];
            for (const Segment& s : segments_) {
                const PieceRow& p = line[s.piece];
                const char* row = p.data + static_cast<std::ptrdiff_t>(from.row) * p.stride;
                switch (p.kind) {
                    case Kind::f32:
                        std::memcpy(out + s.dst, row + s.src * sizeof(float), s.len * sizeof(float));
                        break;
                    case Kind::u8:
                        convert(reinterpret_cast<const std::uint8_t*>(row) + s.src, s.len, out + s.dst);
                        break;
                    case Kind::u16:
                        convert(reinterpret_cast<const std::uint16_t*>(row) + s.src, s.len, out + s.dst);
                        break;
                }
            }
            for (const std::size_t c : zero_cols_) out[c] = 0.0f;
        }
    }

private:
    enum class Kind { f32, u8, u16 };
    struct PieceRow {
        const char* data;
        std::ptrdiff_t stride;  // in bytes
        Kind kind;
    };
    template <typename T>
    static void convert(const T* from, std::size_t n, float* to) {
        for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<float>(from[k]);
    }
    struct RowSource {
        std::ptrdiff_t piece;  // row of pieces, -1 for zeros
        std::size_t row;
    };
    struct Segment {
        std::size_t piece, src, dst, len;
    };
    std::vector<std::vector<PieceRow>> pieces_;
    std::vector<RowSource> rows_;
    std::vector<Segment> segments_;
    std::vector<std::size_t> zero_cols_;
    std::size_t cols_ = 0;
};

// Blur `times` times and Sobel, band by band as the fused chain does, on
// rows of a window read as they are needed.
class Gradients {
public:
    // Bands of band_rows magnitude rows: each reads 4 times + 2 more window rows.
    Gradients(const Window& window, int times, std::size_t band_rows)
        : window_(window), times_(times), band_rows_(band_rows) {
        const std::size_t shrink = tensor::chain_shrink(times);
        if (window.rows() < shrink || window.cols() < shrink) throw py::value_error("the window is too small");
        rows_ = window.rows() - shrink;
        cols_ = window.cols() - shrink;
        const std::size_t band = std::min(band_rows_, rows_);
        input_.reset(new float[(band + shrink) * window.cols()]);
        const std::size_t level_rows = band + tensor::kSobelShrink + tensor::blur_shrink(times - 1);
        for (auto& buffer : level_) buffer.reset(new float[level_rows * (window.cols() - 4)]);
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    // Magnitude rows [first, first + count) into m (cols() apart), their
    // direction codes into codes (code_stride apart) unless it is null.
    // Returns their largest magnitude (NaN never counts).
    float compute(std::size_t first, std::size_t count, float* m, std::uint8_t* codes, std::size_t code_stride,
                  const Stop& stop) {
        const tensor::simd::KernelTable& k = tensor::simd::kernels();
        const std::size_t shrink = tensor::chain_shrink(times_);
        float largest = tensor::kNoMagnitude;
        if (cols_ == 0) return largest;
        for (std::size_t r0 = 0; r0 < count; r0 += band_rows_) {
            tensor::stop_if_requested(stop);
            const std::size_t band = std::min(band_rows_, count - r0);
            window_.fill(first + r0, band + shrink, input_.get());
            const float* src = input_.get();
            std::size_t src_cols = window_.cols();
            for (int l = 1; l <= times_; ++l) {
                float* dst = level_[l % 2].get();
                k.conv(src, src_cols, gaussian_.taps, 5, 5, dst,
                       band + tensor::kSobelShrink + tensor::blur_shrink(times_ - l), src_cols - 4);
                src = dst;
                src_cols -= 4;
            }
            const float top = codes != nullptr ? k.sobel_directions(src, src_cols, m + r0 * cols_,
                                                                    codes + r0 * code_stride, code_stride, band, cols_)
                                               : k.sobel_magnitude(src, src_cols, m + r0 * cols_, band, cols_);
            if (top > largest) largest = top;
        }
        return largest;
    }

private:
    const Window& window_;
    int times_;
    std::size_t rows_, cols_, band_rows_;
    const tensor::detail::GaussianKernel gaussian_;
    std::unique_ptr<float[]> input_, level_[2];
};

// --- classes ------------------------------------------------------------------------------

// Classes tile rows into `classes`, a map as wide as the magnitude window
// (the tile's columns from at.left): the magnitude times `factor` (unless
// it is 1), suppressed as in the whole image (a window row or column
// without both neighbours is the image's border), classed; then seeds and
// grows the tile's edges through them. The window's columns beside the
// tile are cleared first, so edges never leave the tile.
class Classifier {
public:
    Classifier(std::size_t m_rows, std::size_t m_cols, float factor, Thin thin, float low, float high, Place at)
        : m_rows_(m_rows), m_cols_(m_cols), factor_(factor), thin_(thin), low_(low), high_(high), at_(at),
          zero_(0.0f >= high ? tensor::detail::kClassStrong
                : 0.0f >= low ? tensor::detail::kClassWeak
                              : tensor::detail::kClassNone),
          scaled_(thin == Thin::none && factor != 1.0f ? new float[m_cols] : nullptr) {}

    // Tile rows [r0, r1), from the magnitude rows [first, last) at m (and
    // their codes at codes), which hold every row those need.
    void rows(const float* m, const std::uint8_t* codes, std::size_t first, std::size_t last, std::size_t r0,
              std::size_t r1, ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop) {
        const tensor::simd::KernelTable& k = tensor::simd::kernels();
        const std::size_t cols = m_cols_;
        auto row_of = [&](std::size_t w) { return m + (w - first) * cols; };
        for (std::size_t t0 = r0; t0 < r1; t0 += kBand) {
            tensor::stop_if_requested(stop);
            const std::size_t band = std::min(kBand, r1 - t0), t1 = t0 + band;
            const std::size_t w0 = at_.top + t0, w1 = w0 + band;
            if (thin_ == Thin::none) {
                for (std::size_t t = t0; t < t1; ++t) {
                    const float* row = row_of(at_.top + t);
                    if (scaled_) {
                        std::memcpy(scaled_.get(), row, cols * sizeof(float));
                        k.scale(scaled_.get(), cols, factor_);
                        row = scaled_.get();
                    }
                    classes.classify_row(t, row, low_, high_);
                }
            } else {
                // window rows of this band with both neighbours: [a, b); the others are 0
                const bool interior = m_rows_ >= 3 && m_cols_ >= 3;
                const std::size_t a = interior ? std::max<std::size_t>(w0, 1) : w1;
                const std::size_t b = interior ? std::max(a, std::min(w1, m_rows_ - 1)) : w1;
                for (std::size_t w = w0; w < w1; ++w)
                    if (w < a || w >= b) std::memset(classes.scratch_row(w - at_.top), zero_, cols);
                if (a < b) {
                    if (a - 1 < first || b + 1 > last) throw std::logic_error("a band lacks its neighbours");
                    const bool directed = thin_ == Thin::gradient;
                    // the kernel reads the direction codes from the cells it classes
                    if (directed)
                        for (std::size_t w = a; w < b; ++w)
                            std::memcpy(classes.scratch_row(w - at_.top), codes + (w - first) * cols, cols);
                    k.suppress_classify_rows(row_of(a), classes.scratch_row(a - at_.top), classes.stride(), cols,
                                             b - a, directed, factor_ != 1.0f, factor_, low_, high_);
                }
            }
            for (std::size_t t = t0; t < t1; ++t) {
                std::uint8_t* cells = classes.scratch_row(t);
                if (at_.left > 0) std::memset(cells, tensor::detail::kClassNone, at_.left);
                const std::size_t right = at_.left + at_.cols;
                if (right < cols) std::memset(cells + right, tensor::detail::kClassNone, cols - right);
                classes.seed(t, tracker);
            }
            classes.grow(tracker, t1, stop);
        }
    }

private:
    std::size_t m_rows_, m_cols_;
    float factor_;
    Thin thin_;
    float low_, high_;
    Place at_;
    std::uint8_t zero_;  // the class of a suppressed pixel
    std::unique_ptr<float[]> scaled_;
};

// The magnitudes (and codes) that tile_prune kept: bits over the window,
// row by row, and the kept values in order. The others read as 0.
class Packed {
public:
    Packed(const Bytes& bits, const py::array_t<float, py::array::c_style>& values, const std::optional<Bytes>& codes,
           std::size_t rows, std::size_t cols)
        : bits_(bits.data()), values_(values.data()), codes_(codes ? codes->data() : nullptr), cols_(cols) {
        if (static_cast<std::size_t>(bits.size()) != bytes_of_bits(area(rows, cols)))
            throw py::value_error("the bits do not match the shape");
        // where each row's values start
        starts_.reserve(rows + 1);
        std::size_t count = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            starts_.push_back(count);
            for (std::size_t i = r * cols; i < (r + 1) * cols;) {
                if ((i & 7) == 0 && i + 8 <= (r + 1) * cols) {
                    count += static_cast<std::size_t>(__builtin_popcount(bits_[i >> 3]));
                    i += 8;
                } else {
                    count += bit(bits_, i);
                    ++i;
                }
            }
        }
        starts_.push_back(count);
        if (static_cast<std::size_t>(values.size()) != count ||
            (codes && static_cast<std::size_t>(codes->size()) != count))
            throw py::value_error("the values do not match the bits");
    }

    // Rows [first, first + count) into m (and codes, unless null), cols apart.
    void rows(std::size_t first, std::size_t count, float* m, std::uint8_t* codes) const {
        std::fill(m, m + count * cols_, 0.0f);
        if (codes != nullptr) std::fill(codes, codes + count * cols_, std::uint8_t{0});
        for (std::size_t r = first; r < first + count; ++r, m += cols_) {
            std::size_t k = starts_[r];
            for (std::size_t x = 0; x < cols_; x += 64) {
                const auto take = static_cast<unsigned>(std::min<std::size_t>(64, cols_ - x));
                // the kept pixels, few as a rule, one set bit at a time
                for (std::uint64_t word = bits64(r * cols_ + x, take); word != 0; word &= word - 1) {
                    const auto at = static_cast<std::size_t>(__builtin_ctzll(word));
                    m[x + at] = values_[k];
                    if (codes != nullptr) codes[(r - first) * cols_ + x + at] = codes_[k];
                    ++k;
                }
            }
        }
    }

private:
    // `count` (at most 64) bits from bit i on, the first in the lowest bit.
    std::uint64_t bits64(std::size_t i, unsigned count) const {
        const std::size_t byte = i >> 3, shift = i & 7;
        const std::size_t end = bytes_of_bits(i + count);
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, bits_ + byte, std::min<std::size_t>(8, end - byte));
        if (end > byte + 8) high = bits_[byte + 8];
        std::uint64_t word = shift == 0 ? low : (low >> shift) | (high << (64 - shift));
        return count == 64 ? word : word & ((std::uint64_t{1} << count) - 1);
    }

    const std::uint8_t* bits_;
    const float* values_;
    const std::uint8_t* codes_;
    std::size_t cols_;
    std::vector<std::size_t> starts_;
};

// --- hysteresis within a tile -------------------------------------------------------------

// The tile's result: edge and open bits (row-major, low bit first, as
// numpy.packbits(..., bitorder="little")) and the codes of its four edges.
struct Tracked {
    Bytes edges, open;
    std::vector<std::int32_t> top, bottom, left, right;
    std::int32_t count = 0;
};

// After tracking: marks kOpen every weak component of the tile (rows x
// cols of the map from column `left`) that reaches the tile's border,
// numbering them in the order their first border pixel is met (top row,
// bottom row, left column, right column), and writes the codes of the
// edges and the bits.
void settle(ClassMap& classes, std::size_t left, std::size_t rows, std::size_t cols, Tracked& t, const Stop& stop) {
    const auto s = static_cast<std::ptrdiff_t>(classes.stride());
    auto cell_at = [&](std::size_t r, std::size_t c) { return classes.scratch_row(r) + left + c; };
    const std::uint8_t* origin = cell_at(0, 0) - s - 1;  // where row -1, column -1 of the tile would be
    auto mark = [&](std::size_t r, std::size_t c, std::int32_t code) {
        if (r == 0) t.top[c] = code;
        if (r + 1 == rows) t.bottom[c] = code;
        if (c == 0) t.left[r] = code;
        if (c + 1 == cols) t.right[r] = code;
    };
    std::vector<std::uint8_t*> pending;
    // The cells around the tile are never weak (the map's border, or window
    // columns cleared before tracking), so a flood stays in the tile.
    auto flood = [&](std::uint8_t* seed, std::int32_t code) {
        *seed = kOpen;
        pending.push_back(seed);
        while (!pending.empty()) {
            std::uint8_t* p = pending.back();
            pending.pop_back();
            const auto d = static_cast<std::size_t>(p - origin);
            const std::size_t r = d / static_cast<std::size_t>(s) - 1, c = d % static_cast<std::size_t>(s) - 1;
            if (r == 0 || c == 0 || r + 1 == rows || c + 1 == cols) mark(r, c, code);
            for (const std::ptrdiff_t step : {-s - 1, -s, -s + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1}, s - 1, s, s + 1}) {
                std::uint8_t* q = p + step;
                if (*q == kWeak) {
                    *q = kOpen;
                    pending.push_back(q);
                }
            }
        }
    };
    auto visit = [&](std::size_t r, std::size_t c) {
        std::uint8_t* p = cell_at(r, c);
        if (*p == kEdge)
            mark(r, c, kLit);
        else if (*p == kWeak)
            flood(p, kFirstOpen + t.count++);
    };
    tensor::stop_if_requested(stop);
    for (std::size_t c = 0; c < cols; ++c) visit(0, c);
    for (std::size_t c = 0; c < cols; ++c) visit(rows - 1, c);
    for (std::size_t r = 0; r < rows; ++r) visit(r, 0);
    for (std::size_t r = 0; r < rows; ++r) visit(r, cols - 1);

    BitWriter edges(t.edges.mutable_data()), open(t.open.mutable_data());
    for (std::size_t r = 0; r < rows; ++r) {
        if (r % kBand == 0) tensor::stop_if_requested(stop);
        const std::uint8_t* cell = cell_at(r, 0);
        std::size_t c = 0;
        for (; c + 8 <= cols; c += 8) {
            const std::uint64_t word = load8(cell + c);
            edges.push(gather_bits(word >> 2), 8);
            open.push(gather_bits(word >> 3), 8);
        }
        for (; c < cols; ++c) {
            edges.push((cell[c] >> 2) & 1u, 1);
            open.push((cell[c] >> 3) & 1u, 1);
        }
    }
    edges.finish();
    open.finish();
}

CodeLine line_array(const std::vector<std::int32_t>& codes) {
    CodeLine out(static_cast<py::ssize_t>(codes.size()));
    std::copy(codes.begin(), codes.end(), out.mutable_data());
    return out;
}

// The tile's classes and edges (written by fill into a map `width` wide,
// the tile's columns from `left`), settled: (edge bits, open bits, top,
// bottom, left, right, open count).
template <typename Fill>
py::tuple track_tile(std::size_t width, std::size_t left, std::size_t rows, std::size_t cols, Fill&& fill) {
    Tracked t;
    const std::size_t bytes = bytes_of_bits(rows * cols);
    t.edges = new_array1<std::uint8_t>(bytes);
    t.open = new_array1<std::uint8_t>(bytes);
    t.top.assign(cols, 0);
    t.bottom.assign(cols, 0);
    t.left.assign(rows, 0);
    t.right.assign(rows, 0);
    without_lock([&](const Stop& stop) {
        if (rows == 0 || cols == 0) return;
        ClassMap classes(rows, width);
        ClassMap::Tracker tracker;
        fill(classes, tracker, stop);
        settle(classes, left, rows, cols, t, stop);
    });
    return py::make_tuple(t.edges, t.open, line_array(t.top), line_array(t.bottom), line_array(t.left),
                          line_array(t.right), t.count);
}

// Float bits mapped so that their unsigned order is the values' order.
std::uint32_t key_of(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float value_of(std::uint32_t key) {
    const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

using Grid = std::vector<std::vector<PieceArray>>;

}  // namespace

void bind_tiles(py::module_& m) {
    m.def(
        "tile_gradients",
        [](const Grid& pieces, const std::optional<Order>& row_order, const std::optional<Order>& col_order, int times,
           bool directed) {
            if (times < 1) throw py::value_error("times must be >= 1");
            const Window window(pieces, row_order, col_order);
            Gradients gradients(window, times, band_rows_for(times));
            const std::size_t rows = gradients.rows(), cols = gradients.cols();
            auto magnitude = new_image(rows, cols);
            py::object codes = py::none();
            std::uint8_t* code_data = nullptr;
            if (directed) {
                auto c = new_array2<std::uint8_t>(rows, cols);
                code_data = c.mutable_data();
                codes = c;
            }
            float* m_data = magnitude.mutable_data();
            const float largest = without_lock(
                [&](const Stop& stop) { return gradients.compute(0, rows, m_data, code_data, cols, stop); });
            return py::make_tuple(magnitude, codes, largest);
        },
        py::arg("pieces"), py::arg("row_order"), py::arg("col_order"), py::arg("times"), py::arg("directed"));

    m.def(
        "tile_canny",
        [](const Grid& pieces, const std::optional<Order>& row_order, const std::optional<Order>& col_order, int times,
           const std::string& suppression, float low, float high, std::size_t top, std::size_t left, std::size_t rows,
           std::size_t cols) {
            if (times < 1) throw py::value_error("times must be >= 1");
            const Thin thin = thin_of(suppression);
            if (thin == Thin::none) throw py::value_error("the chain suppresses by 'lines' or 'gradient'");
            const Window window(pieces, row_order, col_order);
            // A band of tile rows needs its magnitude rows and one more each side;
            // only those are ever held.
            const std::size_t band = band_rows_for(times);
            Gradients gradients(window, times, band + 2);
            const std::size_t m_rows = gradients.rows(), m_cols = gradients.cols();
            const Place at = place_in(m_rows, m_cols, top, left, rows, cols);
            std::unique_ptr<float[]> m(new float[(band + 2) * m_cols]);
            std::unique_ptr<std::uint8_t[]> codes(thin == Thin::gradient ? new std::uint8_t[(band + 2) * m_cols]
                                                                         : nullptr);
            Classifier classifier(m_rows, m_cols, 1.0f, thin, low, high, at);
            return track_tile(m_cols, left, rows, cols,
                              [&](ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop) {
                for (std::size_t r0 = 0; r0 < rows; r0 += band) {
                    const std::size_t r1 = std::min(rows, r0 + band);
                    const std::size_t first = top + r0 == 0 ? 0 : top + r0 - 1;
                    const std::size_t last = std::min(m_rows, top + r1 + 1);
                    gradients.compute(first, last - first, m.get(), codes.get(), m_cols, stop);
                    classifier.rows(m.get(), codes.get(), first, last, r0, r1, classes, tracker, stop);
                }
            });
        },
        py::arg("pieces"), py::arg("row_order"), py::arg("col_order"), py::arg("times"), py::arg("suppression"),
        py::arg("low"), py::arg("high"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"));

    m.def(
        "tile_edges",
        [](const Image& magnitude, const std::optional<Bytes>& codes, float factor, float low, float high,
           std::size_t top, std::size_t left, std::size_t rows, std::size_t cols, const std::string& suppression) {
            const tensor::ImageView mv = view_of(magnitude);
            const Place at = place_in(mv.rows, mv.cols, top, left, rows, cols);
            const Thin thin = thin_of(suppression);
            const std::uint8_t* c = codes_of(codes, mv.rows, mv.cols);
            if (thin == Thin::gradient && c == nullptr) throw py::value_error("gradient suppression needs codes");
            Classifier classifier(mv.rows, mv.cols, factor, thin, low, high, at);
            return track_tile(mv.cols, left, rows, cols,
                              [&](ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop) {
                classifier.rows(mv.data, c, 0, mv.rows, 0, rows, classes, tracker, stop);
            });
        },
        py::arg("magnitude"), py::arg("codes"), py::arg("factor"), py::arg("low"), py::arg("high"), py::arg("top"),
        py::arg("left"), py::arg("rows"), py::arg("cols"), py::arg("suppression"));

    m.def(
        "tile_prune",
        [](const Image& magnitude, const std::optional<Bytes>& codes, float factor, float low, std::size_t top,
           std::size_t left, std::size_t rows, std::size_t cols) {
            const tensor::ImageView mv = view_of(magnitude);
            const Place at = place_in(mv.rows, mv.cols, top, left, rows, cols);
            const std::uint8_t* c = codes_of(codes, mv.rows, mv.cols);
            const std::size_t n = mv.rows * mv.cols, width = mv.cols;
            // A candidate is a pixel whose magnitude times `factor` is not below `low`.
            // Without codes a candidate is compared (>=) with its neighbours only, and
            // one that is not a candidate is no larger, so 0 in its place gives the same
            // answer: the candidates of the whole window are kept, the tile's neighbours
            // too. With codes a candidate is compared strictly (>) with a neighbour,
            // which needs its value: the tile's candidates and their neighbours are kept.
            const Place marked = c != nullptr ? at : Place{0, 0, mv.rows, mv.cols};
            auto bits = new_array1<std::uint8_t>(bytes_of_bits(n));
            std::uint8_t* b = bits.mutable_data();
            std::vector<float> kept_values;
            std::vector<std::uint8_t> kept_code_list;
            without_lock([&](const Stop& stop) {
                // Row by row: the candidates of three rows, their columns' union, the row kept.
                std::vector<std::uint8_t> candidate(3 * width, 0), column(width), kept(width + 8, 0);
                auto candidates_of = [&](std::size_t r) {
                    std::uint8_t* to = candidate.data() + (r % 3) * width;
                    std::fill(to, to + width, 0);
                    if (r < marked.top || r >= marked.top + marked.rows) return to;
                    const float* p = mv.data + r * width;
                    for (std::size_t x = marked.left; x < marked.left + marked.cols; ++x)
                        to[x] = static_cast<std::uint8_t>(!(p[x] * factor < low));
                    return to;
                };
                const std::vector<std::uint8_t> zeros(width, 0);
                const std::uint8_t* above = zeros.data();
                const std::uint8_t* here = mv.rows != 0 ? candidates_of(0) : zeros.data();
                BitWriter writer(b);
                for (std::size_t r = 0; r < mv.rows; ++r) {
                    if (r % kBand == 0) tensor::stop_if_requested(stop);
                    const std::uint8_t* below = r + 1 < mv.rows ? candidates_of(r + 1) : zeros.data();
                    if (c == nullptr) {
                        std::copy(here, here + width, kept.begin());
                    } else {
                        for (std::size_t x = 0; x < width; ++x) column[x] = above[x] | here[x] | below[x];
                        for (std::size_t x = 1; x + 1 < width; ++x) kept[x] = column[x - 1] | column[x] | column[x + 1];
                        kept[0] = column[0] | (width > 1 ? column[1] : 0);
                        if (width > 1) kept[width - 1] = column[width - 2] | column[width - 1];
                    }
                    above = here;
                    here = below;
                    const float* p = mv.data + r * width;
                    const std::uint8_t* code_row = c != nullptr ? c + r * width : nullptr;
                    for (std::size_t x = 0; x < width; x += 8) {
                        const std::uint64_t word = load8(kept.data() + x);
                        const unsigned take = static_cast<unsigned>(std::min<std::size_t>(8, width - x));
                        writer.push(gather_bits(word) & ((1u << take) - 1), take);
                        if (word == 0) continue;
                        for (std::size_t j = x; j < x + take; ++j) {
                            if (kept[j] == 0) continue;
                            kept_values.push_back(p[j]);
                            if (code_row != nullptr) kept_code_list.push_back(code_row[j]);
                        }
                    }
                }
                writer.finish();
            });
            auto values = new_array1<float>(kept_values.size());
            std::copy(kept_values.begin(), kept_values.end(), values.mutable_data());
            py::object kept_codes = py::none();
            if (c != nullptr) {
                auto a = new_array1<std::uint8_t>(kept_code_list.size());
                std::copy(kept_code_list.begin(), kept_code_list.end(), a.mutable_data());
                kept_codes = a;
            }
            return py::make_tuple(bits, values, kept_codes);
        },
        py::arg("magnitude"), py::arg("codes"), py::arg("factor"), py::arg("low"), py::arg("top"), py::arg("left"),
        py::arg("rows"), py::arg("cols"));

    m.def(
        "tile_edges_packed",
        [](const Bytes& bits, const py::array_t<float, py::array::c_style>& values, const std::optional<Bytes>& codes,
           std::size_t m_rows, std::size_t m_cols, float factor, float low, float high, std::size_t top,
           std::size_t left, std::size_t rows, std::size_t cols, const std::string& suppression) {
            const Packed packed(bits, values, codes, m_rows, m_cols);
            const Place at = place_in(m_rows, m_cols, top, left, rows, cols);
            const Thin thin = thin_of(suppression);
            if (thin == Thin::gradient && !codes) throw py::value_error("gradient suppression needs codes");
            const std::size_t band = kBand;
            std::unique_ptr<float[]> m(new float[(band + 2) * m_cols]);
            std::unique_ptr<std::uint8_t[]> band_codes(codes ? new std::uint8_t[(band + 2) * m_cols] : nullptr);
            Classifier classifier(m_rows, m_cols, factor, thin, low, high, at);
            return track_tile(m_cols, left, rows, cols,
                              [&](ClassMap& classes, ClassMap::Tracker& tracker, const Stop& stop) {
                for (std::size_t r0 = 0; r0 < rows; r0 += band) {
                    const std::size_t r1 = std::min(rows, r0 + band);
                    const std::size_t first = top + r0 == 0 ? 0 : top + r0 - 1;
                    const std::size_t last = std::min(m_rows, top + r1 + 1);
                    packed.rows(first, last - first, m.get(), band_codes.get());
                    classifier.rows(m.get(), band_codes.get(), first, last, r0, r1, classes, tracker, stop);
                }
            });
        },
        py::arg("bits"), py::arg("values"), py::arg("codes"), py::arg("m_rows"), py::arg("m_cols"), py::arg("factor"),
        py::arg("low"), py::arg("high"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"),
        py::arg("suppression"));

    m.def(
        "tile_light",
        [](const Bytes& edges, const Bytes& open, std::size_t rows, std::size_t cols, const CodeLine& top_line,
           const CodeLine& bottom_line, const CodeLine& left_line, const CodeLine& right_line, const Flags& lit_flags,
           std::uint8_t on) {
            const std::size_t n = area(rows, cols), bytes = bytes_of_bits(n);
            if (static_cast<std::size_t>(edges.size()) != bytes || static_cast<std::size_t>(open.size()) != bytes)
                throw py::value_error("the bits do not match the tile's shape");
            if (static_cast<std::size_t>(top_line.size()) != cols ||
                static_cast<std::size_t>(bottom_line.size()) != cols ||
                static_cast<std::size_t>(left_line.size()) != rows ||
                static_cast<std::size_t>(right_line.size()) != rows)
                throw py::value_error("the summary does not match the tile's shape");
            const std::int32_t* top = top_line.data();
            const std::int32_t* bottom = bottom_line.data();
            const std::int32_t* left = left_line.data();
            const std::int32_t* right = right_line.data();
            const bool* lit = lit_flags.data();
            const auto lit_count = static_cast<std::size_t>(lit_flags.size());
            auto out = new_array2<std::uint8_t>(rows, cols);
            std::uint8_t* o = out.mutable_data();
            const std::uint8_t* e = edges.data();
            const std::uint8_t* op = open.data();
            without_lock([&](const Stop& stop) {
                // 8 pixels a byte of bits
                std::uint64_t spread[256];
                for (unsigned v = 0; v < 256; ++v) {
                    spread[v] = 0;
                    for (unsigned k = 0; k < 8; ++k)
                        if ((v >> k) & 1u) spread[v] |= static_cast<std::uint64_t>(on) << (8 * k);
                }
                for (std::size_t i = 0; i < n / 8; ++i) std::memcpy(o + 8 * i, &spread[e[i]], 8);
                for (std::size_t i = n / 8 * 8; i < n; ++i) o[i] = bit(e, i) ? on : 0;
                if (std::find(lit, lit + lit_count, true) == lit + lit_count) return;
                // Flood each lit component from its border pixels through open pixels; a
                // pixel is lit once, when it turns `on` (open pixels start at 0).
                std::vector<std::size_t> pending;
                auto seed = [&](std::size_t r, std::size_t c, std::int32_t code) {
                    if (code < kFirstOpen) return;
                    const auto k = static_cast<std::size_t>(code - kFirstOpen);
                    if (k >= lit_count) throw std::out_of_range("a summary code beyond the lit flags");
                    if (!lit[k] || o[r * cols + c] == on) return;
                    o[r * cols + c] = on;
                    pending.push_back(r * cols + c);
                    std::size_t grown = 0;
                    while (!pending.empty()) {
                        const std::size_t i = pending.back();
                        pending.pop_back();
                        if (++grown % (kBand * 1024) == 0) tensor::stop_if_requested(stop);
                        const std::size_t y = i / cols, x = i % cols;
                        for (std::size_t v = y == 0 ? 0 : y - 1; v <= std::min(y + 1, rows - 1); ++v)
                            for (std::size_t u = x == 0 ? 0 : x - 1; u <= std::min(x + 1, cols - 1); ++u) {
                                const std::size_t j = v * cols + u;
                                if (o[j] != on && bit(op, j)) {
                                    o[j] = on;
                                    pending.push_back(j);
                                }
                            }
                    }
                };
                for (std::size_t c = 0; c < cols; ++c) seed(0, c, top[c]);
                for (std::size_t c = 0; c < cols; ++c) seed(rows - 1, c, bottom[c]);
                for (std::size_t r = 0; r < rows; ++r) seed(r, 0, left[r]);
                for (std::size_t r = 0; r < rows; ++r) seed(r, cols - 1, right[r]);
            });
            return out;
        },
        py::arg("edges"), py::arg("open"), py::arg("rows"), py::arg("cols"), py::arg("top"), py::arg("bottom"),
        py::arg("left"), py::arg("right"), py::arg("lit"), py::arg("on"));

    m.def(
        "tile_counts",
        [](const Image& values, std::size_t top, std::size_t left, std::size_t rows, std::size_t cols,
           const std::optional<std::vector<std::uint32_t>>& buckets) {
            const tensor::ImageView v = view_of(values);
            const Place at = place_in(v.rows, v.cols, top, left, rows, cols);
            constexpr std::size_t kBuckets = std::size_t{1} << 16;
            if (buckets)
                for (const std::uint32_t b : *buckets)
                    if (b >= kBuckets) throw py::value_error("a bucket is a 16-bit number");
            const std::size_t lines = buckets ? buckets->size() : 1;
            auto counts = new_array2<std::int64_t>(lines, kBuckets);
            std::int64_t* n = counts.mutable_data();
            // the range of values the buckets hold
            float low_value = 0.0f, high_value = 0.0f;
            if (buckets && !buckets->empty()) {
                const auto [lo, hi] = std::minmax_element(buckets->begin(), buckets->end());
                low_value = value_of(*lo << 16);
                high_value = value_of(*hi << 16 | 0xFFFFu);
                // the buckets of the infinities hold NaN patterns too
                if (low_value != low_value) low_value = -std::numeric_limits<float>::infinity();
                if (high_value != high_value) high_value = std::numeric_limits<float>::infinity();
            }
            without_lock([&](const Stop& stop) {
                std::fill(n, n + lines * kBuckets, 0);
                // Runs of equal keys would make each count wait for the one before:
                // four tables, summed at the end, take turns.
                std::vector<std::uint32_t> part(buckets ? 0 : 4 * kBuckets, 0);
                std::size_t since = 0;  // values counted in part since it was last folded into n
                auto fold = [&] {
                    for (std::size_t b = 0; b < kBuckets; ++b)
                        n[b] += static_cast<std::int64_t>(part[b]) + part[kBuckets + b] + part[2 * kBuckets + b] +
                                part[3 * kBuckets + b];
                    std::fill(part.begin(), part.end(), 0);
                    since = 0;
                };
                for (std::size_t r = 0; r < at.rows; ++r) {
                    if (r % kBand == 0) tensor::stop_if_requested(stop);
                    const float* p = v.data + (at.top + r) * v.cols + at.left;
                    if (!buckets) {
                        std::size_t c = 0;
                        for (; c + 4 <= at.cols; c += 4)
                            for (std::size_t k = 0; k < 4; ++k)
                                if (p[c + k] == p[c + k]) ++part[k * kBuckets + (key_of(p[c + k]) >> 16)];
                        for (; c < at.cols; ++c)
                            if (p[c] == p[c]) ++part[key_of(p[c]) >> 16];
                        // 32-bit counts: folded in before one could overflow
                        since += at.cols;
                        if (r + 1 == at.rows || since + at.cols > 0xFFFFFFFFu) fold();
                        continue;
                    }
                    for (std::size_t c = 0; c < at.cols; ++c) {
                        // few values fall in a bucket: a float comparison that the compiler
                        // vectorises finds them (a superset: -0 and +0 compare equal)
                        if (!(p[c] >= low_value && p[c] <= high_value)) continue;
                        const std::uint32_t key = key_of(p[c]);
                        for (std::size_t l = 0; l < lines; ++l)
                            if ((key >> 16) == (*buckets)[l]) ++n[l * kBuckets + (key & 0xFFFFu)];
                    }
                }
            });
            return counts;
        },
        py::arg("values"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"), py::arg("buckets"));
}

}  // namespace halvane::core
