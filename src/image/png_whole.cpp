/*
 * Decodes a PNG held whole in memory: the file is read, its chunks parsed, the IDAT stream
 * inflated in one call, then each row unfiltered in place and converted to 8 or 16-bit gray or
 * RGB. Whatever does not fit this path gives an empty result, so the caller can turn to the other
 * decoder. Gray made from colour follows libpng's arithmetic, with gamma tables where the file
 * asks for them. Rows must go from top to bottom, since each one's filter may need the finished
 * row above. The buffers are shared with the inflating thread, which may outlive the call.
 */
#include "png_whole.hpp"

#include <libdeflate.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "big_endian.hpp"
#include "detached.hpp"
#include "png_chunks.hpp"
#include "png_unfilter.hpp"

namespace tensor::detail {

namespace {

// Larger images stream through libpng, which needs no buffer but the output.
constexpr std::size_t kMostPixelBytes = std::size_t{128} << 20;
// Past this size the file streams through libpng too.
constexpr std::size_t kMostFileBytes = std::size_t{160} << 20;
// One inflate call cannot be interrupted: past this much output (some 10 ms
// of inflating) it runs on a thread of its own, which a stop leaves behind.
constexpr std::size_t kDetachedAbove = std::size_t{8} << 20;

// libpng's gray from RGB for ITU-R BT.601 weights 0.299 and 0.587, as
// 15-bit fixed-point numbers rounded down; the three add up to 1.
constexpr std::uint32_t kRed = 29900u * 32768u / 100000u, kGreen = 58700u * 32768u / 100000u,
                        kBlue = 32768u - kRed - kGreen;

// Allocation may leave `d` null, which decompressor() checks at each use.
struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, made on first use and kept until the thread ends, so calls on
// different threads share no state.
libdeflate_decompressor* decompressor() {
    thread_local Decompressor one;
    if (one.d == nullptr) throw std::bad_alloc();
    return one.d;
}

// libpng's fixed-point gamma helpers (png_reciprocal, png_gamma_significant,
// png_gamma_8bit_correct), so that a file with a gAMA or sRGB chunk turns
// gray as libpng turns it: through linear light, one 8-bit table each way.
std::uint32_t reciprocal(std::uint32_t gamma) { return static_cast<std::uint32_t>(std::floor(1e10 / gamma + .5)); }

// Gamma is in units of 1/100000, and 95000 to 105000, both ends included, counts as no correction.
bool significant(std::uint32_t gamma) { return gamma < 100000 - 5000 || gamma > 100000 + 5000; }

// Fills the table for the exponent gamma/100000. The ends stay 0 and 255, and an insignificant
// gamma gives the identity. With 219998 (the reciprocal of 45455), entry 128 is 255 *
// (128/255)^2.19998, about 55.98, stored as 56.
void gamma_table(std::uint32_t gamma, unsigned char table[256]) {
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<unsigned char>(i);
        if (significant(gamma) && i > 0 && i < 255)
            table[i] = static_cast<unsigned char>(std::floor(255 * std::pow(i / 255., gamma * .00001) + .5));
    }
}

// The tables stay uninitialized until decode_png_whole fills them, so `linear` must be true before
// either is read.
struct GrayRule {
    bool linear = false;  // through the gamma tables
    unsigned char to_linear[256], from_linear[256];

    // The plain path truncates: pure red 255 gives 9797 * 255 >> 15 = 76. The linear path adds
    // 16384, half of 2^15, to round. Equal channels skip the tables, since a round trip through 8
    // bits could change the value.
    unsigned char operator()(unsigned r, unsigned g, unsigned b) const {
        if (!linear) return static_cast<unsigned char>((kRed * r + kGreen * g + kBlue * b) >> 15);
        if (r == g && r == b) return static_cast<unsigned char>(r);
        return from_linear[(kRed * to_linear[r] + kGreen * to_linear[g] + kBlue * to_linear[b] + 16384) >> 15];
    }
};

// Gray from 8-bit RGB pixels `Step` bytes apart; with AVX2 the compiler
// deinterleaves them 32 at a time. Integers only: the same bytes either way.
template <std::size_t Step>
void rgb_to_gray(const unsigned char* __restrict in, unsigned char* __restrict out, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) {
        const unsigned char* p = in + c * Step;
        out[c] = static_cast<unsigned char>((kRed * p[0] + kGreen * p[1] + kBlue * p[2]) >> 15);
    }
}

// The same loop built for AVX2. It may run only where kAvx2 is true, and its arithmetic must stay
// equal to rgb_to_gray's.
template <std::size_t Step>
__attribute__((target("avx2"))) void rgb_to_gray_avx2(const unsigned char* __restrict in, unsigned char* __restrict out,
                                                      std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) {
        const unsigned char* p = in + c * Step;
        out[c] = static_cast<unsigned char>((kRed * p[0] + kGreen * p[1] + kBlue * p[2]) >> 15);
    }
}

const bool kAvx2 = __builtin_cpu_supports("avx2");

// Sample `i` of a row of 1, 2 or 4-bit samples, first sample in the high bits.
unsigned packed(const unsigned char* row, std::size_t i, int depth) {
    // Sample 5 at depth 2 starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3.
    const std::size_t bit = i * static_cast<std::size_t>(depth);
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// Turns one unfiltered row into output samples. It keeps a reference to the layout, which must
// outlive it.
struct Converter {
    const PngLayout& file;
    bool color;
    std::size_t cols;
    GrayRule gray;
    unsigned char palette_gray[256] = {};

    void row(const unsigned char* in, unsigned char* out) const {
        const int depth = file.depth;
        switch (file.color_type) {
            case 0:
                if (depth == 16) return wide_gray(in, out, 2);
                if (depth == 8) return narrow_gray(in, out, 1);
                for (std::size_t c = 0; c < cols; ++c) {
                    // The factor is exact: 255, 85 or 17 for depths 1, 2 and 4, so the largest
                    // sample becomes 255 and a 2 at depth 2 becomes 170.
                    const auto v = static_cast<unsigned char>(packed(in, c, depth) * (255u / ((1u << depth) - 1)));
                    put_gray(out, c, v);
                }
                return;
            // The last argument is the file's bytes per pixel. Stepping by it skips the alpha
            // sample, which is dropped and not blended.
            case 4: return depth == 16 ? wide_gray(in, out, 4) : narrow_gray(in, out, 2);
            case 2: return depth == 16 ? wide_rgb(in, out, 6) : narrow_rgb(in, out, 3);
            case 6: return depth == 16 ? wide_rgb(in, out, 8) : narrow_rgb(in, out, 4);
            default: break;
        }
        // Palette images get here. An index has at most 8 bits, so it stays within the 256
        // entries.
        for (std::size_t c = 0; c < cols; ++c) {
            const unsigned index = depth == 8 ? in[c] : packed(in, c, depth);
            if (color)
                std::memcpy(out + 3 * c, file.palette[index], 3);
            else
                out[c] = palette_gray[index];
        }
    }

    void put_gray(unsigned char* out, std::size_t c, unsigned char v) const {
        if (color)
            out[3 * c] = out[3 * c + 1] = out[3 * c + 2] = v;
        else
            out[c] = v;
    }

    void narrow_gray(const unsigned char* in, unsigned char* out, std::size_t step) const {
        if (step == 1 && !color) {
            std::memcpy(out, in, cols);
            return;
        }
        for (std::size_t c = 0; c < cols; ++c) put_gray(out, c, in[c * step]);
    }

    void wide_gray(const unsigned char* in, unsigned char* out, std::size_t step) const {
        // Output samples are in the machine's byte order. At 16 bits a row's length is even, so
        // each row starts aligned for them.
        auto* o = reinterpret_cast<std::uint16_t*>(out);
        for (std::size_t c = 0; c < cols; ++c) {
            const std::uint16_t v = be16(in + c * step);
            if (color)
                o[3 * c] = o[3 * c + 1] = o[3 * c + 2] = v;
            else
                o[c] = v;
        }
    }

    void narrow_rgb(const unsigned char* in, unsigned char* out, std::size_t step) const {
        if (color) {
            if (step == 3) {
                std::memcpy(out, in, 3 * cols);
                return;
            }
            for (std::size_t c = 0; c < cols; ++c) std::memcpy(out + 3 * c, in + c * step, 3);
            return;
        }
        if (!gray.linear) {
            if (step == 3)
                (kAvx2 ? rgb_to_gray_avx2<3> : rgb_to_gray<3>)(in, out, cols);
            else
                (kAvx2 ? rgb_to_gray_avx2<4> : rgb_to_gray<4>)(in, out, cols);
            return;
        }
        for (std::size_t c = 0; c < cols; ++c) out[c] = gray(in[c * step], in[c * step + 1], in[c * step + 2]);
    }

    void wide_rgb(const unsigned char* in, unsigned char* out, std::size_t step) const {
        auto* o = reinterpret_cast<std::uint16_t*>(out);
        for (std::size_t c = 0; c < cols; ++c) {
            const unsigned char* p = in + c * step;
            const std::uint32_t r = be16(p), g = be16(p + 2), b = be16(p + 4);
            if (color) {
                o[3 * c] = static_cast<std::uint16_t>(r);
                o[3 * c + 1] = static_cast<std::uint16_t>(g);
                o[3 * c + 2] = static_cast<std::uint16_t>(b);
            } else {  // rounded at 16 bits, unlike at 8
                // The weights add up to 32768, so the largest sum is 32768 * 65535 + 16384, which
                // still fits in 32 bits.
                o[c] = static_cast<std::uint16_t>((kRed * r + kGreen * g + kBlue * b + 16384) >> 15);
            }
        }
    }
};

bool disabled() {
    const char* choice = std::getenv("HALVANE_PNG_DECODER");
    return choice != nullptr && std::strcmp(choice, "libpng") == 0;
}

}  // namespace

std::optional<Picture> decode_png_whole(ByteSource& source, const ImageHeader& header, bool color,
                                        const StopToken& stop) {
    if (disabled()) return std::nullopt;
    if (source.size() > kMostFileBytes) return std::nullopt;
    // Not zeroed: every byte used is read first.
    const auto file_size = static_cast<std::size_t>(source.size());
    // Shared, because an inflating thread left behind by a stop still reads this buffer.
    std::shared_ptr<unsigned char[]> file(new unsigned char[file_size]);
    if (source.read(0, file.get(), file_size) != file_size) return std::nullopt;
    auto layout = std::make_unique<PngLayout>();
    PngLayout& png = *layout;
    // The inflate below reads `idat_size` bytes from the start of this buffer, so it relies on the
    // parser having joined the IDAT data there.
    if (!parse_png_chunks(file.get(), file_size, &png)) return std::nullopt;
    if (png.width != header.width || png.height != header.height) return std::nullopt;

    const bool colour_file = png.color_type == 2 || png.color_type == 3 || png.color_type == 6;
    Converter convert{png, color, png.width, {}};
    if (colour_file && !color) {
        // sRGB beside gAMA, an ICC profile, or chromaticities beside either
        // (libpng drops the gamma after a cHRM it finds wrong or at odds
        // with sRGB): libpng weighs them up itself.
        if (png.iccp || (png.srgb && png.gamma != 0) || (png.chrm && (png.srgb || png.gamma != 0))) return std::nullopt;
        // sRGB counts as 45455, and a file with neither chunk as 100000, which needs no
        // correction.
        const std::uint32_t gamma = png.srgb ? 45455 : png.gamma != 0 ? png.gamma : 100000;
        const std::uint32_t screen = reciprocal(gamma);
        // Both directions are tested because the limits are not symmetric: 95000 is insignificant,
        // but its reciprocal 105263 is not.
        if (significant(gamma) || significant(screen)) {
            // The tables have 8-bit entries, so 16-bit samples cannot go through them.
            if (png.depth == 16) return std::nullopt;
            convert.gray.linear = true;
            gamma_table(reciprocal(gamma), convert.gray.to_linear);
            gamma_table(reciprocal(screen), convert.gray.from_linear);
        }
        // Must follow the gamma setup, since the rule reads `linear` and the tables.
        for (int i = 0; i < 256; ++i)
            convert.palette_gray[i] = convert.gray(png.palette[i][0], png.palette[i][1], png.palette[i][2]);
    }

    // Samples per pixel, indexed by PNG colour type; a palette index counts as one.
    static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    const std::size_t pixel_bits = static_cast<std::size_t>(kSamples[png.color_type] * png.depth);
    // Both round up to whole bytes: ten 1-bit pixels take 2 bytes a row, and `bpp` is 1, as PNG
    // filters expect for pixels under a byte.
    const std::size_t row_bytes = (png.width * pixel_bits + 7) / 8, bpp = (pixel_bits + 7) / 8;
    // Both below 2^31 (checked with the header): no product overflows.
    const std::size_t stride = row_bytes + 1, filtered_size = stride * png.height;
    if (filtered_size > kMostPixelBytes) return std::nullopt;
    std::shared_ptr<unsigned char[]> filtered(new unsigned char[filtered_size]);
    const std::size_t idat_size = png.idat_size;
    // Captures by value: the copies keep both buffers alive if this call ends before the inflate
    // does.
    const auto inflate = [file, filtered, idat_size, filtered_size] {
        std::size_t used_in = 0, made = 0;
        const libdeflate_result result = libdeflate_zlib_decompress_ex(decompressor(), file.get(), idat_size,
                                                                       filtered.get(), filtered_size, &used_in, &made);
        // The stream must fill the rows exactly and leave no input over; otherwise the file goes
        // to the other decoder.
        return result == LIBDEFLATE_SUCCESS && used_in == idat_size && made == filtered_size;
    };
    if (!(filtered_size > kDetachedAbove ? run_detached(inflate, stop) : inflate())) return std::nullopt;
    file.reset();

    Picture out;
    out.rows = png.height;
    out.cols = png.width;
    out.channels = color ? 3 : 1;
    out.bits = png.depth == 16 ? 16 : 8;
    const std::size_t out_row = out.cols * out.channels * static_cast<std::size_t>(out.bits / 8);
    std::shared_ptr<unsigned char[]> data(new unsigned char[out_row * out.rows]);
    const std::vector<unsigned char> zeros(row_bytes);
    for (std::size_t r = 0; r < out.rows; ++r) {
        stop_if_requested(stop);
        unsigned char* row = filtered.get() + r * stride;
        // Steps back one stride and past the filter byte, to the pixels of the row above, already
        // unfiltered in place.
        const unsigned char* prior = r == 0 ? zeros.data() : row - stride + 1;
        // A bad filter type can turn up at any row; the rows converted so far are then discarded.
        if (!unfilter_row(row[0], row + 1, prior, row_bytes, bpp)) return std::nullopt;
        convert.row(row + 1, data.get() + r * out_row);
    }
    // Taken before the move, which leaves `data` null.
    out.data = data.get();
    out.owner = std::move(data);
    return out;
}

}  // namespace tensor::detail
