#include <cstdint>
#include <cstring>

#include "bindings.hpp"
#include "tensor/filters.hpp"

// PYBIND11_MODULE's entry point, written out so that one test comes before
// pybind11 first takes the interpreter lock: in a sub-interpreter of Python
// 3.11 that goes through PyGILState, which waits for ever on the main
// interpreter's thread state.
static int pybind11_exec__ombrix(PyObject* module);

extern "C" PYBIND11_EXPORT PyObject* PyInit__ombrix() {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "_ombrix: sub-interpreters are not supported");
        return nullptr;
    }
    try {
        pybind11::detail::ensure_internals();
        static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&pybind11_exec__ombrix);
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_ombrix", nullptr, 0, nullptr, slots.data(),
                                      nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(_ombrix, m) {
    using namespace halvane;
    tensor::simd::active();  // a bad HALVANE_SIMD fails the import (ImportError), not the first stage
    m.doc() = "Halvane Python bindings";

    // The sum wraps like 32-bit two's complement; unsigned arithmetic keeps
    // that well defined.
    m.def(
        "add_ints",
        [](int a, int b) {
            return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
        },
        "A test function");

    guard_instance_base();
    bind_builders(m);
    bind_tensor_class(m);
    bind_image(m);
    bind_filters(m);
}
