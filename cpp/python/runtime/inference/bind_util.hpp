// Small binding helpers shared by the depth-method modules.
#pragma once

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt {

namespace py = pybind11;

// cls.name = classmethod(f): f receives the class.
inline void set_classmethod(py::handle cls, const char* name, const py::cpp_function& f) {
    py::setattr(cls, name, py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr())));
}

// The __init__ that pybind11 made for a class (it builds the C++ part), taken
// before the binding replaces __init__ with one that also sets the instance up.
inline py::object cpp_part_init(py::handle cls) { return cls.attr("__init__"); }

}  // namespace rt
}  // namespace nolu
