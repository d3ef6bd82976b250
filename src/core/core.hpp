#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/signals.hpp"
#include "tensor/stages.hpp"

namespace halvane::core {

// pybind11 under its usual name, with the lock release of the signal
// bridge in place of its own: every binding of this module that gives up
// the lock (py::gil_scoped_release, without_lock) survives the
// interpreter's exit.
namespace py {

using namespace pybind11;
using gil_scoped_release = halvane::bindings::ReleasedLock;

}  // namespace py

// The Python package hands over C-contiguous float32 arrays only (it
// converts everything else), so this never copies.
using Image = py::array_t<float, py::array::c_style>;

// A 2-D image, read through the buffer without a copy.
tensor::ImageView view_of(const Image& image);

// A new C-contiguous float32 array that owns its memory, for the kernels to
// fill with the interpreter lock released.
py::array_t<float> new_image(std::size_t rows, std::size_t cols);
tensor::ImageSpan span_of(py::array_t<float>& image);

// Size left by a valid filter of margin `by`; the Python package has
// refused images that are too small already, so a negative size here is a
// caller's bug.
std::size_t shrunk(std::size_t size, std::size_t by);

// Runs `work` with the interpreter lock released; Ctrl-C stops it with
// KeyboardInterrupt.
using bindings::without_lock;

void bind_stages(py::module_& m);
void bind_chain(py::module_& m);
void bind_files(py::module_& m);
void bind_tensors(py::module_& m);
void bind_tiles(py::module_& m);

}  // namespace halvane::core
