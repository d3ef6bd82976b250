/*
 * Checks a whole PNG in memory chunk by chunk, fills a PngLayout from it and packs the compressed
 * picture data at the front of the same buffer. parse_png_chunks bounds a chunk, checks its CRC
 * and then acts on its type, while `seen` moves forward from header to after_data and so enforces
 * the chunk order. Packing overwrites the signature and earlier chunks, so a false result after
 * the first IDAT leaves a changed buffer, and a caller that falls back needs the original bytes
 * from elsewhere.
 */
#include "png_chunks.hpp"

#include <libdeflate.h>

#include <cstring>

#include "big_endian.hpp"

namespace tensor::detail {

namespace {

bool is(const unsigned char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

bool letters(const unsigned char* type) {
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// Type 3 stops at 8 bits because a palette has at most 256 entries.
bool valid_depth(int type, int depth) {
    switch (type) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

}  // namespace

// `out` must come in with its default values: palette_size and srgb are tested before anything
// here sets them.
bool parse_png_chunks(unsigned char* file, std::size_t size, PngLayout* out) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 || std::memcmp(file, kSignature, 8) != 0) return false;
    enum class Seen { header, palette, data, after_data };
    Seen seen = Seen::header;
    bool have_header = false, have_gamma = false;
    std::size_t at = 8, idat = 0;
    for (;;) {
        if (size - at < 12) return false;  // no room for a chunk: cut short, and no IEND
        const std::uint32_t length = be32(file + at);
        const unsigned char* type = file + at + 4;
        // Bounds come before any use of the payload: with 100 bytes left, a length of 88 passes
        // and 89 fails. This keeps `next` within `size`, so `size - at` cannot wrap.
        if (length > 0x7FFFFFFFu || length > size - at - 12 || !letters(type)) return false;
        const unsigned char* data = type + 4;
        if (libdeflate_crc32(0, type, length + 4) != be32(data + length)) return false;
        const std::size_t next = at + 12 + length;
        if (!have_header) {
            if (!is(type, "IHDR") || length != 13) return false;
            out->width = be32(data);
            out->height = be32(data + 4);
            out->depth = data[8];
            out->color_type = data[9];
            // Compression and filter method 0, not interlaced.
            if (out->width == 0 || out->height == 0 || out->width > 0x7FFFFFFFu || out->height > 0x7FFFFFFFu ||
                !valid_depth(out->color_type, out->depth) || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return false;
            have_header = true;
        } else if (is(type, "IDAT")) {
            if (seen == Seen::after_data) return false;
            if (out->color_type == 3 && out->palette_size == 0) return false;
            seen = Seen::data;
            // Source and target may overlap, hence memmove. The target lies below the source (the
            // first payload starts at 41 or later and goes to 0), so chunks still to be read stay
            // intact.
            std::memmove(file + idat, data, length);
            idat += length;
        } else if (seen == Seen::data && !is(type, "IEND")) {
            // The first other chunk closes the run of IDATs, and a later IDAT is then refused. Bit
            // 0x20 of the first letter marks a chunk that may be skipped: set in 't' (0x74), clear
            // in 'I' (0x49).
            seen = Seen::after_data;
            if ((type[0] & 0x20) == 0) return false;  // a critical chunk after the data
        } else if (is(type, "IEND")) {
            if ((seen != Seen::data && seen != Seen::after_data) || length != 0) return false;
            out->idat_size = idat;
            return true;
        } else if (is(type, "PLTE")) {
            if (seen != Seen::header || length == 0 || length % 3 != 0 || length > 768) return false;
            const int entries = static_cast<int>(length / 3);
            if (out->color_type == 0 || out->color_type == 4) return false;
            // Depth 2 can address 4 entries, so a PLTE of more than 12 bytes is refused there.
            if (out->color_type == 3 && entries > (1 << out->depth)) return false;
            std::memcpy(out->palette, data, length);
            out->palette_size = entries;
            seen = Seen::palette;
        } else if ((type[0] & 0x20) == 0) {
            return false;  // IHDR again, or a critical chunk this decoder does not know
        } else if (is(type, "gAMA")) {
            // One, before PLTE and IDAT, of a value libpng takes as it is.
            if (have_gamma || seen != Seen::header || length != 4) return false;
            out->gamma = be32(data);
            if (out->gamma < 16 || out->gamma > 625000000u) return false;
            have_gamma = true;
        } else if (is(type, "sRGB")) {
            // libpng ignores one of another length or of an unknown rendering
            // intent: such files are its own.
            if (out->srgb || seen != Seen::header || length != 1 || data[0] > 3) return false;
            out->srgb = true;
        } else if (is(type, "iCCP")) {
            out->iccp = true;
        } else if (is(type, "cHRM")) {
            out->chrm = true;
        }
        at = next;
    }
}

}  // namespace tensor::detail
