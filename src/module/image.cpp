#include "bindings.hpp"

namespace halvane {

void bind_image(py::module_&) {}

}  // namespace halvane
