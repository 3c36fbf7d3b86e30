// Small binding helpers shared by the depth-method modules.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "runtime/controls.hpp"
#include "runtime/inference/methods.hpp"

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

// What sets one classical matcher method apart from another.
struct ClassicMethodSpec {
    const char* class_name;
    const char* registry_key;
    const char* label;         // LABEL
    const char* label_prefix;  // label: "<prefix> (HxW)"
    ControlList controls;
    py::tuple (*variants)();
    void (*rebuild)(py::handle self);
};

// Binds, registers and returns a classical stereo method class: its controls,
// catalogue, label, matcher rebuild, and an __init__(canvas_size) that builds
// the C++ part, sets the canvas up and builds the matcher.
template <class Method>
py::object bind_classic_method(py::module_& m, const ClassicMethodSpec& spec) {
    py::module_::import(kInferenceBaseModule);
    py::object registry = py::module_::import(kInferenceRegistryModule);
    auto cls = py::class_<Method, ClassicStereoInference, std::shared_ptr<Method>>(
        m, spec.class_name, py::dynamic_attr(), py::metaclass(auto_init_metaclass()));
    cls.attr("LABEL") = spec.label;
    cls.attr("NEURAL") = false;
    declare_controls(cls, spec.controls);
    auto variants = spec.variants;
    set_classmethod(cls, "variants",
                    py::cpp_function([variants](py::object) { return variants(); }, py::name("variants")));
    cls.def(py::init<>());
    py::object raw_init = cpp_part_init(cls);
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object canvas_size) {
            raw_init(self);
            classic_init(self, canvas_size);
            self.attr("_rebuild_matcher")();
        },
        py::is_method(cls), py::name("__init__"), py::arg("canvas_size"));
    const char* prefix = spec.label_prefix;
    auto rebuild = spec.rebuild;
    cls.def_property_readonly("label", [prefix](py::object self) { return canvas_label(self, prefix); })
        .def("_rebuild_matcher", [rebuild](py::object self) { rebuild(self); });
    py::object registered = registry.attr("register_inference")(spec.registry_key)(cls);
    m.attr(spec.class_name) = registered;
    return registered;
}

}  // namespace rt
}  // namespace nolu
