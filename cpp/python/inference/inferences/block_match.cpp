// nolu_camera_sdk.inference.inferences.block_match: OpenCV's block matcher as
// a depth method.
#include <pybind11/pybind11.h>

#include "runtime/controls.hpp"
#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/methods.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(block_match, m) {
    m.doc() = "StereoBM depth method (classical, CPU, fastest).";
    py::module_::import(kInferenceBaseModule);
    py::object registry = py::module_::import(kInferenceRegistryModule);
    m.attr("_BM_PRE_FILTER_TYPES") = bm_pre_filter_types();

    auto cls = py::class_<StereoBMMethod, ClassicStereoInference, std::shared_ptr<StereoBMMethod>>(
        m, "StereoBMInference", py::dynamic_attr(), py::metaclass(auto_init_metaclass()));
    cls.attr("LABEL") = "StereoBM (classical, CPU, fastest)";
    cls.attr("NEURAL") = false;
    declare_controls(cls, bm_controls());
    set_classmethod(cls, "variants", py::cpp_function([](py::object) { return bm_variants(); }, py::name("variants")));
    cls.def(py::init<>());
    py::object raw_init = cpp_part_init(cls);
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object canvas_size) {
            raw_init(self);
            classic_init(self, canvas_size);
            self.attr("_rebuild_matcher")();
        },
        py::is_method(cls), py::name("__init__"), py::arg("canvas_size"));
    cls.def_property_readonly("label", [](py::object self) { return canvas_label(self, "StereoBM"); })
        .def("_rebuild_matcher", [](py::object self) { bm_rebuild(self); });

    m.attr("StereoBMInference") = registry.attr("register_inference")("stereo-bm")(cls);
}
