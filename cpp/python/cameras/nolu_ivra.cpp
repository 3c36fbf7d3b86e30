// nolu_camera_sdk.cameras.nolu_ivra: NOLU_IVRA, built by the catalogue module and
// re-exported here with what the module takes from the others.
#include <pybind11/pybind11.h>

#include "runtime/cameras/catalog.hpp"
#include "runtime/signatures.hpp"

PYBIND11_MODULE(nolu_ivra, m) {
    m.doc() = "NOLU_IVRA: single-eye camera; every flagship mode as a single-eye mode.";
    nolu::rt::reexport_from_catalog(m, {"replace", "CameraSpec", "NOLU_KORVAN", "_MONO_MODES", "NOLU_IVRA"});
    nolu::rt::describe_signatures(m);  // after every definition
}
