// nolu_camera_sdk.cameras.device_profile: connected-camera identity and discovery.
#include <pybind11/pybind11.h>

#include "runtime/cameras/catalog.hpp"
#include "runtime/cameras/discovery.hpp"
#include "runtime/cameras/vendor_lookup.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Publishes the camera info record and three ways to find attached cameras: all of them, the
// first, or one by serial. The lookups draw on the platform backend, the camera-info client and
// the catalogue, whose entry points are first placed in this module as globals.
PYBIND11_MODULE(device_profile, m) {
    m.doc() = "NoluCameraInfo and the discovery of connected cameras through the camera-info service.";

    // What discovery uses, as module globals read at each call.
    m.attr("Calibration") = py::module_::import("nolu_camera_sdk.calibration").attr("Calibration");
    m.attr("current_backend") = py::module_::import("nolu_camera_sdk.platform").attr("current_backend");
    m.attr("fetch_device_profile_json") = py::module_::import(kVendorLookupModule).attr("fetch_device_profile_json");
    py::module_ catalog = py::module_::import(kCatalogModule);
    // These globals are references taken at import. Rebinding spec_by_sku in the catalogue module
    // later does not reach discovery; it has to be rebound in this module.
    m.attr("spec_by_sku") = catalog.attr("spec_by_sku");
    m.attr("CameraSpec") = catalog.attr("CameraSpec");

    define_camera_info_record(m);
    m.def("list_connected_nolu_cameras", &list_connected_nolu_cameras,
          "Every attached camera that the camera-info service and the catalogue identify, in device order.");
    m.def("get_first_connected_nolu_camera", &get_first_connected_nolu_camera,
          "The first identified camera; RuntimeError when there is none.");
    m.def("get_connected_nolu_camera_by_serial", &get_connected_nolu_camera_by_serial, py::arg("serial"),
          "The attached camera with exactly this serial, or None.");
    nolu::rt::describe_signatures(m);  // after every definition
}
