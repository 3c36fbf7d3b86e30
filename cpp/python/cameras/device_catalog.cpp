// nolu_camera_sdk.cameras.device_catalog: the catalogue records, REGISTRY and
// the SKU lookup.
#include <pybind11/pybind11.h>

#include "runtime/cameras/catalog.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(device_catalog, m) {
    m.doc() = "Camera catalogue: CaptureMode, CameraControl, CameraSpec, REGISTRY and spec_by_sku.";

    // Records first: the spec constants are made of them.
    define_catalog_records(m, py::module_::import("nolu_camera_sdk._controls").attr("Control"));

    // Every constant is built here, once, in dependency order; the spec modules
    // re-export them, so a spec module imported first finds them ready.
    py::dict constants = build_spec_constants(m);
    m.attr("_SPEC_CONSTANTS") = constants;
    for (const char* mod : {"nolu_marveth", "nolu_veskar", "nolu_ivra", "nolu_ivra_mini", "nolu_korvan"})
        py::module_::import((std::string("nolu_camera_sdk.cameras.") + mod).c_str());

    py::tuple registry = py::make_tuple(constants["NOLU_KORVAN"], constants["NOLU_VESKAR"],
                                        constants["NOLU_MARVETH"], constants["NOLU_IVRA"],
                                        constants["NOLU_IVRA_MINI"]);
    m.attr("REGISTRY") = registry;
    // The default registry is bound once, now that it is complete.
    m.def("spec_by_sku", &spec_by_sku, py::arg("sku"), py::arg("registry") = registry,
          "The first spec of `registry` whose skus contain `sku` exactly; None for an empty or unknown SKU.");
    nolu::rt::describe_signatures(m);  // after every definition
}
