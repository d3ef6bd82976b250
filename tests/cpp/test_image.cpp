/*
 * Pins down the conversions between single-channel 8-bit OpenCV images and rank-2 float tensors.
 * Two parameterised suites run a table of cases through one body: refused images with the exact
 * message, and single floats with the pixel they turn into. The plain tests fill a matrix with
 * values that encode their own position, so a swapped axis or a wrong stride shows up as a wrong
 * number, and the last test chains both directions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "expect_message.hpp"
#include "tensor/image.hpp"

namespace {

using tensor::Tensor;

// The name doubles as the suffix of the generated test name, so it must be unique in the table and
// hold only letters, digits or underscores.
struct RefusedMat {
    const char* name;
    cv::Mat image;
    const char* message;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const RefusedMat& m, std::ostream* os) { *os << m.name; }

class Mat2TensorRefuses : public ::testing::TestWithParam<RefusedMat> {};

TEST_P(Mat2TensorRefuses, WithExactMessage) {
    expect_message([] { tensor::mat2tensor(GetParam().image); }, GetParam().message);
}

const int kCube[3] = {2, 2, 2};

// ZeroRows has a valid type and five columns, yet it must be reported as empty. ThreeDims has the
// accepted element type, so the number of dimensions alone is what gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Images, Mat2TensorRefuses,
    ::testing::Values(
        RefusedMat{"Default", cv::Mat(), "mat2tensor: empty Mat"},
        RefusedMat{"ZeroRows", cv::Mat(0, 5, CV_8UC1), "mat2tensor: empty Mat"},
        RefusedMat{"ThreeChannels", cv::Mat(2, 3, CV_8UC3, cv::Scalar::all(7)), "mat2tensor: unsupported image format"},
        RefusedMat{"Sixteen", cv::Mat(2, 3, CV_16UC1, cv::Scalar(7)), "mat2tensor: unsupported image format"},
        RefusedMat{"Float", cv::Mat(2, 3, CV_32FC1, cv::Scalar(7)), "mat2tensor: unsupported image format"},
        RefusedMat{"ThreeDims", cv::Mat(3, kCube, CV_8UC1, cv::Scalar(7)), "mat2tensor: unsupported image format"}),
    [](const auto& info) { return std::string(info.param.name); });

// A window into a wider image: rows are a full stride apart, not `cols`.
TEST(Mat2Tensor, FollowsTheRowStrideOfARegion) {
    // Values stay at or below 57, so they fit a byte, and with fewer than ten columns no two
    // pixels share one.
    cv::Mat whole(6, 8, CV_8UC1);
    for (int r = 0; r < whole.rows; ++r)
        for (int c = 0; c < whole.cols; ++c) whole.at<uchar>(r, c) = static_cast<uchar>(10 * r + c);
    const cv::Mat region = whole(cv::Rect(2, 1, 4, 3));  // x, y, width, height
    // Guards the premise: on a continuous image, a converter that ignored the stride would pass as
    // well.
    ASSERT_FALSE(region.isContinuous());

    const Tensor<float> t = tensor::mat2tensor(region);
    ASSERT_EQ(t.rank_, 2);
    ASSERT_EQ(t.dims_[0], 3);
    ASSERT_EQ(t.dims_[1], 4);
    // The region starts at row 1, column 2 of the whole, so t(1, 0) must be 22. Reading the rows
    // as if packed would give 16, the pixel four bytes after the region's first.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(t(r, c), static_cast<float>(10 * (r + 1) + c + 2)) << r << "," << c;
}

TEST(Tensor2Mat, RefusesEveryRankButTwo) {
    const int dims1[1] = {4};
    const int dims3[3] = {2, 2, 2};
    // The four tensors have ranks -1 (null), 0, 1 and 3. The loop holds pointers, so the
    // moved-from tensor itself is passed and not a copy.
    Tensor<float> moved(2, 2);
    const Tensor<float> taken(std::move(moved));  // leaves `moved` the null tensor
    const Tensor<float> scalar;
    const Tensor<float> row(1, dims1);
    const Tensor<float> cube(3, dims3);
    for (const Tensor<float>* t : std::initializer_list<const Tensor<float>*>{&moved, &scalar, &row, &cube})
        expect_message([t] { tensor::tensor2mat(*t); }, "tensor2mat: unsupported image format");
}

// Element (r, c) lands at pixel (r, c) of a CV_8UC1 image of rows x cols.
TEST(Tensor2Mat, KeepsTheLayout) {
    Tensor<float> t(2, 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) t(r, c) = static_cast<float>(10 * r + c);
    const cv::Mat image = tensor::tensor2mat(t);
    ASSERT_EQ(image.type(), CV_8UC1);
    ASSERT_EQ(image.rows, 2);
    ASSERT_EQ(image.cols, 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(image.at<uchar>(r, c), 10 * r + c) << r << "," << c;
}

struct PixelCase {
    const char* name;
    float value;
    int pixel;
};

void PrintTo(const PixelCase& p, std::ostream* os) { *os << p.value << " -> " << p.pixel; }

class ElementToPixel : public ::testing::TestWithParam<PixelCase> {};

// The fraction is dropped toward zero first, then the low eight bits are kept: -300 becomes -300 +
// 512 = 212, and 65791.5 becomes 65791 = 256 * 256 + 255, hence 255.
TEST_P(ElementToPixel, TruncatesAndKeepsTheLowByte) {
    Tensor<float> t(1, 1);
    t(0, 0) = GetParam().value;
    EXPECT_EQ(tensor::tensor2mat(t).at<uchar>(0, 0), GetParam().pixel);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kTwoPow31 = 2147483648.0f;
constexpr float kBelowTwoPow31 = 2147483520.0f;  // largest float below 2^31: 0x7FFFFF80

// The bounds of int32 are probed from both sides: 0x7FFFFF80 and its negation 0x80000080 both end
// in 0x80, which is 128. From 2^31 up, and for infinities and NaN, a plain cast to int is
// undefined in C++, so the expected 0 has to come from a conversion that handles them.
INSTANTIATE_TEST_SUITE_P(
    Values, ElementToPixel,
    ::testing::Values(PixelCase{"Zero", 0.0f, 0}, PixelCase{"WholePartOf12_9", 12.9f, 12},
                      PixelCase{"WholePartOf254_7", 254.7f, 254}, PixelCase{"WholePartOf255_9", 255.9f, 255},
                      PixelCase{"Max", 255.0f, 255}, PixelCase{"WrapsAt256", 256.0f, 0},
                      PixelCase{"Wraps300", 300.0f, 44}, PixelCase{"MinusOne", -1.0f, 255},
                      PixelCase{"MinusHalfTruncatesToZero", -0.5f, 0}, PixelCase{"Minus300", -300.0f, 212},
                      PixelCase{"LowByteOf65791", 65791.5f, 255}, PixelCase{"BelowTwoPow31", kBelowTwoPow31, 128},
                      PixelCase{"AboveMinusTwoPow31", -kBelowTwoPow31, 128}, PixelCase{"TwoPow31", kTwoPow31, 0},
                      PixelCase{"MinusTwoPow31", -kTwoPow31, 0}, PixelCase{"Huge", 1e30f, 0}, PixelCase{"Inf", kInf, 0},
                      PixelCase{"MinusInf", -kInf, 0}, PixelCase{"NaN", std::nanf(""), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The 16 x 16 tensor holds each byte value exactly once, so the round trip covers the full pixel
// range.
TEST(Conversion, WholeNumbersSurviveARoundTrip) {
    Tensor<float> t(16, 16);
    for (int v = 0; v < 256; ++v) t.data_[v] = static_cast<float>(v);
    const Tensor<float> back = tensor::mat2tensor(tensor::tensor2mat(t));
    ASSERT_EQ(back.rank_, 2);
    ASSERT_EQ(back.dims_[0], 16);
    ASSERT_EQ(back.dims_[1], 16);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(back.data_[v], static_cast<float>(v)) << v;
}

}  // namespace
