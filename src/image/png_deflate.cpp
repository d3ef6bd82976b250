#include "png_deflate.hpp"

#include <libdeflate.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "big_endian.hpp"
#include "detached.hpp"

namespace tensor::detail {

namespace {

// Larger images stream through libpng, a row at a time, so that the file
// holds what was done when Ctrl-C stops them midway.
constexpr std::size_t kMostRawBytes = std::size_t{56} << 20;
// One deflate call cannot be interrupted: past this much input (some 20 ms
// of deflating) it runs on a thread of its own, which a stop leaves behind.
constexpr std::size_t kDetachedAbove = std::size_t{4} << 20;

struct Compressor {
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    ~Compressor() { libdeflate_free_compressor(c); }
};

libdeflate_compressor* compressor() {
    thread_local Compressor one;
    if (one.c == nullptr) throw std::bad_alloc();
    return one.c;
}

// Fills in the length of the chunk at `start` and, after its data, its CRC.
void seal_chunk(unsigned char* start, std::size_t length) {
    put32(start, static_cast<std::uint32_t>(length));
    put32(start + 8 + length, libdeflate_crc32(0, start + 4, length + 4));
}

void sub_filter(const unsigned char* __restrict in, unsigned char* __restrict out, std::size_t size, std::size_t bpp) {
    std::memcpy(out, in, bpp < size ? bpp : size);
    for (std::size_t i = bpp; i < size; ++i) out[i] = static_cast<unsigned char>(in[i] - in[i - bpp]);
}

}  // namespace

bool fits_png_whole(std::size_t raw_size) { return raw_size <= kMostRawBytes; }

void encode_png_whole(int fd, std::size_t rows, std::size_t cols, std::size_t channels, int bits, const RowFiller& fill,
                      const StopToken& stop) {
    const std::size_t row_bytes = bits == 1 ? (cols + 7) / 8 : cols * channels * static_cast<std::size_t>(bits / 8);
    const std::size_t stride = row_bytes + 1;
    // Bitmaps unfiltered; deeper samples less the pixel to their left (Sub),
    // which does nearly as well on photographs as trying every filter.
    const std::size_t bpp = bits == 1 ? 0 : channels * static_cast<std::size_t>(bits / 8);
    const std::size_t raw_size = stride * rows;
    std::shared_ptr<unsigned char[]> raw(new unsigned char[raw_size]);
    std::vector<unsigned char> samples(bpp == 0 ? 0 : row_bytes);
    for (std::size_t r = 0; r < rows; ++r) {
        stop_if_requested(stop);
        unsigned char* out = raw.get() + r * stride;
        if (bpp == 0) {
            out[0] = 0;
            fill(r, out + 1);
            continue;
        }
        out[0] = 1;
        fill(r, samples.data());
        if (bits == 16 && std::endian::native == std::endian::little)  // PNG's samples are big-endian
            for (std::size_t i = 0; i + 1 < row_bytes; i += 2) std::swap(samples[i], samples[i + 1]);
        sub_filter(samples.data(), out + 1, row_bytes, bpp);
    }
    constexpr std::size_t kHead = 8 + 25 + 8, kTail = 4 + 12;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor(), raw_size);
    std::shared_ptr<unsigned char[]> file(new unsigned char[kHead + bound + kTail]);
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::memcpy(file.get(), kSignature, 8);
    unsigned char* header = file.get() + 8;
    std::memcpy(header + 4, "IHDR", 4);
    put32(header + 8, static_cast<std::uint32_t>(cols));
    put32(header + 12, static_cast<std::uint32_t>(rows));
    header[16] = static_cast<unsigned char>(bits);
    header[17] = channels == 3 ? 2 : 0;
    header[18] = header[19] = header[20] = 0;  // deflate, adaptive filters, not interlaced
    seal_chunk(header, 13);
    unsigned char* idat = header + 25;
    std::memcpy(idat + 4, "IDAT", 4);
    const auto deflate = [raw, file, raw_size, bound] {
        return libdeflate_zlib_compress(compressor(), raw.get(), raw_size, file.get() + kHead, bound);
    };
    const std::size_t packed = raw_size > kDetachedAbove ? run_detached(deflate, stop) : deflate();
    if (packed == 0) throw ImageError("cannot encode the PNG image (deflate failed)");
    raw.reset();
    seal_chunk(idat, packed);
    unsigned char* end = idat + 12 + packed;
    std::memcpy(end + 4, "IEND", 4);
    seal_chunk(end, 0);
    stop_if_requested(stop);
    write_fully(fd, file.get(), static_cast<std::size_t>(end + 12 - file.get()));
}

}  // namespace tensor::detail
