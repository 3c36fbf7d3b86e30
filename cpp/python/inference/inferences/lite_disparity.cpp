// nolu_camera_sdk.inference.inferences.lite_disparity: LightStereo, the fast
// neural stereo network and the pipeline's default method.
#include <pybind11/pybind11.h>

#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/neural_catalogues.hpp"
#include "runtime/inference/neural_methods.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Exposes the ImageNet blob constants and binds LightStereoMethod as a neural stereo class, with
// its variants, extra state, preprocessing and postprocessing supplied as function pointers.
PYBIND11_MODULE(lite_disparity, m) {
    m.doc() = "LightStereo depth method (neural stereo, ImageNet-normalised blobs).";
    m.attr("_BLOB_MEAN") = imagenet_blob_mean();
    m.attr("_BLOB_SCALE") = imagenet_blob_scale();
    // The fourth entry is null here, where the CREStereo modules pass a string.
    bind_neural_method<LightStereoMethod, NeuralStereoInference>(
        m, {"LightStereoInference", "lightstereo", "LightStereo", nullptr, &lightstereo_variants,
            &lightstereo_init_extra_state, &stereo_pair_preprocess, &lightstereo_postprocess});
    // The name looked up must equal the first string of the descriptor above. A mismatch raises
    // AttributeError here, and importing the module then fails.
    m.attr("LightStereoInference").attr("__doc__") = py::str(
              "LightStereo, the pipeline's default depth method (neural stereo, ONNX): disparity in pixels.\n"
              "LightStereoInference(variant, engine=None): variant is a row slug of variants(); engine an engine\n"
              "slug (available_engines()) or None for DEFAULT_ENGINE. warmup() loads the model (FileNotFoundError\n"
              "when its file is missing).");
    nolu::rt::describe_signatures(m);  // after every definition
}
