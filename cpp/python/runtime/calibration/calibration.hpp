// The calibration base shared by every lens model.
//
// A calibration keeps its payload data (native intrinsics, distortion, pose of
// the right eye), the intrinsics adapted to the delivered eye size, the
// rectification results and the canvas geometry. All of it lives in one
// immutable State published as a snapshot: the pipeline worker rebuilds the
// geometry while application threads read the calibration, and every reader
// sees one whole state. Control values live in the owner's instance dictionary
// (runtime/controls.hpp).
//
// Lens models plug in through Python-visible hooks called by attribute
// (_extract_distortion, _distortion_params_dict, _compute_rectification,
// _init_undistort_rectify_map), so C++ and Python lens models are treated alike.
#pragma once

#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/calibration/geometry.hpp"
#include "core/calibration/snapshot.hpp"
#include "core/sync/fork_epoch.hpp"
#include "runtime/api.hpp"
#include "runtime/controls.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// What a payload holds, at the calibration's native image size.
struct CalibrationData {
    struct Eye {
        double f = 0, ar = 1, cx = 0, cy = 0;  // K = [[f, 0, cx], [0, f*ar, cy], [0, 0, 1]]
        cv::Mat D;                              // CV_64F 1 x N, as the lens model extracted it
        cv::Mat K() const;
    };
    std::string lens_model;
    bool is_stereo = false;
    cv::Size native_size;
    Eye left, right;
    cv::Vec3d rvec, tvec;  // pose of the right eye in the left eye's frame (Rodrigues, metres)
    cv::Mat R, T;          // the same pose as cv::stereoRectify takes it (left -> right)
};

struct Rectification {
    std::array<cv::Mat, 4> maps;  // float map pairs (CV_32FC1 x, y): left x, left y, right x, right y
    cv::Mat R1, R2, P_left, P_right, Q;
    double baseline_m = 0, focal_px = 0;
};

struct CanvasGeometry {
    cv::Size image_size, canvas;
    calib::CanvasFit fit;
    calib::CanvasMap left, right;  // right empty for a single eye
    // Decoding the raw frame smaller loses nothing the canvas keeps when the
    // canvas scales the eye by 1/2 or less: maps for eyes decoded at
    // 1/reduction per side (reduction 1: none).
    int reduction = 1;
    calib::CanvasMap left_reduced, right_reduced;
    cv::Mat P_left_canvas;         // 3x4, canvas pixels
    double baseline_m = 0;
    bool is_stereo = false;
};

struct CalibrationState {
    std::shared_ptr<const CalibrationData> data;  // null until a payload is loaded
    std::optional<cv::Size> image_size;           // current eye size
    cv::Mat K_left, K_right;                      // intrinsics at image_size
    std::shared_ptr<const Rectification> rect;    // null until first computed
    bool rect_stale = false;                      // a control changed since rect was computed
    std::optional<cv::Size> canvas_request;       // the last canvas asked for
    std::shared_ptr<const CanvasGeometry> canvas; // null when invalidated
};

class Calibration : public ControlOwner {
public:
    Calibration();
    ~Calibration() override;

    std::shared_ptr<const CalibrationState> state() const { return state_.load(); }
    void publish(std::shared_ptr<const CalibrationState> s) { state_.store(std::move(s)); }
    // Applies `edit` to a copy of the current state and publishes it (writers serialised).
    template <class F>
    void update(F&& edit) {
        std::lock_guard lk(write_mu_);
        auto s = std::make_shared<CalibrationState>(*state_.load());
        edit(*s);
        state_.store(std::move(s));
    }

private:
    Snapshot<CalibrationState> state_;
    nolu::ForkResetMutex write_mu_;  // free in a forked child
};

// The C++ part of a calibration object (raises TypeError for other objects).
Calibration& calibration_of(py::handle self);

// ---- operations on calibration objects (GIL held; `self` is the Python object)
void calibration_init(py::handle self, py::handle canvas_fit_mode);
py::object calibration_from_dict(py::handle payload);
py::dict calibration_to_dict(py::handle self);
void calibration_apply_update(py::handle self, py::handle patch);
py::object calibration_control_set(py::handle self, py::handle name, py::handle value);
void adapt_to_resolution(py::handle self, py::handle eye_w, py::handle eye_h);
void compute_canvas_remap(py::handle self, py::handle canvas_w, py::handle canvas_h);
py::tuple canvas_remap(py::handle self, py::handle left, py::handle right);
py::object disparity_to_depth(py::handle self, py::handle disparity);
py::object depth_to_point_cloud(py::handle self, py::handle depth);
py::object canvas_layout(py::handle self);
py::object P_left_canvas(py::handle self);
// The canvas geometry canvas_remap would use now; null when it would first
// have to compute one (no canvas yet, a stale rectification) or `calibration`
// is no calibration.
std::shared_ptr<const CanvasGeometry> current_canvas(py::handle calibration);
// What canvas_remap gives for a decoded frame's eyes (side by side, or the
// frame itself with `one_eye`), as plain C++ for threads without the GIL:
// empty Mats where canvas_remap would raise (an eye of neither the adapted
// size nor the reduced one, a right eye the calibration lacks).
std::pair<cv::Mat, cv::Mat> rectify_frame(const CanvasGeometry& geo, const cv::Mat& frame, bool one_eye);
// The decode reduction the current canvas allows (CanvasGeometry::reduction);
// 1 for anything that is no calibration or has no canvas yet.
int canvas_decode_reduction(py::handle calibration);

// Hooks of the base.
py::tuple init_undistort_rectify_map(py::handle K, py::handle D, py::handle R, py::handle P, py::handle image_size);
// Stores a complete rectification at once. For a stereo calibration the focal
// length and the baseline must be finite and positive, else RuntimeError and
// nothing is stored. Invalidates the canvas geometry.
void store_rectification(py::handle self, py::handle maps, py::handle R1, py::handle R2, py::handle P_left,
                         py::handle P_right, py::handle Q, py::handle baseline_m, py::handle focal_px);
void store_rectification(Calibration& cal, Rectification r, bool is_stereo);
void invalidate_canvas_state(py::handle self);
// Raises RuntimeError unless (focal, baseline) are usable for a stereo pair.
void check_stereo_results(double focal_px, double baseline_m);

// The module where the base lives, and its registry of lens models.
constexpr const char* kCalibrationBaseModule = "nolu_camera_sdk.calibration.base";
py::object register_calibration(py::handle cls);

// Array helpers: read-only numpy views of immutable Mats, and Mats of 64-bit floats from arrays.
py::object frozen_array(const cv::Mat& m);
cv::Mat as_f64(py::handle obj, const char* what);

// [[noreturn]] AssertionError without a message.
[[noreturn]] void raise_assertion_error();

}  // namespace rt
}  // namespace nolu
