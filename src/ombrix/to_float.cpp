#include <string>

#include "bindings.hpp"

namespace halvane {

namespace {

// Clears the pending error when it only says that the value has no float
// form; any other error is the caller's own and propagates.
void clear_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) == 0 && PyErr_ExceptionMatches(PyExc_ValueError) == 0 &&
        PyErr_ExceptionMatches(PyExc_OverflowError) == 0)
        throw py::error_already_set();
    PyErr_Clear();
}

}  // namespace

float to_float_after_error(py::handle value) {
    clear_conversion_error();
    // pybind11 tries float() next on anything that claims to be a number.
    if (PyNumber_Check(value.ptr()) != 0) {
        const auto number = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
        if (number) return static_cast<float>(PyFloat_AsDouble(number.ptr()));
        clear_conversion_error();
    }
    // pybind11's own text for a failed cast without detailed messages.
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(value)).cast<std::string>() +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug "
                         "mode for details)");
}

}  // namespace halvane
