// nolu_camera_sdk.pipeline.capture_session: the pipeline's recording handle.
#include <pybind11/pybind11.h>

#include "runtime/capture_session/recording_controller.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(capture_session, m) {
    m.doc() = "The per-pipeline recording handle.";
    // The recorder module loads with its handle; each start still looks
    // MkvRecorder up there, so it can be replaced.
    py::module_::import("nolu_camera_sdk.pipeline.recorder");
    py::class_<RecordingController, std::shared_ptr<RecordingController>>(m, "RecordingController",
                                                                          py::dynamic_attr())
        .def(py::init<py::object, py::object, py::object>(), py::kw_only(), py::arg("source"),
             py::arg("info_provider"), py::arg("camera_controls_provider"))
        .def_property_readonly("is_running", &RecordingController::is_running)
        .def_property_readonly("is_paused", &RecordingController::is_paused)
        .def("pause", &RecordingController::pause)
        .def("resume", &RecordingController::resume)
        .def("status", &RecordingController::status)
        .def("start",
             [](py::object self, py::object path, py::object camera_controls, py::object payload,
                py::object calibration_dict) {
                 self.cast<RecordingController&>().start(self, path, camera_controls, payload, calibration_dict);
             },
             py::arg("path"), py::kw_only(), py::arg("camera_controls") = py::none(),
             py::arg("device_profile_payload"), py::arg("calibration_dict") = py::none())
        .def("stop", [](py::object self) { return self.cast<RecordingController&>().stop(self); })
        .def("feed_worker_rate",
             [](py::object self, py::handle raw) { self.cast<RecordingController&>().feed_worker_rate(self, raw); },
             py::arg("raw"))
        .def("write_calibration_update", &RecordingController::write_calibration_update,
             py::arg("calibration_dict"), py::arg("pts_us"))
        .def("_on_pump_frame",
             [](py::object self, py::handle raw) { self.cast<RecordingController&>().on_pump_frame(self, raw); },
             py::arg("raw"))
        .def_readonly("_source", &RecordingController::source_)
        .def_readonly("_info_provider", &RecordingController::info_provider_)
        .def_readonly("_camera_controls_provider", &RecordingController::camera_controls_provider_)
        .def_readonly("_recorder", &RecordingController::recorder_);
}
