/*
 * Supplies what three depth methods without a neural model show and run: catalogue rows, control
 * definitions and, for SGBM and StereoBM, the matcher itself. The control lists define names and
 * defaults; the rebuild functions read the current values back by those same names, build a new
 * matcher and store it on the Python object as _matcher. The names in a list and in its rebuild
 * must therefore stay in step. The rectify-only method has no matcher, and its submit and
 * postprocess just raise.
 */
#include "runtime/inference/methods.hpp"

#include "core/inference/stereo_matchers.hpp"
#include "runtime/controls.hpp"
#include "runtime/inference/catalogue.hpp"
#include "runtime/inference/matchers.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

RectifyOnly::~RectifyOnly() = default;
Sgbm::~Sgbm() = default;
StereoBMMethod::~StereoBMMethod() = default;

namespace {

// The cast throws if the control's current value does not convert to an int, which ends a rebuild
// before _matcher is replaced.
int int_control(py::handle self, const char* name) { return control_get(self, name).cast<int>(); }

py::object number(int dflt, const char* label, int min, int max, int step, const char* unit = nullptr) {
    py::kwargs kw;
    kw["default"] = dflt;
    kw["label"] = label;
    kw["min"] = min;
    kw["max"] = max;
    kw["step"] = step;
    // Without a unit the keyword is left out, so make_control sees no "unit" at all.
    if (unit) kw["unit"] = unit;
    return make_control("IntControl", kw);
}

// A control that picks from a list: values holds (number, name) pairs and dflt should be one of
// the numbers. No min or max is passed, and step is None because the choices are not a range.
py::object enumeration(int dflt, const char* label, py::tuple values) {
    py::kwargs kw;
    kw["default"] = dflt;
    kw["label"] = label;
    kw["enum_values"] = values;
    kw["step"] = py::none();
    return make_control("IntControl", kw);
}

// Height comes before width, as in the slug: "256x512" is 256 rows by 512 columns. Only the
// rectify-only rows are built from this table; sgbm_variants and bm_variants spell out the same
// sizes, so a change of size has to be made in all three places.
struct CanvasRow {
    const char* slug;
    const char* label;
    int h, w;
};
constexpr CanvasRow kCanvasRows[] = {
    {"256x512", "256×512 (fast)", 256, 512},
    {"360x640", "360×640 (balanced)", 360, 640},
    {"480x720", "480×720 (detailed)", 480, 720},
};

}  // namespace

py::str canvas_label(py::handle self, const char* prefix) {
    // Both attributes must already be set on the object, or the lookup raises AttributeError. With
    // 256 and 512 and the prefix "X" the result is "X (256x512)".
    py::object o = py::reinterpret_borrow<py::object>(self);
    return py::str(std::string(prefix) + " (" + py::str(o.attr("_canvas_h")).cast<std::string>() + "x" +
                   py::str(o.attr("_canvas_w")).cast<std::string>() + ")");
}

// ---- rectify-only

void rectify_only_init(py::handle self, py::handle canvas_size) {
    // Checked before either attribute is assigned, so a size rejected by an exception leaves the
    // object as it was.
    auto [h, w] = check_canvas_size(canvas_size);
    py::object o = py::reinterpret_borrow<py::object>(self);
    o.attr("_canvas_h") = h;
    o.attr("_canvas_w") = w;
}

py::tuple rectify_only_variants() {
    py::list rows;
    for (const auto& r : kCanvasRows) {
        SelectorMeta m;
        // The tiers are the same for each size, since no matching is done. The neural and
        // wizard_visible flags keep their false defaults.
        m.speed_tier = 5;
        m.accuracy_tier = 0;
        m.accuracy_metric = "n/a (no inference)";
        m.summary = "No depth — emit rectified frames only. For calibration sanity-checks and capture.";
        m.tags = {"debug", "capture", "no-inference"};
        m.license = "Apache-2.0";
        m.license_url = "";
        rows.append(canvas_row(r.slug, r.label, r.h, r.w, selector_meta(m)));
    }
    return py::tuple(rows);
}

void rectify_only_submit() {
    // Raising here makes a wrongly routed frame fail loudly instead of yielding a result that
    // looks like depth.
    raise_runtime_error(
        "RectifyOnlyInference.submit() called — pipeline should have taken the bypass branch. This usually means "
        "the worker's rectify-only check is wired wrong; file a bug.");
}

void rectify_only_postprocess() { raise_runtime_error("RectifyOnlyInference.postprocess() called — same bug."); }

// ---- SGBM

py::tuple sgbm_modes() {
    // The numbers come from OpenCV's own constants, so a chosen value can go straight into
    // SgbmParams::mode. They are floats here but the control's default is an int; Python compares
    // the two as equal (2 == 2.0).
    return py::make_tuple(py::make_tuple(static_cast<double>(cv::StereoSGBM::MODE_SGBM), "SGBM"),
                          py::make_tuple(static_cast<double>(cv::StereoSGBM::MODE_HH), "HH"),
                          py::make_tuple(static_cast<double>(cv::StereoSGBM::MODE_SGBM_3WAY), "SGBM_3WAY"),
                          py::make_tuple(static_cast<double>(cv::StereoSGBM::MODE_HH4), "HH4"));
}

// The steps encode OpenCV's rules: disparity counts run 16, 32, 48 and so on because StereoSGBM
// needs a multiple of 16, and block sizes run 3, 5, 7 because it needs an odd number. For P1 and
// P2 the value 0 is a request for an automatic penalty, which sgbm_rebuild resolves.
ControlList sgbm_controls() {
    return {
        {"min_disparity", number(0, "Min disparity", -128, 128, 1, "px")},
        {"num_disparities", number(128, "Num disparities", 16, 512, 16, "px")},
        {"block_size", number(5, "Block size", 3, 21, 2, "px")},
        {"P1", number(0, "P1 (smoothness, 0 = auto)", 0, 4096, 1)},
        {"P2", number(0, "P2 (smoothness, 0 = auto)", 0, 16384, 1)},
        {"disp12_max_diff", number(1, "Disp12 max diff (-1 = off)", -1, 32, 1)},
        {"uniqueness_ratio", number(10, "Uniqueness ratio", 0, 50, 1, "%")},
        {"speckle_window_size", number(100, "Speckle window size", 0, 400, 1)},
        {"speckle_range", number(2, "Speckle range", 0, 32, 1)},
        {"pre_filter_cap", number(63, "Pre-filter cap", 0, 63, 1)},
        {"mode", enumeration(cv::StereoSGBM::MODE_SGBM_3WAY, "Algorithm mode", sgbm_modes())},
    };
}

py::tuple sgbm_variants() {
    auto meta = [](int speed, bool wizard, const char* summary) {
        SelectorMeta m;
        m.speed_tier = speed;
        // Derived from speed: the 256x512 row (speed 4) gets accuracy 1, while the two larger ones
        // (3 and 2) get 2.
        m.accuracy_tier = speed >= 4 ? 1 : 2;
        m.accuracy_metric = "KITTI D1-all ~7-12 % (community estimate)";
        m.summary = summary;
        m.tags = {"classical", "cpu", "no-download", "weight:light"};
        m.wizard_visible = wizard;
        m.license = "Apache-2.0";
        m.license_url = kOpenCvLicenseUrl;
        return selector_meta(m);
    };
    // Only the smallest canvas is marked visible to the wizard.
    return py::make_tuple(
        canvas_row("256x512", "256×512 (fast)", 256, 512,
                   meta(4, true, "Classical CPU stereo. Lower accuracy but no model download, runs anywhere.")),
        canvas_row("360x640", "360×640 (balanced)", 360, 640, meta(3, false, "Classical SGBM at higher resolution.")),
        canvas_row("480x720", "480×720 (detailed)", 480, 720,
                   meta(2, false, "Classical SGBM at the highest supported resolution.")));
}

// Builds a whole new matcher from the current controls instead of changing the one in use. Call it
// again after a control changes, as the matcher holds only the values read here.
void sgbm_rebuild(py::handle self) {
    nolu::SgbmParams p;
    const int bs = int_control(self, "block_size");
    // The penalties are worked out together with the block size, so a changed block size can alter
    // them even when P1 and P2 stay at 0. The raw control values must not be copied into p
    // directly.
    const auto pen = nolu::sgbm_effective_penalties(bs, int_control(self, "P1"), int_control(self, "P2"));
    p.minDisparity = int_control(self, "min_disparity");
    p.numDisparities = int_control(self, "num_disparities");
    p.blockSize = bs;
    p.P1 = pen.P1;
    p.P2 = pen.P2;
    p.disp12MaxDiff = int_control(self, "disp12_max_diff");
    p.uniquenessRatio = int_control(self, "uniqueness_ratio");
    p.speckleWindowSize = int_control(self, "speckle_window_size");
    p.speckleRange = int_control(self, "speckle_range");
    p.preFilterCap = int_control(self, "pre_filter_cap");
    p.mode = int_control(self, "mode");
    std::shared_ptr<SgbmHandle> m = make_sgbm(p);  // throws before anything is replaced
    // Rebinding the attribute drops only this object's reference; code that still holds the old
    // matcher can finish with it.
    py::reinterpret_borrow<py::object>(self).attr("_matcher") = py::cast(m);
}

// ---- StereoBM

py::tuple bm_pre_filter_types() {
    return py::make_tuple(
        py::make_tuple(static_cast<double>(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE), "NORMALIZED_RESPONSE"),
        py::make_tuple(static_cast<double>(cv::StereoBM::PREFILTER_XSOBEL), "XSOBEL"));
}

// Ranges differ from SGBM's where StereoBM is stricter: block and pre-filter sizes start at 5 and
// stay odd, and the pre-filter cap starts at 1, not 0. There is no P1, P2 or mode, as block
// matching has no smoothness term.
ControlList bm_controls() {
    return {
        {"min_disparity", number(0, "Min disparity", -128, 128, 1, "px")},
        {"num_disparities", number(96, "Num disparities", 16, 512, 16, "px")},
        {"block_size", number(9, "Block size", 5, 51, 2, "px")},
        {"pre_filter_type", enumeration(cv::StereoBM::PREFILTER_XSOBEL, "Pre-filter type", bm_pre_filter_types())},
        {"pre_filter_size", number(9, "Pre-filter size", 5, 51, 2, "px")},
        {"pre_filter_cap", number(31, "Pre-filter cap", 1, 63, 1)},
        {"texture_threshold", number(10, "Texture threshold", 0, 2000, 1)},
        {"uniqueness_ratio", number(15, "Uniqueness ratio", 0, 50, 1, "%")},
        {"speckle_window_size", number(100, "Speckle window size", 0, 400, 1)},
        {"speckle_range", number(2, "Speckle range", 0, 32, 1)},
        {"disp12_max_diff", number(-1, "Disp12 max diff (-1 = off)", -1, 32, 1)},
    };
}

py::tuple bm_variants() {
    auto meta = [](int speed, bool wizard, const char* summary) {
        SelectorMeta m;
        m.speed_tier = speed;
        // Fixed for all sizes, unlike in sgbm_variants, where it follows the speed. The speeds 5,
        // 4 and 3 are each one above SGBM's at the same size.
        m.accuracy_tier = 1;
        m.accuracy_metric = "Lowest in catalog (no smoothness term)";
        m.summary = summary;
        m.tags = {"classical", "cpu", "no-download", "low-latency", "weight:light"};
        m.wizard_visible = wizard;
        m.license = "Apache-2.0";
        m.license_url = kOpenCvLicenseUrl;
        return selector_meta(m);
    };
    return py::make_tuple(
        canvas_row("256x512", "256×512 (fast)", 256, 512,
                   meta(5, true, "Fastest classical stereo. CPU-only, lowest quality but no download.")),
        canvas_row("360x640", "360×640 (balanced)", 360, 640,
                   meta(4, false, "Classical block matching at higher resolution.")),
        canvas_row("480x720", "480×720 (detailed)", 480, 720,
                   meta(3, false, "Classical block matching at the highest supported resolution.")));
}

// Two values go to the factory and the other nine through BmHandle::set, whose strings must match
// its parameter names exactly, as an unknown one throws.
void bm_rebuild(py::handle self) {
    std::shared_ptr<BmHandle> m = make_bm(int_control(self, "num_disparities"), int_control(self, "block_size"));
    m->set("minDisparity", int_control(self, "min_disparity"));
    m->set("preFilterType", int_control(self, "pre_filter_type"));
    m->set("preFilterSize", int_control(self, "pre_filter_size"));
    m->set("preFilterCap", int_control(self, "pre_filter_cap"));
    m->set("textureThreshold", int_control(self, "texture_threshold"));
    m->set("uniquenessRatio", int_control(self, "uniqueness_ratio"));
    m->set("speckleWindowSize", int_control(self, "speckle_window_size"));
    m->set("speckleRange", int_control(self, "speckle_range"));
    m->set("disp12MaxDiff", int_control(self, "disp12_max_diff"));
    // Published last: other threads never see a half-configured matcher, and an exception from any
    // setter above leaves the previous one in place.
    py::reinterpret_borrow<py::object>(self).attr("_matcher") = py::cast(m);
}

}  // namespace nolu::rt
