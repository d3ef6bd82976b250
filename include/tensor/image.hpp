#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/stages.hpp"
#include "tensor/stop.hpp"
#include "tensor/tensor.hpp"

// Declared, not included, so that code outside the image bridge can call it
// without seeing OpenCV's headers.
namespace cv {
class Mat;
}  // namespace cv

namespace tensor {

// Reads a file as one 8-bit gray channel; colour pictures are converted to
// gray by the decoder. Elements are the whole numbers 0.0 to 255.0.
Tensor<float> read_gray(const std::string& path);

// The image file formats this library reads and writes.
enum class ImageFormat { png, jpeg, tiff, webp, bmp, pnm };
const char* format_name(ImageFormat format);

// Bytes that are no image this library reads, a damaged or cut-short file,
// or an image it cannot write. The message is meant for the user.
class ImageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A header claims more pixels than the caller allows; thrown before any
// pixel is decoded.
class TooManyPixels : public ImageError {
public:
    TooManyPixels(std::uint64_t width, std::uint64_t height, std::uint64_t limit);
    std::uint64_t width, height, limit;
};

// A path names something other than a regular file or a directory (a FIFO,
// a device): it is never read.
class NotRegularFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{1} << 28;

struct ReadOptions {
    bool color = false;                            // RGB rather than gray
    std::uint64_t max_pixels = kDefaultMaxPixels;  // refused beyond, from the header
};

// Decoded pixels in C order, rows x cols x channels samples of `bits` (8 or
// 16) bits each, in the machine's byte order. `owner` keeps `data` alive.
struct Picture {
    std::size_t rows = 0, cols = 0, channels = 1;
    int bits = 8;
    void* data = nullptr;
    std::shared_ptr<void> owner;
};

// Reads an image file as gray (channels 1) or RGB (channels 3) in the
// file's own depth: 8 bits, or 16 for 16-bit PNG, TIFF and PNM files.
// The format comes from the first bytes, and the size from the header is
// checked against options.max_pixels before anything is decoded. Throws
// std::system_error when the path cannot be opened or read (EISDIR for a
// directory), NotRegularFile, ImageError or TooManyPixels, and Stopped.
Picture read_image(const std::string& path, const ReadOptions& options, const StopToken& stop = {});

// The same for an image file's bytes.
Picture decode_image(const unsigned char* bytes, std::size_t size, const ReadOptions& options,
                     const StopToken& stop = {});

enum class SampleType { u8, u16, boolean, f32, f64 };

// Pixels to write: rows x cols x channels (1 or 3, RGB) samples in C order.
struct PixelsView {
    const void* data;
    SampleType type;
    std::size_t rows, cols, channels;
};

// Whether write_image knows the extension (".png", ".JPG", ...).
bool writable_extension(const std::string& extension);

// Encodes the pixels in the format of `extension` and writes them to the
// open file `fd`. uint8 is written as 8-bit; bool as a 1-bit PNG, or 0/255
// elsewhere; uint16 as 16-bit in PNG, TIFF and PGM, saturated to 255
// elsewhere; floats rounded to nearest (ties to even) and saturated to
// 0..255, NaN as 0. Throws ImageError, std::system_error when writing fails,
// and Stopped; the file then holds a part of the image at most.
void write_image(int fd, const PixelsView& pixels, const std::string& extension, const StopToken& stop = {});

// Bracket every read_image, decode_image and write_image call: OpenCV's
// messages on std::cerr and its log stay silent from the first begin until
// the last end that finds no codec thread left running (a later end or
// wait_for_abandoned_codecs restores them). Callers serialise these two
// calls (a Python binding holds the interpreter lock), so the stream is
// never switched while another of them writes to it.
void begin_codec_call();
void end_codec_call();

// Waits for codec calls that a stop left running on threads of their own
// (OpenCV's codecs cannot be stopped midway): call before the process exits.
void wait_for_abandoned_codecs();

// The version of the OpenCV library in use, for reports.
std::string opencv_version();

// A non-empty 2-D CV_8UC1 image to an image tensor (rows x cols).
Tensor<float> mat2tensor(const cv::Mat& image);

// A rank-2 tensor to a CV_8UC1 image. Each element is truncated toward zero
// to a 32-bit int and keeps its low eight bits; NaN and values of magnitude
// 2^31 or more give 0. No rounding, clamping or scaling.
cv::Mat tensor2mat(const Tensor<float>& t);
cv::Mat image2mat(ImageView image);

// Shows the tensor in the window named `title` (created if needed, never
// closed) and waits for a key: at most delay_ms milliseconds when positive,
// without a time-out otherwise. `stop` is asked every 50 ms of the wait
// (and while the display is probed); when it asks to stop, Stopped is
// thrown and the window stays. Throws std::runtime_error before any window
// call when the window backend would end the process or wait for ever: no
// usable display, a call from a thread other than the one that made the
// first window, an X server that has gone away, or a wait for a key where
// none can arrive.
void show_tensor(const Tensor<float>& t, const std::string& title, int delay_ms, const StopToken& stop = {});

}  // namespace tensor
