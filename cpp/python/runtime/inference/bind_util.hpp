// Small binding helpers shared by the depth-method modules.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "runtime/controls.hpp"
#include "runtime/inference/base.hpp"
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

// cls.__init__(variant, engine=None) of a neural method: builds the C++ part,
// then the base's set-up (which calls _init_extra_state()).
inline void set_neural_init(py::handle cls) {
    py::object raw_init = cpp_part_init(cls);
    py::setattr(cls, "__init__",
                py::cpp_function(
                    [raw_init](py::object self, py::object variant, py::object engine) {
                        raw_init(self);
                        neural_init(self, variant, engine);
                    },
                    py::is_method(cls), py::name("__init__"), py::arg("variant"), py::arg("engine") = py::none()));
}

// A method class bound with the auto-init metaclass (a Python subclass may
// skip __init__), with its LABEL and its catalogue as the class method variants().
template <class Method, class Base>
py::class_<Method, Base, std::shared_ptr<Method>> method_class(py::module_& m, const char* class_name,
                                                                  const char* label, py::tuple (*variants)()) {
    py::module_::import(kInferenceBaseModule);
    auto cls = py::class_<Method, Base, std::shared_ptr<Method>>(m, class_name, py::dynamic_attr(),
                                                                 py::metaclass(auto_init_metaclass()));
    cls.attr("LABEL") = label;
    set_classmethod(cls, "variants",
                    py::cpp_function([variants](py::object) { return variants(); }, py::name("variants"), py::arg("cls"),
                                     "The method's catalogue: a tuple of InferenceVariant rows."));
    cls.def(py::init<>());
    return cls;
}

// Registers the class under its key and exports what the registry returns.
inline py::object register_and_export(py::module_& m, py::handle cls, const char* class_name, const char* key) {
    py::object registered = py::module_::import(kInferenceRegistryModule).attr("register_inference")(key)(cls);
    m.attr(class_name) = registered;
    return registered;
}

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
    auto cls = method_class<Method, ClassicStereoInference>(m, spec.class_name, spec.label, spec.variants);
    cls.attr("NEURAL") = false;
    declare_controls(cls, spec.controls);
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
    cls.def_property_readonly("label", [prefix](py::object self) { return canvas_label(self, prefix); },
                              "The method's name with its canvas size, \"<name> (HxW)\".")
        .def("_rebuild_matcher", [rebuild](py::object self) { rebuild(self); });
    return register_and_export(m, cls, spec.class_name, spec.registry_key);
}

// What sets one neural method apart: its catalogue and its three hooks. The
// engine, warm-up, submit chain, input size and label come from the base.
struct NeuralMethodSpec {
    const char* class_name;
    const char* registry_key;
    const char* label;                // LABEL
    const char* architecture_family;  // ARCHITECTURE_FAMILY, or nullptr for none
    py::tuple (*variants)();
    void (*init_extra_state)(py::handle self);
    py::object (*preprocess)(py::handle self, py::handle canvas_l, py::handle canvas_r);
    py::object (*postprocess)(py::handle self, py::handle raw_output, py::handle canvas_layout);
    // Members of one method beyond the hooks (Metric3D's constants and
    // set_intrinsics), added before the class registers.
    void (*extend)(py::handle cls) = nullptr;
};

// Binds, registers and returns a neural method class deriving from `Base`
// (the stereo or mono base), whose __init__(variant, engine=None) builds the
// C++ part and then runs the base's set-up, which calls _init_extra_state().
template <class Method, class Base>
py::object bind_neural_method(py::module_& m, const NeuralMethodSpec& spec) {
    auto cls = method_class<Method, Base>(m, spec.class_name, spec.label, spec.variants);
    if (spec.architecture_family) cls.attr("ARCHITECTURE_FAMILY") = spec.architecture_family;
    set_neural_init(cls);
    auto init = spec.init_extra_state;
    auto pre = spec.preprocess;
    auto post = spec.postprocess;
    cls.def("_init_extra_state", [init](py::object self) { init(self); })
        .def("preprocess", [pre](py::object self, py::object l, py::object r) { return pre(self, l, r); },
             py::arg("canvas_l"), py::arg("canvas_r") = py::none(),
             "The network's input blobs (float32 NCHW) for the BGR canvases; canvas_r is None for mono.")
        .def("postprocess", [post](py::object self, py::object raw, py::object layout) { return post(self, raw, layout); },
             py::arg("raw_output"), py::arg("canvas_layout"),
             "The network output reduced to one float32 map and cropped to the canvas's valid region.");
    if (spec.extend) spec.extend(cls);
    return register_and_export(m, cls, spec.class_name, spec.registry_key);
}

}  // namespace rt
}  // namespace nolu
