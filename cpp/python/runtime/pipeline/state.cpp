// Construction, the calibration copies and their geometry.
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <climits>

#include "runtime/errors.hpp"
#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pipeline/pycall.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

DepthPipeline::~DepthPipeline() {
    // Instances are deallocated with the GIL held; the hook's weak reference can go.
    if (exit_hook_) remove_exit_hook(*exit_hook_);
}

namespace pipeline_detail {

// Read from the Python module at each call, so a value replaced there counts from the next use on;
// an int there works as well as a float.
double module_seconds(const char* name) { return py::float_(module_attr(kPipelineModule, name)).cast<double>(); }

namespace {
// False is no error but means that the caller should use the object's own copy(): the object is no
// numpy array, or array_to_mat refused it with a Python error, which is dropped here.
bool as_mat(py::handle arr, cv::Mat& out) {
    if (!py::isinstance<py::array>(arr)) return false;
    try {
        out = array_to_mat(arr, "image");
        return true;
    } catch (py::error_already_set&) {
        return false;  // an array kind the native path does not take: numpy copies it
    }
}

// The pixels are cloned without the GIL, so other Python threads run meanwhile. The caller must
// hold the array behind `view` for that time, and the new array is made only after the GIL is
// back.
py::object clone_to_array(const cv::Mat& view) {
    cv::Mat copy;
    {
        GilRelease nogil;
        copy = view.clone();
    }
    return mat_to_array(copy);
}
}  // namespace

py::object copy_image(py::handle arr) {
    cv::Mat m;
    if (as_mat(arr, m)) return clone_to_array(m);
    return arr.attr("copy")();
}

// The bounds are added as Python numbers: y = 12 and h = 456 select rows 12:468, so the last row
// taken is 467. On a numpy array the slice is a view, and only the window's pixels are copied.
py::object copy_window(py::handle arr, py::handle y, py::handle x, py::handle h, py::handle w) {
    py::object ye = py::reinterpret_steal<py::object>(PyNumber_Add(y.ptr(), h.ptr()));
    if (!ye) throw py::error_already_set();
    py::object xe = py::reinterpret_steal<py::object>(PyNumber_Add(x.ptr(), w.ptr()));
    if (!xe) throw py::error_already_set();
    py::object rows = py::module_::import("builtins").attr("slice")(y, ye);
    py::object cols = py::module_::import("builtins").attr("slice")(x, xe);
    py::object view = arr[py::make_tuple(rows, cols)];
    return copy_image(view);
}

// Follows Python's `a, b = obj`, including the error texts: one item raises "expected 2, got 1",
// and a third item is asked for just to detect a sequence that is too long.
std::pair<py::object, py::object> unpack2(py::handle obj) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
    if (!it) {
        PyErr_Clear();
        raise_type_error("cannot unpack non-iterable " + std::string(Py_TYPE(obj.ptr())->tp_name) + " object");
    }
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* n = PyIter_Next(it.ptr());
        if (!n) {
            // PyIter_Next returns null both at the end and on failure; only the error indicator
            // tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(n);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

// A value that is no str compares as unequal instead of raising.
bool str_equals(py::handle obj, const char* text) {
    if (!PyUnicode_Check(obj.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// Gives an exact Python float: one that is already exact comes back as the same object, while a
// float subclass or another number is rebuilt from its double value.
py::float_ to_float(py::handle x) {
    if (PyFloat_CheckExact(x.ptr())) return py::reinterpret_borrow<py::float_>(x);
    PyObject* f = PyNumber_Float(x.ptr());
    if (!f) throw py::error_already_set();
    const double v = PyFloat_AsDouble(f);
    Py_DECREF(f);
    return py::float_(v);
}

py::object make_command(const char* type, py::kwargs kwargs) {
    return module_attr(kCommandsModule, type)(**kwargs);
}

// Blocks until the command's event is set or timeout_s has passed, then raises the error stored on
// the command, if it has one. A timeout raises nothing by itself, so a normal return does not
// prove that the command was carried out.
void put_and_wait(PyFifo* q, py::handle cmd, double timeout_s) {
    q->put(py::reinterpret_borrow<py::object>(cmd));
    cmd.attr("event").attr("wait")(py::arg("timeout") = timeout_s);
    py::object err = getattr_or_none(cmd, "error");
    if (truthy(err)) reraise(err);
}

// The command object is returned so that the caller can read what was written to it while it was
// handled.
py::object send_command(PyFifo* q, const char* type,
                        std::initializer_list<std::pair<const char*, py::handle>> fields, double timeout_s) {
    py::object cmd = call_with_keywords(module_attr(kCommandsModule, type), fields);
    put_and_wait(q, cmd, timeout_s);
    return cmd;
}

// Call it only inside a catch block: the bare throw passes on the exception being handled. With
// every_kind false, an exception that is_ordinary_error rejects goes on to the outer handlers
// instead of being returned.
py::object caught(bool every_kind) {
    py::object exc = current_exception_object();
    if (!every_kind && !is_ordinary_error(exc)) throw;
    return exc;
}

}  // namespace pipeline_detail

using namespace pipeline_detail;

namespace {
// A callable without arguments that reads the pipeline anew at each call and
// keeps no strong reference to it (the pipeline owns the components that hold
// these callables; a strong reference would make an uncollectable cycle).
py::object weak_reader(py::handle self, py::object (*read)(DepthPipeline&, py::handle)) {
    py::weakref ref(self);
    return py::cpp_function([ref, read]() -> py::object {
        py::object s = ref();
        // The callable may outlive the pipeline; it then answers None instead of touching a dead
        // object.
        if (s.is_none()) return py::none();
        return read(s.cast<DepthPipeline&>(), s);
    });
}

// Clamps instead of raising on a huge number: 10**30 becomes LONG_MAX. -1 is both a valid value
// and the error mark, so the error indicator decides; on overflow no error is set and the tests
// below choose the limit.
long as_long_clamped(py::handle v) {
    int overflow = 0;
    long r = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LONG_MAX;
    if (overflow < 0) return LONG_MIN;
    return r;
}
}  // namespace

// Reads the dict at each call, so a changed gate counts at once; a name that is not in the dict is
// off.
bool DepthPipeline::gate(const char* name) const {
    PyObject* v = PyDict_GetItemString(stream_enabled_.ptr(), name);  // borrowed
    return v && truthy(v);
}

py::object DepthPipeline::control_value(py::handle self, const char* name) const { return control_get(self, name); }

// Builds the parts in the order of their dependencies: source and method first, then controls,
// gates, calibration and filters, and after them the postprocessor and recorder that receive these
// objects. `self` is the Python object of this same pipeline, needed for attribute lookups,
// controls and weak references.
void DepthPipeline::construct(py::handle self, py::object source, py::object inference, py::object enable_raw,
                              py::object enable_rectified, py::object enable_disparity, py::object enable_depth,
                              py::object enable_cloud, py::object max_output_queue, py::object pipeline_depth,
                              py::object output_drop_policy, py::object photo_mode) {
    // Constructor values that have a control take the control's coercion
    // ('no' is False), checked before anything is built.
    py::object photo = resolve_control(self, py::str("photo_mode")).cast<const ControlDescriptor&>().coerce(photo_mode);
    lifecycle_lock_ = module_attr("threading", "RLock")();
    // 1-2: the frame source and the calibration it carries now.
    py::object src = module_attr(kPipelineModule, "_resolve_source_arg")(source);
    py::object source_cal = src.attr("active_calibration");
    // 3-4: the depth method.
    if (inference.is_none()) inference = self.attr("DEFAULT_INFERENCE");
    // A tuple is spread into positional arguments: ("a", 2) calls build_inference("a", 2). Any
    // other value is taken as a finished method object.
    if (PyTuple_Check(inference.ptr())) {
        py::object build = module_attr("nolu_camera_sdk.inference", "build_inference");
        inference = build(*inference);
    }
    // 5-6
    source_ = src;
    inference_ = inference;
    py::int_ maxq(max_output_queue);
    py::int_ depth(pipeline_depth);
    pipeline_depth_ = depth;
    // At least 1, whatever was passed: 0 and -3 both give 1, while pipeline_depth_ keeps the
    // number as given. With 0 the worker's back-pressure test would hold for an empty deque and
    // its read of the first slot would fail.
    effective_depth_ = std::max<long>(1, as_long_clamped(depth));
    // 7-8
    seed_control_defaults(self);
    self.attr("control_set")("output_drop_policy", output_drop_policy);
    // 9: the gates as passed; dependencies act only through set_stream_enabled.
    py::dict gates;
    gates["raw"] = enable_raw;
    gates["rectified"] = enable_rectified;
    gates["disparity"] = enable_disparity;
    gates["depth"] = enable_depth;
    gates["cloud"] = enable_cloud;
    stream_enabled_ = gates;
    // 10: a deep copy through the dictionary form.
    py::object calibration_cls = module_attr("nolu_camera_sdk.calibration", "Calibration");
    base_calibration_ = calibration_cls.attr("from_dict")(source_cal.attr("to_dict")());
    calibration_override_ = py::none();
    // 11
    filters_ = module_attr("nolu_camera_sdk.filters", "default_filter_chain")();
    // If two filters share a SLUG, the later one wins in this lookup, while filters_ still holds
    // both.
    py::dict by_slug;
    for (auto f : filters_) by_slug[f.attr("SLUG")] = f;
    filters_by_slug_ = by_slug;
    // 12
    calibration_provider_ = weak_reader(self, [](DepthPipeline& p, py::handle) { return p.active_calibration(); });
    info_provider_ = weak_reader(self, [](DepthPipeline& p, py::handle) { return p.info_; });
    postprocessor_ = module_attr("nolu_camera_sdk.pipeline.postprocessor", "Postprocessor")(
        py::arg("calibration_provider") = calibration_provider_, py::arg("inference") = inference_,
        py::arg("filters") = filters_, py::arg("stream_enabled") = stream_enabled_);
    // 13: the queues (a bound of 0 or less is no bound).
    py::object queue_cls = module_attr("nolu_camera_sdk._runtime", "Queue");
    cmd_queue_obj_ = queue_cls(0);
    // The raw pointer is borrowed from the object held beside it, so the two must be replaced
    // together. The same holds for the output queue and both events below.
    cmd_queue_ = cmd_queue_obj_.cast<PyFifo*>();
    long bound = as_long_clamped(maxq);
    output_queue_obj_ = queue_cls(bound > 0 ? bound : 0);
    output_queue_ = output_queue_obj_.cast<PyFifo*>();
    // 14
    worker_.forget();
    py::object event_cls = module_attr("nolu_camera_sdk._runtime", "Event");
    stop_obj_ = event_cls();
    stop_ = stop_obj_.cast<PyEvent*>();
    stopped_obj_ = event_cls();
    stopped_ = stopped_obj_.cast<PyEvent*>();
    // 15-16
    frame_number_ = 0;
    last_pts_us_ = py::int_(0);
    last_source_cal_ = py::none();
    store_control_raw(self, py::str("photo_mode"), photo);
    snapshot_pending_ = false;
    // 17-19
    rectify_pass_ = PyObject_IsInstance(inference_.ptr(),
                                        module_attr("nolu_camera_sdk.inference", "RectifyOnlyInference").ptr()) == 1;
    // PyObject_IsInstance returns -1 on failure, which the comparison with 1 turns into false; the
    // pending Python error is picked up here.
    if (PyErr_Occurred()) throw py::error_already_set();
    // True only when the `submit` that would run is the one written in ClassicStereoInferenceBase.
    // A subclass or an instance with its own `submit` keeps getting colour images.
    grey_input_ = defining_class(inference_, "submit")
                      .is(module_attr("nolu_camera_sdk.inference.base", "ClassicStereoInferenceBase"));
    {
        // The shaped decode counts only if it comes from the same class as decode_to_bgr. A
        // subclass that overrides decode_to_bgr alone makes the two differ, so its own decode is
        // called and not passed over.
        py::object shaped = defining_class(source_, "_decode_shaped");
        shaped_source_ = !shaped.is_none() && shaped.is(defining_class(source_, "decode_to_bgr"));
    }
    is_mono_ = truthy(getattr_or(source_, "is_mono", py::bool_(false)));
    inflight_ = py::module_::import("collections").attr("deque")();
    info_ = py::none();
    // 20-21
    metrics_ = module_attr("nolu_camera_sdk.pipeline.metrics", "MetricsCollector")();
    // Weak for the same reason as in weak_reader, since the pipeline owns the recorder that holds
    // this callable.
    py::weakref ref(self);
    py::object controls_provider = py::cpp_function([ref]() -> py::object {
        py::object s = ref();
        if (s.is_none()) return py::dict();
        return s.attr("_snapshot_camera_controls")();
    });
    recording_ = module_attr("nolu_camera_sdk.pipeline.capture_session", "RecordingController")(
        py::arg("source") = source_, py::arg("info_provider") = info_provider_,
        py::arg("camera_controls_provider") = controls_provider);
}

// Hands out the live object, not a copy: edits made through it change the calibration in effect.
py::object DepthPipeline::active_calibration() const {
    return calibration_override_.is_none() ? base_calibration_ : calibration_override_;
}

// Makes the override active straight away and, unlike publish_calibration, does not rebuild the
// geometry.
py::object DepthPipeline::ensure_calibration_override() {
    if (calibration_override_.is_none()) {
        bool fresh = true;
        calibration_override_ = calibration_edit_target(fresh);
    }
    return calibration_override_;
}

// With an override present, the caller edits the active object in place. Without one it gets a
// copy of the base calibration, with fresh = true, that takes effect only when publish_calibration
// receives it with that flag.
py::object DepthPipeline::calibration_edit_target(bool& fresh) {
    fresh = calibration_override_.is_none();
    if (!fresh) return calibration_override_;
    py::object calibration_cls = module_attr("nolu_camera_sdk.calibration", "Calibration");
    return calibration_cls.attr("from_dict")(base_calibration_.attr("to_dict")());
}

// The geometry comes first: if rebuilding throws, a fresh copy does not become the active
// calibration. An existing override has already been edited in place by then.
void DepthPipeline::publish_calibration(py::handle target, bool fresh) {
    rebuild_geometry_of(target);
    if (fresh) calibration_override_ = py::reinterpret_borrow<py::object>(target);
}

// The order matters: the calibration is fitted to the stream's resolution, the canvas remap is
// computed from that, and the intrinsics are read from the resulting canvas matrix. While info_ is
// None the resolution step is skipped.
void DepthPipeline::rebuild_geometry_of(py::handle handle) {
    py::object cal = py::reinterpret_borrow<py::object>(handle);
    if (!info_.is_none()) {
        py::object width = info_.attr("width");
        // A stereo frame holds both eyes side by side, so a width of 2560 means 1280 per eye; a
        // mono frame keeps its full width.
        py::object eye_w = is_mono_ ? width : py::reinterpret_steal<py::object>(PyNumber_FloorDivide(width.ptr(), py::int_(2).ptr()));
        if (!eye_w) throw py::error_already_set();
        cal.attr("adapt_to_resolution")(eye_w, info_.attr("height"));
    }
    // input_size is height first, while compute_canvas_remap takes the width first.
    auto [canvas_h, canvas_w] = unpack2(inference_.attr("input_size"));
    cal.attr("compute_canvas_remap")(canvas_w, canvas_h);
    py::object P = cal.attr("P_left_canvas");
    // Without a canvas matrix the method keeps the intrinsics it had.
    if (!P.is_none()) {
        auto at = [&](int r, int c) { return to_float(P[py::make_tuple(r, c)]); };
        inference_.attr("set_intrinsics")(py::arg("fx") = at(0, 0), py::arg("fy") = at(1, 1),
                                          py::arg("cx") = at(0, 2), py::arg("cy") = at(1, 2));
    }
}

void DepthPipeline::reset_filters() {
    for (auto f : filters_) f.attr("reset")();
}

// Called for each grabbed frame, so the usual case must be cheap: the source's calibration is
// compared by identity, and only another object is applied. A source that edits its object in
// place is not noticed. last_source_cal_ starts as None, so the first calibration found is applied
// too, which creates an override.
void DepthPipeline::sync_calibration_to_source(py::handle self) {
    if (str_equals(control_value(self, "replay_calibration_mode"), "none")) return;
    py::object target_cal = getattr_or_none(source_, "active_calibration");
    if (target_cal.is_none() || target_cal.is(last_source_cal_)) return;
    py::object patch = target_cal.attr("to_dict")();
    bool fresh = false;
    py::object target = calibration_edit_target(fresh);
    if (str_equals(control_value(self, "replay_calibration_mode"), "exclude_controls")) {
        // Keys listed in SDK_PARAMS leave the patch, so the target keeps its own values for them.
        // The work is done on a copy, and a key absent from the patch is no error.
        py::dict copy = dict_copy(patch);
        for (auto key : target.attr("SDK_PARAMS"))
            if (PyDict_DelItem(copy.ptr(), key.ptr()) != 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            }
        patch = copy;
    }
    target.attr("apply_update")(patch);
    publish_calibration(target, fresh);
    reset_filters();
    // Stored last: if a step above throws, the next call still takes this calibration for a new
    // one.
    last_source_cal_ = target_cal;
}

}  // namespace nolu::rt
