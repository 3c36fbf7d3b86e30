// The four neural depth methods (LightStereo, CREStereo initial and combined,
// Metric3D V2): their C++ types and the hooks that the neural bases call
// (_init_extra_state, preprocess, postprocess). Engine, warm-up and submit
// belong to the bases (runtime/inference/base.hpp).
//
// Hooks keep their state in the instance dictionary (_blob_params,
// _params_half, _actual_focal_px, ...) and read module constants (_BLOB_MEAN,
// _BLOB_SCALE) at call time, like every method of the package.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/api.hpp"
#include "runtime/inference/base.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

class LightStereoMethod : public NeuralStereoInference {
public:
    ~LightStereoMethod() override;
};
class CreStereoInitialMethod : public NeuralStereoInference {
public:
    ~CreStereoInitialMethod() override;
};
class CreStereoCombinedMethod : public NeuralStereoInference {
public:
    ~CreStereoCombinedMethod() override;
};
class Metric3DMethod : public NeuralMonoInference {
public:
    ~Metric3DMethod() override;
};

inline constexpr const char* kLiteDisparityModule = "nolu_camera_sdk.inference.inferences.lite_disparity";
inline constexpr const char* kCreOnestageModule = "nolu_camera_sdk.inference.inferences.cre_onestage";
inline constexpr const char* kCreTwostageModule = "nolu_camera_sdk.inference.inferences.cre_twostage";
inline constexpr const char* kMonoMetricModule = "nolu_camera_sdk.inference.inferences.mono_metric";

// Blob constants in the blob's channel order (R, G, B, unused fourth).
py::tuple imagenet_blob_mean();   // LightStereo: ImageNet means on the 0..255 scale
py::tuple imagenet_blob_scale();  // LightStereo: reciprocal ImageNet standard deviations
py::tuple raw_pixel_blob_mean();  // CREStereo, Metric3D: nothing subtracted
py::tuple raw_pixel_blob_scale(); // CREStereo, Metric3D: no scaling

// ---- LightStereo
void lightstereo_init_extra_state(py::handle self);
py::object stereo_pair_preprocess(py::handle self, py::handle canvas_l, py::handle canvas_r);  // (L, R) with _blob_params
py::object lightstereo_postprocess(py::handle self, py::handle raw_output, py::handle canvas_layout);

// ---- CREStereo (both exports give (1, 2, H, W); channel 0 is the disparity)
void cre_initial_init_extra_state(py::handle self);
py::object cre_initial_postprocess(py::handle self, py::handle raw_output, py::handle canvas_layout);
void cre_combined_init_extra_state(py::handle self);
// (init_L, init_R, next_L, next_R): the init pair at half the canvas size,
// resized inside the blob preparation; the half-size parameters are rebuilt
// only when the canvas size changes.
py::object cre_combined_preprocess(py::handle self, py::handle canvas_l, py::handle canvas_r);
py::object cre_combined_postprocess(py::handle self, py::handle raw_output, py::handle canvas_layout);

// ---- Metric3D
void metric3d_init_extra_state(py::handle self);
py::object metric3d_preprocess(py::handle self, py::handle canvas_l, py::handle canvas_r);
// Stores sqrt(fx * fy); a product that is not finite and positive is refused
// (TypeError) and the previous focal length stays.
void metric3d_set_intrinsics(py::handle self, py::handle fx, py::handle fy);
py::object metric3d_postprocess(py::handle self, py::handle raw_output, py::handle canvas_layout);

}  // namespace rt
}  // namespace nolu
