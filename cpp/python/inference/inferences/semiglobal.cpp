// nolu_camera_sdk.inference.inferences.semiglobal: OpenCV's semi-global
// block matcher as a depth method.
#include <pybind11/pybind11.h>

#include "runtime/controls.hpp"
#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/methods.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(semiglobal, m) {
    m.doc() = "SGBM depth method (classical, CPU).";
    py::module_::import(kInferenceBaseModule);
    py::object registry = py::module_::import(kInferenceRegistryModule);
    m.attr("_SGBM_MODES") = sgbm_modes();

    auto cls = py::class_<Sgbm, ClassicStereoInference, std::shared_ptr<Sgbm>>(
        m, "SgbmInference", py::dynamic_attr(), py::metaclass(auto_init_metaclass()));
    cls.attr("LABEL") = "SGBM (classical, CPU)";
    cls.attr("NEURAL") = false;
    declare_controls(cls, sgbm_controls());
    set_classmethod(cls, "variants", py::cpp_function([](py::object) { return sgbm_variants(); }, py::name("variants")));
    cls.def(py::init<>());
    py::object raw_init = cpp_part_init(cls);
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object canvas_size) {
            raw_init(self);
            classic_init(self, canvas_size);
            self.attr("_rebuild_matcher")();
        },
        py::is_method(cls), py::name("__init__"), py::arg("canvas_size"));
    cls.def_property_readonly("label", [](py::object self) { return canvas_label(self, "SGBM"); })
        .def("_rebuild_matcher", [](py::object self) { sgbm_rebuild(self); });

    m.attr("SgbmInference") = registry.attr("register_inference")("sgbm")(cls);
}
