// nolu_camera_sdk.cameras.nolu_ivra_mini: NOLU_IVRA_MINI, built by the catalogue module and
// re-exported here with what the module takes from the others.
#include <pybind11/pybind11.h>

#include "runtime/cameras/catalog.hpp"
#include "runtime/signatures.hpp"

PYBIND11_MODULE(nolu_ivra_mini, m) {
    m.doc() = "NOLU_IVRA_MINI: compact single-eye sibling of IVRA, sharing its sequences.";
    nolu::rt::reexport_from_catalog(m, {"CameraSpec", "NOLU_IVRA", "NOLU_IVRA_MINI"});
    nolu::rt::describe_signatures(m);  // after every definition
}
