#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "tensor/stop.hpp"

namespace halvane {

// Asks Python whether a signal arrived and runs its handler. The caller
// holds the interpreter lock, as every call of this module does. A handler
// that raises (SIGINT: KeyboardInterrupt) leaves its exception set and the
// answer is yes. Only the main thread sees signals.
inline bool python_signal_raised(void*) { return PyErr_CheckSignals() != 0; }

// Runs `operation` with a token that stops it when a Python signal handler
// raises; that exception then propagates in place of tensor::Stopped.
template <typename Operation>
decltype(auto) run_until_signal(Operation&& operation) {
    const tensor::StopToken token{&python_signal_raised, nullptr};
    try {
        return std::forward<Operation>(operation)(token);
    } catch (const tensor::Stopped&) {
        throw pybind11::error_already_set();
    }
}

}  // namespace halvane
