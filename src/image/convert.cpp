#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "tensor/image.hpp"

namespace tensor {

namespace {

// Truncate toward zero to int32 and keep the low eight bits. A float outside
// the int32 range has no defined conversion, so the range is tested first;
// the test is false for NaN as well.
std::uint8_t to_pixel(float value) {
    constexpr float kTwoPow31 = 2147483648.0f;
    if (!(std::fabs(value) < kTwoPow31)) return 0;
    const auto whole = static_cast<std::int32_t>(value);
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(whole) & 0xFFu);
}

}  // namespace

Tensor<float> mat2tensor(const cv::Mat& image) {
    if (image.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    // A CV_8UC1 Mat of three or more dimensions is no image either.
    if (image.type() != CV_8UC1 || image.dims != 2) throw std::runtime_error("mat2tensor: unsupported image format");

    Tensor<float> t(image.rows, image.cols);
    const auto cols = static_cast<std::size_t>(image.cols);
    for (int r = 0; r < image.rows; ++r) {
        const std::uint8_t* in = image.ptr<std::uint8_t>(r);  // honours the row stride
        float* out = t.data_ + static_cast<std::size_t>(r) * cols;
        for (std::size_t c = 0; c < cols; ++c) out[c] = static_cast<float>(in[c]);
    }
    return t;
}

cv::Mat image2mat(ImageView image) {
    cv::Mat mat(static_cast<int>(image.rows), static_cast<int>(image.cols), CV_8UC1);
    for (std::size_t r = 0; r < image.rows; ++r) {
        const float* in = image.data + r * image.cols;
        std::uint8_t* out = mat.ptr<std::uint8_t>(static_cast<int>(r));
        for (std::size_t c = 0; c < image.cols; ++c) out[c] = to_pixel(in[c]);
    }
    return mat;
}

cv::Mat tensor2mat(const Tensor<float>& t) {
    if (t.rank_ != 2) throw std::runtime_error("tensor2mat: unsupported image format");
    return image2mat({t.data_, static_cast<std::size_t>(t.dims_[0]), static_cast<std::size_t>(t.dims_[1])});
}

}  // namespace tensor
