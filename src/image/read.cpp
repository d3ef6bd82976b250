#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_file.hpp"
#include "jpeg_end.hpp"
#include "tensor/image.hpp"

namespace tensor {

Tensor<float> read_gray(const std::string& path) {
    // The decoder opens the path as a C string: a null byte inside would
    // silently name another file.
    if (path.find('\0') != std::string::npos) throw std::runtime_error("read_gray: path contains a null byte");
    const detail::ImageFile file(path);
    if (!file.readable()) throw std::runtime_error("read_gray: No image data");
    const cv::Mat image = cv::imread(file.decoder_path(), cv::IMREAD_GRAYSCALE);
    if (image.data == nullptr) throw std::runtime_error("read_gray: No image data");

    // Only a file the decoder took is looked at, so a file it refuses keeps
    // that message. A JPEG decoder pads a cut-short file with gray and
    // succeeds; a file that stops before its end is no picture.
    const std::vector<unsigned char> head = file.content(3);
    if (detail::looks_like_jpeg(head.data(), head.size())) {
        const std::vector<unsigned char> bytes = file.content();
        if (!detail::jpeg_reaches_end(bytes.data(), bytes.size()))
            throw std::runtime_error("read_gray: image data is cut short: " + detail::printable_path(path));
    }
    return mat2tensor(image);
}

}  // namespace tensor
