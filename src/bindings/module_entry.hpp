/*
 * Defines the import entry point of an extension module by hand, in place of pybind11's own macro.
 * Python's import calls the generated PyInit function, which checks the interpreter, sets up
 * pybind11 and returns a module definition. Python then creates the module from it and runs the
 * block written after the macro through the exec slot.
 */
#pragma once

// PYBIND11_MODULE(name, variable) with one test before pybind11 first takes
// the interpreter lock: in a sub-interpreter of Python 3.11 that goes
// through PyGILState, which waits for ever on the main interpreter's thread
// state, so there the import fails with "<qualified>: sub-interpreters are
// not supported".

#include <pybind11/pybind11.h>

#include <cstring>

// `name` is written without quotes, as it is pasted into PyInit_<name> and the exec function's
// name; `qualified` must be a string literal, since it is joined to the message at compile time.
// The exec function is declared first because the slots point to it, and its definition comes last
// so that the caller's block becomes the module body. `slots` and `definition` are static because
// Python keeps using them after PyInit returns. Each failure path returns nullptr with a Python
// exception set, as the import protocol requires.
#define HALVANE_MODULE(name, qualified, variable)                                                             \
    static int pybind11_exec_##name(PyObject* module);                                                        \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                                                         \
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                                          \
            PyErr_SetString(PyExc_ImportError, qualified ": sub-interpreters are not supported");             \
            return nullptr;                                                                                   \
        }                                                                                                     \
        try {                                                                                                 \
            pybind11::detail::ensure_internals();                                                             \
            static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&pybind11_exec_##name); \
            static PyModuleDef definition{.m_base = PyModuleDef_HEAD_INIT,                                    \
                                          .m_name = #name,                                                    \
                                          .m_doc = nullptr,                                                   \
                                          .m_size = 0,                                                        \
                                          .m_methods = nullptr,                                               \
                                          .m_slots = slots.data(),                                            \
                                          .m_traverse = nullptr,                                              \
                                          .m_clear = nullptr,                                                 \
                                          .m_free = nullptr};                                                 \
            return PyModuleDef_Init(&definition);                                                             \
        }                                                                                                     \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                                        \
        return nullptr;                                                                                       \
    }                                                                                                         \
    PYBIND11_MODULE_EXEC(name, variable)
