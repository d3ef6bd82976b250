/*
 * Decodes a JPEG from memory with libjpeg into gray or RGB rows and turns the picture upright by
 * its EXIF orientation. decode_jpeg runs start(), checks the size against the header read earlier,
 * takes the orientation, then calls read_rows(). Both helpers work on one Decompress object, whose
 * destructor frees libjpeg's state on every way out, exceptions included. CMYK data is converted
 * in place afterwards.
 */
#include "jpeg_codec.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

// libjpeg reports errors through error_exit, which must not return: it
// longjmps back to the function that called setjmp. Those functions hold
// only trivially destructible locals. Warnings (damaged data the decoder
// works around) are not printed, as OpenCV's decoder would print them.

namespace tensor::detail {

namespace {

// `manager` must stay the first member: libjpeg keeps a pointer to it, and on_error casts that
// pointer back to the whole struct.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<Errors*>(info->err);
    errors->manager.format_message(info, errors->text);
    std::longjmp(errors->jump, 1);
}

void on_message(j_common_ptr) {}

class Decompress {
public:
    // Only the error handlers are set up here. Creating the decompressor can itself fail through
    // error_exit, so that waits for start(), where a jump target exists.
    Decompress() {
        jpeg_std_error(&errors.manager);
        errors.manager.error_exit = on_error;
        errors.manager.output_message = on_message;
        errors.text[0] = '\0';
        info.err = &errors.manager;
    }
    ~Decompress() {
        if (created) jpeg_destroy_decompress(&info);
    }
    // info.err points into this same object, so a copy would report its errors to the original.
    Decompress(const Decompress&) = delete;
    Decompress& operator=(const Decompress&) = delete;

    jpeg_decompress_struct info{};
    Errors errors{};
    bool created = false;
};

bool start(Decompress* d, const unsigned char* data, std::size_t size, bool color) {
    // Returns 0 when armed and 1 after a jump from on_error, with the message in errors.text. Each
    // function that calls libjpeg arms its own target, as a jump into a function that has returned
    // is undefined.
    if (setjmp(d->errors.jump)) return false;
    jpeg_create_decompress(&d->info);
    d->created = true;
    // libjpeg reads from `data` directly, so the bytes must stay valid until read_rows() is done.
    jpeg_mem_src(&d->info, data, static_cast<unsigned long>(size));
    // Must precede jpeg_read_header, which otherwise discards APP1 segments and leaves
    // orientation() nothing to search.
    jpeg_save_markers(&d->info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&d->info, TRUE);
    // libjpeg converts neither CMYK nor YCCK to RGB or gray, so four channels are requested and
    // decode_jpeg does the rest.
    const bool cmyk = d->info.jpeg_color_space == JCS_CMYK || d->info.jpeg_color_space == JCS_YCCK;
    d->info.out_color_space = cmyk ? JCS_CMYK : color ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&d->info);
    return true;
}

bool read_rows(Decompress* d, unsigned char* data, std::size_t row_bytes, const StopToken* stop, bool* stopped) {
    if (setjmp(d->errors.jump)) return false;
    while (d->info.output_scanline < d->info.output_height) {
        // A stop is reported through `stopped` with a true result, which keeps it apart from a
        // decoding error; the caller throws.
        if (stop->requested()) {
            *stopped = true;
            return true;
        }
        JSAMPROW row = data + static_cast<std::size_t>(d->info.output_scanline) * row_bytes;
        jpeg_read_scanlines(&d->info, &row, 1);
    }
    // Valid only once all rows are read, so the stop path leaves without it and the destructor
    // cleans up.
    jpeg_finish_decompress(&d->info);
    return true;
}

// The EXIF orientation (1 to 8) in an APP1 segment, 1 when there is none.
int orientation(const jpeg_decompress_struct& info) {
    for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
        const unsigned char* p = m->data;
        const std::size_t n = m->data_length;
        // APP1 also carries other data such as XMP, hence the identifier test. 14 bytes are the
        // identifier and the 8-byte TIFF header, whose start all offsets below count from.
        if (m->marker != JPEG_APP0 + 1 || n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) continue;
        const unsigned char* t = p + 6;
        const std::size_t size = n - 6;
        const bool little = t[0] == 'I' && t[1] == 'I';
        if (!little && !(t[0] == 'M' && t[1] == 'M')) continue;
        const auto u16 = [&](std::size_t at) {
            return little ? static_cast<unsigned>(t[at] | (t[at + 1] << 8))
                          : static_cast<unsigned>((t[at] << 8) | t[at + 1]);
        };
        const auto u32 = [&](std::size_t at) {
            return little ? (std::size_t{u16(at + 2)} << 16) | u16(at) : (std::size_t{u16(at)} << 16) | u16(at + 2);
        };
        const std::size_t directory = u32(4);
        if (directory > size - 2 || directory < 8) continue;
        const std::size_t count = u16(directory);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t e = directory + 2 + 12 * i;
            if (e > size - 12) break;
            // Tag 0x0112 is the orientation, type 3 a 16-bit value held in the entry itself.
            if (u16(e) == 0x0112 && u16(e + 2) == 3) {
                const unsigned v = u16(e + 8);
                return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
            }
        }
    }
    return 1;
}

// The stored picture turned as its EXIF orientation says it is shown.
Picture reoriented(const Picture& in, int how, const StopToken& stop) {
    // Orientations 5 to 8 exchange rows and columns.
    const bool swap = how >= 5;
    Picture out;
    out.rows = swap ? in.cols : in.rows;
    out.cols = swap ? in.rows : in.cols;
    out.channels = in.channels;
    std::shared_ptr<unsigned char[]> data(new unsigned char[in.rows * in.cols * in.channels]);
    const auto* source = static_cast<const unsigned char*>(in.data);
    const std::size_t h = in.rows, w = in.cols, ch = in.channels;
    for (std::size_t r = 0; r < out.rows; ++r) {
        stop_if_requested(stop);
        for (std::size_t c = 0; c < out.cols; ++c) {
            // For each output pixel this finds the stored pixel it comes from. With `how` 6 and 2
            // rows of 3, the output has 3 rows of 2, and its top left takes row 1, column 0, the
            // stored bottom left: a quarter turn clockwise.
            std::size_t sr = r, sc = c;
            switch (how) {
                case 2: sc = w - 1 - c; break;
                case 3: sr = h - 1 - r, sc = w - 1 - c; break;
                case 4: sr = h - 1 - r; break;
                case 5: sr = c, sc = r; break;
                case 6: sr = h - 1 - c, sc = r; break;
                case 7: sr = h - 1 - c, sc = w - 1 - r; break;
                case 8: sr = c, sc = w - 1 - r; break;
                default: break;
            }
            std::memcpy(data.get() + (r * out.cols + c) * ch, source + (sr * w + sc) * ch, ch);
        }
    }
    // Taken before the move below empties `data`.
    out.data = data.get();
    out.owner = std::move(data);
    return out;
}

}  // namespace

Picture decode_jpeg(const unsigned char* bytes, std::size_t size, const ImageHeader& header, bool color,
                    const StopToken& stop) {
    Decompress d;
    if (!start(&d, bytes, size, color)) throw ImageError(std::string("damaged JPEG data (") + d.errors.text + ")");
    // Compares the decoder's own size with the one from read_header, so the picture cannot differ
    // from what was announced.
    if (d.info.output_width != header.width || d.info.output_height != header.height)
        throw ImageError("damaged JPEG data (size changed)");
    const int how = orientation(d.info);  // the saved segments go at the end of decoding
    const std::size_t components = static_cast<std::size_t>(d.info.output_components);
    Picture out;
    out.rows = d.info.output_height;
    out.cols = d.info.output_width;
    out.channels = color ? 3 : 1;
    const std::size_t row_bytes = out.cols * components;
    // Dividing avoids the product wrapping to a small allocation.
    if (out.rows > std::numeric_limits<std::size_t>::max() / row_bytes) throw std::bad_alloc();
    std::shared_ptr<unsigned char[]> data(new unsigned char[out.rows * row_bytes]);
    bool stopped = false;
    if (!read_rows(&d, data.get(), row_bytes, &stop, &stopped))
        throw ImageError(std::string("damaged JPEG data (") + d.errors.text + ")");
    if (stopped) throw Stopped();
    if (components == 4) {
        // Adobe's inverted CMYK, as libjpeg gives it: each channel times K.
        const std::size_t pixels = out.rows * out.cols;
        // Works in place: pixel i is read at 4 * i and written at 3 * i or i, never over pixels
        // still to be read. Its four bytes are used before the first write.
        for (std::size_t i = 0; i < pixels; ++i) {
            if (i % (std::size_t{1} << 20) == 0) stop_if_requested(stop);
            const unsigned char* p = data.get() + 4 * i;
            const unsigned k = p[3];
            // Adding 127 rounds to nearest: 200 with K 128 gives 25727 / 255, so 100.
            const unsigned rgb[3] = {(p[0] * k + 127) / 255, (p[1] * k + 127) / 255, (p[2] * k + 127) / 255};
            if (color) {
                for (int j = 0; j < 3; ++j)
                    data[3 * i + static_cast<std::size_t>(j)] = static_cast<unsigned char>(rgb[j]);
            } else {
                // The weights add up to 1000 and 500 rounds, so white stays 255.
                data[i] = static_cast<unsigned char>((299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] + 500) / 1000);
            }
        }
    } else if (components != out.channels) {
        throw ImageError("damaged JPEG data (unexpected components)");
    }
    out.data = data.get();
    out.owner = std::move(data);
    return how == 1 ? out : reoriented(out, how, stop);
}

}  // namespace tensor::detail
