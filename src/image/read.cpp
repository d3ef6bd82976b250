#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_file.hpp"
#include "tensor/image.hpp"

namespace tensor {

Tensor<float> read_gray(const std::string& path) {
    // The decoder opens the path as a C string: a null byte inside would
    // silently name another file.
    if (path.find('\0') != std::string::npos)
        throw std::runtime_error("read_gray: path contains a null byte");
    const detail::ImageFile file(path);
    if (!file.readable()) throw std::runtime_error("read_gray: No image data");
    const cv::Mat image = cv::imread(file.decoder_path(), cv::IMREAD_GRAYSCALE);
    if (image.data == nullptr) throw std::runtime_error("read_gray: No image data");

    return mat2tensor(image);
}

}  // namespace tensor
