/*
 * Sets up the _core module and the helpers its bindings share: image views and the Ctrl-C check.
 * Import records the main thread's ident before any function is bound. Each SignalWatch then
 * compares its creating thread with that ident, and kernels poll it through a StopToken.
 */
#include <chrono>

#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "tensor/filters.hpp"

namespace halvane::arrays {

namespace {

unsigned long main_thread_ident = 0;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

tensor::ImageView view_of(const Image& image) {
    if (image.ndim() != 2) throw py::value_error("expected a 2-D image");
    return {image.data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
}

py::array_t<float> new_image(std::size_t rows, std::size_t cols) {
    // The elements start unwritten, so a kernel must fill them all.
    return py::array_t<float>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

tensor::ImageSpan span_of(py::array_t<float>& image) {
    return {image.mutable_data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
}

SignalWatch::SignalWatch() : main_thread_(PyThread_get_thread_ident() == main_thread_ident) {}

// The cheap tests come first, so the lock is taken only when a check is due: after one at 1000 ms,
// asks before 1050 ms return false at once. next_ns_ starts at 0, so the first ask checks straight
// away. A nonzero result leaves the Python exception set, which without_lock rethrows.
bool SignalWatch::ask(void* self) {
    auto* watch = static_cast<SignalWatch*>(self);
    if (!watch->main_thread_) return false;
    const long long now = now_ns();
    if (now < watch->next_ns_) return false;
    watch->next_ns_ = now + 50'000'000;
    py::gil_scoped_acquire lock;
    return PyErr_CheckSignals() != 0;
}

}  // namespace halvane::arrays

PYBIND11_MODULE(_core, m) {
    using namespace halvane::arrays;
    tensor::simd::active();  // a bad HALVANE_SIMD fails the import (ImportError), not the first stage
    m.doc() = "NumPy bindings of the Halvane kernels; use the halvane package instead.";
    // Ctrl-C is only ever seen on the main thread.
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    bind_stages(m);
    bind_files(m);
    bind_tensors(m);
    bind_tiles(m);
}
