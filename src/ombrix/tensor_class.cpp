#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tensor/text.hpp"

namespace halvane {

namespace {

// A Python int as an index. The fast path reads the value directly; any
// value outside int's range takes pybind11's own conversion, which raises
// its cast error.
int to_index(py::handle item) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
    if (overflow == 0 && value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max() &&
        !(value == -1 && PyErr_Occurred()))
        return static_cast<int>(value);
    PyErr_Clear();
    return py::cast<int>(item);
}

// The checked indices of one element: the common ranks live on the stack,
// so reading an element allocates nothing.
class Indices {
public:
    explicit Indices(std::size_t count) {
        if (count > kLocal) {
            heap_.resize(count);
            data_ = heap_.data();
        }
    }
    Indices(const Indices&) = delete;
    Indices& operator=(const Indices&) = delete;
    int* data() { return data_; }

private:
    static constexpr std::size_t kLocal = 8;
    int local_[kLocal];
    std::vector<int> heap_;
    int* data_ = local_;
};

// Validates the first `count` items of `args` as indices of `t` into `out`,
// axis by axis, so that the unchecked offset never leaves the shape.
void parse_indices(const FloatTensor& t, const py::args& args, std::size_t count, int* out) {
    if (count != static_cast<std::size_t>(t.rank_))
        throw std::runtime_error("Expected exactly " + std::to_string(t.rank_) + " indices, got " +
                                 std::to_string(count));
    for (std::size_t a = 0; a < count; ++a) {
        py::handle item = args[a];
        if (!py::isinstance<py::int_>(item)) throw std::runtime_error("All indices must be int");
        const int index = to_index(item);
        if (index < 0) throw std::runtime_error("Index must be >= 0");
        const int dim = t.dims_[a];
        if (index >= dim)
            throw std::runtime_error("Index out of bounds at axis " + std::to_string(a) +
                                     ": idx=" + std::to_string(index) + ", dim=" + std::to_string(dim));
        out[a] = index;
    }
}

// Tensor.__new__ without __init__ leaves an instance that holds no tensor;
// element access on it must fail, not read through a null pointer.
void require_elements(const FloatTensor& t) {
    if (t.data_ == nullptr) throw py::type_error("Tensor.__init__() was not called on this instance");
}

double get(const FloatTensor& t, const py::args& args) {
    require_elements(t);
    if (t.rank_ == 0) {
        if (!args.empty()) throw std::runtime_error("Scalar tensor: use get() with no indices");
        return t.data_[0];
    }
    Indices indices(args.size());
    parse_indices(t, args, args.size(), indices.data());
    return t.data_[t.offset(indices.data())];
}

void set(FloatTensor& t, const py::args& args) {
    require_elements(t);
    if (t.rank_ == 0) {
        if (args.size() != 1) throw std::runtime_error("Scalar tensor: use set(value)");
        t.data_[0] = to_float(args[0]);
        return;
    }
    const auto rank = static_cast<std::size_t>(t.rank_);
    if (args.size() != rank + 1)
        throw std::runtime_error("Expected " + std::to_string(t.rank_) + " indices + value, got " +
                                 std::to_string(args.size()));
    Indices indices(rank);
    parse_indices(t, args, rank, indices.data());
    // The value is looked at only once every index has passed.
    const float value = to_float(args[rank]);
    t.data_[t.offset(indices.data())] = value;
}

FloatTensor from_rank_and_dims(int rank, const std::vector<int>& dims) {
    if (rank < 0) throw std::runtime_error("Tensor(rank, dims): rank must be >= 0");
    if (rank == 0) throw std::runtime_error("Incorrect type: only ints in explicit Tensor(int ... dims)");
    if (dims.size() != static_cast<std::size_t>(rank))
        throw std::runtime_error("Tensor(rank, dims): len(dims) must equal rank");
    for (int d : dims)
        if (d <= 0) throw std::runtime_error("Tensor(rank, dims): dims must be > 0");
    return FloatTensor(rank, dims.data());
}

FloatTensor from_dims(const py::args& args) {
    if (args.empty()) throw std::runtime_error("Tensor(*dims): provide at least one int");
    std::vector<int> dims;
    dims.reserve(args.size());
    for (py::handle arg : args) {
        if (!py::isinstance<py::int_>(arg)) throw std::runtime_error("Tensor(*dims): all dims must be int");
        const int d = to_index(arg);
        if (d < 1) throw std::runtime_error("Tensor(*dims): dims must be > 0");
        dims.push_back(d);
    }
    return FloatTensor(static_cast<int>(dims.size()), dims.data());
}

}  // namespace

void bind_tensor_class(py::module_& m) {
    py::class_<FloatTensor>(m, "Tensor")
        .def(py::init<>())
        .def(py::init(&from_rank_and_dims), py::arg("rank"), py::arg("dims"))
        .def(py::init(&from_dims))
        // Through references: a member function pointer would let None through
        // as a null `this`.
        .def_property_readonly("rank", [](const FloatTensor& t) { return t.rank(); })
        .def_property_readonly("length", [](const FloatTensor& t) { return t.length(); })
        .def_property_readonly("dims",
                               [](const FloatTensor& t) {
                                   if (t.rank_ <= 0) return std::vector<int>();
                                   return std::vector<int>(t.dims_, t.dims_ + t.rank_);
                               })
        .def("get", &get)
        .def("set", &set)
        .def("__repr__", [](const FloatTensor& t) {
            require_elements(t);
            return tensor::tensor2str(t);
        });
}

}  // namespace halvane
