// RecordingController: the per-pipeline recording handle. Each start builds a
// fresh MkvRecorder (looked up when a recording starts) and feeds it, from a
// live source's pump thread through the fan-out or at the worker's rate.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kCaptureLogger = "nolu_camera_sdk.capture_session";

class RecordingController {
public:
    RecordingController(py::object source, py::object info_provider, py::object camera_controls_provider);
    virtual ~RecordingController();

    bool is_running() const;
    bool is_paused() const;
    void pause();
    void resume();
    py::object status() const;
    void start(py::handle self, py::object path, py::object camera_controls, py::object device_profile_payload);
    py::object stop(py::handle self);
    void feed_worker_rate(py::handle raw);
    void write_calibration_update(py::handle calibration_dict, py::handle pts_us);
    void on_pump_frame(py::handle raw);

    // Every member is touched with the GIL held; the reference to the recorder
    // is replaced whole, and each feed path reads it once.
    py::object source_, info_provider_, camera_controls_provider_;
    py::object recorder_ = py::none();
    bool registered_ = false;  // our callback sits in the source's fan-out
};

}  // namespace rt
}  // namespace nolu
