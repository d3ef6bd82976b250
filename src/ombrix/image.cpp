/*
 * Registers reading an image file into a grayscale tensor and showing a tensor in a window.
 * Reading is a plain call after a check for an empty path, while showing runs inside
 * run_until_signal, so that Ctrl-C can end the wait with its Python exception.
 */
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "bindings/signals.hpp"
#include "tensor/image.hpp"

namespace halvane {

using bindings::run_until_signal;

void bind_image(py::module_& m) {
    m.def(
        "imread",
        [](const std::string& path) {
            if (path.empty()) throw std::runtime_error("imread: path is empty");
            return tensor::read_gray(path);
        },
        py::arg("path"), "Read an image as grayscale Tensor<float>.");

    // The tensor is only read: it is converted from a const reference.
    m.def(
        "imshow",
        [](const FloatTensor& t, const std::string& title, int delay_ms) {
            run_until_signal([&](const tensor::StopToken& stop) { tensor::show_tensor(t, title, delay_ms, stop); });
        },
        py::arg("tensor"), py::arg("title") = "Halvane", py::arg("delay_ms") = 0, "Show a tensor in an OpenCV window.");
}

}  // namespace halvane
