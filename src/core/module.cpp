/*
 * Builds the Python extension: the module body settles the SIMD choice, starts the signal watch,
 * then has each bind function add its part to the same module object. The helpers before it turn
 * NumPy arrays into plain views and spans for the kernels; these borrow the array's memory, so the
 * array must outlive them.
 */
#include "bindings/module_entry.hpp"
#include "bindings/signals.hpp"
#include "core.hpp"
#include "tensor/filters.hpp"
#include "tensor/simd.hpp"

namespace halvane::core {

tensor::ImageView view_of(const Image& image) {
    if (image.ndim() != 2) throw py::value_error("expected a 2-D image");
    return {image.data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
}

py::array_t<float> new_image(std::size_t rows, std::size_t cols) {
    // NumPy leaves the elements uninitialised, so whoever fills the array has to write each one.
    return py::array_t<float>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

std::size_t shrunk(std::size_t size, std::size_t by) {
    // Tested before subtracting because the sizes are unsigned: 3 less 5 would wrap to a huge
    // size. Equal sizes pass and give 0.
    if (size < by) throw tensor::KernelTooLarge();
    return size - by;
}

tensor::ImageSpan span_of(py::array_t<float>& image) {
    return {image.mutable_data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
}

}  // namespace halvane::core

HALVANE_MODULE(_core, "halvane._core", m) {
    using namespace halvane::core;
    tensor::simd::active();  // a bad HALVANE_SIMD fails the import (ImportError), not the first stage
    m.doc() = "NumPy bindings of the Halvane kernels; use the halvane package instead.";
    halvane::bindings::watch_signals();
    m.def("interrupt_other_threads", &halvane::bindings::interrupt_other_threads,
          "Stops the computations running off the main thread, as Ctrl-C does.");
    bind_stages(m);
    bind_chain(m);
    bind_files(m);
    bind_tensors(m);
    bind_tiles(m);
}
