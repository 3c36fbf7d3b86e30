// Variant catalogues of the four neural depth methods. Rows are built anew on
// every call; the CREStereo catalogues follow their module's _VARIANTS and read
// the wizard and preset tables (_WIZARD_KEY, _WIZARD_KEYS, _PRESET_TAGS) from
// the module at call time.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Licence addresses shown in the rows (settings, one per network).
inline constexpr const char* kLightStereoLicenseUrl = "https://github.com/XiandaGuo/OpenStereo/blob/main/LICENSE";
inline constexpr const char* kCreStereoLicenseUrl = "https://github.com/megvii-research/CREStereo/blob/master/LICENSE";
inline constexpr const char* kMetric3DLicenseUrl = "https://github.com/YvanYin/Metric3D/blob/main/LICENSE";

// Download addresses of the model files (settings, one per row): the default
// MODEL_URLS of nolu_camera_sdk.inference.model_fetch, slug -> https address on
// `host`. CREStereo models come as a .zip holding "<slug>.onnx".
py::dict default_model_urls(const std::string& host);

py::tuple lightstereo_variants();
py::tuple metric3d_variants();

// Row keys (n, (h, w)) in catalogue order: iterations, canvas height and width.
py::tuple cre_initial_row_keys();  // _VARIANTS
py::tuple cre_initial_wizard_key();  // _WIZARD_KEY
py::dict cre_initial_meta(int n, int h, int w);
py::tuple cre_initial_variants();

py::tuple cre_combined_row_keys();          // _VARIANTS
py::frozenset cre_combined_wizard_keys();  // _WIZARD_KEYS
py::dict cre_combined_meta(int n, int h, int w);
py::tuple cre_combined_variants();

}  // namespace rt
}  // namespace nolu
