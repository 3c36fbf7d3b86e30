// nolu_camera_sdk.inference.inferences.rectify_pass: the method that computes
// no depth; the pipeline sends its frames down the bypass.
#include <pybind11/pybind11.h>

#include "runtime/controls.hpp"
#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/methods.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Registers a depth method that takes a canvas size and reports it, but whose submit and
// postprocess only lead to an error. Its constructor, properties and variants are bound by hand
// here rather than through a shared binder.
PYBIND11_MODULE(rectify_pass, m) {
    m.doc() = "Rectify-only depth method.";
    // Must run before the class below is created: pybind11 refuses a class whose C++ base, here
    // DepthInference, has not been registered yet.
    py::module_::import(kInferenceBaseModule);
    py::object registry = py::module_::import(kInferenceRegistryModule);

    auto cls = refuse_unconstructed(py::class_<RectifyOnly, DepthInference, std::shared_ptr<RectifyOnly>>(
        m, "RectifyOnlyInference", "No depth: the pipeline emits raw and rectified images only. RectifyOnlyInference(canvas_size=(height, width)).", py::dynamic_attr(), py::metaclass(auto_init_metaclass())));
    cls.def(py::init<>());
    // Has to be taken before __init__ is replaced below, while the attribute still holds the
    // constructor made by py::init.
    py::object raw_init = cpp_part_init(cls);
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object canvas_size) {
            // The C++ object must exist before rectify_only_init works on self, so the plain
            // constructor runs first.
            raw_init(self);
            rectify_only_init(self, canvas_size);
        },
        py::is_method(cls), py::name("__init__"), py::arg("canvas_size"));
    cls.def_property_readonly("input_size", [](py::object self) { return base_input_size(self); },
        "(height, width) of the canvas.")
        .def_property_readonly("label", [](py::object self) { return canvas_label(self, "rectify-only"); },
            "\"rectify-only (HxW)\".")
        .def("submit", [](py::object, py::args, py::kwargs) { rectify_only_submit(); },
            "Not used: the pipeline bypasses this method and emits rectified images only (RuntimeError).")
        .def("postprocess", [](py::object, py::object, py::object) { rectify_only_postprocess(); },
             py::arg("raw_output"), py::arg("canvas_layout"),
            "Not used: the pipeline bypasses this method (RuntimeError).");
    cls.attr("LABEL") = "Rectify only (no inference)";
    cls.attr("NEURAL") = false;
    set_classmethod(cls, "variants", py::cpp_function([](py::object) { return rectify_only_variants(); }, py::name("variants"), py::arg("cls"),
                                     "The method's catalogue: a tuple of InferenceVariant rows."));

    // register_inference("rectify-only") returns a decorator, which is then applied to the class.
    // Its result is what the module exports, just as with a decorated Python class.
    m.attr("RectifyOnlyInference") = registry.attr("register_inference")("rectify-only")(cls);
    nolu::rt::describe_signatures(m);  // after every definition
}
