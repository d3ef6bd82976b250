#pragma once

#include <Python.h>

#include "tensor/stop.hpp"

namespace halvane {

// A stop token that turns a pending signal (Ctrl-C) into its Python
// exception. For calls that hold the interpreter lock; the exception is left
// set, so a binding that catches tensor::Stopped rethrows it as
// py::error_already_set.
inline tensor::StopToken python_signals() {
    return {[](void*) { return PyErr_CheckSignals() != 0; }, nullptr};
}

}  // namespace halvane
