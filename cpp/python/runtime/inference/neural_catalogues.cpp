/*
 * Builds the catalogue rows of LightStereo, Metric3D and CREStereo, and the table of default
 * download addresses for their models. The first two are written out by hand; CREStereo rows grow
 * from keys of iterations, height and width, which cre_variants reads from a Python module and
 * joins with the metadata computed for each key. The same slug strings name the model in a row and
 * key its address, so both sides have to change together.
 */
#include "runtime/inference/neural_catalogues.hpp"

#include <optional>
#include <string>
#include <vector>

#include "runtime/inference/catalogue.hpp"
#include "runtime/inference/neural_methods.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr const char* kYear2022 = "year:2022";

// Height comes before width here and in the Python tables. Equality compares all three fields.
struct RowKey {
    int n, h, w;
    bool operator==(const RowKey&) const = default;
};

// Gives the nested form (n, (h, w)), for example (5, (240, 320)). The metadata functions look rows
// up in the module globals by this value, so its nesting has to match the keys stored there.
py::tuple key_tuple(const RowKey& k) { return py::make_tuple(k.n, py::make_tuple(k.h, k.w)); }

std::vector<RowKey> keys_from(py::handle table) {
    std::vector<RowKey> keys;
    // Any nesting of sequences (n, (h, w)) will do: the table is a module
    // global that applications may replace.
    for (auto item : table) {
        py::object key = py::reinterpret_borrow<py::object>(item);
        py::object size = key[py::int_(1)];
        // py::int_ converts as Python's int() does, so a numpy integer passes too. A value too
        // large for a C++ int makes the cast throw, which ends the whole build instead of dropping
        // one row.
        keys.push_back({py::int_(key[py::int_(0)]).cast<int>(), py::int_(size[py::int_(0)]).cast<int>(),
                        py::int_(size[py::int_(1)]).cast<int>()});
    }
    return keys;
}

// Crosses every iteration count with every size, iterations outermost: {2, 5} with five sizes
// gives ten keys, the five of 2 first. Rows built from the result keep this order.
py::tuple keys_to_tuple(std::initializer_list<int> iterations, std::initializer_list<std::pair<int, int>> sizes) {
    py::list out;
    for (int n : iterations)
        for (auto [h, w] : sizes) out.append(key_tuple({n, h, w}));
    return py::tuple(out);
}

// "<prefix><n>_<h>x<w>": the model slug of a CREStereo row.
std::string cre_slug(const std::string& prefix, const RowKey& k) {
    // Prefix "cre_twostage_iter" with key 5, 240, 320 gives "cre_twostage_iter5_240x320". The
    // address table and the rows both call this, which keeps their slugs equal.
    return prefix + std::to_string(k.n) + "_" + std::to_string(k.h) + "x" + std::to_string(k.w);
}

// The CREStereo row shape shared by both exports: "iter<n>-<h>x<w>",
// "iter <n> / <h>×<w>", one archived model file, configurations "iter".
py::object cre_row(const RowKey& k, const std::string& file_prefix, py::dict meta) {
    const std::string size = std::to_string(k.h) + "x" + std::to_string(k.w);
    // Used twice below, as the model's slug and, with ".onnx" added, as the name of the file
    // inside the archive. A changed prefix therefore needs archives whose content is renamed as
    // well.
    const std::string file_slug = cre_slug(file_prefix, k);
    return model_row("iter" + std::to_string(k.n) + "-" + size,
                     "iter " + std::to_string(k.n) + " / " + std::to_string(k.h) + "×" + std::to_string(k.w),
                     model_file(file_slug, "model.onnx", file_slug + ".onnx"), {{"iter", py::int_(k.n)}}, k.h, k.w, meta);
}

// Meta is called as meta(n, h, w) and returns the row's metadata dict. The keys come from the
// module's _VARIANTS on each call, not from the cre_*_row_keys functions, so a replaced table
// shows in the next result.
template <class Meta>
py::tuple cre_variants(const char* module, const std::string& file_prefix, Meta meta) {
    py::list rows;
    for (const RowKey& k : keys_from(module_attr(module, "_VARIANTS"))) rows.append(cre_row(k, file_prefix, meta(k.n, k.h, k.w)));
    return py::tuple(rows);
}

// The model slugs of the CREStereo rows of `keys` (iterations, (h, w)).
std::vector<std::string> cre_slugs(const std::string& prefix, py::handle keys) {
    std::vector<std::string> out;
    for (const RowKey& k : keys_from(keys)) out.push_back(cre_slug(prefix, k));
    return out;
}

// lightstereo_variants picks these by position, so reordering them would give rows the wrong
// model. The spelling of the size differs between entries ("256_512", "576x960"), so a slug cannot
// be derived from height and width.
constexpr const char* kLightStereoSlugs[] = {"lightstereo_s_sceneflow_general_opt_256_512",
                                             "lightstereo_s_sceneflow_opt_576x960",
                                             "lightstereo_s_sceneflow_origin_256x512"};
constexpr const char* kMetric3DSlug = "mono_metric_504x504";

}  // namespace

py::dict default_model_urls(const std::string& host) {
    py::dict urls;
    const std::string base = "https://" + host + "/";
    for (const char* slug : kLightStereoSlugs) urls[py::str(slug)] = base + "lightstereo/" + slug + "/model.onnx";
    urls[py::str(kMetric3DSlug)] = base + "metric3d/" + kMetric3DSlug + "/model.onnx";
    // Key 2, 160, 240 ends in "crestereo/crestereo_init_iter2_160x240.zip". These entries are
    // archives, while those above point straight at a model.onnx.
    for (const auto& slug : cre_slugs("crestereo_init_iter", cre_initial_row_keys()))
        urls[py::str(slug)] = base + "crestereo/" + slug + ".zip";
    for (const auto& slug : cre_slugs("cre_twostage_iter", cre_combined_row_keys()))
        urls[py::str(slug)] = base + "crestereo/" + slug + ".zip";
    return urls;
}

// ---- LightStereo

py::tuple lightstereo_variants() {
    // Holds what differs between the rows; values common to the three are set in the loop below.
    // The initialisers are positional, so a new field must go at the same place in each of them.
    struct Row {
        const char* slug;
        const char* label;
        const char* file;
        const char* build;
        int h, w, speed, accuracy;
        const char* min_engine;
        const char* recommended;
        bool published;
        const char* metric;
        const char* summary;
        std::vector<std::string> tags;
        bool wizard;
        std::optional<int> min_ram_mb;
    };
    const Row rows[] = {
        {"s-sceneflow-opt-256x512", "S / SceneFlow / 256×512 (opt)", kLightStereoSlugs[0], "opt",
         256, 512, 5, 3, "cpu", "igpu", true, "SceneFlow EPE 0.73 px", "Fast neural stereo, runs even on your CPU.",
         {"live", "low-latency", "default", "weight:light", "year:2024", "preset:fast"}, true, 50},
        {"s-sceneflow-opt-576x960", "S / SceneFlow / 576×960 (opt)", kLightStereoSlugs[1], "opt", 576,
         960, 3, 4, "igpu", "nvidia", false, "SceneFlow EPE 0.73 px (same weights, higher input)",
         "Same fast model at higher resolution — sharper depth, needs a GPU.", {"high-res", "weight:light", "year:2024"},
         true, std::nullopt},
        {"s-sceneflow-origin-256x512", "S / SceneFlow / 256×512 (origin)", kLightStereoSlugs[2],
         "origin", 256, 512, 5, 3, "cpu", "igpu", true, "SceneFlow EPE 0.73 px",
         "Same weights as the optimized export — kept for compatibility.", {"compat", "weight:light", "year:2024"}, false,
         std::nullopt},
    };
    py::list out;
    for (const Row& r : rows) {
        // A fresh object for each row, so an optional value such as published_fps cannot carry
        // over from the row before.
        SelectorMeta m;
        m.speed_tier = r.speed;
        m.accuracy_tier = r.accuracy;
        m.min_engine_class = r.min_engine;
        m.recommended_engine_class = r.recommended;
        // Also bounds the download: model_size_cap makes 14 × 1.5 + 16 = 37 MiB of it, so a larger
        // export needs a larger number here.
        m.size_mb = 14.0;
        m.params_m = 3.44;
        if (r.published) m.published_fps = {{"nvidia", 58}};
        m.accuracy_metric = r.metric;
        m.summary = r.summary;
        m.tags = r.tags;
        m.neural = true;
        m.wizard_visible = r.wizard;
        m.license = "non-commercial";
        m.license_url = kLightStereoLicenseUrl;
        m.min_ram_mb = r.min_ram_mb;
        out.append(model_row(r.slug, r.label, model_file(r.file),
                             {{"size", py::str("s")}, {"dataset", py::str("sceneflow")}, {"build", py::str(r.build)}}, r.h,
                             r.w, selector_meta(m)));
    }
    return py::tuple(out);
}

// ---- Metric3D

py::tuple metric3d_variants() {
    SelectorMeta m;
    // Set only for this method; the stereo rows leave the task at its default.
    m.task = "mono";
    m.speed_tier = 2;
    m.accuracy_tier = 5;
    m.min_engine_class = "igpu";
    m.recommended_engine_class = "nvidia";
    m.size_mb = 165.0;
    m.params_m = 40.0;
    m.accuracy_metric = "NYUv2 AbsRel ≈ 0.042 / δ1 ≈ 0.980";
    m.summary = "Mono depth from a single eye. Best mono choice for measurement, AR, robotics (uses real camera focal length).";
    m.tags = {"mono", "metric", "single-eye", "ar", "robotics", "weight:balanced", "year:2024"};
    m.neural = true;
    m.wizard_visible = true;
    m.license = "CC0";
    m.license_url = kMetric3DLicenseUrl;
    return py::make_tuple(model_row("vit-small-504x504", "ViT-Small / 504×504", model_file(kMetric3DSlug),
                                    {{"backbone", py::str("vit-small")}}, 504, 504, selector_meta(m)));
}

// ---- CREStereo initial

py::tuple cre_initial_row_keys() {
    // Ten keys from 2 and 5 iterations, then five from 10, whose sizes have 240×320 in place of
    // 160×240. The tuple is copied into a list because tuples cannot be appended to.
    py::list keys(keys_to_tuple({2, 5}, {{160, 240}, {180, 320}, {360, 640}, {480, 640}, {720, 1280}}));
    for (auto key : keys_to_tuple({10}, {{180, 320}, {240, 320}, {360, 640}, {480, 640}, {720, 1280}})) keys.append(key);
    return py::tuple(keys);
}

py::tuple cre_initial_wizard_key() { return key_tuple({2, 160, 240}); }

py::dict cre_initial_meta(int n, int h, int w) {
    const long long pixels = 1LL * h * w;
    // Python equality, so the module's value must be nested tuples: a list with the same numbers
    // is unequal and would leave no row marked for the wizard.
    const bool wizard = module_attr(kCreOnestageModule, "_WIZARD_KEY").equal(key_tuple({n, h, w}));
    SelectorMeta m;
    // The limits are the pixel counts of listed sizes: 38400 is 160×240 and 57600 is 180×320. Thus
    // 2 iterations at 180×320 give 3, and 5 iterations give 3 there but 2 at 360×640.
    m.speed_tier = n == 2 ? (pixels <= 38400 ? 4 : 3) : n == 5 ? (pixels <= 57600 ? 3 : 2) : 1;
    m.accuracy_tier = n <= 2 ? 3 : 4;
    // "cpu" needs both few iterations and the smallest size: 5 iterations at 160×240 already ask
    // for "igpu". Past 230400 pixels (360×640) both classes become "nvidia".
    m.min_engine_class = n <= 2 && pixels <= 38400 ? "cpu" : pixels <= 230400 ? "igpu" : "nvidia";
    m.recommended_engine_class = pixels > 230400 ? "nvidia" : "igpu";
    // Whatever meets neither pair of conditions is balanced, so 5 iterations stay balanced even at
    // 720×1280, and so do 10 at 360×640.
    const char* weight = n <= 2 && pixels <= 76800 ? "weight:light"
                         : n >= 10 && pixels >= 307200 ? "weight:heavy"
                                                       : "weight:balanced";
    m.size_mb = 26.0;
    m.params_m = 7.0;
    if (RowKey{n, h, w} == RowKey{2, 320, 240}) m.published_fps = {{"nvidia", 48}};
    m.accuracy_metric = "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper, combined)";
    m.summary = wizard ? "Neural stereo with sharper edges than LightStereo."
                       : "CREStereo single-pass variant — finer control over the speed/accuracy curve.";
    m.tags = {wizard ? "live" : "advanced", weight, kYear2022};
    m.neural = true;
    m.wizard_visible = wizard;
    m.license = "Apache-2.0";
    m.license_url = kCreStereoLicenseUrl;
    return selector_meta(m);
}

py::tuple cre_initial_variants() { return cre_variants(kCreOnestageModule, "crestereo_init_iter", &cre_initial_meta); }

// ---- CREStereo combined

py::tuple cre_combined_row_keys() {
    return keys_to_tuple({2, 5, 10, 20}, {{240, 320}, {320, 480}, {360, 640}, {480, 640}, {720, 1280}});
}

// Each key must also be among the row keys, or no row will carry it. cre_combined_meta does not
// call this function; it reads the module's _WIZARD_KEYS.
py::frozenset cre_combined_wizard_keys() {
    py::set keys;
    for (RowKey k : {RowKey{2, 240, 320}, RowKey{5, 240, 320}, RowKey{5, 360, 640}, RowKey{10, 480, 640},
                     RowKey{20, 720, 1280}})
        keys.add(key_tuple(k));
    return py::frozenset(keys);
}

py::dict cre_combined_meta(int n, int h, int w) {
    const long long pixels = 1LL * h * w;
    const RowKey key{n, h, w};
    const py::tuple key_obj = key_tuple(key);
    SelectorMeta m;
    // The pixel limit rises with the iteration band: 153600 is 320×480, 230400 is 360×640, 307200
    // is 480×640. So 10 iterations at 480×640 still give 2, at 720×1280 they give 1.
    m.speed_tier = n <= 2    ? (pixels <= 153600 ? 4 : 3)
                   : n <= 5  ? (pixels <= 230400 ? 3 : 2)
                   : n <= 10 ? (pixels <= 307200 ? 2 : 1)
                             : 1;
    m.accuracy_tier = n <= 5 ? 4 : 5;
    m.min_engine_class = "cpu";
    m.recommended_engine_class = "nvidia";
    m.size_mb = 28.0;
    m.params_m = 7.0;

    struct Named {
        RowKey key;
        std::vector<std::string> base_tags;
        const char* summary;
    };
    // Built once, on the first call, and free of Python objects, so it can outlive the
    // interpreter. These texts are tied to fixed keys: replacing _WIZARD_KEYS changes which rows
    // the wizard shows, not their summaries.
    static const Named named[] = {
        {{2, 240, 320}, {"live", "low-latency"}, "Smallest CREStereo rung — runs on plain CPU. Lower latency, less detail."},
        {{5, 240, 320}, {}, "Balanced speed and accuracy."},
        {{5, 360, 640}, {"balanced", "default-family"}, "Strong accuracy at usable speed — good real-time middle ground."},
        {{10, 480, 640}, {"high-accuracy", "capture"}, "Near-best CREStereo accuracy. For careful capture, not live preview."},
        {{20, 720, 1280}, {"high-accuracy", "capture", "max"}, "Highest CREStereo accuracy. Slow even on a high-end GPU."},
    };
    std::vector<std::string> tags = {"advanced"};
    m.summary = "CREStereo combined rung for fine-grained control.";
    for (const Named& row : named) {
        if (!(row.key == key)) continue;
        // An empty list keeps "advanced", so 5 iterations at 240×320 get their own summary but the
        // general tag.
        if (!row.base_tags.empty()) tags = row.base_tags;
        m.summary = row.summary;
    }
    // Tested from light to heavy, and a row too large for its own band falls through to the next:
    // 2 iterations at 360×640 are balanced, at 720×1280 heavy. With 10 iterations up to 480×640 a
    // row carries both balanced and heavy.
    if (n <= 2 && pixels <= 153600) tags.push_back("weight:light");
    else if (n <= 5 && pixels <= 307200) tags.push_back("weight:balanced");
    else if (n <= 10 && pixels <= 307200) tags.insert(tags.end(), {"weight:balanced", "weight:heavy"});
    else tags.push_back("weight:heavy");
    tags.push_back(kYear2022);
    py::object presets = module_attr(kCreTwostageModule, "_PRESET_TAGS");
    // The table's keys must be (n, (h, w)) tuples to be found. Only rows with a preset get a
    // minimum RAM figure; the others leave it unset.
    if (presets.contains(key_obj)) {
        tags.push_back(py::str(presets[key_obj]).cast<std::string>());
        m.min_ram_mb = 100;
    }
    m.tags = tags;
    if (key == RowKey{5, 480, 640}) m.published_fps = {{"nvidia", 11}};
    if (key == RowKey{5, 240, 320}) m.published_fps = {{"cpu", 8}};
    m.accuracy_metric = "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper)";
    m.neural = true;
    // Asks the container itself, so a replacement may be any Python collection of such tuples, not
    // just a frozenset.
    m.wizard_visible = module_attr(kCreTwostageModule, "_WIZARD_KEYS").contains(key_obj);
    m.license = "Apache-2.0";
    m.license_url = kCreStereoLicenseUrl;
    return selector_meta(m);
}

py::tuple cre_combined_variants() { return cre_variants(kCreTwostageModule, "cre_twostage_iter", &cre_combined_meta); }

}  // namespace nolu::rt
