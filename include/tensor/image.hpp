#pragma once

#include "tensor/tensor.hpp"

namespace tensor {}  // namespace tensor
