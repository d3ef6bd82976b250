#include <exception>
#include <new>

#include "bindings.hpp"

namespace halvane {

namespace {

newfunc pybind11_new = nullptr;

// pybind11 makes every instance through the tp_new of its base type
// pybind11_object, and ends the process (a C++ exception through the
// interpreter's C frames) when the type has no bound C++ class behind it:
// pybind11_object itself, which copyreg calls when pickling with protocol 0
// or 1, or a Python subclass of it. Those are refused with TypeError first.
PyObject* checked_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (py::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
            return nullptr;
        }
        return pybind11_new(type, args, kwargs);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// A class copies its base's tp_new when it is made, and Base.__new__(Class)
// is refused as unsafe once the two differ: classes made before this module
// (by other modules that share pybind11's base) switch as well.
void replace_new(PyTypeObject* type) {
    if (type->tp_new != pybind11_new) return;
    type->tp_new = &checked_new;
    for (py::handle sub : py::handle(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")())
        replace_new(reinterpret_cast<PyTypeObject*>(sub.ptr()));
}

}  // namespace

void guard_instance_base() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new == &checked_new) return;
    pybind11_new = base->tp_new;
    replace_new(base);
}

}  // namespace halvane
