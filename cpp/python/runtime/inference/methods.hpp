// The rectify-only method and the two classical matchers: their catalogues,
// controls, labels and matcher rebuilds.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/api.hpp"
#include "runtime/inference/base.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

class RectifyOnly : public DepthInference {
public:
    ~RectifyOnly() override;
};
class Sgbm : public ClassicStereoInference {
public:
    ~Sgbm() override;
};
class StereoBMMethod : public ClassicStereoInference {
public:
    ~StereoBMMethod() override;
};

using ControlList = std::vector<std::pair<std::string, py::object>>;

// "<prefix> (<h>x<w>)" from _canvas_h and _canvas_w.
py::str canvas_label(py::handle self, const char* prefix);

// ---- rectify-only
void rectify_only_init(py::handle self, py::handle canvas_size);
py::tuple rectify_only_variants();
[[noreturn]] void rectify_only_submit();
[[noreturn]] void rectify_only_postprocess();

// ---- SGBM
py::tuple sgbm_modes();  // _SGBM_MODES
ControlList sgbm_controls();
py::tuple sgbm_variants();
void sgbm_rebuild(py::handle self);

// ---- StereoBM
py::tuple bm_pre_filter_types();  // _BM_PRE_FILTER_TYPES
ControlList bm_controls();
py::tuple bm_variants();
void bm_rebuild(py::handle self);

// Licence address of OpenCV, shown in the classical rows.
inline constexpr const char* kOpenCvLicenseUrl = "https://opencv.org/license/";

}  // namespace rt
}  // namespace nolu
