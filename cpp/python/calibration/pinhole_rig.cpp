// nolu_camera_sdk.calibration.pinhole_rig: the lens model "LENSMODEL_OPENCV8".
#include <pybind11/pybind11.h>

#include "runtime/calibration/opencv8.hpp"
#include "runtime/controls.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Binds the lens model with OpenCV's eight distortion coefficients as a subclass of Calibration.
// It supplies the three hooks that throw in the base, adds the rectify_alpha control, and replaces
// control_set so that a change also recomputes the rectification. The finished class is registered
// last.
PYBIND11_MODULE(pinhole_rig, m) {
    m.doc() = "Pinhole lens model with OpenCV's eight distortion coefficients and its stereo rectification.";
    // Needed before class_ below: pybind11 has to know Calibration as a registered base. The
    // module also provides register_calibration.
    py::module_ base = py::module_::import("nolu_camera_sdk.calibration.base");

    auto cls = refuse_unconstructed(py::class_<OpenCVBasicCalibration, Calibration, std::shared_ptr<OpenCVBasicCalibration>>(
        m, "OpenCVBasicCalibration", py::dynamic_attr(), py::metaclass(auto_init_metaclass()),
        "Pinhole camera (pair) with distortion k1, k2, p1, p2, k3, k4, k5, k6, rectified by OpenCV."));
    cls.def(py::init<>());
    py::object raw_init = cls.attr("__init__");
    // The base's __init__ wrapper is not called from here, so opencv8_init is given
    // canvas_fit_mode as well as rectify_alpha.
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object rectify_alpha, py::object canvas_fit_mode) {
            raw_init(self);
            opencv8_init(self, rectify_alpha, canvas_fit_mode);
        },
        py::name("__init__"), py::is_method(cls), py::kw_only(), py::arg("rectify_alpha") = py::none(),
        py::arg("canvas_fit_mode") = py::none());

    cls.attr("POLYMORPHIC_NAME") = kOpenCV8Name;
    cls.attr("SDK_PARAMS") = py::make_tuple("rectify_alpha", "canvas_fit_mode");
    py::kwargs alpha;
    alpha["default"] = 0.0;
    alpha["label"] = "Rectify alpha";
    alpha["min"] = 0.0;
    alpha["max"] = 1.0;
    // From 0.0 to 1.0 in steps of 0.01 makes 101 settings.
    alpha["step"] = 0.01;
    // Only the new control is declared; canvas_fit_mode is already declared on Calibration.
    declare_controls(cls, {{"rectify_alpha", make_control("FloatControl", alpha)}});

    cls.def("_extract_distortion", [](py::object, py::object cam) { return opencv8_extract_distortion(cam); },
            py::arg("cam"))
        .def("_distortion_params_dict", [](py::object, py::object D) { return opencv8_distortion_params_dict(D); },
             py::arg("D"))
        .def("_compute_rectification", [](py::object self) { opencv8_compute_rectification(self); })
        .def("control_set",
             [](py::object self, py::object key, py::object value) { return opencv8_control_set(self, key, value); },
             py::arg("key"), py::arg("value"),
            "Sets `key` (\"rectify_alpha\" 0..1: 0 keeps only valid pixels, 1 keeps all; or\n"
            "\"canvas_fit_mode\") and recomputes the rectification; returns the value applied.");

    // Registration goes by POLYMORPHIC_NAME, so it comes after that attribute is set, and after
    // the hooks are in place.
    m.attr("OpenCVBasicCalibration") = base.attr("register_calibration")(cls);
    nolu::rt::describe_signatures(m);  // after every definition
}
