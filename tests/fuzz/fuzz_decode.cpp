// libFuzzer entry: arbitrary bytes through the path a user's file takes.
// The header is sniffed; PNG and JPEG files are decoded as gray and as RGB;
// the JPEG end check runs on every input. An exception is the expected
// answer to bad bytes; a crash, a sanitizer report, a leak or a hang is a
// finding. PNG files the whole-buffer decoder takes are decoded by libpng
// too, and the two must agree bit for bit.
//
// Mutated PNG files nearly always fail a checksum first, so each one is also
// decoded with its zlib checksum and chunk CRCs made right again: that copy
// reaches the inflate, the filters and the conversions.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <libdeflate.h>

#include "big_endian.hpp"
#include "header.hpp"
#include "jpeg_end.hpp"
#include "png_codec.hpp"
#include "png_whole.hpp"
#include "tensor/image.hpp"

namespace {

using namespace tensor;
using detail::be32;
using detail::put32;

// Huge but valid images would only find the memory limit.
constexpr std::uint64_t kMostPixels = std::uint64_t{4096} * 4096;

std::size_t bytes_of(const Picture& p) { return p.rows * p.cols * p.channels * static_cast<std::size_t>(p.bits / 8); }

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_decode: %s\n", what);
    std::abort();
}

void check_shape(const Picture& p, const detail::ImageHeader& h, bool color) {
    const bool same = p.rows == h.height && p.cols == h.width;
    const bool turned = h.format == ImageFormat::jpeg && p.rows == h.width && p.cols == h.height;
    if (!same && !turned) finding("picture size differs from the header's");
    if (p.channels != (color ? 3u : 1u) || (p.bits != 8 && p.bits != 16) || p.data == nullptr)
        finding("picture of an unexpected layout");
}

// The whole-buffer decoder must give exactly what libpng gives for every
// file it takes; the files it declines are libpng's alone.
void compare_png_decoders(const unsigned char* data, std::size_t size, const detail::ImageHeader& h, bool color) {
    std::optional<Picture> whole;
    try {
        detail::MemorySource source(data, size);
        whole = detail::decode_png_whole(source, h, color, {});
    } catch (const std::exception&) {
        finding("the whole-buffer decoder threw instead of declining");
    }
    std::optional<Picture> libpng;
    try {
        detail::MemorySource source(data, size);
        libpng = detail::decode_png(source, h, color, {});
    } catch (const std::exception&) {
    }
    if (libpng) check_shape(*libpng, h, color);
    if (!whole) return;
    check_shape(*whole, h, color);
    if (!libpng) finding("the whole-buffer decoder took a file libpng refuses");
    if (whole->bits != libpng->bits || std::memcmp(whole->data, libpng->data, bytes_of(*whole)) != 0)
        finding("the whole-buffer decoder and libpng give different pixels");
}

// The chunks that fit in the file: where each starts and its data length.
std::vector<std::pair<std::size_t, std::size_t>> chunks_of(const std::vector<unsigned char>& file) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t at = 8; file.size() - at >= 12;) {
        const std::size_t length = be32(&file[at]);
        if (length > file.size() - at - 12) break;
        found.emplace_back(at, length);
        at += 12 + length;
    }
    return found;
}

// Writes the Adler-32 of what the IDAT stream inflates to after its deflate
// data, wherever the chunks put those four bytes.
void fix_adler(std::vector<unsigned char>& file, const std::vector<std::pair<std::size_t, std::size_t>>& chunks) {
    std::vector<std::size_t> where;  // file offset of each stream byte
    for (const auto& [at, length] : chunks)
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            for (std::size_t i = 0; i < length; ++i) where.push_back(at + 8 + i);
    if (where.size() < 6) return;
    std::vector<unsigned char> stream(where.size());
    for (std::size_t i = 0; i < where.size(); ++i) stream[i] = file[where[i]];
    static libdeflate_decompressor* const inflater = libdeflate_alloc_decompressor();
    static std::vector<unsigned char> raw(std::size_t{16} << 20);  // past this the copy keeps its checksum
    std::size_t used = 0, made = 0;
    if (libdeflate_deflate_decompress_ex(inflater, stream.data() + 2, stream.size() - 2, raw.data(), raw.size(), &used,
                                         &made) != LIBDEFLATE_SUCCESS ||
        stream.size() - 2 - used < 4)
        return;
    unsigned char sum[4];
    put32(sum, libdeflate_adler32(1, raw.data(), made));
    for (std::size_t i = 0; i < 4; ++i) file[where[2 + used + i]] = sum[i];
}

// The PNG file with its checksums made right, or nothing when they were.
std::optional<std::vector<unsigned char>> with_checksums_fixed(const unsigned char* data, std::size_t size) {
    std::vector<unsigned char> file(data, data + size);
    const auto chunks = chunks_of(file);
    fix_adler(file, chunks);
    for (const auto& [at, length] : chunks)
        put32(&file[at + 8 + length], libdeflate_crc32(0, &file[at + 4], length + 4));
    if (std::memcmp(file.data(), data, size) == 0) return std::nullopt;
    return file;
}

void decode_all(const unsigned char* data, std::size_t size, const detail::ImageHeader& header) {
    for (const bool color : {false, true}) {
        try {
            const Picture p = decode_image(data, size, ReadOptions{color, kMostPixels});
            check_shape(p, header, color);
        } catch (const std::exception&) {
        }
        if (header.format == ImageFormat::png) compare_png_decoders(data, size, header, color);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    detail::looks_like_jpeg(data, size);
    detail::jpeg_reaches_end(data, size);

    detail::ImageHeader header{};
    try {
        detail::MemorySource source(data, size);
        header = detail::read_header(source);
    } catch (const std::exception&) {
        return 0;
    }
    if (header.width == 0 || header.height == 0) finding("header of an empty picture");
    // The other formats go to OpenCV's decoders, not ours.
    if (header.format != ImageFormat::png && header.format != ImageFormat::jpeg) return 0;
    if (header.width * header.height > kMostPixels) return 0;

    decode_all(data, size, header);
    if (header.format == ImageFormat::png)
        if (const auto fixed = with_checksums_fixed(data, size)) decode_all(fixed->data(), fixed->size(), header);
    return 0;
}
