// nolu_camera_sdk.cameras.nolu_korvan: the flagship stereo family's spec.
#include <pybind11/pybind11.h>

#include "runtime/cameras/catalog.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Re-exports the flagship spec and its record types from the catalogue module, and adds
// _build_windows_controls, which derives a Windows control table from a V4L2 one; nothing of the
// spec itself is written here.
PYBIND11_MODULE(nolu_korvan, m) {
    m.doc() = "NOLU_KORVAN: the flagship stereo family (108 capture modes, 13 controls, Windows table, 56 SKUs).";
    reexport_from_catalog(m, {"replace", "CameraControl", "CameraSpec", "CaptureMode"});
    m.def("_build_windows_controls", &build_windows_controls, py::arg("controls"),
          "The Windows control table made from a V4L2 control table.");
    reexport_from_catalog(m, {"NOLU_KORVAN"});
    nolu::rt::describe_signatures(m);  // after every definition
}
