// Discovery of connected cameras: the NoluCameraInfo record and the three
// discovery functions. The collaborators (current_backend,
// fetch_device_profile_json, spec_by_sku, Calibration) are read from the
// device_profile module at each call, so applications and tests can replace them.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kDeviceProfileModule = "nolu_camera_sdk.cameras.device_profile";
inline constexpr const char* kDeviceProfileLogger = "nolu_camera_sdk.cameras.device_profile";

// Adds the record NoluCameraInfo (with from_dict / to_dict) to `m`.
void define_camera_info_record(py::module_& m);

py::list list_connected_nolu_cameras();
py::object get_first_connected_nolu_camera();
py::object get_connected_nolu_camera_by_serial(py::handle serial);

}  // namespace rt
}  // namespace nolu
