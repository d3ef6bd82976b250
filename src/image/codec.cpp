#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "jpeg_end.hpp"
#include "tensor/image.hpp"

namespace tensor {

Tensor<float> decode_gray(const unsigned char* bytes, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("not an image file this library can decode");
    const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(bytes));
    const cv::Mat image = cv::imdecode(encoded, cv::IMREAD_GRAYSCALE);
    if (image.data == nullptr) throw std::invalid_argument("not an image file this library can decode");
    // The JPEG decoder pads a file that stops short with gray and succeeds.
    if (detail::looks_like_jpeg(bytes, size) && !detail::jpeg_reaches_end(bytes, size))
        throw std::invalid_argument("image data is cut short");
    return mat2tensor(image);
}

std::vector<unsigned char> encode_gray(ImageView image, const std::string& extension) {
    if (image.rows == 0 || image.cols == 0) throw std::invalid_argument("cannot write an empty image");
    if (image.rows > static_cast<std::size_t>(INT_MAX) || image.cols > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("image too large to encode");
    if (!cv::haveImageWriter("x" + extension))
        throw std::invalid_argument("no encoder for the extension " + extension);
    std::vector<unsigned char> bytes;
    bool written = false;
    try {
        written = cv::imencode(extension, image2mat(image), bytes);
    } catch (const cv::Exception& e) {
        throw std::invalid_argument(std::string("cannot encode the image: ") + e.err);
    }
    if (!written) throw std::invalid_argument("cannot encode the image as " + extension);
    return bytes;
}

std::string opencv_version() { return cv::getVersionString(); }

}  // namespace tensor
