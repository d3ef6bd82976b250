/*
 * Registers the Python functions that build tensors from scratch: a printed demo tensor, a rank-0
 * tensor from one number, and a 1D or 2D tensor from nested Python sequences. List input goes
 * through from_list, which picks the 1D or 2D reader by its first item. Both readers use the small
 * helpers above them, which turn a failed Python C call into the pending Python exception.
 */
#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>

#include "bindings.hpp"
#include "tensor/text.hpp"

namespace halvane {

namespace {

bool is_sequence(py::handle h) { return PySequence_Check(h.ptr()) == 1; }

// PySequence_Size answers -1 with a Python error set, for example when the object's own __len__
// raises; that error is passed on unchanged.
Py_ssize_t length_of(py::handle seq) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// PySequence_GetItem returns a new reference, so it is stolen: the returned object owns it and
// releases it once.
py::object item_of(py::handle seq, Py_ssize_t i) {
    PyObject* item = PySequence_GetItem(seq.ptr(), i);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// A Python length as a tensor size; longer than an int can hold is refused
// like any other shape whose element count does not fit.
int as_size(Py_ssize_t n) {
    if (n > std::numeric_limits<int>::max()) throw std::bad_array_new_length();
    return static_cast<int>(n);
}

FloatTensor from_list_1d(py::handle seq) {
    const int n = as_size(length_of(seq));
    FloatTensor t(1, &n);
    for (int i = 0; i < n; ++i) t.data_[i] = to_float(item_of(seq, i));
    return t;
}

FloatTensor from_list_2d(py::handle seq) {
    const Py_ssize_t rows = length_of(seq);
    if (rows == 0) throw std::runtime_error("from_list: empty 2D list");
    py::object first = item_of(seq, 0);
    if (!is_sequence(first)) throw std::runtime_error("from_list: expected list of lists");
    const Py_ssize_t cols = length_of(first);
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");

    // shapes: every row is checked before any number is converted
    for (Py_ssize_t r = 0; r < rows; ++r) {
        py::object row = item_of(seq, r);
        if (!is_sequence(row)) throw std::runtime_error("from_list: expected list of lists");
        if (length_of(row) != cols) throw std::runtime_error("from_list: all rows must have same length");
    }

    // values
    FloatTensor t(as_size(rows), as_size(cols));
    float* out = t.data_;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        py::sequence row = item_of(seq, r);
        for (Py_ssize_t c = 0; c < cols; ++c) *out++ = to_float(item_of(row, c));
    }
    return t;
}

FloatTensor from_list(const py::object& data) {
    if (!is_sequence(data)) throw std::runtime_error("from_list: expected a sequence");
    if (length_of(data) == 0) throw std::runtime_error("from_list: empty list");
    // The first item alone decides. For [1, [2]] the 1D reader runs and the nested list then fails
    // in to_float; for [[1], 2] the 2D reader refuses the second row.
    return is_sequence(item_of(data, 0)) ? from_list_2d(data) : from_list_1d(data);
}

}  // namespace

void bind_builders(py::module_& m) {
    m.def("make_tensor", [] {
        FloatTensor t(2, 3);
        std::cout << tensor::tensor2str(t) << '\n' << std::flush;
        return t.rank();
    });
    m.def(
        "scalar",
        [](float value) {
            // A default tensor has rank 0 and a single element, so the value goes to index 0 and
            // no dims are given.
            FloatTensor t;
            t.data_[0] = value;
            return t;
        },
        py::arg("value"));
    m.def("from_list", &from_list, py::arg("data"));
}

}  // namespace halvane
