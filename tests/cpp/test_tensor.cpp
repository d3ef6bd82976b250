/*
 * Covers the life of a float tensor: construction and refused shapes, indexing, copying, moving,
 * the alignment of large arrays and the text form. Many tests start from a small matrix whose
 * elements equal their flat index, so expected values can be worked out from the position. A
 * moved-from tensor becomes a distinct null state, which the copy, move, access and text tests all
 * rely on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expect_message.hpp"
#include "tensor/tensor.hpp"
#include "tensor/text.hpp"

using tensor::Tensor;
using F = Tensor<float>;

namespace {

// Null differs from a scalar: a scalar has rank 0 and no dims_ either, but its data_ points to one
// element.
void expect_null(const F& t) {
    EXPECT_EQ(t.rank_, -1);
    EXPECT_EQ(t.dims_, nullptr);
    EXPECT_EQ(t.data_, nullptr);
    EXPECT_EQ(tensor::tensor2str(t), "tensor(null)");
}

// Element (r, c) holds r * cols + c, so in a 2 x 3 tensor (1, 2) is 5 and (1, 1) is 4.
F counting(int rows, int cols) {
    F t(rows, cols);
    for (int i = 0; i < t.length(); ++i) t.data_[i] = static_cast<float>(i);
    return t;
}

}  // namespace

// Null dims are valid at rank 0, as there are no sizes to read; the length is 1, the product of no
// factors.
TEST(TensorConstruct, ScalarForms) {
    for (const F& t : {F(), F(0, nullptr)}) {
        EXPECT_EQ(t.rank(), 0);
        EXPECT_EQ(t.length(), 1);
        EXPECT_EQ(t.dims_, nullptr);
        EXPECT_EQ(t.data_[0], 0.0f);
    }
}

// With both arguments wrong, the rank message wins, so the rank has to be checked before dims.
TEST(TensorConstruct, ShapeErrors) {
    const int dims[2] = {2, 3};
    expect_message([&] { F(-1, dims); }, "Error: Null tensor, rank is invalid!");
    expect_message([] { F(-1, nullptr); }, "Error: Null tensor, rank is invalid!");
    expect_message([] { F(2, nullptr); }, "Error: Null tensor, dims is invalid!");
}

// A zero size is a valid shape of no elements, unlike a negative one; its text is the header and a
// newline with no rows.
TEST(TensorConstruct, ZeroSizeIsEmpty) {
    const int dims[2] = {3, 0};
    F t(2, dims);
    EXPECT_EQ(t.length(), 0);
    EXPECT_EQ(tensor::tensor2str(t), "tensor(2D)<f>:\n");
    EXPECT_EQ(F(0, 5).length(), 0);
}

struct BadShape {
    const char* name;
    std::vector<int> dims;
};

class TensorRefusesShape : public ::testing::TestWithParam<BadShape> {};

// A count that leaves int32 would let in-range indices address memory
// outside the array; a negative size is never a shape.
TEST_P(TensorRefusesShape, WithInvalidArrayLength) {
    const auto& dims = GetParam().dims;
    EXPECT_THROW(F(static_cast<int>(dims.size()), dims.data()), std::bad_array_new_length);
    // Two-axis shapes also go through the two constructors that take rows and columns, since each
    // of them must refuse the shape by itself.
    if (dims.size() == 2) {
        EXPECT_THROW(F(dims[0], dims[1]), std::bad_array_new_length);
        EXPECT_THROW(F(dims[0], dims[1], tensor::uninitialized), std::bad_array_new_length);
    }
}

// In 32 bits 65536 * 65536 wraps to 0, and 46341 * 46341 = 2147488281 just passes the int32
// maximum of 2147483647. The products of {-4, 0} and {-4, -4} are 0 and 16, which look valid, so
// the sizes must be checked one by one and not just their product.
INSTANTIATE_TEST_SUITE_P(Shapes, TensorRefusesShape,
                         ::testing::Values(BadShape{"wraps_to_zero", {65536, 65536}},
                                           BadShape{"wraps_negative", {46341, 46341}},
                                           BadShape{"three_axes", {2048, 2048, 1024}}, BadShape{"negative", {-1, 3}},
                                           BadShape{"negative_with_zero", {-4, 0}},
                                           BadShape{"both_negative", {-4, -4}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TensorConstruct, LargestCountIsAccepted) {
    const int dims[3] = {1, 1, 0};  // an empty shape with a huge-looking rank is fine
    EXPECT_EQ(F(3, dims).length(), 0);
    // 46340 squared is 2147395600, which still fits int32. Calling element_count directly tests
    // the limit without allocating over 8 GB of floats.
    EXPECT_EQ(tensor::element_count(2, std::vector<int>{46340, 46340}.data()), 46340 * 46340);
}

TEST(TensorAccess, RowMajorOffsets) {
    F t = counting(2, 3);
    EXPECT_EQ(&t(1, 2), &t.data_[5]);
    EXPECT_EQ(&t(1, 0), &t.data_[3]);
    t(0, 1) = 42.0f;
    EXPECT_EQ(t.data_[1], 42.0f);

    const int dims[3] = {2, 3, 4};
    F cube(3, dims);
    // The last index varies fastest: 12 + 8 + 3 = 23, the final element of 24.
    EXPECT_EQ(&cube(1, 2, 3), &cube.data_[1 * 12 + 2 * 4 + 3]);
    F s;
    EXPECT_EQ(&s(), &s.data_[0]);
}

TEST(TensorAccess, WrongIndexCount) {
    F t = counting(2, 3);
    const int four[1] = {4};
    F line(1, four);
    expect_message([&] { t(1); }, "Error: incorrect number of indexes");
    expect_message([&] { t(0, 0, 0); }, "Error: incorrect number of indexes");
    expect_message([&] { line(0, 1); }, "Error: incorrect number of indexes");
    // Before the move line(0) is a valid access; afterwards the rank is -1, which no number of
    // indexes matches, so the call throws instead of reading through a null pointer.
    F moved = std::move(line);
    expect_message([&] { line(0); }, "Error: incorrect number of indexes");
}

TEST(TensorCopy, IsIndependent) {
    F source = counting(2, 3);
    F copy(source);
    ASSERT_NE(copy.data_, source.data_);
    ASSERT_NE(copy.dims_, source.dims_);
    EXPECT_EQ(copy.dims_[0], 2);
    EXPECT_EQ(copy.dims_[1], 3);
    copy(1, 1) = -1.0f;
    EXPECT_EQ(source(1, 1), 4.0f);

    F assigned = counting(1, 1);
    // The target grows from one element to six, so assignment has to replace its arrays and not
    // just overwrite them.
    assigned = source;
    EXPECT_EQ(assigned.length(), 6);
    EXPECT_EQ(assigned(1, 2), 5.0f);
    auto& self = assigned;
    // Releasing the old array before copying would destroy the source here, as both sides are the
    // same object.
    assigned = self;
    EXPECT_EQ(assigned(1, 2), 5.0f);
}

TEST(TensorCopy, ScalarAndNull) {
    F s;
    s() = 7.5f;
    F copy(s);
    EXPECT_EQ(copy.rank(), 0);
    EXPECT_EQ(copy.dims_, nullptr);
    EXPECT_EQ(copy(), 7.5f);

    // The move leaves s null, and copying a null tensor must give another null one, not a scalar.
    F gone = std::move(s);
    F copy_of_null(s);
    expect_null(copy_of_null);
}

TEST(TensorMove, ConstructorHandsOverArrays) {
    F source = counting(2, 3);
    float* data = source.data_;
    F target(std::move(source));
    // An equal pointer proves the array was handed over and not copied.
    EXPECT_EQ(target.data_, data);
    EXPECT_EQ(target.length(), 6);
    expect_null(source);
    // length() is 1 for a null tensor as for a scalar, so it cannot tell whether data_ may be
    // read; the rank can.
    EXPECT_EQ(source.length(), 1);
}

TEST(TensorMove, AssignmentReleasesTargetAndEmptiesSource) {
    F source = counting(2, 3);
    float* data = source.data_;
    F target = counting(4, 4);
    target = std::move(source);
    EXPECT_EQ(target.data_, data);
    EXPECT_EQ(target.rank(), 2);
    EXPECT_EQ(target(1, 2), 5.0f);
    expect_null(source);
}

// Moving a tensor onto itself must neither release its arrays nor leave it null.
TEST(TensorMove, SelfAssignmentKeepsTheTensor) {
    F t = counting(2, 3);
    auto& alias = t;
    t = std::move(alias);
    EXPECT_EQ(t.rank(), 2);
    EXPECT_EQ(t(1, 2), 5.0f);
}

// Huge pages can back an array only from a 2 MiB boundary on: every way of
// making a large array starts on one, and moving keeps the same storage.
TEST(TensorStorage, LargeArraysStartOnAHugePage) {
    const auto on_huge_page = [](const F& t) { return reinterpret_cast<std::uintptr_t>(t.data_) % (1u << 21) == 0; };
    const int dims[3] = {3, 1080, 1920};
    // One tensor for each way of making an array: zero-filled, uninitialised, from rank and dims,
    // and copied. The smallest takes 1080 * 1920 * 4 = 8294400 bytes, well above 2 MiB.
    F zeroed(1080, 1920), unwritten(1080, 1920, tensor::uninitialized), ranked(3, dims), copy(zeroed);
    for (const F* t : {&zeroed, &unwritten, &ranked, &copy}) EXPECT_TRUE(on_huge_page(*t));
    EXPECT_EQ(zeroed(1079, 1919), 0.0f);
    F moved(std::move(copy));
    EXPECT_TRUE(on_huge_page(moved));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer must still see a read of a released tensor's data, for
// arrays that take plain array new and for those that take aligned new.
class TensorFreed : public ::testing::TestWithParam<int> {};

// EXPECT_DEATH runs the block in a child process and matches its error output. The volatile sink
// keeps the compiler from dropping the read, without which nothing would be reported.
TEST_P(TensorFreed, ReadAfterReleaseIsReported) {
    const int rows = GetParam();
    EXPECT_DEATH(
        {
            const float* data;
            {
                F t(rows, 1920);
                data = t.data_;
            }
            volatile float sink = data[7];
            (void)sink;
        },
        "heap-use-after-free");
}

// 4 rows make 30720 bytes and 1080 rows about 8 MB, one size for each kind of allocation.
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, TensorFreed, ::testing::Values(4, 1080));
#endif

// The new owner prints in full: one line per row, six decimals, and no newline after the last row.
TEST(TensorText, NullAndEmpty) {
    F t = counting(2, 2);
    F other = std::move(t);
    EXPECT_EQ(tensor::tensor2str(t), "tensor(null)");
    EXPECT_EQ(tensor::tensor2str(other), "tensor(2D)<f>:\n 0.000000 1.000000\n 2.000000 3.000000");
}
