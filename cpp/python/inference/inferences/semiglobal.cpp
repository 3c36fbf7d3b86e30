// nolu_camera_sdk.inference.inferences.semiglobal: OpenCV's semi-global
// block matcher as a depth method.
#include <pybind11/pybind11.h>

#include "runtime/inference/bind_util.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Publishes the SGBM mode table and binds Sgbm through bind_classic_method, with its controls,
// variants and rebuild function in one descriptor.
PYBIND11_MODULE(semiglobal, m) {
    m.doc() = "SGBM depth method (classical, CPU).";
    m.attr("_SGBM_MODES") = sgbm_modes();
    bind_classic_method<Sgbm>(m, {"SgbmInference", "sgbm", "SGBM (classical, CPU)", "SGBM", sgbm_controls(),
                                  &sgbm_variants, &sgbm_rebuild});
    // Runs after the binder because it looks the class up by name, which must match the
    // descriptor's first string.
    m.attr("SgbmInference").attr("__doc__") = py::str(
              "OpenCV semi-global block matching on grey canvases (classical, CPU): disparity in pixels,\n"
              "-1.0 where no match. SgbmInference(canvas_size=(height, width)); controls as declared.");
    nolu::rt::describe_signatures(m);  // after every definition
}
