#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tensor/stages.hpp"
#include "tensor/stop.hpp"

namespace halvane::arrays {

namespace py = pybind11;

// The Python package hands over C-contiguous float32 arrays only (it
// converts everything else), so this never copies.
using Image = py::array_t<float, py::array::c_style>;

// A 2-D image, read through the buffer without a copy.
tensor::ImageView view_of(const Image& image);

// A new C-contiguous float32 array that owns its memory, for the kernels to
// fill with the interpreter lock released.
py::array_t<float> new_image(std::size_t rows, std::size_t cols);
tensor::ImageSpan span_of(py::array_t<float>& image);

// A stop token for calls that run without the interpreter lock. On the main
// thread it takes the lock now and then (at most every 50 ms) to see whether
// Ctrl-C arrived; elsewhere signals never arrive, so it asks nothing.
class SignalWatch {
public:
    SignalWatch();
    tensor::StopToken token() { return {&SignalWatch::ask, this}; }

private:
    bool main_thread_;
    long long next_ns_ = 0;
    static bool ask(void* self);
};

// Runs `work` with the interpreter lock released; Ctrl-C stops it with
// KeyboardInterrupt.
template <typename Work>
auto without_lock(Work&& work) {
    SignalWatch watch;
    try {
        py::gil_scoped_release release;
        return work(watch.token());
    } catch (const tensor::Stopped&) {
        throw py::error_already_set();
    }
}

void bind_stages(py::module_& m);
void bind_files(py::module_& m);
void bind_tensors(py::module_& m);
void bind_tiles(py::module_& m);

}  // namespace halvane::arrays
