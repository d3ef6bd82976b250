#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tensor/stages.hpp"
#include "tensor/stop.hpp"

namespace halvane::core {

// Takes back the interpreter lock given up with PyEval_SaveThread. While the
// interpreter exits, Python ends any other thread that asks for the lock
// with pthread_exit, whose unwinding through C++ frames that may not throw
// (a destructor) aborts the process; such a thread waits here for the
// process to end instead, as later Pythons do with every such thread.
void take_back_lock(PyThreadState* state) noexcept;

// pybind11 under its usual name, with the one class below in place of its
// own: every binding of this module that gives up the lock (py::
// gil_scoped_release, without_lock) survives the interpreter's exit.
namespace py {

using namespace pybind11;

class gil_scoped_release {
public:
    gil_scoped_release() : state_(PyEval_SaveThread()) {}
    ~gil_scoped_release() { take_back_lock(state_); }
    gil_scoped_release(const gil_scoped_release&) = delete;
    gil_scoped_release& operator=(const gil_scoped_release&) = delete;

private:
    PyThreadState* state_;
};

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

// A stop token for calls that run without the interpreter lock; made with
// the lock held. On the main thread it takes the lock now and then (at most
// every 50 ms) to run Python's signal handlers, as before. Other threads
// never run them: they stop when the process gets Ctrl-C while Python's
// own handler, the one that raises KeyboardInterrupt, is in place, and when
// the interpreter exits.
class SignalWatch {
public:
    SignalWatch();
    tensor::StopToken token() { return {&SignalWatch::ask, this}; }

    // After a stop, with the lock held: sets the exception that tells why,
    // unless a signal handler has set one already.
    void explain() const;

private:
    PyThreadState* state_;
    bool main_thread_;
    unsigned long long interrupts_at_start_;
    bool interrupted_ = false;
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
        watch.explain();
        throw py::error_already_set();
    }
}

void bind_stages(py::module_& m);
void bind_files(py::module_& m);
void bind_tensors(py::module_& m);
void bind_tiles(py::module_& m);

}  // namespace halvane::core
