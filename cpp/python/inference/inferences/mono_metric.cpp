// nolu_camera_sdk.inference.inferences.mono_metric: Metric3D V2 (ViT-Small),
// metric depth from one eye scaled by the canvas focal length.
#include <pybind11/pybind11.h>

#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/neural_catalogues.hpp"
#include "runtime/inference/neural_methods.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {
// Binds Metric3DMethod as a neural mono class and extends it with members that the stereo methods
// do not have. The module passes the function below as the last entry of its descriptor, and that
// function sets a fixed input size, an output name and set_intrinsics on the class it is given.
// The focal lengths taken there go to metric3d_set_intrinsics, which sets the depth scale.
void add_metric3d_members(py::handle cls) {
    py::setattr(cls, "INPUT_SIZE", py::make_tuple(504, 504));
    py::setattr(cls, "OUTPUT_NAME", py::str("predicted_depth"));
    // The is_method flag makes Python pass the instance as self; a plain built-in function stored
    // on a class would not be bound. The principal point cx, cy is accepted but dropped, as only
    // fx and fy are forwarded. By the documented formula, fx = 400 and fy = 900 give sqrt(360000)
    // / 1000 = 0.6.
    py::setattr(cls, "set_intrinsics",
                py::cpp_function([](py::object self, py::object fx, py::object fy, py::object,
                                    py::object) { metric3d_set_intrinsics(self, fx, fy); },
                                 py::is_method(cls), py::name("set_intrinsics"), py::arg("fx"), py::arg("fy"),
                                 py::arg("cx") = py::none(), py::arg("cy") = py::none(),
                                 "Takes the canvas focal lengths fx, fy in pixels; depth is rescaled by sqrt(fx * fy) / 1000.\n"
                                 "TypeError for a product that is not finite and positive (previous value kept)."));
}
}  // namespace

PYBIND11_MODULE(mono_metric, m) {
    m.doc() = "Metric3D V2 ViT-Small depth method (neural mono, metric depth).";
    m.attr("_BLOB_MEAN") = raw_pixel_blob_mean();
    m.attr("_BLOB_SCALE") = raw_pixel_blob_scale();
    bind_neural_method<Metric3DMethod, NeuralMonoInference>(
        m, {"Metric3DV2VitSmallInference", "metric3d-v2-vit-small", "Metric3D V2 (ViT-Small)", nullptr,
            &metric3d_variants, &metric3d_init_extra_state, &metric3d_preprocess, &metric3d_postprocess,
            &add_metric3d_members});
    m.attr("Metric3DV2VitSmallInference").attr("__doc__") = py::str(
              "Metric3D V2 ViT-Small (neural mono, ONNX): metric depth in metres from one eye, scaled by\n"
              "the focal length given to set_intrinsics(). Metric3DV2VitSmallInference(variant, engine=None).");
    nolu::rt::describe_signatures(m);  // after every definition
}
