#include <cstdint>

#include "bindings.hpp"
#include "bindings/module_entry.hpp"
#include "tensor/simd.hpp"

HALVANE_MODULE(_ombrix, "_ombrix", m) {
    using namespace halvane;
    tensor::simd::active();  // a bad HALVANE_SIMD fails the import (ImportError), not the first stage
    m.doc() = "Halvane Python bindings";

    // The sum wraps like 32-bit two's complement; unsigned arithmetic keeps
    // that well defined.
    m.def(
        "add_ints",
        [](int a, int b) { return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)); },
        "A test function");

    guard_instance_base();
    bind_builders(m);
    bind_tensor_class(m);
    bind_image(m);
    bind_filters(m);
}
