// nolu_camera_sdk.filters: the Filter base and the default filter chain.
//
// A filter is a control owner with class attributes SLUG, LABEL and
// OPERATES_ON ("disparity", "depth" or "point_cloud"), the boolean control
// `enabled`, apply(array) and reset(). apply() returns its input unchanged
// (the same object) while the filter is off and otherwise hands the array to
// _process(), which subclasses implement. reset() clears temporal state.
// The kernels live in core/filters and run with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <memory>
#include <string>

#include "core/filters/depth_filters.hpp"
#include "runtime/controls.hpp"
#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

// Implements the Python filter classes and the function that builds the default chain of them.
// Python calls apply(), which looks up `enabled` and then _process() on the object; the built-in
// versions read their control values and pass a small lambda to run_kernel(), which converts the
// array, runs the kernel without the GIL and converts the result back. Settings live in the
// controls declared on each class, and only the temporal filter keeps data between frames. Filter
// is registered before the concrete classes because pybind11 needs a base to be known first.
struct Filter : ControlOwner {
    ~Filter() override;
};
Filter::~Filter() = default;

// These structs add nothing to Filter, but pybind11 maps one C++ type to one Python class, so each
// filter needs a type of its own.
struct SpeckleFilter : Filter {};
struct MedianFilter : Filter {};
struct DepthRangeFilter : Filter {};
struct PointCloudRangeFilter : Filter {};
struct TemporalFilter : Filter {
    // Held per instance, so two temporal filters never mix their histories. One instance should
    // therefore serve one stream of frames.
    nolu::TemporalSmoother smoother;
};

// The three control helpers pack their arguments into keyword arguments under the names Python
// uses, and leave the construction to make_control(). They need the GIL, as they create Python
// objects.
py::object bool_control(bool dflt, const char* label) {
    py::kwargs k;
    k["default"] = dflt;
    k["label"] = label;
    return make_control("BoolControl", k);
}

py::object int_control(int dflt, const char* label, int min, int max, int step, const char* unit) {
    py::kwargs k;
    // One statement chained with comma operators; each assignment is evaluated in turn, so the
    // keys are inserted from left to right.
    k["default"] = dflt, k["label"] = label, k["min"] = min, k["max"] = max, k["step"] = step, k["unit"] = unit;
    return make_control("IntControl", k);
}

py::object float_control(double dflt, const char* label, double min, double max, double step, const char* unit) {
    py::kwargs k;
    k["default"] = dflt, k["label"] = label, k["min"] = min, k["max"] = max, k["step"] = step, k["unit"] = unit;
    return make_control("FloatControl", k);
}

// A result array; empty results keep their shape (an N x 3 cloud with no
// point left is 0 x 3).
py::object to_array(const cv::Mat& m) {
    // With no rows or no columns there is no data to copy, so only the shape is rebuilt, and the
    // dtype is float32 whatever the Mat's type. For example, 0 rows by 3 columns with one channel
    // gives (0, 3), while 0 by 640 with three channels gives (0, 640, 3).
    if (m.rows > 0 && m.cols > 0) return mat_to_array(m);
    std::vector<py::ssize_t> shape{m.rows, m.cols};
    if (m.channels() > 1) shape.push_back(m.channels());
    return py::array(py::dtype::of<float>(), shape);
}

// A size limit of a kernel, given the array's (width, height); throws std::invalid_argument.
using SizeCheck = std::function<void(int width, int height)>;

// Runs `kernel` on the array with the GIL released and returns a new array.
// `limit` (when set) sees the array's shape before anything is copied: a huge
// broadcast view is refused, not expanded. Arrays whose rows are not packed (a
// transposed view) are copied next; C++ argument errors become ValueError.
py::object run_kernel(py::handle array, const char* what, const std::function<cv::Mat(const cv::Mat&)>& kernel,
                      const SizeCheck& limit = {}) {
    // An empty std::function tests as false, so kernels registered without a limit skip this step.
    if (limit) {
        // Only the extent is read here. A 1 x 1 array broadcast to 100000 x 100000 takes almost no
        // memory, but making it contiguous would allocate every element.
        const cv::Size extent = array_extent(array, what);
        try {
            limit(extent.width, extent.height);
        } catch (const std::invalid_argument& e) {
            raise_value_error(e.what());
        }
    }
    // Takes a reference of its own, so the array stays alive until the function returns, including
    // the time the kernel runs without the GIL.
    py::object input = py::reinterpret_borrow<py::object>(array);
    // Objects that are not numpy arrays skip the copy and go to array_to_mat() as they are.
    if (py::isinstance<py::array>(input) && !truthy(input.attr("flags").attr("c_contiguous")))
        input = py::module_::import("numpy").attr("ascontiguousarray")(input);
    // Must happen before the GIL is released, because it reads a Python object.
    const cv::Mat in = array_to_mat(input, what);
    cv::Mat out;
    try {
        // Declared inside the try block on purpose: when the kernel throws, unwinding destroys it
        // and takes the GIL back before the handler raises the Python error. Moving it outside the
        // block would have the handler call Python without the GIL.
        GilRelease nogil;
        out = kernel(in);
    } catch (const std::invalid_argument& e) {
        raise_value_error(e.what());
    }
    // The GIL is held again at this point, as creating the result array requires.
    return to_array(out);
}

double get_float(py::handle self, const char* name) { return py::float_(control_get(self, name)).cast<double>(); }
// Converts as Python's int() does, so a fractional number would be cut towards zero, 3.9 becoming
// 3, rather than be refused.
int get_int(py::handle self, const char* name) { return py::int_(control_get(self, name)).cast<int>(); }

// Registers one concrete filter with a no-argument constructor and its three class attributes,
// then returns the class so that the caller can add _process() and the controls. With Filter as
// the C++ base, the Python class inherits apply(), reset() and the repr.
template <typename T>
py::class_<T, Filter, std::shared_ptr<T>> bind_filter(py::module_& m, const char* name, const char* slug,
                                                      const char* label, const char* operates_on, const char* doc) {
    py::class_<T, Filter, std::shared_ptr<T>> cls(m, name, doc, py::dynamic_attr(), py::metaclass(auto_init_metaclass()));
    refuse_unconstructed(cls);
    cls.def(py::init<>());
    cls.attr("SLUG") = slug;
    cls.attr("LABEL") = label;
    cls.attr("OPERATES_ON") = operates_on;
    return cls;
}

}  // namespace

// The base class and its `enabled` control are set up first, then the five filters in chain order,
// then the chain function.
PYBIND11_MODULE(filters, m) {
    m.doc() = "Filters that the post-processing runs on disparity, depth and point clouds.";
    // Registers ControlOwner, the base of Filter. Without this import pybind11 would fail on the
    // unknown base type and the module would not load.
    py::module_::import("nolu_camera_sdk._controls");

    py::class_<Filter, ControlOwner, std::shared_ptr<Filter>> base(m, "Filter", R"doc(
Base of filters. Subclasses set SLUG, LABEL and OPERATES_ON ("disparity", "depth"
or "point_cloud"), declare their controls and implement _process(array) -> array;
a filter with temporal state also overrides reset(). apply(array) returns the
input itself while `enabled` is off.
)doc", py::dynamic_attr(), py::metaclass(auto_init_metaclass()));
    refuse_unconstructed(base);
    base.def(py::init<>())
        .def(
            "apply",
            [](py::object self, py::object array) -> py::object {
                // Read through the Python attribute on every call, so switching the control takes
                // effect from the next apply().
                if (!truthy(self.attr("enabled"))) return array;
                // An ordinary Python lookup, so a subclass written in Python can override
                // _process() without a C++ trampoline class.
                return self.attr("_process")(array);
            },
            py::arg("array"),
            "The filtered array (a new array; `array` is left as it is), or `array` itself while `enabled`\n"
            "is off. Called by the pipeline's worker thread.")
        .def(
            "_process",
            [](py::object self, py::object) -> py::object {
                // The message names the object's actual class, so a subclass Foo that lacks the
                // method reports "Foo._process() is not implemented".
                PyErr_SetString(PyExc_NotImplementedError,
                                (py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                                 "._process() is not implemented")
                                    .c_str());
                // error_already_set picks up the error set just above; throwing it is how pybind11
                // hands a pending Python error to the caller.
                throw py::error_already_set();
            },
            py::arg("array"))
        .def("reset", [](py::object) {},
            "Forgets any state kept from earlier frames (the pipeline calls it after a calibration change).")
        .def("__repr__", [](py::object self) {
            return "<" + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                   " slug=" + repr(self.attr("SLUG")) + " enabled=" + repr(self.attr("enabled")) + ">";
        });
    // Present on the base so that the repr, which reads SLUG, also works for a subclass that does
    // not set it.
    base.attr("SLUG") = "";
    base.attr("LABEL") = "";
    base.attr("OPERATES_ON") = "";
    // On by default. The median and temporal filters declare `enabled` again below with false as
    // the default, and the other three keep this one.
    declare_controls(base, {{"enabled", bool_control(true, "Enabled")}});

    auto speckle = bind_filter<SpeckleFilter>(
        m, "DisparitySpeckleFilter", "disparity-speckle", "Speckle removal", "disparity",
        "Sets small disconnected disparity blobs (at most max_speckle_size pixels whose neighbours differ by at "
        "most max_diff) to 0, the invalid value.");
    speckle.def(
        "_process",
        [](py::object self, py::object array) {
            // Both controls are read before run_kernel(), since they are Python values and the
            // kernel runs without the GIL. The lambdas may capture them by reference because
            // run_kernel() finishes before this function returns.
            const int size = get_int(self, "max_speckle_size");
            const double diff = get_float(self, "max_diff");
            // The only filter that passes a size check, which takes the blob limit as well as the
            // width and height.
            return run_kernel(
                array, "disparity", [&](const cv::Mat& d) { return nolu::remove_disparity_speckles(d, size, diff); },
                [&](int w, int h) { nolu::check_speckle_input(w, h, size); });
        },
        py::arg("array"));
    declare_controls(speckle, {{"max_speckle_size", int_control(100, "Max speckle size", 0, 10000, 1, "px")},
                               {"max_diff", float_control(1.0, "Max disparity step", 0.0, 16.0, 0.25, "px")}});

    auto median = bind_filter<MedianFilter>(m, "DisparityMedianFilter", "disparity-median", "Median",
                                            "disparity", "Median filter over the disparity map (3 or 5 pixels).");
    median.def(
        "_process",
        [](py::object self, py::object array) {
            const int k = get_int(self, "kernel_size");
            return run_kernel(array, "disparity", [&](const cv::Mat& d) { return nolu::median_disparity(d, k); });
        },
        py::arg("array"));
    // Starting at 3 with a step of 2 and a maximum of 5, the control offers 3 and 5. Both are odd,
    // as a median window needs a centre pixel.
    declare_controls(median, {{"enabled", bool_control(false, "Enabled")},
                              {"kernel_size", int_control(3, "Kernel size", 3, 5, 2, "px")}});

    auto temporal = bind_filter<TemporalFilter>(
        m, "TemporalSmoothingFilter", "disparity-temporal", "Temporal smoothing", "disparity",
        "Exponential smoothing of disparity over frames: alpha * current + (1 - alpha) * previous where both are "
        "valid and differ by at most delta pixels. Keeps the previous output; reset() forgets it.");
    temporal
        .def(
            "_process",
            [](py::object self, py::object array) {
                // The kernel needs the C++ object itself, because apply() on the smoother both
                // uses the previous output and stores the new one.
                auto& f = self.cast<TemporalFilter&>();
                const double alpha = get_float(self, "alpha");
                const double delta = get_float(self, "delta");
                return run_kernel(array, "disparity",
                                  [&](const cv::Mat& d) { return f.smoother.apply(d, alpha, delta); });
            },
            py::arg("array"))
        .def("reset", [](TemporalFilter& f) { f.smoother.reset(); },
            "Forgets the previous output: the next frame passes unsmoothed.")
        .def_property_readonly("_has_state", [](const TemporalFilter& f) { return f.smoother.has_state(); });
    // With the defaults, a current value of 10 and a previous one of 11 differ by less than 2.0
    // and give 0.4 * 10 + 0.6 * 11 = 10.6. An alpha of 1.0 gives the previous frame no weight.
    declare_controls(temporal, {{"enabled", bool_control(false, "Enabled")},
                                {"alpha", float_control(0.4, "Smoothing weight of the new frame", 0.05, 1.0, 0.05, "")},
                                {"delta", float_control(2.0, "Edge threshold", 0.0, 64.0, 0.5, "px")}});

    auto range = bind_filter<DepthRangeFilter>(m, "DepthRangeFilter", "depth-range", "Depth range", "depth",
                                               "Sets depth outside [min_depth_m, max_depth_m], or not finite, to 0.");
    range.def(
        "_process",
        [](py::object self, py::object array) {
            const double lo = get_float(self, "min_depth_m");
            const double hi = get_float(self, "max_depth_m");
            return run_kernel(array, "depth", [&](const cv::Mat& d) { return nolu::clamp_depth_range(d, lo, hi); });
        },
        py::arg("array"));
    // This filter is on by default, so a depth of 120 m becomes 0 unless the maximum is raised
    // from 100.
    declare_controls(range, {{"min_depth_m", float_control(0.0, "Minimum depth", 0.0, 100.0, 0.05, "m")},
                             {"max_depth_m", float_control(100.0, "Maximum depth", 0.0, 1000.0, 0.5, "m")}});

    auto cloud = bind_filter<PointCloudRangeFilter>(
        m, "PointCloudRangeFilter", "point-cloud-range", "Point cloud range", "point_cloud",
        "Drops points that are not finite, have z <= 0, or z outside [min_z_m, max_z_m]: an H x W x 3 cloud keeps "
        "its shape with NaN for dropped points, an N x 3 cloud keeps only the rows that pass.");
    cloud.def(
        "_process",
        [](py::object self, py::object array) {
            const double lo = get_float(self, "min_z_m");
            const double hi = get_float(self, "max_z_m");
            // An N x 3 cloud may lose all its rows here; to_array() then still returns an array
            // with the right number of dimensions.
            return run_kernel(array, "point cloud",
                              [&](const cv::Mat& c) { return nolu::crop_point_cloud(c, lo, hi); });
        },
        py::arg("array"));
    declare_controls(cloud, {{"min_z_m", float_control(0.0, "Minimum z", 0.0, 100.0, 0.05, "m")},
                             {"max_z_m", float_control(100.0, "Maximum z", 0.0, 1000.0, 0.5, "m")}});

    m.def(
        "default_filter_chain",
        []() {
            // The classes are looked up in the module on each call, so a class replaced there from
            // Python is the one that gets built.
            py::object mod = py::module_::import("nolu_camera_sdk.filters");
            py::list chain;
            // The three disparity filters come first, then depth, then the point cloud. With
            // default settings, speckle, depth range and cloud range do work, while median and
            // temporal hand their input back.
            for (const char* name : {"DisparitySpeckleFilter", "DisparityMedianFilter", "TemporalSmoothingFilter",
                                     "DepthRangeFilter", "PointCloudRangeFilter"}) {
                py::object f = mod.attr(name)();
                f.attr("_seed_control_defaults")();
                chain.append(f);
            }
            return chain;
        },
        "A new list of new filters, in the order the post-processing runs them within each stage.");
    nolu::rt::describe_signatures(m);  // after every definition
}
