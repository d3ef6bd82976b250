/*
 * Decodes PNG data from a ByteSource into a Picture and encodes rows of samples to a file
 * descriptor. On the way in, decode_png reads the info, sets up the conversions and then has
 * read_rows fill the buffer, while libpng pulls its bytes through read_bytes. On the way out,
 * encode_png hands moderate images to encode_png_whole and drives libpng through write_all for the
 * rest, with write_bytes and flush_bytes collecting the output. Callbacks leave failures in a
 * Messages record, which the outer functions turn into exceptions; a stop travels as a flag and
 * becomes Stopped there too.
 */
#include "png_codec.hpp"

#include <png.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "png_deflate.hpp"

// libpng reports errors by longjmp. The functions that call setjmp below
// hold only trivially destructible locals, and the callbacks libpng calls
// never let a C++ exception into libpng's frames: they record what went
// wrong and call png_error.

namespace tensor::detail {

// A write may take fewer bytes than asked, so the loop carries on from where it ended; one
// interrupted by a signal before writing anything is repeated.
void write_fully(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throw std::system_error(errno, std::generic_category());
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Kept by the outer function, so it survives the jump that discards libpng's frames.
struct Messages {
    char text[200] = {};
    int os_error = 0;  // errno of a failed read or write
    bool cut = false;  // the data ended early
};

// libpng requires that this does not return. The text is copied because it may sit in a frame the
// jump drops, and the first message wins.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* messages = static_cast<Messages*>(png_get_error_ptr(png));
    if (messages->text[0] == '\0') std::snprintf(messages->text, sizeof messages->text, "%s", message);
    png_longjmp(png, 1);
}

// Passing no handler would make libpng print its warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

struct Input {
    ByteSource* source;
    std::uint64_t offset = 0;
    Messages messages;
};

void read_bytes(png_structp png, png_bytep out, png_size_t size) {
    auto* in = static_cast<Input*>(png_get_io_ptr(png));
    std::size_t got = 0;
    try {
        got = in->source->read(in->offset, out, size);
    } catch (const std::system_error& e) {
        in->messages.os_error = e.code().value();
    } catch (...) {
        in->messages.os_error = EIO;
    }
    // Raised after the catch blocks, not inside them: a longjmp out of a handler would skip the
    // clean-up of the caught exception.
    if (in->messages.os_error != 0) png_error(png, "read failed");
    in->offset += got;
    if (got < size) {
        in->messages.cut = true;
        png_error(png, "cut short");
    }
}

// The steps that libpng may leave by longjmp; each returns false then.
bool read_info(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    // libpng allocates (and zeroes) what these chunks' length says before
    // reading them, 2 GiB for a file of a few bytes; nothing here uses them.
    static const png_byte kUnused[] = "tEXt\0zTXt\0iTXt\0sPLT\0pCAL\0sCAL";
    // Must come before png_read_info, which is what reads these chunks. The literal's own
    // terminator serves as the last name's 0, so 30 / 5 gives 6 names.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnused, sizeof kUnused / 5);  // 4 letters and a 0 each
    png_read_info(png, info);
    return true;
}

bool read_rows(png_structp png, unsigned char* data, std::size_t rows, std::size_t row_bytes, int passes,
               const StopToken* stop, bool* stopped) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int pass = 0; pass < passes; ++pass) {
        // An interlaced picture goes over the same rows once per pass, and libpng adds that pass's
        // pixels to what the row already holds, so the buffer must stay untouched between passes.
        for (std::size_t r = 0; r < rows; ++r) {
            if (stop->requested()) {
                *stopped = true;
                return true;
            }
            png_read_row(png, data + r * row_bytes, nullptr);
        }
    }
    // Reads on to IEND, so a file cut after its last row still fails.
    png_read_end(png, nullptr);
    return true;
}

class ReadStruct {
public:
    explicit ReadStruct(Messages* messages) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, messages, on_error, on_warning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        // Covers both failures, since info_ stays null when png_ is. The struct is freed here
        // because a destructor does not run for an object whose constructor throws.
        if (info_ == nullptr) {
            png_destroy_read_struct(&png_, nullptr, nullptr);
            throw std::bad_alloc();
        }
    }
    ~ReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
    ReadStruct(const ReadStruct&) = delete;
    ReadStruct& operator=(const ReadStruct&) = delete;
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

[[noreturn]] void fail(const Messages& m) {
    // The system error goes first, as the text then says no more than "read failed".
    if (m.os_error != 0) throw std::system_error(m.os_error, std::generic_category());
    // libpng's words for a compressed stream that ends before the last row.
    if (m.cut || std::strcmp(m.text, "Not enough image data") == 0) throw ImageError("image data is cut short");
    throw ImageError(std::string("damaged PNG data (") + m.text + ")");
}

}  // namespace

Picture decode_png(ByteSource& source, const ImageHeader& header, bool color, const StopToken& stop) {
    // Declared before the ReadStruct so that it outlives it: libpng holds pointers to `in` and its
    // messages.
    Input in{&source, 0, {}};
    ReadStruct s(&in.messages);
    png_structp png = s.png();
    png_set_read_fn(png, &in, read_bytes);
    // The header was checked against the caller's limit already.
    png_set_user_limits(png, static_cast<png_uint_32>(header.width), static_cast<png_uint_32>(header.height));
    if (!read_info(png, s.info())) fail(in.messages);

    const png_uint_32 width = png_get_image_width(png, s.info()), height = png_get_image_height(png, s.info());
    const int type = png_get_color_type(png, s.info());
    const int depth = png_get_bit_depth(png, s.info());
    // The limits above stop a larger size; this catches a smaller one before the buffer is sized
    // from it.
    if (width != header.width || height != header.height) throw ImageError("damaged PNG data (size changed)");

    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    // A palette file counts as colour, its type 3 containing the colour bit 2.
    const bool colour_file = (type & PNG_COLOR_MASK_COLOR) != 0;
    if (color && !colour_file) png_set_gray_to_rgb(png);
    // ITU-R BT.601 luma, as the JPEG decoder's gray.
    if (!color && colour_file) png_set_rgb_to_gray_fixed(png, PNG_ERROR_ACTION_NONE, 29900, 58700);
    // PNG stores the high byte first: 0x1234 would read as 0x3412 on a little-endian machine.
    if (depth == 16 && kLittleEndian) png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    // Applies the conversions chosen above to the info, so it must follow them and precede the row
    // size check.
    png_read_update_info(png, s.info());

    Picture out;
    out.rows = height;
    out.cols = width;
    out.channels = color ? 3 : 1;
    out.bits = depth == 16 ? 16 : 8;
    const std::size_t row_bytes = out.cols * out.channels * (out.bits / 8);
    // libpng writes rows of its own computed size, so a larger one than the buffer's would overrun
    // it. For 640 RGB pixels of 16 bits both must be 640 * 3 * 2 = 3840.
    if (png_get_rowbytes(png, s.info()) != row_bytes) throw ImageError("damaged PNG data (unexpected row size)");
    if (row_bytes != 0 && out.rows > std::numeric_limits<std::size_t>::max() / row_bytes) throw std::bad_alloc();
    std::shared_ptr<unsigned char[]> data(new unsigned char[out.rows * row_bytes]);
    bool stopped = false;
    if (!read_rows(png, data.get(), out.rows, row_bytes, passes, &stop, &stopped)) fail(in.messages);
    if (stopped) throw Stopped();
    // Taken before the move, which leaves `data` empty; `owner` then keeps the pixels alive.
    out.data = data.get();
    out.owner = std::move(data);
    return out;
}

namespace {

struct Output {
    int fd;
    std::vector<unsigned char> buffer;
    Messages messages;
};

void flush_bytes(png_structp png) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    try {
        write_fully(out->fd, out->buffer.data(), out->buffer.size());
    } catch (const std::system_error& e) {
        out->messages.os_error = e.code().value();
    }
    // clear() keeps the capacity, on which write_bytes relies for its limit.
    out->buffer.clear();
    if (out->messages.os_error != 0) png_error(png, "write failed");
}

void write_bytes(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    // Flushing first keeps the bytes in order. With a capacity of 65536 and 60000 held, 8000 more
    // cause a flush and are then buffered, while 70000 are written directly after it.
    if (out->buffer.size() + size > out->buffer.capacity()) flush_bytes(png);
    if (size >= out->buffer.capacity()) {
        try {
            write_fully(out->fd, data, size);
        } catch (const std::system_error& e) {
            out->messages.os_error = e.code().value();
        }
        if (out->messages.os_error != 0) png_error(png, "write failed");
        return;
    }
    // Within the capacity reserved up front: no allocation, nothing thrown.
    out->buffer.insert(out->buffer.end(), data, data + size);
}

// Plain pointers to what encode_png owns, so write_all has no destructors for a longjmp to skip.
struct Rows {
    const RowFiller* fill;
    std::size_t rows;
    unsigned char* row;
    const StopToken* stop;
    bool stopped;
};

bool write_all(png_structp png, png_infop info, Rows* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_info(png, info);
    // Has to follow png_write_info: png_set_swap looks at the depth, which libpng sets when it
    // writes IHDR.
    if (kLittleEndian) png_set_swap(png);  // applies to 16-bit samples only
    for (std::size_t r = 0; r < rows->rows; ++r) {
        // A stop returns true like success and is told apart by the flag; the file then has no
        // IEND.
        if (rows->stop->requested()) {
            rows->stopped = true;
            return true;
        }
        (*rows->fill)(r, rows->row);
        png_write_row(png, rows->row);
    }
    png_write_end(png, nullptr);
    // The last bytes are still in the buffer. This stays under the setjmp above, since a failed
    // write calls png_error.
    flush_bytes(png);
    return true;
}

class WriteStruct {
public:
    explicit WriteStruct(Messages* messages) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, messages, on_error, on_warning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            png_destroy_write_struct(&png_, nullptr);
            throw std::bad_alloc();
        }
    }
    ~WriteStruct() { png_destroy_write_struct(&png_, &info_); }
    WriteStruct(const WriteStruct&) = delete;
    WriteStruct& operator=(const WriteStruct&) = delete;
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

void encode_png(int fd, std::size_t rows, std::size_t cols, std::size_t channels, int bits, const RowFiller& fill,
                const StopToken& stop) {
    if (rows > 0x7FFFFFFFu || cols > 0x7FFFFFFFu) throw ImageError("image too large for PNG");
    // Images of moderate size in one deflate call; the rest streams through libpng.
    const std::size_t row_bytes = bits == 1 ? (cols + 7) / 8 : cols * channels * static_cast<std::size_t>(bits / 8);
    // The added 1 is the filter byte before a row. At 8 bits, 4000 x 3000 RGB makes 3000 * 12001 =
    // 36003000 bytes and goes whole; 8000 x 6000 makes 144006000 and streams.
    if (fits_png_whole(rows * (row_bytes + 1))) {
        encode_png_whole(fd, rows, cols, channels, bits, fill, stop);
        return;
    }
    Output out{fd, {}, {}};
    // Without this the capacity would be 0 and write_bytes would pass all its data straight to the
    // descriptor.
    out.buffer.reserve(std::size_t{1} << 16);
    WriteStruct s(&out.messages);
    png_structp png = s.png();
    png_set_write_fn(png, &out, write_bytes, flush_bytes);
    png_set_IHDR(png, s.info(), static_cast<png_uint_32>(cols), static_cast<png_uint_32>(rows), bits,
                 channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Fast compression: edge maps and photos alike gain little from more.
    png_set_compression_level(png, 1);
    std::vector<unsigned char> row(row_bytes);
    Rows state{&fill, rows, row.data(), &stop, false};
    if (!write_all(png, s.info(), &state)) {
        if (out.messages.os_error != 0) throw std::system_error(out.messages.os_error, std::generic_category());
        throw ImageError(std::string("cannot encode the PNG image (") + out.messages.text + ")");
    }
    if (state.stopped) throw Stopped();
}

}  // namespace tensor::detail
