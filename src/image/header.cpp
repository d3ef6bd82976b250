/*
 * Works out an image's format and size from its first bytes without decoding any pixels.
 * read_header matches the leading signature and hands a Reader, a buffered window over the
 * ByteSource, to the parser for that format. Each parser checks the fields it uses, then returns
 * format, width and height; uncompressed BMP and binary PNM also get data_end, the offset just
 * past the pixel data. Bad or truncated input ends in an ImageError, while a failing read of a
 * file ends in std::system_error. read_all is separate: it loads a whole source into memory and
 * can be stopped between chunks.
 */
#include "header.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "big_endian.hpp"

namespace tensor {

const char* format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return "PNG";
        case ImageFormat::jpeg: return "JPEG";
        case ImageFormat::tiff: return "TIFF";
        case ImageFormat::webp: return "WebP";
        case ImageFormat::bmp: return "BMP";
        case ImageFormat::pnm: return "PNM";
    }
    // Reached only by a value that matches no enumerator, so the result is never null.
    return "image";
}

namespace detail {

std::size_t MemorySource::read(std::uint64_t offset, unsigned char* out, std::size_t size) {
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= size_) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, size_ - offset);
    std::memcpy(out, data_ + offset, n);
    return n;
}

// Loops until `size` bytes are in or the data ends, since one pread may return less than asked. A
// short count therefore means the end, and both Reader::at and read_all rely on that. pread takes
// its own offset and leaves the descriptor's file position alone.
std::size_t FileSource::read(std::uint64_t offset, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        // An offset that off_t cannot hold would turn negative in the cast; it counts as past the
        // end instead.
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        const ssize_t got = pread(fd_, out + done, size - done, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category());
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Reads in chunks of 4 MiB and asks `stop` before each: a 10 MiB source takes reads of 4, 4 and 2
// MiB. The size is taken once at the start, so bytes appended later are not read.
std::vector<unsigned char> read_all(ByteSource& source, const StopToken& stop) {
    const std::uint64_t total = source.size();
    if (total > std::numeric_limits<std::size_t>::max() / 2) throw ImageError("file too large to read");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(total));
    constexpr std::size_t kChunk = std::size_t{1} << 22;
    std::size_t done = 0;
    while (done < bytes.size()) {
        stop_if_requested(stop);
        const std::size_t want = std::min(kChunk, bytes.size() - done);
        const std::size_t got = source.read(done, bytes.data() + done, want);
        done += got;
        if (got < want) break;  // the file shrank meanwhile
    }
    // Drops the zero-filled tail that a short read leaves, so the vector holds just the bytes that
    // were read.
    bytes.resize(done);
    return bytes;
}

namespace {

// For data that ends before a field or table it must hold; damaged() is for bytes that are there
// but make no sense. Both are noreturn, so parsers may end in a call to one without a return
// value.
[[noreturn]] void cut_short() { throw ImageError("image data is cut short"); }

[[noreturn]] void damaged(const char* format, const char* what) {
    throw ImageError(std::string("damaged ") + format + " header: " + what);
}

// Small reads at any offset through a window of the source, so that a walk
// over many segments costs few system calls.
class Reader {
public:
    explicit Reader(ByteSource& source) : source_(source) {}

    std::uint64_t size() const { return source_.size(); }

    // `n` bytes (a few) at `offset`, or nullptr when the data ends first.
    const unsigned char* at(std::uint64_t offset, std::size_t n) {
        // Refills from `offset` itself unless the whole range is already in the window. With bytes
        // 0 to 65535 loaded, 16 bytes at 65530 would run past the end, so the window moves to
        // start at 65530. `n` must not exceed the window size. The pointer returned is good only
        // until the next call that refills, so callers copy values out before they ask for more.
        if (offset < start_ || offset - start_ + n > filled_) {
            start_ = offset;
            filled_ = source_.read(offset, window_.data(), window_.size());
            if (n > filled_) return nullptr;
        }
        return window_.data() + (offset - start_);
    }

    // at() for callers that cannot go on without the bytes: it throws where at() returns nullptr.
    const unsigned char* need(std::uint64_t offset, std::size_t n) {
        const unsigned char* p = at(offset, n);
        if (p == nullptr) cut_short();
        return p;
    }

private:
    ByteSource& source_;
    // 64 KiB held inside the object, so a Reader that is a local variable takes that much stack.
    std::array<unsigned char, std::size_t{1} << 16> window_{};
    std::uint64_t start_ = 0;
    // Zero at first, so the first request for any bytes loads the window.
    std::size_t filled_ = 0;
};

// a * b, or the largest value when that overflows: a size that large is
// never reached by a file anyway.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// Saturates like times(), so a product already at the largest value stays there when an offset is
// added instead of wrapping to a small, believable size.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Returns 32 bits, not 16, so that le32 can shift the upper half left by 16 in unsigned
// arithmetic.
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le24(const unsigned char* p) { return (std::uint32_t{p[2]} << 16) | le16(p); }
std::uint32_t le32(const unsigned char* p) { return (le16(p + 2) << 16) | le16(p); }

ImageHeader png_header(Reader& in) {
    // Skips the 8 signature bytes: chunk length at p, chunk type at p + 4, then width and height.
    const unsigned char* p = in.need(8, 16);
    if (be32(p) != 13 || std::memcmp(p + 4, "IHDR", 4) != 0) damaged("PNG", "no IHDR chunk first");
    const std::uint32_t width = be32(p + 8), height = be32(p + 12);
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        damaged("PNG", "width or height out of range");
    return {ImageFormat::png, width, height};
}

// Walks the marker segments up to the frame header (SOFn), which holds the
// size; a file whose first 64 MiB hold none is refused.
ImageHeader jpeg_header(Reader& in) {
    constexpr std::uint64_t kFarthest = std::uint64_t{64} << 20;
    // Just past the two bytes of the start-of-image marker, which read_header has matched.
    std::uint64_t at = 2;
    while (at < kFarthest) {
        if (*in.need(at, 1) != 0xFF) damaged("JPEG", "no marker where one belongs");
        while (*in.need(at, 1) == 0xFF) ++at;  // the marker and any fill bytes
        const unsigned char code = *in.need(at, 1);
        ++at;
        if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;  // stand-alone markers
        if (code == 0xD8 || code == 0xD9 || code == 0xDA || code == 0x00)
            damaged("JPEG", "no frame header before the image data");
        // The length counts its own two bytes, and `at` points at them. A segment with its length
        // field at 4 and a length of 16 puts the next marker at 20. Values below 2 cannot be real
        // and would leave `at` inside the field.
        const std::uint32_t length = be16(in.need(at, 2));
        if (length < 2) damaged("JPEG", "segment length below 2");
        // C4, C8 and CC lie in the range of the frame markers but are none: Huffman tables, a
        // reserved code and arithmetic coding conditions.
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            if (length < 8) damaged("JPEG", "frame header too short");
            // Sample precision in p[0], then height before width, then the number of components.
            // With the two length bytes these make the 8 checked above.
            const unsigned char* p = in.need(at + 2, 6);
            const std::uint32_t height = be16(p + 1), width = be16(p + 3);
            if (width == 0 || height == 0) damaged("JPEG", "width or height is 0");
            return {ImageFormat::jpeg, width, height};
        }
        at += length;
    }
    damaged("JPEG", "no frame header in the first 64 MiB");
}

ImageHeader webp_header(Reader& in) {
    const unsigned char* p = in.need(12, 18);  // chunk tag, chunk size, 10 bytes of chunk data
    if (std::memcmp(p, "VP8 ", 4) == 0) {
        if (p[11] != 0x9D || p[12] != 0x01 || p[13] != 0x2A) damaged("WebP", "no VP8 start code");
        // Fourteen bits hold each size; the upper two bits of each field are a scaling hint and
        // are masked off.
        const std::uint32_t width = le16(p + 14) & 0x3FFFu, height = le16(p + 16) & 0x3FFFu;
        if (width == 0 || height == 0) damaged("WebP", "width or height is 0");
        return {ImageFormat::webp, width, height};
    }
    if (std::memcmp(p, "VP8L", 4) == 0) {
        if (p[8] != 0x2F) damaged("WebP", "no VP8L signature");
        // Width and height are packed as 14 bits each, stored less one: 640 x 480 has 639 in the
        // low bits and 479 in the next 14. Neither can come out as 0, so no check is needed.
        const std::uint32_t bits = le32(p + 9);
        return {ImageFormat::webp, (bits & 0x3FFFu) + 1, ((bits >> 14) & 0x3FFFu) + 1};
    }
    if (std::memcmp(p, "VP8X", 4) == 0) {
        if (p[8] & 0x02) throw ImageError("animated WebP files are not supported");
        // The canvas size, also stored less one, in 24 bits each after the flag byte and three
        // reserved bytes.
        return {ImageFormat::webp, std::uint64_t{le24(p + 12)} + 1, std::uint64_t{le24(p + 15)} + 1};
    }
    damaged("WebP", "no VP8, VP8L or VP8X chunk first");
}

// The first directory's ImageWidth (256) and ImageLength (257), in classic
// TIFF or BigTIFF, either byte order.
ImageHeader tiff_header(Reader& in, bool little, bool big) {
    const auto u16 = [&](const unsigned char* p) { return little ? le16(p) : be16(p); };
    const auto u32 = [&](const unsigned char* p) { return little ? le32(p) : be32(p); };
    const auto u64 = [&](const unsigned char* p) {
        return little ? (std::uint64_t{u32(p + 4)} << 32) | u32(p) : (std::uint64_t{u32(p)} << 32) | u32(p + 4);
    };
    std::uint64_t directory = 0, count = 0;
    // BigTIFF widens the entry count from 2 to 8 bytes, and each entry from 12 to 20. For a
    // classic directory at 8, the entries start at 10, 22, 34 and so on.
    const std::size_t entry = big ? 20 : 12, count_size = big ? 8 : 2;
    if (big) {
        const unsigned char* p = in.need(4, 12);
        if (u16(p) != 8 || u16(p + 2) != 0) damaged("TIFF", "unknown BigTIFF offset size");
        directory = u64(p + 4);
    } else {
        directory = u32(in.need(4, 4));
    }
    if (directory < 8) damaged("TIFF", "first directory inside the header");
    // Keeps the subtraction in the entry count check from wrapping.
    if (directory > in.size()) cut_short();
    count = big ? u64(in.need(directory, 8)) : u16(in.need(directory, 2));
    // Dividing the room left, rather than multiplying the count, keeps a huge 64-bit count from
    // overflowing.
    if (count > (in.size() - directory) / entry) cut_short();
    if (count > 0xFFFF) damaged("TIFF", "more than 65535 directory entries");
    std::uint64_t width = 0, height = 0;
    // Stops as soon as both sizes are known. A stored 0 counts as not found and is refused after
    // the loop.
    for (std::uint64_t i = 0; i < count && (width == 0 || height == 0); ++i) {
        const unsigned char* e = in.need(directory + count_size + i * entry, entry);
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        const std::uint64_t n = big ? u64(e + 4) : u32(e + 4);
        // A single value of these types fits in the entry itself, so no offset has to be followed.
        // A 16-bit one sits at the start of the field in either byte order.
        const unsigned char* value = e + (big ? 12 : 8);
        std::uint64_t v = 0;
        if (n != 1) damaged("TIFF", "image size with more than one value");
        // 3 is a 16-bit value, 4 a 32-bit one, and 16 the 64-bit one that only BigTIFF has.
        if (type == 3)
            v = u16(value);
        else if (type == 4)
            v = u32(value);
        else if (type == 16 && big)
            v = u64(value);
        else
            damaged("TIFF", "image size of an unknown type");
        (tag == 256 ? width : height) = v;
    }
    if (width == 0 || height == 0) damaged("TIFF", "no image width or length");
    return {ImageFormat::tiff, width, height};
}

ImageHeader bmp_header(Reader& in) {
    const unsigned char* p = in.need(10, 8);
    // Where the pixel data starts, counted from the start of the file.
    const std::uint64_t offset = le32(p);
    const std::uint32_t info = le32(p + 4);
    std::uint64_t width = 0, height = 0, bits = 0;
    bool packed = true;
    // The old 12-byte header has 16-bit sizes without sign; the later ones have signed 32-bit
    // sizes.
    if (info == 12) {
        const unsigned char* q = in.need(18, 8);
        width = le16(q), height = le16(q + 2), bits = le16(q + 6);
    } else if (info >= 40 && info <= 124) {
        const unsigned char* q = in.need(18, 16);
        const auto w = static_cast<std::int32_t>(le32(q)), h = static_cast<std::int32_t>(le32(q + 4));
        if (w <= 0 || h == 0) damaged("BMP", "width or height out of range");
        width = static_cast<std::uint64_t>(w);
        // A negative height marks rows stored top to bottom: -480 is 480 rows. Widening to 64 bits
        // first lets even the lowest 32-bit value be negated without overflow.
        height = h < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(h))
                       : static_cast<std::uint64_t>(h);
        bits = le16(q + 10);
        const std::uint32_t compression = le32(q + 12);
        packed = compression == 0 || compression == 3;  // BI_RGB, BI_BITFIELDS
    } else {
        damaged("BMP", "unknown info header size");
    }
    if (width == 0 || height == 0) damaged("BMP", "width or height is 0");
    ImageHeader header{ImageFormat::bmp, width, height};
    // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 =
    // 3 words, 12 bytes. For compressed data the size does not follow from the dimensions, so
    // data_end is not set.
    if (packed && bits != 0 && bits <= 32) header.data_end = plus(offset, times((width * bits + 31) / 32 * 4, height));
    return header;
}

// P1 to P6 (a magic number, then width, height and, but for bitmaps, the
// largest value, separated by white space and # comments) and P7 (PAM:
// lines of a keyword and a value up to ENDHDR).
ImageHeader pnm_header(Reader& in, char kind) {
    constexpr std::uint64_t kFarthest = std::uint64_t{1} << 16;
    std::uint64_t at = 2;
    const auto byte = [&]() -> int {
        // Bounds the scan through comments and white space, which could otherwise run through the
        // whole file.
        if (at >= kFarthest) damaged("PNM", "header longer than 64 KiB");
        const unsigned char* p = in.at(at, 1);
        if (p == nullptr) cut_short();
        ++at;
        return *p;
    };
    const auto space = [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    // The next token; `c` is the byte after it.
    int c = byte();
    // Skips white space and comments, then collects bytes up to the next space or '#'. `c` is
    // always one byte ahead of the tokens, so `at` is already past the byte that ended the last
    // one.
    const auto token = [&]() {
        for (;;) {
            if (c == '#') {
                while (c != '\n' && c != '\r') c = byte();
            } else if (space(c)) {
                c = byte();
            } else {
                break;
            }
        }
        std::string word;
        while (!space(c) && c != '#') {
            if (word.size() >= 32) damaged("PNM", "token too long");
            word += static_cast<char>(c);
            c = byte();
        }
        return word;
    };
    const auto number = [&](const std::string& word) {
        // At most ten digits, so std::stoull cannot overflow; the range check then works on the
        // exact value.
        if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string::npos)
            damaged("PNM", "a size that is no number");
        const std::uint64_t v = std::stoull(word);
        if (v == 0 || v > 0x7FFFFFFFu) damaged("PNM", "a size out of range");
        return v;
    };
    if (!space(c) && c != '#') damaged("PNM", "no white space after the magic number");
    // The ones stand for a bitmap, which states no largest value, and for a PAM header that leaves
    // out DEPTH or MAXVAL.
    std::uint64_t width = 0, height = 0, most = 1, depth = 1;
    if (kind == '7') {
        for (std::string key = token(); key != "ENDHDR"; key = token()) {
            if (key == "WIDTH") {
                width = number(token());
            } else if (key == "HEIGHT") {
                height = number(token());
            } else if (key == "DEPTH") {
                depth = number(token());
            } else if (key == "MAXVAL") {
                most = number(token());
            } else if (key == "TUPLTYPE") {
                // Reads the value and drops it, so that it is not taken for the next keyword.
                token();
            } else {
                damaged("PNM", "unknown PAM keyword");
            }
        }
        if (width == 0 || height == 0) damaged("PNM", "no WIDTH or HEIGHT");
        while (c != '\n') c = byte();  // the rest of the ENDHDR line
    } else {
        width = number(token());
        height = number(token());
        if (kind != '1' && kind != '4') most = number(token());
    }
    ImageHeader header{ImageFormat::pnm, width, height};
    // One white-space byte ends the header of the binary kinds: `c` was it.
    const std::uint64_t bytes = most > 255 ? 2 : 1;
    // For "P5 2 3 255" and a newline, the header is 11 bytes, so `at` is 11; 6 samples of one byte
    // give a data_end of 17. The text kinds P1 to P3 get none, as their numbers vary in length.
    const std::uint64_t samples = times(width, height);
    // Bitmap rows are packed eight pixels to a byte and padded to a whole byte: a width of 10
    // takes 2 bytes.
    if (kind == '4') header.data_end = plus(at, times((width + 7) / 8, height));
    if (kind == '5') header.data_end = plus(at, times(samples, bytes));
    if (kind == '6') header.data_end = plus(at, times(samples, 3 * bytes));
    if (kind == '7') header.data_end = plus(at, times(times(samples, depth), bytes));
    return header;
}

}  // namespace

ImageHeader read_header(ByteSource& source) {
    static const char* const kNone =
        "not an image file this library can decode (it reads PNG, JPEG, TIFF, WebP, BMP and PBM/PGM/PPM/PAM)";
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char p[12] = {};
    // Twelve bytes cover the longest signature, RIFF with WEBP at offset 8. A shorter source is no
    // error here: each test below first checks that `n` covers the bytes it compares.
    const std::size_t n = source.read(0, p, sizeof p);
    Reader in(source);
    if (n >= 2 && p[0] == 'P' && p[1] >= '1' && p[1] <= '7') return pnm_header(in, static_cast<char>(p[1]));
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') return bmp_header(in);
    if (n >= 8 && std::memcmp(p, kPng, 8) == 0) return png_header(in);
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return jpeg_header(in);
    if (n >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) return webp_header(in);
    // "II" means little-endian and "MM" big-endian; the number after it is 42 ('*') for classic
    // TIFF and 43 ('+') for BigTIFF, in that same byte order.
    if (n >= 4 && (std::memcmp(p, "II*\0", 4) == 0 || std::memcmp(p, "MM\0*", 4) == 0))
        return tiff_header(in, p[0] == 'I', false);
    if (n >= 4 && (std::memcmp(p, "II+\0", 4) == 0 || std::memcmp(p, "MM\0+", 4) == 0))
        return tiff_header(in, p[0] == 'I', true);
    throw ImageError(kNone);
}

}  // namespace detail

}  // namespace tensor
