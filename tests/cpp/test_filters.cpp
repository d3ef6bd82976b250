/*
 * Checks the image filters bit for bit against the functions in namespace reference, and the fused
 * canny call against the same stages run one after another. EveryPath repeats its tests under the
 * sse2, avx2 and avx512 levels: SetUp forces the level, the body usually feeds seeded random
 * images through for_each_image, and same_bits compares the results. After it come tables of small
 * worked examples, refusals of bad shapes and ranks, quantiles, and stop tokens, all run without
 * forcing a level. Images are made from fixed seeds, so the shape, content and seed in a failure
 * message are enough to rebuild an image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reference.hpp"
#include "tensor/filters.hpp"
#include "tensor/simd.hpp"
#include "tensor/stages.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Stands in for valgrind's macro when its header is not installed, so that the skip message in
// SetUp still compiles; that message then names the CPU as the reason.
#define RUNNING_ON_VALGRIND 0
#endif

namespace tensor::simd {
// Has to live in the namespace of Level, because googletest finds PrintTo through
// argument-dependent lookup. With it a failing parameter is shown by its level name.
void PrintTo(Level level, std::ostream* os) { *os << name(level); }
}  // namespace tensor::simd

namespace {

using tensor::Tensor;
using Image = Tensor<float>;
using Level = tensor::simd::Level;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Catches anything the filters write to std::cout (they should write nothing).
class CoutCapture {
public:
    // rdbuf(new) installs the new buffer and returns the previous one, which old_ keeps. Members
    // are initialised in the order they are declared, so sink_ must stay declared above old_: its
    // buffer has to exist before std::cout is pointed at it.
    CoutCapture() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
    // Runs before sink_ is destroyed, so std::cout never points at a dead buffer, also when a test
    // leaves early through an exception or a failed ASSERT.
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return sink_.str(); }

private:
    std::ostringstream sink_;
    std::streambuf* old_;
};

// Takes the values in row-major order. Their number must be rows * cols: std::copy writes as many
// as it is given, whatever the size of the tensor. An empty list goes with a shape that has a zero
// in it, such as 0x3.
Image image_of(int rows, int cols, std::vector<float> values) {
    Image t(rows, cols);
    std::copy(values.begin(), values.end(), t.data_);
    return t;
}

std::uint32_t bits_of(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Equal shapes and equal bits, any NaN matching any NaN.
::testing::AssertionResult same_bits(const Image& expected, const Image& actual) {
    // Reads two dimensions once the ranks agree, so both images are expected to have rank 2.
    // Unequal shapes must end the comparison here, because the loop below uses the expected length
    // to index both.
    if (expected.rank_ != actual.rank_ || expected.dims_[0] != actual.dims_[0] || expected.dims_[1] != actual.dims_[1])
        return ::testing::AssertionFailure() << "shapes differ";
    for (int i = 0; i < expected.length(); ++i) {
        const float e = expected.data_[i], a = actual.data_[i];
        // A NaN carries a sign and a payload that depend on the order of operands and on the
        // instruction used, so two NaNs count as equal before the bits are looked at. A NaN
        // against a number still falls through and fails.
        if (std::isnan(e) && std::isnan(a)) continue;
        if (bits_of(e) != bits_of(a))
            return ::testing::AssertionFailure()
                   << "element " << i << " (row " << i / expected.dims_[1] << "): expected " << e << " got " << a;
    }
    return ::testing::AssertionSuccess();
}

// The view points at the elements of `t` and owns nothing, so `t` has to outlive it. A temporary,
// as in view_of(image_of(...)) inside a call's arguments, lasts until that full expression ends,
// which is long enough.
tensor::ImageView view_of(const Image& t) {
    return {t.data_, static_cast<std::size_t>(t.dims_[0]), static_cast<std::size_t>(t.dims_[1])};
}

// The writable counterpart of view_of: a filter writes its result straight into the elements of
// `t`, so `t` must already have the shape of the output.
tensor::ImageSpan span_of(Image& t) {
    return {t.data_, static_cast<std::size_t>(t.dims_[0]), static_cast<std::size_t>(t.dims_[1])};
}

// ---- random images ---------------------------------------------------------

enum class Content {
    smooth,    // finite values over a wide range, negatives included
    plateaus,  // few distinct small integers: many ties and threshold hits
    special,   // NaN, +-inf, +-0 and values near the float limit mixed in
    sparse,    // smooth, with one or two of those special values
};

Image random_image(int rows, int cols, Content content, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> wide(-300.0f, 300.0f);
    std::uniform_int_distribution<int> small(0, 4);
    std::uniform_int_distribution<int> pick(0, 19);
    // The order matters. Special content picks from all eight entries, while sparse content takes
    // an index modulo 3 and so relies on NaN and the two infinities coming first.
    const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 3.0e38f, -3.0e38f, 1.0e-40f};
    Image t(rows, cols);
    for (int i = 0; i < t.length(); ++i) {
        switch (content) {
            case Content::smooth: t.data_[i] = wide(gen); break;
            // Gives 0, 25, 50, 75 or 100. Several thresholds in kThresholds are exactly these
            // numbers, so the tests see on which side of a comparison an equal pixel falls.
            case Content::plateaus: t.data_[i] = static_cast<float>(small(gen) * 25); break;
            case Content::special: {
                const int p = pick(gen);
                // `p` runs from 0 to 19, so 8 draws in 20 give a special value: p = 3 stores 0.0f,
                // while p = 12 draws from the wide range instead. The limit 8 has to match the
                // size of `specials`.
                t.data_[i] = p < 8 ? specials[p] : wide(gen);
                break;
            }
            case Content::sparse: t.data_[i] = wide(gen); break;
        }
    }
    // The length check keeps the distribution below valid: for an empty image its upper bound
    // would be -1, under the lower bound 0.
    if (content == Content::sparse && t.length() > 0) {
        std::uniform_int_distribution<int> at(0, t.length() - 1);
        // Both draws may land on the same element, which is why an image can end up with a single
        // special value. A pick of 7 gives 7 % 3 = 1, the positive infinity.
        for (int k = 0; k < 2; ++k) t.data_[at(gen)] = specials[pick(gen) % 3];  // NaN or an infinity
    }
    return t;
}

// Every shape from 1x1 up, with widths that cross each vector width and
// its multiples, and heights that cross the row blocks.
std::vector<std::pair<int, int>> shapes() {
    // Pairs 43 widths with 15 heights, 645 shapes in all. Any change here multiplies through the
    // suite, since for_each_image runs each shape with four kinds of content, 2580 images for
    // every test and level.
    std::vector<std::pair<int, int>> all;
    std::vector<int> widths;
    for (int c = 1; c <= 40; ++c) widths.push_back(c);
    for (int c : {47, 53, 70}) widths.push_back(c);
    for (int r : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 23, 40})
        for (int c : widths) all.emplace_back(r, c);
    return all;
}

// Runs `check` on every shape and content with a fresh seed each.
void for_each_image(const std::function<void(const Image&, const std::string&)>& check) {
    // The seed moves on with each image, so no two images of a run share one. It has already been
    // raised when the message is built, hence the `seed - 1` there: the first image is made with
    // seed 1 and reported as seed 1.
    std::uint32_t seed = 1;
    for (Content content : {Content::smooth, Content::plateaus, Content::special, Content::sparse}) {
        for (const auto& [rows, cols] : shapes()) {
            const Image image = random_image(rows, cols, content, seed++);
            const std::string where = std::to_string(rows) + "x" + std::to_string(cols) + " content " +
                                      std::to_string(static_cast<int>(content)) + " seed " + std::to_string(seed - 1);
            check(image, where);
            // Asked after `check` returns, so all mismatches of the failing image are still
            // reported. HasFailure covers the whole running test: if a test has already failed
            // before it calls this function, the loop ends after its first image.
            if (::testing::Test::HasFailure()) return;  // one report is enough
        }
    }
}

// True when a size x size kernel leaves an output of zero or more rows and
// columns (the refusals have their own table below).
bool fits(const Image& image, int size) { return image.dims_[0] >= size - 1 && image.dims_[1] >= size - 1; }

// ---- every stage against its reference, under every instruction set -------

class EveryPath : public ::testing::TestWithParam<Level> {
protected:
    // force() answers false when the level cannot be used here. GTEST_SKIP then keeps the test
    // body from running, so a machine without AVX-512 reports skipped tests instead of passing
    // them on some other path.
    void SetUp() override {
        // Valgrind runs the program on a CPU of its own, which has no AVX-512.
        if (!tensor::simd::force(GetParam()))
            GTEST_SKIP() << (RUNNING_ON_VALGRIND ? "valgrind" : "CPU") << " lacks " << tensor::simd::name(GetParam());
    }
    // googletest calls this after a skipped test as well, so each force() in SetUp is paired with
    // a reset() before the next test starts.
    void TearDown() override { tensor::simd::reset(); }
};

TEST_P(EveryPath, ConvMatchesReference) {
    // One generator serves all images in turn, so the kernel used for an image depends on the
    // images before it. Changing shapes() or the order of the contents therefore changes the
    // kernels too; the `where` text alone does not rebuild them.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> size(1, 5);
    for_each_image([&](const Image& image, const std::string& where) {
        const int krows = size(gen), kcols = size(gen);
        const Image kernel = random_image(krows, kcols, Content::smooth, static_cast<std::uint32_t>(gen()));
        // An output side is image - kernel + 1. A kernel one longer than the image is still
        // accepted and gives a side of zero: 4 rows with a 5-row kernel leave 4 - 5 + 1 = 0. With
        // 3 rows the side would be -1, and conv must throw.
        if (image.dims_[0] < krows - 1 || image.dims_[1] < kcols - 1) {
            EXPECT_THROW(tensor::conv(image, kernel), tensor::KernelTooLarge) << where;
            return;
        }
        EXPECT_TRUE(same_bits(reference::conv(image, kernel), tensor::conv(image, kernel)))
            << where << " kernel " << krows << "x" << kcols;
    });
}

TEST_P(EveryPath, GaussianBlurMatchesReference) {
    // Only keeps output off the console in this test; the captured text is not examined. The
    // GaussianBlur tests further down are the ones that require it to be empty.
    CoutCapture quiet;
    for_each_image([](const Image& image, const std::string& where) {
        for (int times : {1, 2}) {
            // Each blur pass removes 4 rows and 4 columns, so `times` passes act like one kernel
            // of side 4 * times + 1. For two passes that is 9, and an 8x8 image is still run: it
            // shrinks to 4x4 and then to 0x0.
            if (!fits(image, 4 * times + 1)) continue;
            EXPECT_TRUE(same_bits(reference::gaussian_blur(image, times), tensor::gaussian_blur(image, times)))
                << where << " times " << times;
        }
    });
}

// A sum from 0 is never -0: windows of negative zeros, and of negative
// values whose products underflow to -0, blur to +0 on every path.
TEST_P(EveryPath, BlurOfNegativeZerosIsPositiveZero) {
    CoutCapture quiet;
    for (const auto& [rows, cols] : shapes()) {
        if (rows < 5 || cols < 5) continue;
        Image image(rows, cols);
        // -1.0e-44f is stored as 7 times the smallest subnormal. Multiplied by a tap of 0.0625
        // that is 0.4375 of the smallest subnormal, which rounds to -0. The products are thus
        // negative zeros, and the sign of the result shows whether the sum really began at +0.
        for (int i = 0; i < image.length(); ++i) image.data_[i] = i % 3 == 0 ? -1.0e-44f : -0.0f;
        const std::string where = std::to_string(rows) + "x" + std::to_string(cols);
        EXPECT_TRUE(same_bits(reference::gaussian_blur(image, 1), tensor::gaussian_blur(image, 1))) << where;
        // A second kernel shape, 3x4, puts the same rule to the general conv call and not just to
        // the blur.
        Image kernel(3, 4);
        for (int i = 0; i < kernel.length(); ++i) kernel.data_[i] = 0.0625f;
        EXPECT_TRUE(same_bits(reference::conv(image, kernel), tensor::conv(image, kernel))) << where;
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(EveryPath, SobelMatchesReference) {
    for_each_image([](const Image& image, const std::string& where) {
        // Sobel uses 3x3 kernels, so it needs at least 2 rows and 2 columns. The return leaves the
        // lambda alone: this image is skipped and for_each_image goes on with the next.
        if (!fits(image, 3)) return;
        EXPECT_TRUE(same_bits(reference::sobel_operator(image), tensor::sobel_operator(image))) << where;
    });
}

TEST_P(EveryPath, SuppressionMatchesReference) {
    // No size guard is needed: suppression keeps the shape of its input, so even a 1x1 image has a
    // result to compare.
    for_each_image([](const Image& image, const std::string& where) {
        EXPECT_TRUE(same_bits(reference::non_max_suppression(image), tensor::non_max_suppression(image))) << where;
    });
}

// (low, high) pairs, including the ones only C++ callers can pass.
const std::pair<float, float> kThresholds[] = {
    {50.0f, 100.0f}, {25.0f, 75.0f}, {100.0f, 100.0f}, {100.0f, 50.0f},
    {kNaN, 75.0f},   {25.0f, kNaN},  {-1.0f, 0.0f},    {-kInf, kInf},
};

TEST_P(EveryPath, DoubleThresholdMatchesReference) {
    for_each_image([](const Image& image, const std::string& where) {
        // Covers reversed limits (100, 50) and a NaN on either side as well. Comparisons with NaN
        // are false, so these pairs show whether a vector path phrases its tests the same way
        // round as the reference does.
        for (const auto& [low, high] : kThresholds)
            EXPECT_TRUE(
                same_bits(reference::double_threshold(image, low, high), tensor::double_threshold(image, low, high)))
                << where << " low " << low << " high " << high;
    });
}

TEST_P(EveryPath, HysteresisMatchesReference) {
    for_each_image([](const Image& image, const std::string& where) {
        for (const auto& [low, high] : kThresholds)
            EXPECT_TRUE(same_bits(reference::hysterisis(image, low, high), tensor::hysterisis(image, low, high)))
                << where << " low " << low << " high " << high;
    });
}

// The chain on a larger scene: long edges, long weak chains, big blocks.
TEST_P(EveryPath, ChainMatchesReferenceOnScene) {
    CoutCapture quiet;
    const int rows = 97, cols = 131;
    Image scene(rows, cols);
    // Blocks of 9 rows by 13 columns with a base of 0, 80 or 160, plus a ripple of 0 to 6. At r =
    // 10, c = 30 the block sum is 1 + 2 = 3, so the base is 0; the ripple is 300 % 7 = 6 and the
    // pixel is 6.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) scene(r, c) = static_cast<float>(((r / 9 + c / 13) % 3) * 80 + (r * c) % 7);
    const Image blurred = tensor::gaussian_blur(scene, 1);
    // ASSERT and not EXPECT, because each stage feeds the next: once one differs, the later
    // comparisons would run on a wrong input. Reference and filter always get the same input, so a
    // failure names the stage that caused it.
    ASSERT_TRUE(same_bits(reference::gaussian_blur(scene, 1), blurred));
    const Image gradient = tensor::sobel_operator(blurred);
    ASSERT_TRUE(same_bits(reference::sobel_operator(blurred), gradient));
    const Image thin = tensor::non_max_suppression(gradient);
    ASSERT_TRUE(same_bits(reference::non_max_suppression(gradient), thin));
    EXPECT_TRUE(same_bits(reference::hysterisis(thin, 20.0f, 60.0f), tensor::hysterisis(thin, 20.0f, 60.0f)));
}

// One weak region far larger than the queue's first buffer, reached from a
// strong pixel in its last row.
TEST_P(EveryPath, HysteresisGrowsALargeRegion) {
    Image region(90, 130);
    // 60 lies between the limits 50 and 100, so 11698 of the 11700 pixels are weak and count as
    // edges only if the search reaches them from the one strong pixel set next.
    for (int i = 0; i < region.length(); ++i) region.data_[i] = 60.0f;
    region(89, 65) = 120.0f;
    // Below the low limit, so this corner must stay 0. A result that simply marks the whole image
    // as edges would not pass.
    region(0, 0) = 10.0f;
    EXPECT_TRUE(same_bits(reference::hysterisis(region, 50.0f, 100.0f), tensor::hysterisis(region, 50.0f, 100.0f)));
}

// The fused chain against the stages one by one, on images tall enough to
// cross several bands, and on every small shape.
TEST_P(EveryPath, CannyMatchesTheStages) {
    CoutCapture quiet;
    const std::pair<float, float> thresholds[] = {{20.0f, 60.0f}, {0.0f, 0.0f}, {0.0f, 50.0f}, {100.0f, 100.0f}};
    auto check = [&](const Image& image, const std::string& where) {
        for (int times : {1, 2, 3, 5}) {  // 5: bands taller than the default
            // Blurring removes 4 * times rows and columns and Sobel 2 more. With times = 1 the
            // size is 7, so 6x6 is the smallest image let through, and its output is 0x0.
            if (!fits(image, 4 * times + 3)) continue;
            const Image gradient = tensor::sobel_operator(tensor::gaussian_blur(image, times));
            const Image thin = tensor::non_max_suppression(gradient);
            for (const auto& [low, high] : thresholds) {
                // The caller provides the output, already in the shape the separate stages arrive
                // at: 4 * times + 2 less than the image in each direction.
                Image fused(thin.dims_[0], thin.dims_[1]);
                tensor::canny(view_of(image), span_of(fused), low, high, times, tensor::CannyOptions{});
                EXPECT_TRUE(same_bits(tensor::hysterisis(thin, low, high), fused))
                    << where << " times " << times << " low " << low << " high " << high;
            }
        }
    };
    std::uint32_t seed = 1000;
    for (Content content : {Content::smooth, Content::plateaus, Content::special, Content::sparse})
        for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{150, 37}, {200, 131}, {75, 9}, {140, 20}})
            check(random_image(rows, cols, content, seed++), std::to_string(rows) + "x" + std::to_string(cols));
    // Comes after the tall images. If one of those has failed, for_each_image stops after its
    // first image.
    for_each_image(check);
}

TEST_P(EveryPath, SobelGradientsKeepGxAndGy) {
    const float x_taps[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    const float y_taps[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
    auto check = [&](const Image& image, const std::string& where) {
        if (!fits(image, 3)) return;
        const Image gx = reference::conv(image, reference::from_rows(3, 3, x_taps));
        const Image gy = reference::conv(image, reference::from_rows(3, 3, y_taps));
        // out_x is built first and the others are copied from it for its shape alone; their
        // elements are all written later, by the loop below or by sobel_gradients.
        Image out_x(gx.dims_[0], gx.dims_[1]), out_y(out_x), magnitude(out_x), expected(out_x);
        // Also the answer required when there is nothing to measure. A 2x5 image passes the guard
        // and has an output of 0 rows: the loop never runs, and sobel_gradients must return
        // exactly this starting value.
        float largest = -2147483648.0f;
        for (int i = 0; i < expected.length(); ++i) {
            expected.data_[i] = std::sqrt(gy.data_[i] * gy.data_[i] + gx.data_[i] * gx.data_[i]);
            // A comparison with NaN is false, so NaN magnitudes never become the largest. The
            // vector paths must skip them too, or the returned maximum differs in its bits.
            if (expected.data_[i] > largest) largest = expected.data_[i];
        }
        const float got = tensor::sobel_gradients(view_of(image), out_x.data_, out_y.data_, span_of(magnitude));
        EXPECT_TRUE(same_bits(gx, out_x)) << where;
        EXPECT_TRUE(same_bits(gy, out_y)) << where;
        EXPECT_TRUE(same_bits(expected, magnitude)) << where;
        EXPECT_EQ(bits_of(largest), bits_of(got)) << where;
    };
    check(random_image(150, 70, Content::special, 99), "150x70");
    for_each_image(check);
}

// Gradients from independent random images, so that every sector, zero,
// tie, infinity and NaN meets every kind of neighbourhood.
TEST_P(EveryPath, GradientSuppressionMatchesReference) {
    std::uint32_t seed = 5000;
    for_each_image([&](const Image& image, const std::string& where) {
        for (Content content : {Content::plateaus, Content::special}) {
            const Image gx = random_image(image.dims_[0], image.dims_[1], Content::smooth, seed++);
            const Image gy = random_image(image.dims_[0], image.dims_[1], content, seed++);
            // Runs each pair in both roles, so the ties or special values of `content` reach the x
            // gradient as well as the y gradient. Pointers avoid copying the two images into the
            // list.
            for (const auto& [x, y] : {std::pair{&gx, &gy}, {&gy, &gx}}) {
                Image out(image.dims_[0], image.dims_[1]);
                tensor::non_max_suppression(view_of(image), x->data_, y->data_, span_of(out));
                EXPECT_TRUE(same_bits(reference::gradient_suppression(image, *x, *y), out)) << where;
            }
        }
    });
}

// Every pair of special gradient parts (signed zeros, subnormals, NaN of
// either sign, infinities, values on the sector limits) in one row, each
// pair in three neighbouring columns. The row is all 1 and the row above is
// 2 in every third column, so the three columns' kept pixels tell the four
// sectors apart: the row sector keeps none, the column sector all but the
// first, each diagonal all but the second or the third.
TEST_P(EveryPath, GradientSectorsOfSpecialValues) {
    const float parts[] = {0.0f,        -0.0f,   1.0e-40f, -1.0e-40f, 1.0f,  -1.0f, 0.41421357f, 2.4142135f,
                           -2.4142136f, 3.0e38f, -3.0e38f, kInf,      -kInf, kNaN,  -kNaN};
    // 15 parts make 225 ordered pairs. At three columns a pair plus one border column on each side
    // the row is 677 wide, and every tested pixel has a neighbour on all sides.
    const int n = static_cast<int>(std::size(parts) * std::size(parts)), cols = 3 * n + 2;
    Image image(3, cols), gx(3, cols), gy(3, cols);
    for (int j = 0; j < cols; ++j) {
        // j % 3 == 1 is the first column of each triple, as the triples start at column 1. The 2
        // therefore sits straight above the first of the three pixels.
        image(0, j) = j % 3 == 1 ? 2.0f : 0.0f;
        image(1, j) = 1.0f;
        image(2, j) = 0.0f;
        for (int i = 0; i < 3; ++i) gx(i, j) = gy(i, j) = 0.0f;
    }
    for (int k = 0; k < n; ++k)
        for (int j = 1 + 3 * k; j < 4 + 3 * k; ++j) {
            // Pair k fills columns 1 + 3k to 3 + 3k, the quotient choosing gx and the remainder
            // gy. For k = 17 these are columns 52 to 54, with gx = parts[1] = -0.0f and gy =
            // parts[2] = 1.0e-40f.
            gx(1, j) = parts[static_cast<std::size_t>(k) / std::size(parts)];
            gy(1, j) = parts[static_cast<std::size_t>(k) % std::size(parts)];
        }
    Image out(3, cols);
    tensor::non_max_suppression(view_of(image), gx.data_, gy.data_, span_of(out));
    EXPECT_TRUE(same_bits(reference::gradient_suppression(image, gx, gy), out));
}

// Every option of the fused chain against the stages it stands for.
TEST_P(EveryPath, CannyWithOptionsMatchesTheStages) {
    using tensor::Scale;
    using tensor::Suppression;
    CoutCapture quiet;
    struct Thresholds {
        Scale scale;
        // Kept as double because quantile positions are handed to reference::quantile and canny in
        // that type. For the other scales they are narrowed to float just before hysterisis gets
        // them.
        double low, high;
    };
    const Thresholds thresholds[] = {{Scale::relative, 20, 60}, {Scale::absolute, 40, 100},
                                     {Scale::absolute, 0, 0},   {Scale::quantile, 0.5, 0.9},
                                     {Scale::quantile, 0, 1},   {Scale::quantile, 0.8, 0.8}};
    auto check = [&](const Image& image, const std::string& where) {
        for (int times : {1, 2}) {
            if (!fits(image, 4 * times + 3)) continue;
            const Image blurred = tensor::gaussian_blur(image, times);
            const int rows = blurred.dims_[0] - 2, cols = blurred.dims_[1] - 2;
            Image gx(rows, cols), gy(rows, cols), magnitude(rows, cols);
            tensor::sobel_gradients(view_of(blurred), gx.data_, gy.data_, span_of(magnitude));
            const Image scaled = tensor::sobel_operator(blurred);
            for (Suppression suppression : {Suppression::lines, Suppression::gradient}) {
                for (const auto& [scale, low, high] : thresholds) {
                    // The relative scale works on sobel_operator's output, whose largest value is
                    // brought to 255. The absolute and quantile scales work on the plain
                    // magnitudes from sobel_gradients.
                    const Image& m = scale == Scale::relative ? scaled : magnitude;
                    Image thin(rows, cols);
                    if (suppression == Suppression::gradient)
                        tensor::non_max_suppression(view_of(m), gx.data_, gy.data_, span_of(thin));
                    else
                        thin = tensor::non_max_suppression(m);
                    float lo = static_cast<float>(low), hi = static_cast<float>(high);
                    // The quantiles are taken over the magnitudes before suppression. Taking them
                    // over `thin` would count the suppressed pixels as zeros and move both limits
                    // down.
                    if (scale == Scale::quantile)
                        lo = reference::quantile(magnitude, low), hi = reference::quantile(magnitude, high);
                    Image fused(rows, cols);
                    // Receives the original low and high, not lo and hi: for the quantile scale
                    // canny has to work out the limits itself, and the comparison shows whether it
                    // finds the same ones.
                    tensor::canny(view_of(image), span_of(fused), low, high, times, {suppression, scale});
                    EXPECT_TRUE(same_bits(tensor::hysterisis(thin, lo, hi), fused))
                        << where << " times " << times << " suppression " << static_cast<int>(suppression) << " scale "
                        << static_cast<int>(scale) << " low " << low << " high " << high;
                }
            }
        }
    };
    std::uint32_t seed = 2000;
    for (Content content : {Content::smooth, Content::plateaus, Content::special, Content::sparse})
        for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{150, 37}, {200, 131}, {75, 9}})
            check(random_image(rows, cols, content, seed++), std::to_string(rows) + "x" + std::to_string(cols));
    for_each_image(check);
}

// Threads share the rows: shares that cut bands, one-row shares, and edges
// that reach from one share into the next must give the one-thread bits;
// so must a new byte map, which takes each band's edges as soon as they are
// classed (and those that grow back up into it later).
TEST_P(EveryPath, CannyGivesTheSameBitsOnAnyNumberOfThreads) {
    using tensor::Scale;
    using tensor::Suppression;
    const std::pair<Scale, std::pair<double, double>> scales[] = {
        {Scale::relative, {20, 60}}, {Scale::absolute, {40, 100}}, {Scale::quantile, {0.5, 0.9}}};
    std::uint32_t seed = 3000;
    for (Content content : {Content::plateaus, Content::special})
        // 700 rows: several shares a thread, taken in any order
        for (const auto& [rows, cols] :
             std::vector<std::pair<int, int>>{{150, 37}, {200, 131}, {700, 29}, {3, 20}, {9, 5}}) {
            const Image image = random_image(rows, cols, content, seed++);
            const tensor::SourceImage in{image.data_, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)};
            for (Suppression suppression : {Suppression::lines, Suppression::gradient})
                for (const auto& [scale, thresholds] : scales) {
                    // With Border::reflect the output is as large as the input, so even 3x20 and
                    // 9x5, too small for this chain without a border, give a full map here.
                    Image one(rows, cols);
                    tensor::canny(in, tensor::Border::reflect, span_of(one), thresholds.first, thresholds.second, 1,
                                  {suppression, scale, 1});
                    std::vector<std::uint8_t> expected(one.data_, one.data_ + one.length());
                    // Brings the one-thread result to the two byte values asked of the map below:
                    // 255 for an edge, 0 for the rest.
                    for (auto& e : expected) e = e != 0 ? 255 : 0;
                    // 16 threads on 3 rows means more threads than rows to share. One thread stays
                    // in the list for the byte map; the float comparison is skipped for it, as
                    // `one` is already that result.
                    for (int threads : {1, 2, 3, 16}) {
                        const std::string where = std::to_string(rows) + "x" + std::to_string(cols) + " threads " +
                                                  std::to_string(threads) + " scale " +
                                                  std::to_string(static_cast<int>(scale)) + " suppression " +
                                                  std::to_string(static_cast<int>(suppression));
                        if (threads > 1) {
                            Image many(rows, cols);
                            tensor::canny(in, tensor::Border::reflect, span_of(many), thresholds.first,
                                          thresholds.second, 1, {suppression, scale, threads});
                            EXPECT_TRUE(same_bits(one, many)) << where;
                        }
                        // 7 is neither of the expected values, so a byte that canny leaves
                        // unwritten fails the comparison. The zeros have to be written too, not
                        // just the edges.
                        std::vector<std::uint8_t> bytes(expected.size(), 7);
                        const tensor::EdgeMap fresh{bytes.data(),
                                                    static_cast<std::size_t>(rows),
                                                    static_cast<std::size_t>(cols),
                                                    tensor::EdgeMap::Pixel::uint8,
                                                    255,
                                                    true};
                        tensor::canny(in, tensor::Border::reflect, fresh, thresholds.first, thresholds.second, 1,
                                      {suppression, scale, threads});
                        EXPECT_EQ(bytes, expected) << where << " fresh byte map";
                    }
                }
        }
}

// Each band takes the rows it shares with the one above from it: heights
// on either side of whole bands, several blur levels, shares that start
// inside a band, and more bands than a thread's buffers hold (150 rows,
// wide enough for buffers of several bands) must still give the stages' bits.
TEST_P(EveryPath, CannyCarriesRowsFromBandToBand) {
    using tensor::Scale;
    using tensor::Suppression;
    CoutCapture quiet;
    std::uint32_t seed = 4000;
    for (int times : {1, 2, 3})
        for (int height : {15, 16, 17, 23, 24, 25, 32, 33, 48, 49, 150}) {
            // Chosen so that the output has exactly `height` rows: for height 150 and times 2 the
            // image has 160 rows, the blur leaves 152 and Sobel 150. Only the tallest case is made
            // wide, which keeps the others quick.
            const int rows = height + 4 * times + 2, cols = height == 150 ? 2300 : 41;
            // whole numbers, so that the bytes read and widened band by band are the same image
            Image image = random_image(rows, cols, Content::smooth, seed++);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * cols);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<std::uint8_t>(std::lround(image.data_[i] * 0.4f + 128.0f));  // 8 to 248
                // Puts the rounded byte back into the float image, so both sources hold equal
                // numbers: 10.3 becomes 132.12, is stored as 132, and the float is then 132.0f.
                // Without this the two inputs would have different edges.
                image.data_[i] = bytes[i];
            }
            const Image blurred = tensor::gaussian_blur(image, times);
            const int out_rows = blurred.dims_[0] - 2, out_cols = blurred.dims_[1] - 2;
            Image gx(out_rows, out_cols), gy(out_rows, out_cols), magnitude(out_rows, out_cols);
            tensor::sobel_gradients(view_of(blurred), gx.data_, gy.data_, span_of(magnitude));
            Image thin(out_rows, out_cols);
            tensor::non_max_suppression(view_of(magnitude), gx.data_, gy.data_, span_of(thin));
            const Image expected = tensor::hysterisis(thin, 40.0f, 100.0f);
            const auto r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
            const tensor::SourceImage floats{image.data_, r, c};  // read in place
            const tensor::SourceImage widened{bytes.data(), r, c, tensor::SourceImage::Pixel::uint8};
            // Both sources are held to the one expected image. In the message, comparing the data
            // pointer with that of `floats` tells which of them was running.
            for (const auto& in : {floats, widened})
                for (int threads : {1, 2, 3}) {
                    Image fused(out_rows, out_cols);
                    tensor::canny(in, tensor::Border::valid, span_of(fused), 40, 100, times,
                                  {Suppression::gradient, Scale::absolute, threads});
                    EXPECT_TRUE(same_bits(expected, fused)) << "height " << height << " times " << times << " threads "
                                                            << threads << (in.data == floats.data ? "" : " bytes");
                }
        }
}

// Many blur levels would keep 4 * times rows a level and band in each
// thread's buffers; past a bound the levels below the last are made over
// the whole image instead, and must give the stages' bits all the same.
TEST_P(EveryPath, CannyWithManyBlurLevelsMatchesTheStages) {
    using tensor::Scale;
    using tensor::Suppression;
    CoutCapture quiet;
    // The image is 319x305, and 70 passes take 280 from each side and Sobel 2 more, so the result
    // is just 37x23. An image of the usual test sizes would be refused long before the last pass.
    constexpr int times = 70, rows = 4 * times + 2 + 37, cols = 4 * times + 2 + 23;
    Image image = random_image(rows, cols, Content::plateaus, 5000);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * cols);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Plateau values run from 0 to 100, so the bytes are 128, 138, 148, 158 or 168 and the
        // clamp leaves them as they are. Its limits are written as long because std::clamp needs
        // one common type and lround returns long.
        bytes[i] = static_cast<std::uint8_t>(std::clamp(std::lround(image.data_[i] * 0.4f + 128.0f), 0L, 255L));
        image.data_[i] = bytes[i];
    }
    const Image blurred = tensor::gaussian_blur(image, times);
    const Image expected = tensor::hysterisis(tensor::non_max_suppression(tensor::sobel_operator(blurred)), 1.0f, 3.0f);
    const auto r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
    const tensor::SourceImage floats{image.data_, r, c};
    const tensor::SourceImage widened{bytes.data(), r, c, tensor::SourceImage::Pixel::uint8};
    for (const auto& in : {floats, widened})
        for (int threads : {1, 2, 3}) {
            Image fused(expected.dims_[0], expected.dims_[1]);
            tensor::canny(in, tensor::Border::valid, span_of(fused), 1, 3, times,
                          {Suppression::lines, Scale::relative, threads});
            EXPECT_TRUE(same_bits(expected, fused))
                << "threads " << threads << (in.data == floats.data ? "" : " bytes");
        }
}

// The level name becomes the end of the test name, where googletest accepts letters, digits and
// underscores and requires it to be unique. A level this machine lacks is still listed and shows
// up as skipped.
INSTANTIATE_TEST_SUITE_P(Filters, EveryPath, ::testing::Values(Level::sse2, Level::avx2, Level::avx512),
                         [](const auto& info) { return std::string(tensor::simd::name(info.param)); });

// ---- conv ---------------------------------------------------------------------

struct ConvCase {
    // Used as the suffix of the test name, so it has to be unique within the table and free of
    // spaces and dashes.
    const char* name;
    int rows, cols;
    std::vector<float> image;
    int krows, kcols;
    std::vector<float> kernel;
    int out_rows, out_cols;
    // In row-major order, out_rows * out_cols values; left empty when either of them is 0.
    std::vector<float> expected;
};

// Prints the name of the case on failure; without it googletest would dump the bytes of the
// struct.
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class ConvExample : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvExample, GivesExpectedValues) {
    const ConvCase& k = GetParam();
    const Image out = tensor::conv(image_of(k.rows, k.cols, k.image), image_of(k.krows, k.kcols, k.kernel));
    // The dimensions are asserted first, so a wrong shape is reported with its numbers; same_bits
    // would only say that the shapes differ.
    ASSERT_EQ(out.dims_[0], k.out_rows);
    ASSERT_EQ(out.dims_[1], k.out_cols);
    EXPECT_TRUE(same_bits(image_of(k.out_rows, k.out_cols, k.expected), out));
}

// In three_by_three_sum the nine pixels add up to 45 and the centre tap of 2 counts the 5 once
// more, giving 50. The last two cases have a kernel one longer than the image: 2 - 3 + 1 = 0 rows
// is an empty result and not an error.
INSTANTIATE_TEST_SUITE_P(
    Filters, ConvExample,
    ::testing::Values(
        // A flipped kernel would give 4.
        ConvCase{"no_flip", 2, 2, {1, 2, 3, 4}, 2, 2, {1, 0, 0, 0}, 1, 1, {1}},
        ConvCase{"one_by_one", 2, 3, {1, -2, 3, 4, 5, 6}, 1, 1, {0.5f}, 2, 3, {0.5f, -1, 1.5f, 2, 2.5f, 3}},
        ConvCase{
            "three_by_three_sum", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3, {1, 1, 1, 1, 2, 1, 1, 1, 1}, 1, 1, {50}},
        // A zero tap still meets the infinity: inf * 0 is NaN.
        ConvCase{"zero_tap_on_inf", 1, 2, {kInf, 1}, 1, 2, {0, 1}, 1, 1, {kNaN}},
        ConvCase{"kernel_one_row_longer", 2, 3, {1, 2, 3, 4, 5, 6}, 3, 1, {1, 1, 1}, 0, 3, {}},
        ConvCase{"kernel_one_longer_both", 2, 2, {1, 2, 3, 4}, 3, 3, std::vector<float>(9, 1.0f), 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Conv, RefusesRankOtherThanTwoImageFirst) {
    const int one[1] = {3};
    const Image vector(1, one), square(3, 3);
    // Tries a rank-1 tensor as the image, as the kernel and as both; all three must give the same
    // message. The 3x3 partner is valid in either role, so the rank alone is the cause.
    for (const auto& [image, kernel] : {std::pair{&vector, &square}, {&square, &vector}, {&vector, &vector}}) {
        try {
            tensor::conv(*image, *kernel);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "conv: must have rank 2");
        }
    }
}

// ---- kernels that do not fit: refused, never a tensor of negative size ----

struct TooLargeCase {
    const char* name;
    int rows, cols;
    std::function<Image(const Image&)> run;
};

void PrintTo(const TooLargeCase& c, std::ostream* os) { *os << c.name; }

class KernelTooLargeExample : public ::testing::TestWithParam<TooLargeCase> {};

TEST_P(KernelTooLargeExample, IsRefused) {
    const TooLargeCase& k = GetParam();
    CoutCapture out;
    try {
        // The exception must be catchable as std::bad_alloc. ConvMatchesReference expects
        // tensor::KernelTooLarge for the same refusal, so that type has to stay derived from it.
        k.run(Image(k.rows, k.cols));
        ADD_FAILURE() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "conv: kernel larger than image");
    }
    EXPECT_EQ(out.text(), "");
}

// Several cases would slip past a check on the element count alone: 2x2 with the 5x5 blur gives
// sides of -2 and -2, whose product is 4. blur_eight_third_pass goes from 8 to 4 to 0, so the
// refusal comes in the third pass, after two that succeeded.
INSTANTIATE_TEST_SUITE_P(
    Filters, KernelTooLargeExample,
    ::testing::Values(
        TooLargeCase{"blur_three_rows", 3, 10, [](const Image& i) { return tensor::gaussian_blur(i, 1); }},
        TooLargeCase{"blur_three_cols", 10, 3, [](const Image& i) { return tensor::gaussian_blur(i, 1); }},
        TooLargeCase{"blur_both_negative", 2, 2, [](const Image& i) { return tensor::gaussian_blur(i, 1); }},
        TooLargeCase{"blur_eight_third_pass", 8, 8, [](const Image& i) { return tensor::gaussian_blur(i, 3); }},
        TooLargeCase{"sobel_one_row", 1, 5, [](const Image& i) { return tensor::sobel_operator(i); }},
        TooLargeCase{"sobel_one_by_zero", 1, 0, [](const Image& i) { return tensor::sobel_operator(i); }},
        TooLargeCase{"conv_negative_and_zero", 0, 4, [](const Image& i) { return tensor::conv(i, Image(2, 5)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- gaussian_blur --------------------------------------------------------------

TEST(GaussianBlur, AllOnesFiveByFiveIsTheRoundedSum) {
    CoutCapture out;
    const Image blurred = tensor::gaussian_blur(image_of(5, 5, std::vector<float>(25, 1.0f)), 1);
    ASSERT_EQ(blurred.length(), 1);
    // 0.99999988f is two float steps below 1. The taps and their products are rounded as they are
    // added up, so this pins the order of the additions: a different order may end on a
    // neighbouring value.
    EXPECT_EQ(bits_of(blurred.data_[0]), bits_of(0.99999988f));
    EXPECT_EQ(out.text(), "");
}

TEST(GaussianBlur, TwoPassesShrinkByEightAndWriteNothing) {
    CoutCapture out;
    // 10x12 becomes 6x8 after the first pass and 2x4 after the second.
    const Image blurred = tensor::gaussian_blur(Image(10, 12), 2);
    EXPECT_EQ(blurred.dims_[0], 2);
    EXPECT_EQ(blurred.dims_[1], 4);
    EXPECT_EQ(out.text(), "");
}

TEST(GaussianBlur, NoPassIsACopy) {
    CoutCapture out;
    // One row is too small for even a single pass, so a blur that ran anyway would throw. NaN and
    // -0 show that the values come through untouched.
    const Image image = image_of(1, 3, {1, kNaN, -0.0f});
    for (int times : {0, -3}) EXPECT_TRUE(same_bits(image, tensor::gaussian_blur(image, times)));
    EXPECT_EQ(out.text(), "");
}

TEST(GaussianBlur, RankOneFailsWithoutWriting) {
    CoutCapture out;
    const int one[1] = {30};
    try {
        tensor::gaussian_blur(Image(1, one), 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "conv: must have rank 2");
    }
    EXPECT_EQ(out.text(), "");
}

// ---- Sobel ---------------------------------------------------------------------

TEST(Sobel, StepEdgeGivesFullScaleAtTheStep) {
    std::vector<float> step;
    // Each row is 0, 0, 0, 10, 10, 10. The two middle windows straddle the step and give a
    // gradient of (1 + 2 + 1) * 10 = 40, the outer two give 0. 40 is the largest magnitude, so it
    // is scaled to 255.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) step.push_back(c < 3 ? 0.0f : 10.0f);
    std::vector<float> expected;
    for (int r = 0; r < 3; ++r)
        for (float v : {0.0f, 255.0f, 255.0f, 0.0f}) expected.push_back(v);
    EXPECT_TRUE(same_bits(image_of(3, 4, expected), tensor::sobel_operator(image_of(5, 6, step))));
}

TEST(Sobel, FlatImageGivesZerosNotNaN) {
    // The largest magnitude is 0 here, and dividing by it would give 0 / 0 = NaN. The expected
    // zeros are those of a newly made Image(2, 3).
    EXPECT_TRUE(same_bits(Image(2, 3), tensor::sobel_operator(image_of(4, 5, std::vector<float>(20, 7.0f)))));
}

// ---- quantiles -------------------------------------------------------------------

TEST(Quantiles, MatchSortingTheValues) {
    // enough quantiles to fall in more buckets than one counting pass takes
    std::vector<double> qs{0.1, 0.25, 0.999};
    // Adds 0, 0.025 and so on up to 1, making 44 positions in one call. They are not sorted, and
    // 0.1 and 0.25 occur twice, so quantiles must cope with any order and with repeats.
    for (int k = 0; k <= 40; ++k) qs.push_back(k / 40.0);
    for_each_image([&](const Image& image, const std::string& where) {
        std::vector<float> got(qs.size());
        tensor::quantiles(view_of(image), qs.data(), got.data(), qs.size());
        for (std::size_t i = 0; i < qs.size(); ++i) {
            const float expected = reference::quantile(image, qs[i]);
            // The second half is needed for images whose values are all NaN, where the answer is
            // NaN and its bits are not fixed.
            EXPECT_TRUE(bits_of(expected) == bits_of(got[i]) || (std::isnan(expected) && std::isnan(got[i])))
                << where << " q " << qs[i] << ": expected " << expected << " got " << got[i];
        }
    });
}

TEST(Quantiles, OfNothingButNaNIsNaN) {
    const double q = 0.5;
    float got = 0.0f;
    tensor::quantiles(view_of(image_of(1, 2, {kNaN, kNaN})), &q, &got, 1);
    EXPECT_TRUE(std::isnan(got));
}

TEST(Quantiles, RefuseQOutsideZeroToOne) {
    // NaN is neither below 0 nor above 1, so a check written as those two comparisons would let it
    // through; it has to be refused as well.
    for (double q : {-0.01, 1.01, static_cast<double>(kNaN)}) {
        float got = 0.0f;
        EXPECT_THROW(tensor::quantiles(view_of(image_of(1, 2, {1, 2})), &q, &got, 1), std::invalid_argument) << q;
    }
}

// ---- the class stages -------------------------------------------------------------

TEST(Hysterisis, WeakRunNextToStrongBecomesEdge) {
    // 120 is strong, 60 touches it and 70 touches 60, so all three become edges. 10 is below the
    // low limit and breaks the run, which leaves the weak 80 with no strong pixel to reach it.
    EXPECT_TRUE(same_bits(image_of(1, 5, {255, 255, 255, 0, 0}),
                          tensor::hysterisis(image_of(1, 5, {120, 60, 70, 10, 80}), 50.0f, 100.0f)));
}

// The strong 120 is at (2, 2). It reaches the weak pixels at (1, 1) and (1, 3), and from (1, 1)
// the search goes on to (0, 0).
TEST(Hysterisis, ChainRunningUpFromTheLastRowIsTracked) {
    // The only strong pixel is in the last row; the weak chain reaches back
    // up through diagonal steps, behind the row-major order of the seeds.
    EXPECT_TRUE(
        same_bits(image_of(3, 4, {255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 0}),
                  tensor::hysterisis(image_of(3, 4, {60, 0, 0, 0, 0, 60, 0, 60, 0, 0, 120, 0}), 50.0f, 100.0f)));
}

struct StageCase {
    const char* name;
    std::function<Image(const Image&)> run;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class RankError : public ::testing::TestWithParam<StageCase> {};

TEST_P(RankError, IsRefusedBeforeAnythingElse) {
    // The tensor takes as many entries as its rank: rank 1 has the shape {2}, rank 3 the shape {2,
    // 3, 4}.
    const int dims[3] = {2, 3, 4};
    for (int rank : {1, 3}) {
        try {
            GetParam().run(Image(rank, dims));
            ADD_FAILURE() << "no exception for rank " << rank;
        } catch (const std::runtime_error& e) {
            // These stages have a message of their own, different from the one conv gives for a
            // wrong rank, and it is compared in full.
            EXPECT_STREQ(e.what(), "Error: incorrect number of indexes");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, RankError,
    ::testing::Values(StageCase{"suppression", [](const Image& i) { return tensor::non_max_suppression(i); }},
                      StageCase{"double_threshold", [](const Image& i) { return tensor::double_threshold(i, 1, 2); }},
                      StageCase{"hysterisis", [](const Image& i) { return tensor::hysterisis(i, 1, 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stopping ----------------------------------------------------------------

struct StoppableCase {
    const char* name;
    std::function<void(const Image&, const tensor::StopToken&)> run;
};

void PrintTo(const StoppableCase& c, std::ostream* os) { *os << c.name; }

class StageStops : public ::testing::TestWithParam<StoppableCase> {};

// Says stop on its `after`-th question.
struct CountingStop {
    // `asked` counts the questions and is a plain int, so the count is right only while a single
    // thread does the asking.
    int asked = 0, after;
    tensor::StopToken token() {
        // The lambda captures nothing, so that it converts to a plain function pointer; the state
        // travels through the `self` argument. The token thus points at this object, which must
        // stay in place and alive while the token is in use.
        return {[](void* self) {
                    auto* me = static_cast<CountingStop*>(self);
                    // Counts first and then compares, so with after = 1 the very first question is
                    // answered yes. Any later question would be answered yes too.
                    return ++me->asked >= me->after;
                },
                this};
    }
};

TEST_P(StageStops, WhenAskedBetweenBands) {
    CoutCapture quiet;
    const Image image = random_image(300, 40, Content::smooth, 5);
    for (int after : {1, 2, 4}) {
        CountingStop stop{0, after};
        EXPECT_THROW(GetParam().run(image, stop.token()), tensor::Stopped) << "after " << after;
        // An equal count shows that the stage stopped at the first yes and did not ask again. It
        // also means that each stage must ask at least four times on this 300-row image, or the
        // round with after = 4 would not throw.
        EXPECT_EQ(stop.asked, after);
    }
    // The limit is far beyond the number of questions such an image leads to, so the stage runs to
    // its end and must not throw merely because it was given a token.
    CountingStop never{0, 1 << 30};
    EXPECT_NO_THROW(GetParam().run(image, never.token()));
}

INSTANTIATE_TEST_SUITE_P(
    Filters, StageStops,
    ::testing::
        Values(StoppableCase{"gaussian_blur",
                             [](const Image& i, const tensor::StopToken& s) { tensor::gaussian_blur(i, 2, s); }},
               StoppableCase{"sobel_operator",
                             [](const Image& i, const tensor::StopToken& s) { tensor::sobel_operator(i, s); }},
               StoppableCase{"non_max_suppression",
                             [](const Image& i, const tensor::StopToken& s) { tensor::non_max_suppression(i, s); }},
               StoppableCase{"double_threshold",
                             [](const Image& i, const tensor::StopToken& s) { tensor::double_threshold(i, 1, 2, s); }},
               StoppableCase{"hysterisis",
                             [](const Image& i, const tensor::StopToken& s) { tensor::hysterisis(i, 1, 2, s); }},
               StoppableCase{"canny",
                             [](const Image& i, const tensor::StopToken& s) {
                                 // One blur pass takes 4 and Sobel 2 from each side, so the 300x40
                                 // image needs a 294x34 output.
                                 Image out(i.dims_[0] - 6, i.dims_[1] - 6);
                                 tensor::canny(view_of(i), span_of(out), 1, 2, 1, tensor::CannyOptions{}, s);
                             }},
               StoppableCase{"gradient_suppression",
                             [](const Image& i, const tensor::StopToken& s) {
                                 // The image serves as its own x and y gradients. The result is
                                 // never looked at; the call only has to run through its rows and
                                 // ask the token.
                                 Image out(i.dims_[0], i.dims_[1]);
                                 tensor::non_max_suppression(view_of(i), i.data_, i.data_, span_of(out), s);
                             }},
               StoppableCase{"quantiles",
                             [](const Image& i, const tensor::StopToken& s) {
                                 const double q = 0.5;
                                 float at;
                                 tensor::quantiles(view_of(i), &q, &at, 1, s);
                             }},
               StoppableCase{"canny_gradient_quantile",
                             [](const Image& i, const tensor::StopToken& s) {
                                 // The quantile scale has to see the magnitudes before it knows
                                 // its limits, so this case also covers stopping in a chain that
                                 // cannot class pixels from the start.
                                 Image out(i.dims_[0] - 6, i.dims_[1] - 6);
                                 tensor::canny(view_of(i), span_of(out), 0.5, 0.9, 1,
                                               {tensor::Suppression::gradient, tensor::Scale::quantile}, s);
                             }},
               // only the calling thread asks; the others stop on its answer
               StoppableCase{
                   "canny_threads",
                   [](const Image& i, const tensor::StopToken& s) {
                       Image out(i.dims_[0] - 6, i.dims_[1] - 6);
                       tensor::canny(view_of(i), span_of(out), 40, 100, 1,
                                     {tensor::Suppression::gradient, tensor::Scale::absolute, 3}, s);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
