/*
 * Decodes image files or memory into a Picture and encodes pixel views to a file descriptor.
 * Reading parses the header first, so size limits are applied before pixels are decoded, then
 * picks the PNG, JPEG or OpenCV decoder. Writing converts samples row by row, either on demand for
 * the PNG encoder or into a cv::Mat that OpenCV encodes in memory. The OpenCV encode and decode
 * calls run on threads of their own, which a stopped caller leaves behind. CodecThreads counts
 * such threads, and end_codec_call consults that count before it restores std::cerr and the log
 * level.
 */
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "detached.hpp"
#include "header.hpp"
#include "image_file.hpp"
#include "jpeg_codec.hpp"
#include "jpeg_end.hpp"
#include "png_codec.hpp"
#include "png_whole.hpp"
#include "tensor/image.hpp"

namespace tensor {

TooManyPixels::TooManyPixels(std::uint64_t w, std::uint64_t h, std::uint64_t most)
    : ImageError("image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is larger than the limit of " +
                 std::to_string(most) + " pixels"),
      width(w),
      height(h),
      limit(most) {}

namespace detail {

CodecThreads& CodecThreads::instance() {
    static auto* threads = new CodecThreads;  // never destroyed: threads may outlive static destruction
    return *threads;
}

// run_detached calls this before it creates the thread, so a thread not yet scheduled is already
// counted; if creation fails, it calls finished() to take the count back.
void CodecThreads::started() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
}

void CodecThreads::finished() {
    {
        // The lock ends with this inner block, before the notification, so a woken waiter does not
        // at once block on the mutex.
        const std::lock_guard<std::mutex> lock(mutex_);
        --running_;
    }
    idle_.notify_all();
}

// The answer may be out of date as soon as the lock is released.
int CodecThreads::running() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

// Returns at once when the count is zero. It does not keep new codec threads from starting
// afterwards.
void CodecThreads::wait_for_none() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace detail

void wait_for_abandoned_codecs() { detail::CodecThreads::instance().wait_for_none(); }

// OpenCV reports a decoder's failure on std::cerr and through its logger;
// our calls turn failures into exceptions, so both stay silent from the
// first call until no call and no codec thread is left. The stream buffer
// is swapped only while none of ours runs, under the caller's lock.
namespace {

class NullBuffer : public std::streambuf {
protected:
    // not_eof maps even an eof argument to some other value, so the stream never takes the call
    // for a failure.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Claims that the whole run was written; a smaller count would set badbit on the stream.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The mutex guards all the other fields. The saved buffer and level mean something only while `on`
// is true.
struct Silence {
    std::mutex mutex;
    int calls = 0;
    std::streambuf* saved_buffer = nullptr;
    cv::utils::logging::LogLevel saved_level = cv::utils::logging::LOG_LEVEL_WARNING;
    bool on = false;
};

Silence& silence() {
    static auto* s = new Silence;  // used by codec threads: never destroyed
    return *s;
}

}  // namespace

// Pairs with end_codec_call, which must follow exactly once for each call, or the count in `calls`
// never returns to zero.
void begin_codec_call() {
    Silence& s = silence();
    const std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls;
    // Already silent, perhaps because of an abandoned thread: saving again would record the null
    // buffer as the one to restore.
    if (s.on) return;
    static auto* null_buffer = new NullBuffer;
    s.saved_buffer = std::cerr.rdbuf(null_buffer);
    s.saved_level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    s.on = true;
}

void end_codec_call() {
    Silence& s = silence();
    const std::lock_guard<std::mutex> lock(s.mutex);
    --s.calls;
    // A stopped call can end while its thread still decodes: calls is 0 but running() is 1, so the
    // silence stays. The next call finds `on` set, and if it ends with both counts at 0, it
    // restores the output. The thread count's mutex is taken here inside the silence mutex, so
    // CodecThreads must not call back into this code.
    if (!s.on || s.calls > 0 || detail::CodecThreads::instance().running() > 0) return;
    std::cerr.rdbuf(s.saved_buffer);
    cv::utils::logging::setLogLevel(s.saved_level);
    s.on = false;
}

namespace {

using Bytes = std::shared_ptr<const std::vector<unsigned char>>;

// Returns an empty Mat for every failure OpenCV reports, whether by its result or by
// cv::Exception. `encoded` is only a header over the vector, without a copy, so `bytes` must stay
// alive throughout; the caller has checked that its size fits an int.
cv::Mat opencv_decode(const Bytes& bytes, bool color) {
    const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8UC1, const_cast<unsigned char*>(bytes->data()));
    const int flags = (color ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE) | cv::IMREAD_ANYDEPTH;
    cv::Mat image;
    try {
        image = cv::imdecode(encoded, flags);
        // Depths other than 8 and 16 bits (float TIFF, say) as 8 bits.
        if (!image.empty() && image.depth() != CV_8U && image.depth() != CV_16U)
            image = cv::imdecode(encoded, flags & ~cv::IMREAD_ANYDEPTH);
    } catch (const cv::Exception&) {
        // If the second decode throws, `image` still holds the first result in a depth the caller
        // does not handle, so it is dropped.
        image.release();
    }
    return image;
}

Picture decode_with_opencv(Bytes bytes, const detail::ImageHeader& header, bool color, const StopToken& stop) {
    const char* name = format_name(header.format);
    if (bytes->size() > static_cast<std::size_t>(INT_MAX))
        throw ImageError(std::string("the ") + name + " decoder reads files of at most 2 GiB");
    // The lambda holds its own share of the bytes, so they outlive this call if a stop abandons
    // the thread.
    cv::Mat image = detail::run_detached([bytes, color] { return opencv_decode(bytes, color); }, stop);
    if (image.empty())
        throw ImageError(std::string("cannot decode the ") + name +
                         " data: damaged, cut short, or of a kind the decoder does not read");
    const auto rows = static_cast<std::uint64_t>(image.rows), cols = static_cast<std::uint64_t>(image.cols);
    // A JPEG file's orientation tag may turn the picture a quarter.
    if (!((rows == header.height && cols == header.width) || (rows == header.width && cols == header.height)))
        throw ImageError(std::string("damaged ") + name + " data: the pixels differ from the header's size");
    const int channels = color ? 3 : 1;
    // Picture gets a bare pointer with rows, cols and channels but no stride, so the rows must lie
    // in memory without gaps.
    if (image.dims != 2 || image.channels() != channels || !image.isContinuous())
        throw ImageError(std::string("cannot decode the ") + name + " data into " + (color ? "RGB" : "gray"));
    // Swapping samples 0 and 2 of each pixel gives RGB in place; green, sample 1, stays where it
    // is.
    if (color) {  // OpenCV's order is BGR
        for (int r = 0; r < image.rows; ++r) {
            stop_if_requested(stop);
            if (image.depth() == CV_8U) {
                auto* p = image.ptr<std::uint8_t>(r);
                for (int c = 0; c < image.cols; ++c) std::swap(p[3 * c], p[3 * c + 2]);
            } else {
                auto* p = image.ptr<std::uint16_t>(r);
                for (int c = 0; c < image.cols; ++c) std::swap(p[3 * c], p[3 * c + 2]);
            }
        }
    }
    Picture out;
    out.rows = static_cast<std::size_t>(image.rows);
    out.cols = static_cast<std::size_t>(image.cols);
    out.channels = static_cast<std::size_t>(channels);
    out.bits = image.depth() == CV_16U ? 16 : 8;
    // Moving the Mat moves only its header, not the pixels. The shared owner keeps them alive for
    // as long as a Picture refers to them, and the data pointer is read before `owner` itself is
    // moved away.
    auto owner = std::make_shared<cv::Mat>(std::move(image));
    out.data = owner->data;
    out.owner = std::move(owner);
    return out;
}

// A product beyond 64 bits becomes UINT64_MAX instead of wrapping to a small number that would
// pass the limit: 2^33 x 2^33 would wrap to 0.
std::uint64_t pixels_of(const detail::ImageHeader& h) {
    std::uint64_t n = 0;
    return __builtin_mul_overflow(h.width, h.height, &n) ? UINT64_MAX : n;
}

// `source` is the file; `bytes` its whole content when the caller has it.
Picture decode(detail::ByteSource& source, const unsigned char* bytes, const ReadOptions& options,
               const StopToken& stop) {
    const detail::ImageHeader header = detail::read_header(source);
    // Tested on the header's numbers alone, so an oversized claim is refused before a decoder
    // allocates room for it.
    if (pixels_of(header) > options.max_pixels) throw TooManyPixels(header.width, header.height, options.max_pixels);
    if (header.data_end > source.size()) throw ImageError("image data is cut short");
    if (header.format == ImageFormat::png) {
        // An empty result means that this decoder declined the file, and decode_png takes over
        // from the same source.
        if (auto picture = detail::decode_png_whole(source, header, options.color, stop)) return std::move(*picture);
        return detail::decode_png(source, header, options.color, stop);
    }

    // The other decoders take the whole file, copied: a stopped call leaves
    // the decoder running on it.
    Bytes content = bytes != nullptr
                        ? std::make_shared<const std::vector<unsigned char>>(bytes, bytes + source.size())
                        : std::make_shared<const std::vector<unsigned char>>(detail::read_all(source, stop));
    // The JPEG decoder pads a file that stops short with gray and succeeds.
    if (header.format == ImageFormat::jpeg && !detail::jpeg_reaches_end(content->data(), content->size()))
        throw ImageError("image data is cut short");
    if (header.format == ImageFormat::jpeg)
        return detail::decode_jpeg(content->data(), content->size(), header, options.color, stop);
    return decode_with_opencv(std::move(content), header, options.color, stop);
}

}  // namespace

Picture read_image(const std::string& path, const ReadOptions& options, const StopToken& stop) {
    // C file calls end a path at the first null byte, so "a.png\0.txt" would open "a.png" instead.
    if (path.find('\0') != std::string::npos) throw ImageError("path contains a null byte");
    const detail::ImageFile file(path);
    // An unreadable file may carry no errno value; EIO stands in, because a system_error with code
    // 0 would describe success.
    if (!file.readable()) throw std::system_error(file.error() != 0 ? file.error() : EIO, std::generic_category());
    detail::FileSource source(file.fd(), file.size());
    // No bytes are in memory here, so decode reads the content from the source if the format's
    // decoder needs it whole.
    return decode(source, nullptr, options, stop);
}

Picture decode_image(const unsigned char* bytes, std::size_t size, const ReadOptions& options, const StopToken& stop) {
    detail::MemorySource source(bytes, size);
    return decode(source, bytes, options, stop);
}

// --- writing ---------------------------------------------------------------------------

namespace {

enum class Target { png, jpeg, tiff, bmp, pgm, webp };

// Expects the extension with its dot, in upper or lower case. `*target` is left untouched when the
// extension is unknown.
bool target_of(const std::string& extension, Target* target) {
    std::string e = extension;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can yield.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<const char*, Target> kKnown[] = {
        {".png", Target::png},   {".jpg", Target::jpeg}, {".jpeg", Target::jpeg}, {".tif", Target::tiff},
        {".tiff", Target::tiff}, {".bmp", Target::bmp},  {".pgm", Target::pgm},   {".webp", Target::webp}};
    for (const auto& [name, t] : kKnown) {
        if (e == name) {
            *target = t;
            return true;
        }
    }
    return false;
}

// Round to nearest, ties to even, and saturate to 0..255; NaN gives 0. Done
// by hand so that the floating-point environment cannot change it.
std::uint8_t to_byte(double v) {
    // Written as a negated comparison so that NaN, for which v > 0.0 is false, also ends here.
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    double whole = std::floor(v);
    const double rest = v - whole;
    // 2.5 has the even whole 2 and stays 2, while 3.5 goes up to 4. Since v is below 255, whole is
    // at most 254 and the increment still fits a byte.
    if (rest > 0.5 || (rest == 0.5 && (static_cast<int>(whole) & 1) != 0)) whole += 1.0;
    return static_cast<std::uint8_t>(whole);
}

// 8 pixels a byte, the first in the high bit: 16 at a time, a mask of the
// nonzero bytes turned end for end a byte at a time.
constexpr std::array<std::uint8_t, 256> kReversed = [] {
    // Maps each byte to its mirror image: 0x01 becomes 0x80, and 0x06 becomes 0x60. It is needed
    // because movemask puts the first pixel in the lowest bit, while the packed row wants it in
    // the highest.
    std::array<std::uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned bit = 0; bit < 8; ++bit)
            if (v & (1u << bit)) table[v] = static_cast<std::uint8_t>(table[v] | (0x80u >> bit));
    return table;
}();

// Writes (n + 7) / 8 bytes; any unused low bits of the last byte are zero.
void pack_bits(const std::uint8_t* in, std::size_t n, unsigned char* out) {
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // The comparison marks zero bytes, so the mask is inverted to mark nonzero ones. Inverting
        // also sets the 16 upper bits, which the & 0xFF below discards.
        const auto set = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        out[i / 8] = kReversed[set & 0xFF];
        out[i / 8 + 1] = kReversed[(set >> 8) & 0xFF];
    }
    if (i == n) return;
    // The remaining bits are ORed in, so their bytes must start at zero. With n = 20, i is 16 and
    // one byte, out[2], is cleared; a nonzero pixel 18 then sets 0x80 >> 2 = 0x20 in it.
    std::memset(out + i / 8, 0, (n - i + 7) / 8);
    for (; i < n; ++i)
        if (in[i] != 0) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80u >> (i % 8)));
}

// One row of samples in the target's depth (1, 8 or 16 bits); `bgr` swaps
// the first and third channel for OpenCV.
void convert_row(const PixelsView& p, std::size_t r, int bits, bool bgr, unsigned char* out) {
    const std::size_t n = p.cols * p.channels;
    // Counted in samples, not bytes, and valid only because the view's rows follow each other
    // without padding.
    const std::size_t start = r * n;
    const bool swap = bgr && p.channels == 3;
    // Mirrors the index within its pixel: outputs 3, 4 and 5 read inputs 5, 4 and 3.
    const auto source_index = [swap](std::size_t i) {
        if (!swap) return i;
        const std::size_t k = i % 3;
        return i - k + (2 - k);
    };
    switch (p.type) {
        case SampleType::u8: {
            const auto* in = static_cast<const std::uint8_t*>(p.data) + start;
            if (!swap) {  // gray edge maps, the common case: the row as it is
                std::memcpy(out, in, n);
                return;
            }
            for (std::size_t i = 0; i < n; ++i) out[i] = in[source_index(i)];
            return;
        }
        case SampleType::u16: {
            const auto* in = static_cast<const std::uint16_t*>(p.data) + start;
            if (bits == 16) {
                // `out` must be aligned for 16-bit access; samples are stored in the machine's
                // byte order.
                auto* o = reinterpret_cast<std::uint16_t*>(out);
                for (std::size_t i = 0; i < n; ++i) o[i] = in[source_index(i)];
            } else {
                // Values are clamped, not scaled down: 200 stays 200 and 300 becomes 255.
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = static_cast<std::uint8_t>(std::min<std::uint16_t>(in[source_index(i)], 255));
            }
            return;
        }
        case SampleType::boolean: {
            const auto* in = static_cast<const std::uint8_t*>(p.data) + start;
            // write_image asks for 1 bit only for one-channel PNG, so no channel swap is needed on
            // this path.
            if (bits == 1) {
                pack_bits(in, n, out);
            } else {
                // Every nonzero byte counts as true, not just 1.
                for (std::size_t i = 0; i < n; ++i) out[i] = in[source_index(i)] != 0 ? 255 : 0;
            }
            return;
        }
        case SampleType::f32: {
            const auto* in = static_cast<const float*>(p.data) + start;
            // Floats are taken on the 0..255 scale, so 0.7 becomes 1, not 179. The output is
            // always 8 bits, whatever `bits` says; write_image passes 8 for both float types.
            for (std::size_t i = 0; i < n; ++i) out[i] = to_byte(in[source_index(i)]);
            return;
        }
        case SampleType::f64: {
            const auto* in = static_cast<const double*>(p.data) + start;
            for (std::size_t i = 0; i < n; ++i) out[i] = to_byte(in[source_index(i)]);
            return;
        }
    }
}

// Makes all refusals before write_image converts a row or writes a byte, and bounds the sizes that
// it later casts to int.
Target checked_target(const PixelsView& p, const std::string& extension) {
    Target target{};
    if (!target_of(extension, &target)) throw ImageError("no encoder for the extension " + extension);
    if (p.rows == 0 || p.cols == 0) throw ImageError("cannot write an empty image");
    if (p.channels != 1 && p.channels != 3) throw ImageError("an image has 1 (gray) or 3 (RGB) channels");
    if (target == Target::pgm && p.channels == 3)
        throw ImageError("a .pgm file holds gray pixels only; write colour to .png, .tif or another format");
    // The column limit, 715827882, keeps cols * 3 within an int; it applies to gray images too.
    if (p.rows > static_cast<std::size_t>(INT_MAX) || p.cols > static_cast<std::size_t>(INT_MAX / 3))
        throw ImageError("image too large to encode");
    if (target == Target::jpeg && (p.rows > 65500 || p.cols > 65500))
        throw ImageError("a JPEG file holds at most 65500 x 65500 pixels");
    if (target == Target::webp && (p.rows > 16383 || p.cols > 16383))
        throw ImageError("a WebP file holds at most 16383 x 16383 pixels");
    return target;
}

std::vector<unsigned char> opencv_encode(const std::string& extension, const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    bool written = false;
    try {
        // imencode picks the format from the extension. It may fail by returning false or by
        // throwing, and both end in the same ImageError.
        written = cv::imencode(extension, image, bytes);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) throw ImageError("cannot encode the image as " + extension);
    return bytes;
}

}  // namespace

// Uses the same table as write_image, so the two cannot disagree on an extension.
bool writable_extension(const std::string& extension) {
    Target target{};
    return target_of(extension, &target);
}

void write_image(int fd, const PixelsView& p, const std::string& extension, const StopToken& stop) {
    const Target target = checked_target(p, extension);
    // Only these targets keep 16-bit samples: u16 data goes to .tif at 16 bits, but is clamped to
    // 8 for .jpg. Boolean gray data takes 1 bit in .png and 8 elsewhere.
    const bool deep = target == Target::png || target == Target::tiff || target == Target::pgm;
    const int bits = p.type == SampleType::u16 && deep                                           ? 16
                     : p.type == SampleType::boolean && target == Target::png && p.channels == 1 ? 1
                                                                                                 : 8;
    if (target == Target::png) {
        // The encoder gets each row through the callback, so no converted copy of the whole image
        // is made here. The order stays RGB, hence `false` for the swap.
        detail::encode_png(
            fd, p.rows, p.cols, p.channels, bits,
            [&p, bits](std::size_t r, unsigned char* out) { convert_row(p, r, bits, false, out); }, stop);
        return;
    }
    const int type = CV_MAKETYPE(bits == 16 ? CV_16U : CV_8U, static_cast<int>(p.channels));
    cv::Mat image(static_cast<int>(p.rows), static_cast<int>(p.cols), type);
    for (std::size_t r = 0; r < p.rows; ++r) {
        stop_if_requested(stop);
        convert_row(p, r, bits, true, image.ptr(static_cast<int>(r)));
    }
    std::string lower = extension;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Copying a Mat shares its reference-counted pixels, so the lambda keeps them alive if a stop
    // abandons the encoder.
    const std::vector<unsigned char> bytes =
        detail::run_detached([lower, image] { return opencv_encode(lower, image); }, stop);
    // Writing 1 MiB at a time lets a stop be noticed between chunks: 2.5 MiB takes three writes. A
    // stop here leaves the earlier chunks in the file.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        stop_if_requested(stop);
        detail::write_fully(fd, bytes.data() + at, std::min(kChunk, bytes.size() - at));
    }
}

std::string opencv_version() { return cv::getVersionString(); }

}  // namespace tensor
