// nolu_camera_sdk.inference.inferences.cre_onestage: the single-pass (init
// stage) export of CREStereo.
#include <pybind11/pybind11.h>

#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/neural_catalogues.hpp"
#include "runtime/inference/neural_methods.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Binds CreStereoInitialMethod as a neural stereo class whose variants, extra state and
// postprocessing come from the cre_initial functions in the descriptor. The row keys, wizard key
// and meta function are exposed beside the class, so Python can query the catalogue without
// building a method.
PYBIND11_MODULE(cre_onestage, m) {
    m.doc() = "CREStereo initial depth method (neural stereo, raw 0..255 blobs).";
    m.attr("_VARIANTS") = cre_initial_row_keys();
    m.attr("_WIZARD_KEY") = cre_initial_wizard_key();
    m.def("_cre_onestage_meta", &cre_initial_meta, py::arg("n"), py::arg("h"), py::arg("w"),
          "selector_meta of the row (n iterations, h x w canvas).");
    // The stereo_pair_preprocess function is also the one given to LightStereo, so a change to it
    // reaches both methods.
    bind_neural_method<CreStereoInitialMethod, NeuralStereoInference>(
        m, {"CREStereoInitialInference", "crestereo-initial", "CREStereo Initial", "CREStereo",
            &cre_initial_variants, &cre_initial_init_extra_state, &stereo_pair_preprocess, &cre_initial_postprocess});
    m.attr("CREStereoInitialInference").attr("__doc__") = py::str(
              "CREStereo's first stage alone (neural stereo, ONNX): disparity in pixels.\n"
              "CREStereoInitialInference(variant, engine=None); warmup() loads the model.");
    nolu::rt::describe_signatures(m);  // after every definition
}
