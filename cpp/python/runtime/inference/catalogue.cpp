/*
 * Turns plain C++ catalogue data into the Python objects callers receive. A row starts as a
 * SelectorMeta, which selector_meta flattens into a dictionary; canvas_row or model_row then nests
 * that dictionary in the configurations of a new InferenceVariant. The Python classes are looked
 * up by name in the inference base module at call time, so every function here needs the GIL.
 */
#include "runtime/inference/catalogue.hpp"

#include "runtime/inference/base.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

py::dict selector_meta(const SelectorMeta& m) {
    py::dict d;
    d["task"] = m.task;
    d["speed_tier"] = m.speed_tier;
    d["accuracy_tier"] = m.accuracy_tier;
    d["min_engine_class"] = m.min_engine_class;
    d["recommended_engine_class"] = m.recommended_engine_class;
    d["size_mb"] = py::float_(m.size_mb);
    d["params_m"] = py::float_(m.params_m);
    py::dict fps;
    // An engine listed twice keeps its first position but takes the later rate.
    for (const auto& [engine, rate] : m.published_fps) fps[py::str(engine)] = rate;
    d["published_fps"] = fps;
    d["accuracy_metric"] = m.accuracy_metric;
    d["summary"] = m.summary;
    py::list tags;
    for (const auto& t : m.tags) tags.append(t);
    d["tags"] = tags;
    d["neural"] = py::bool_(m.neural);
    d["wizard_visible"] = py::bool_(m.wizard_visible);
    d["license"] = m.license;
    d["license_url"] = m.license_url;
    // The key is absent, not None, when no minimum is set, so readers must test for it.
    if (m.min_ram_mb) d["min_ram_mb"] = *m.min_ram_mb;
    return d;
}

py::object canvas_row(const std::string& slug, const std::string& label, int h, int w, py::dict meta) {
    py::dict kwargs;
    kwargs["canvas_size"] = py::make_tuple(h, w);
    py::dict conf;
    conf["input_size"] = py::make_tuple(h, w);
    // Stored by reference, not copied: rows given the same dictionary would share later changes.
    conf["selector_meta"] = meta;
    return module_attr(kInferenceBaseModule, "InferenceVariant")(
        py::arg("slug") = slug, py::arg("label") = label, py::arg("inference_kwargs") = kwargs,
        py::arg("configurations") = conf);
}

py::object model_row(const std::string& slug, const std::string& label, py::object file,
                     const std::vector<std::pair<std::string, py::object>>& descriptive, int h, int w, py::dict meta) {
    py::dict conf;
    for (const auto& [k, v] : descriptive) conf[py::str(k)] = v;
    // Written after the descriptive keys, so this value wins if one of them is also called
    // "input_size".
    conf["input_size"] = py::make_tuple(h, w);
    conf["selector_meta"] = meta;
    return module_attr(kInferenceBaseModule, "InferenceVariant")(
        py::arg("slug") = slug, py::arg("label") = label, py::arg("files_to_download") = py::make_tuple(file),
        py::arg("configurations") = conf);
}

py::object model_file(const std::string& slug, const std::string& filename, std::optional<std::string> member) {
    py::object cls = module_attr(kInferenceBaseModule, "ModelFile");
    // The archive_member argument is passed only when set; otherwise the Python class applies its
    // own default.
    if (member) return cls(py::arg("slug") = slug, py::arg("filename") = filename, py::arg("archive_member") = *member);
    return cls(py::arg("slug") = slug, py::arg("filename") = filename);
}

}  // namespace nolu::rt
