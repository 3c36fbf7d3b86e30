// nolu_camera_sdk.inference.inferences.cre_twostage: the combined CREStereo
// export (half-size init pass and full-size refinement in one graph).
#include <pybind11/pybind11.h>

#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/neural_catalogues.hpp"
#include "runtime/inference/neural_methods.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Binds CreStereoCombinedMethod as a neural stereo class driven by the cre_combined functions in
// its descriptor, and exposes the catalogue keys and row metadata next to it. Once the class is on
// the module, its docstring is replaced.
PYBIND11_MODULE(cre_twostage, m) {
    m.doc() = "CREStereo combined depth method (neural stereo, four raw 0..255 blobs).";
    m.attr("_VARIANTS") = cre_combined_row_keys();
    m.attr("_WIZARD_KEYS") = cre_combined_wizard_keys();
    m.attr("_PRESET_TAGS") = py::dict();
    m.def("_cre_twostage_meta", &cre_combined_meta, py::arg("n"), py::arg("h"), py::arg("w"),
          "selector_meta of the row (n iterations, h x w canvas).");
    // This method brings its own preprocess function instead of stereo_pair_preprocess, since its
    // graph takes four blobs rather than one pair. The order of the function pointers decides
    // which step each one serves.
    bind_neural_method<CreStereoCombinedMethod, NeuralStereoInference>(
        m, {"CREStereoCombinedInference", "crestereo-combined", "CREStereo Combined", "CREStereo",
            &cre_combined_variants, &cre_combined_init_extra_state, &cre_combined_preprocess,
            &cre_combined_postprocess});
    m.attr("CREStereoCombinedInference").attr("__doc__") = py::str(
              "CREStereo with its refinement stage (neural stereo, ONNX, four blobs): disparity in pixels.\n"
              "CREStereoCombinedInference(variant, engine=None); warmup() loads the model.");
    nolu::rt::describe_signatures(m);  // after every definition
}
