#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace halvane {

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

// Each adds its entries to the module, in the registration order.
void bind_builders(py::module_& m);      // make_tensor, scalar, from_list
void bind_tensor_class(py::module_& m);  // Tensor and its members
void bind_image(py::module_& m);         // imread, imshow
void bind_filters(py::module_& m);       // gaussian_blur ... hysterisis

// A Python value as float: the float protocol, then float(); a failure is
// pybind11's cast error.
inline float to_float(py::handle value) { return py::cast<float>(value); }

}  // namespace halvane
