// nolu_camera_sdk.cameras.vendor_lookup: the client of the maker's camera-info
// web service.
#include <pybind11/pybind11.h>

#include "runtime/cameras/vendor_lookup.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Sets up the camera-info client: its settings become module globals, and
// fetch_device_profile_json turns a serial into parsed JSON using them. The settings are assigned
// in order, since the request address and the user agent are made from earlier ones.
PYBIND11_MODULE(vendor_lookup, m) {
    m.doc() = R"doc(Camera-info lookup: a camera serial to the maker's JSON description of the unit.

Settings (module globals):
  SERVICE_HOST         host of the camera-info service; _DEVICE_PROFILE_URL is built from it
                       when the module loads, and is what each request reads.
  MAKER_URL            the maker's web address, named in the user agent.
  CA_FILE              None (the system's trust store) or a PEM file of trusted certificates.
_DEVICE_PROFILE_URL, _USER_AGENT and CA_FILE are read at each call.)doc";

    m.attr("SERVICE_HOST") = "camera-info.nolucameras.com";
    m.attr("MAKER_URL") = "https://www.nolucameras.com";
    m.attr("CA_FILE") = py::none();
    // Ends in an open query parameter for the serial number, so a replacement address has to keep
    // that form.
    m.attr("_DEVICE_PROFILE_URL") =
        py::str("https://") + py::str(m.attr("SERVICE_HOST")) + py::str("/api/public/camera-info?serial_number=");

    m.def("_user_agent", &user_agent, "The user agent sent with every request.");
    // Stored once at load: a later change of MAKER_URL does not alter this string until
    // _USER_AGENT itself is assigned again.
    m.attr("_USER_AGENT") = user_agent();
    m.def("fetch_device_profile_json", &fetch_device_profile_json, py::arg("camera_serial"),
          py::arg("timeout") = 10.0,
          "The parsed JSON reply of the camera-info service for `camera_serial`; raises on any failure.");
    nolu::rt::describe_signatures(m);  // after every definition
}
