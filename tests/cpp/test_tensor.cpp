#include <gtest/gtest.h>

#include "tensor/tensor.hpp"

TEST(Tensor, Placeholder) { EXPECT_EQ(tensor::Tensor<float>().rank(), 0); }
