#pragma once

#include <cstddef>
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

// Decodes an image file's bytes as read_gray decodes the file itself.
// Throws std::invalid_argument when they are no image the decoder knows.
Tensor<float> decode_gray(const unsigned char* bytes, std::size_t size);

// Encodes an image as 8-bit gray in the format of `extension` (".png",
// ".jpg", ...), each pixel truncated as tensor2mat does. Throws
// std::invalid_argument for an extension no encoder takes.
std::vector<unsigned char> encode_gray(ImageView image, const std::string& extension);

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
