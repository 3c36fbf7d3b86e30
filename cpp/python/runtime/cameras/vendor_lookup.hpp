// The camera-info lookup: one HTTPS GET per call, the reply parsed as JSON.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kVendorLookupModule = "nolu_camera_sdk.cameras.vendor_lookup";
inline constexpr const char* kVendorLookupLogger = "nolu_camera_sdk.cameras.vendor_lookup";

// The user agent: "nolu-camera-sdk/<version> (+<maker>)" from the installed
// package's metadata, else "nolu-camera-sdk (+<maker>)". Reads the module's
// MAKER_URL at each call.
py::str user_agent();

// GET <_DEVICE_PROFILE_URL><percent-encoded serial> with the module's
// _USER_AGENT and CA_FILE (read at each call); returns json.loads of the body.
// Raises TimeoutError, ConnectionError (transport, TLS, refused redirect),
// RuntimeError (status outside 200-299), ValueError (body over the cap, bad
// time-out), UnicodeDecodeError or json.JSONDecodeError.
py::object fetch_device_profile_json(py::handle camera_serial, double timeout_s);

}  // namespace rt
}  // namespace nolu
