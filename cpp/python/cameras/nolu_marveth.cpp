// nolu_camera_sdk.cameras.nolu_marveth: NOLU_MARVETH, built by the catalogue module and
// re-exported here with what the module takes from the others.
#include <pybind11/pybind11.h>

#include "runtime/cameras/catalog.hpp"
#include "runtime/signatures.hpp"

PYBIND11_MODULE(nolu_marveth, m) {
    m.doc() = "NOLU_MARVETH: stereo model sharing the flagship's modes and controls.";
    nolu::rt::reexport_from_catalog(m, {"NOLU_KORVAN", "CameraSpec", "_MARVETH_LENSES", "NOLU_MARVETH"});
    nolu::rt::describe_signatures(m);  // after every definition
}
