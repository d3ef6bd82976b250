#include "bindings.hpp"

namespace halvane {

void bind_filters(py::module_&) {}

}  // namespace halvane
