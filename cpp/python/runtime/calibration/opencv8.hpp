// The pinhole lens model with OpenCV's eight distortion coefficients
// ("LENSMODEL_OPENCV8"): its payload layout and its stereo rectification.
#pragma once

#include "runtime/api.hpp"
#include "runtime/calibration/calibration.hpp"

namespace nolu {
namespace rt NOLU_API {

class OpenCVBasicCalibration : public Calibration {
public:
    ~OpenCVBasicCalibration() override;
};

constexpr const char* kOpenCV8Name = "LENSMODEL_OPENCV8";

void opencv8_init(py::handle self, py::handle rectify_alpha, py::handle canvas_fit_mode);
// The eight coefficients of one camera entry, in OpenCV's order (k1, k2, p1, p2, k3, k4, k5, k6).
py::object opencv8_extract_distortion(py::handle cam);
// The "parameters" entries of a distortion vector of any shape and length.
py::dict opencv8_distortion_params_dict(py::handle D);
void opencv8_compute_rectification(py::handle self);
py::object opencv8_control_set(py::handle self, py::handle key, py::handle value);

}  // namespace rt
}  // namespace nolu
