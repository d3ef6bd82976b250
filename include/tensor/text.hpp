#pragma once

#include <string>
#include <typeinfo>

#include "tensor/tensor.hpp"

namespace tensor {

// The text form: a header naming rank and element type, then the elements
// in flat order, one row of the last axis per line and an empty line
// between 2-D slices.
template <typename T>
std::string tensor2str(const Tensor<T>& t) {
    if (t.rank_ < 0 && t.dims_ == nullptr && t.data_ == nullptr) return "tensor(null)";

    std::string out = "tensor(" + std::to_string(t.rank_) + "D)<" + typeid(T).name() + ">:\n";
    const int count = t.length();
    if (count <= 0) return out;

    const int last = t.rank_ >= 1 ? t.dims_[t.rank_ - 1] : 0;
    const int slice = t.rank_ >= 2 ? last * t.dims_[t.rank_ - 2] : 0;
    out.reserve(out.size() + static_cast<std::size_t>(count) * 10);
    for (int i = 0; i < count; ++i) {
        if (t.rank_ >= 1 && i != 0 && i % last == 0) out += '\n';
        if (t.rank_ >= 2 && i != 0 && i % slice == 0) out += '\n';
        out += ' ';
        out += std::to_string(t.data_[i]);
    }
    return out;
}

}  // namespace tensor
