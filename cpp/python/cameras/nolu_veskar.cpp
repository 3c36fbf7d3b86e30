// nolu_camera_sdk.cameras.nolu_veskar: NOLU_VESKAR, built by the catalogue module and
// re-exported here with what the module takes from the others.
#include <pybind11/pybind11.h>

#include "runtime/cameras/catalog.hpp"
#include "runtime/signatures.hpp"

PYBIND11_MODULE(nolu_veskar, m) {
    m.doc() = "NOLU_VESKAR: stereo model sharing the flagship's modes and controls.";
    nolu::rt::reexport_from_catalog(m, {"NOLU_KORVAN", "CameraSpec", "_VESKAR_LENSES", "_VESKAR_MOUNTS", "NOLU_VESKAR"});
    nolu::rt::describe_signatures(m);  // after every definition
}
