/*
 * Registers the image filters as Python functions. Each binding checks those arguments it
 * restricts, then runs the C++ filter inside run_until_signal, whose token lets a long call end
 * early with the exception a signal handler raised. The blur is driven one pass at a time from
 * here so that it can print progress.
 */
#include <iostream>
#include <stdexcept>
#include <utility>

#include "bindings.hpp"
#include "bindings/signals.hpp"
#include "tensor/filters.hpp"

namespace halvane {

using bindings::run_until_signal;

void bind_filters(py::module_& m) {
    m.def(
        "gaussian_blur",
        [](const FloatTensor& image, int times) {
            if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
            // One progress line before each pass, so a pass that fails has
            // written its line already.
            return run_until_signal([&](const tensor::StopToken& stop) {
                auto pass = [&](const FloatTensor& source) {
                    std::cout << "gaussian_blur\n" << std::flush;
                    return tensor::gaussian_blur(source, 1, stop);
                };
                // The first pass reads the caller's image directly, which saves a copy. The loop
                // adds the other times - 1 passes: for times = 3 it runs with n = 1 and n = 2.
                FloatTensor result = pass(image);
                for (int n = 1; n < times; ++n) {
                    // The pass reads result while it builds next, so result is replaced only after
                    // the pass has finished.
                    FloatTensor next = pass(result);
                    result = std::move(next);
                }
                return result;
            });
        },
        py::arg("image"), py::arg("times") = 1);
    m.def(
        "sobel_operator",
        [](const FloatTensor& image) {
            return run_until_signal([&](const tensor::StopToken& stop) { return tensor::sobel_operator(image, stop); });
        },
        py::arg("image"));
    m.def(
        "non_max_suppression",
        [](const FloatTensor& image) {
            return run_until_signal(
                [&](const tensor::StopToken& stop) { return tensor::non_max_suppression(image, stop); });
        },
        py::arg("image"));
    m.def(
        "double_threshold",
        [](const FloatTensor& image, float low, float high) {
            return run_until_signal(
                [&](const tensor::StopToken& stop) { return tensor::double_threshold(image, low, high, stop); });
        },
        py::arg("image"), py::arg("low"), py::arg("high"));
    m.def(
        "hysterisis",
        [](const FloatTensor& image, float low, float high) {
            // NaN thresholds pass both tests, as every comparison with NaN is false.
            if (low < 0 || high < 0) throw std::runtime_error("hysterisis: thresholds must be >= 0");
            // Equal thresholds are accepted; then no pixel is weak, since whatever reaches low
            // reaches high too.
            if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
            return run_until_signal(
                [&](const tensor::StopToken& stop) { return tensor::hysterisis(image, low, high, stop); });
        },
        py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace halvane
