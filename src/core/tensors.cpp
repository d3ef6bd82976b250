/*
 * Copies float data between NumPy arrays and tensors, in both directions. Sizes are read and the
 * result is allocated under the interpreter lock, which is released for the element copy alone.
 * The result owns its elements, so later writes to one side do not show in the other.
 */
#include <algorithm>
#include <climits>
#include <vector>

#include "core.hpp"
#include "tensor/tensor.hpp"

namespace halvane::core {

using FloatTensor = tensor::Tensor<float>;

void bind_tensors(py::module_& m) {
    // The Tensor type is registered by _ombrix; casts to and from it need
    // that module loaded.
    py::module_::import("_ombrix");

    m.def(
        "to_tensor",
        [](const py::array_t<float, py::array::c_style>& array) {
            const auto rank = static_cast<int>(array.ndim());
            std::vector<int> dims(static_cast<std::size_t>(rank));
            for (int a = 0; a < rank; ++a) {
                // Tensor sides are int: a side of 3,000,000,000 would be cut by the cast below, so
                // it is refused first and Python sees a MemoryError.
                if (array.shape(a) > INT_MAX) throw std::bad_array_new_length();
                dims[static_cast<std::size_t>(a)] = static_cast<int>(array.shape(a));
            }
            // Left uninitialized because the copy below writes every element; the c_style argument
            // makes one flat copy enough.
            FloatTensor t = rank == 0 ? FloatTensor() : FloatTensor(rank, dims.data(), tensor::uninitialized);
            const float* from = array.data();
            const auto n = static_cast<std::size_t>(array.size());
            {
                py::gil_scoped_release release;
                std::copy(from, from + n, t.data_);
            }
            return t;
        },
        py::arg("array"));

    m.def(
        "to_numpy",
        [](const FloatTensor& t) {
            if (t.data_ == nullptr) throw py::value_error("the tensor is null (it was moved from)");
            std::vector<py::ssize_t> shape(t.dims_, t.dims_ + std::max(t.rank_, 0));
            py::array_t<float> out(shape);
            float* to = out.mutable_data();
            const auto n = static_cast<std::size_t>(t.length());
            {
                py::gil_scoped_release release;
                std::copy(t.data_, t.data_ + n, to);
            }
            return out;
        },
        py::arg("tensor"));
}

}  // namespace halvane::core
