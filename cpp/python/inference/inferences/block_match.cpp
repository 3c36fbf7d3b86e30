// nolu_camera_sdk.inference.inferences.block_match: OpenCV's block matcher as
// a depth method.
#include <pybind11/pybind11.h>

#include "runtime/inference/bind_util.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Builds the Python class for StereoBMMethod through bind_classic_method, handing over its slug,
// labels, controls, variants function and rebuild function in one descriptor. The docstring comes
// afterwards because the class can be looked up on the module only once that call has run.
PYBIND11_MODULE(block_match, m) {
    m.doc() = "StereoBM depth method (classical, CPU, fastest).";
    m.attr("_BM_PRE_FILTER_TYPES") = bm_pre_filter_types();
    bind_classic_method<StereoBMMethod>(m, {"StereoBMInference", "stereo-bm", "StereoBM (classical, CPU, fastest)",
                                            "StereoBM", bm_controls(), &bm_variants, &bm_rebuild});
    m.attr("StereoBMInference").attr("__doc__") = py::str(
              "OpenCV block matching on grey canvases (classical, CPU, fastest): disparity in pixels,\n"
              "-1.0 where no match. StereoBMInference(canvas_size=(height, width)); controls as declared.");
    nolu::rt::describe_signatures(m);  // after every definition
}
