#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace halvane {

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

// Makes pybind11's base type refuse to create instances that no C++ class
// stands behind; before the first class is bound, so that every one inherits.
void guard_instance_base();

// Each adds its entries to the module, in the registration order.
void bind_builders(py::module_& m);      // make_tensor, scalar, from_list
void bind_tensor_class(py::module_& m);  // Tensor and its members
void bind_image(py::module_& m);         // imread, imshow
void bind_filters(py::module_& m);       // gaussian_blur ... hysterisis

// The slow path of to_float, once the float protocol has failed.
float to_float_after_error(py::handle value);

// A Python value as float, the way pybind11 converts it: the float protocol,
// then float(). A value with no float form (TypeError, ValueError,
// OverflowError) gives pybind11's cast error; anything else the value's own
// code raises (KeyboardInterrupt, MemoryError, ...) propagates unchanged.
inline float to_float(py::handle value) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) return to_float_after_error(value);
    return static_cast<float>(number);
}

}  // namespace halvane
