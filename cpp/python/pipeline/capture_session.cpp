// nolu_camera_sdk.pipeline.capture_session: the pipeline's recording handle.
#include <pybind11/pybind11.h>

#include "runtime/capture_session/recording_controller.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Exposes RecordingController, which ties one recording at a time to a pipeline's source. It is
// built with the source and two providers; start then opens a recording, and stop ends it and
// returns the result. While it runs, frames arrive by one of two entries, _on_pump_frame from the
// source's pump or feed_worker_rate from the worker, and calibration changes come in through
// write_calibration_update. Pause and resume act on the running recording without ending it.
PYBIND11_MODULE(capture_session, m) {
    m.doc() = "The per-pipeline recording handle.";
    // The recorder module loads with its handle; each start still looks
    // MkvRecorder up there, so it can be replaced.
    py::module_::import("nolu_camera_sdk.pipeline.recorder");
    // The constructor takes keywords only, so the three objects cannot be swapped by position. The
    // shared_ptr holder lets C++ code share ownership of the controller with Python. The
    // underscore attributes at the end are read-only: Python can inspect the source, providers and
    // current recorder but cannot rebind them.
    refuse_unconstructed(py::class_<RecordingController, std::shared_ptr<RecordingController>>(
        m, "RecordingController", "The pipeline's recording handle: starts an MkvRecorder on the pipeline's source, feeds it the\n"
        "frames (from the source's pump or the worker) and forwards calibration edits.", py::dynamic_attr()))
        .def(py::init<py::object, py::object, py::object>(), py::kw_only(), py::arg("source"),
             py::arg("info_provider"), py::arg("camera_controls_provider"))
        .def_property_readonly("is_running", &RecordingController::is_running,
            "True while a recording runs.")
        .def_property_readonly("is_paused", &RecordingController::is_paused,
            "True while the running recording is paused.")
        .def("pause", &RecordingController::pause,
            "Pauses the running recording (frames are dropped, not queued).")
        .def("resume", &RecordingController::resume,
            "Resumes a paused recording.")
        .def("status", &RecordingController::status,
            "The RecordingStatus of the recording, or None when none runs.")
        .def("start",
             [](py::object self, py::object path, py::object camera_controls, py::object payload,
                py::object calibration_dict) {
                 // The Python object goes along with the C++ reference, so the controller can also
                 // work with its own Python side; the cast yields a reference to the same
                 // controller, not a copy. Arguments reach the lambda by position, so payload is
                 // what callers pass as device_profile_payload. That one is required although it
                 // follows an optional argument, which works because both are keyword-only.
                 self.cast<RecordingController&>().start(self, path, camera_controls, payload, calibration_dict);
             },
             py::arg("path"), py::kw_only(), py::arg("camera_controls") = py::none(),
             py::arg("device_profile_payload"), py::arg("calibration_dict") = py::none(),
            "Starts a recording at `path` with the given device profile and the calibration in effect.\n"
            "RuntimeError while one runs or before the pipeline started.")
        .def("stop", [](py::object self) { return self.cast<RecordingController&>().stop(self); },
            "Stops the recording and returns its RecordingResult; RuntimeError when none runs. In a\n"
            "child forked while a recording ran it returns None at once: the recording is the parent's.")
        .def("feed_worker_rate",
             [](py::object self, py::handle raw) { self.cast<RecordingController&>().feed_worker_rate(self, raw); },
             py::arg("raw"),
            "Feeds a frame the worker handled (replays, whose pump has no fan-out) to the recording.")
        .def("write_calibration_update", &RecordingController::write_calibration_update,
             py::arg("calibration_dict"), py::arg("pts_us"),
            "Notes a calibration change (payload dict, stamped pts_us) in the running recording.")
        .def("_on_pump_frame",
             [](py::object self, py::handle raw) { self.cast<RecordingController&>().on_pump_frame(self, raw); },
             py::arg("raw"))
        .def_readonly("_source", &RecordingController::source_)
        .def_readonly("_info_provider", &RecordingController::info_provider_)
        .def_readonly("_camera_controls_provider", &RecordingController::camera_controls_provider_)
        .def_readonly("_recorder", &RecordingController::recorder_);
    nolu::rt::describe_signatures(m);  // after every definition
}
