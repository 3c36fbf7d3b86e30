// Catalogue rows (InferenceVariant, ModelFile) and their "selector_meta",
// built in the fixed key order that the selection interface reads.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

struct SelectorMeta {
    std::string task = "stereo";
    int speed_tier = 1;
    int accuracy_tier = 0;
    std::string min_engine_class = "cpu";
    std::string recommended_engine_class = "cpu";
    double size_mb = 0.0;
    double params_m = 0.0;
    std::vector<std::pair<std::string, int>> published_fps;
    std::string accuracy_metric;
    std::string summary;
    std::vector<std::string> tags;
    bool neural = false;
    bool wizard_visible = false;
    std::string license;
    std::string license_url;
    std::optional<int> min_ram_mb;
};

// A new dictionary with the fifteen keys in order ("min_ram_mb" last when set).
py::dict selector_meta(const SelectorMeta& m);

// A row of a classical or rectify-only method: inference_kwargs
// {"canvas_size": (h, w)}, configurations {"input_size": (h, w), "selector_meta": meta}.
py::object canvas_row(const std::string& slug, const std::string& label, int h, int w, py::dict meta);

// A neural row: one model file; configurations = the descriptive keys in the
// given order, then "input_size" and "selector_meta".
py::object model_row(const std::string& slug, const std::string& label, py::object model_file,
                     const std::vector<std::pair<std::string, py::object>>& descriptive, int h, int w, py::dict meta);

py::object model_file(const std::string& slug, const std::string& filename = "model.onnx",
                      std::optional<std::string> archive_member = std::nullopt);

}  // namespace rt
}  // namespace nolu
