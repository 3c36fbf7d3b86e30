/*
 * Carries classical stereo matchers and neural depth networks from construction to a float32 map
 * cropped to the valid region. On the classical path, classic_init prepares the instance for
 * _rebuild_matcher, and classic_submit computes at once and returns a future that is already
 * complete. On the neural path, neural_init records the choices, neural_warmup opens and checks an
 * engine, and neural_submit passes preprocessed blobs to it, so warm-up has to come first.
 * Ordinary errors during either submit go through failed_future_from_current and end up inside a
 * future. neural_shutdown returns an instance to its state before warm-up, after which it can be
 * warmed up again.
 */
#include "runtime/inference/base.hpp"

#include <algorithm>
#include <cxxabi.h>

#include <string>

#include "core/inference/stereo_matchers.hpp"
#include "runtime/engines/runtime_loading.hpp"
#include "runtime/errors.hpp"
#include "runtime/foreign_text.hpp"
#include "runtime/gil.hpp"
#include "runtime/inference/matchers.hpp"
#include "runtime/inference/model_inputs.hpp"
#include "runtime/inference/model_files.hpp"
#include "runtime/inference/model_staging.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

DepthInference::~DepthInference() = default;
ClassicStereoInference::~ClassicStereoInference() = default;
NeuralStereoInference::~NeuralStereoInference() = default;
NeuralMonoInference::~NeuralMonoInference() = default;

namespace {

// Accepts an instance or a class. A class is used directly, since taking its type would yield the
// metaclass's name in error messages.
std::string type_name(py::handle self) {
    py::handle type = PyType_Check(self.ptr()) ? self : py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    return py::str(type.attr("__name__")).cast<std::string>();
}

// Looks only in the instance dictionary, so class attributes and properties of the same name are
// not found. A missing entry gives a null object, not None, and callers must test for it with !
// before using the result.
py::object instance_attr(py::handle self, const char* name) {
    py::dict d = py::reinterpret_borrow<py::object>(self).attr("__dict__").cast<py::dict>();
    if (d.contains(name)) return d[name];
    return py::object();
}

// bool is a subclass of int and passes PyIndex_Check, so it needs its own refusal; otherwise True
// would be taken as a pad of 1.
long long as_index(py::handle v, const char* what) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        raise_type_error(std::string(what) + " must be an integer; got " + repr_str(v));
    return index_as_int64(v, what);
}

}  // namespace

std::pair<py::object, py::object> check_canvas_size(py::handle canvas_size) {
    const Py_ssize_t n = PyObject_Length(canvas_size.ptr());
    if (n < 0) throw py::error_already_set();  // TypeError: object has no len()
    auto refuse = [&] { raise_value_error("canvas_size must be (H, W) of positive ints; got " + repr_str(canvas_size)); };
    // A third entry, such as a channel count, is refused here rather than ignored.
    if (n != 2) refuse();
    py::object h = py::reinterpret_borrow<py::object>(canvas_size)[py::int_(0)];
    py::object w = py::reinterpret_borrow<py::object>(canvas_size)[py::int_(1)];
    for (py::handle v : {h, w}) {
        // Integers only (numpy integers included); booleans and reals such as 360.0 are refused.
        if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()) || PyFloat_Check(v.ptr())) refuse();
        // The comparison is made between Python ints, so a value too large for a C integer is
        // still judged by its sign instead of overflowing.
        if (!py::bool_(py::int_(py::reinterpret_borrow<py::object>(v)) > py::int_(0))) refuse();
    }
    // The caller's own objects are returned, not converted copies: a numpy integer stays a numpy
    // integer in the stored size.
    return {h, w};
}

// Both LABEL and input_size are read by attribute lookup, so a subclass can replace either one.
// With LABEL "Foo" and input_size (360, 640) the result is "Foo (360x640)".
py::str base_label(py::handle self) {
    py::object label = getattr_or_none(self, "LABEL");
    std::string name = label.is_none() || !truthy(label) ? type_name(self) : py::str(label).cast<std::string>();
    py::tuple size = py::reinterpret_borrow<py::object>(self).attr("input_size");
    return py::str(name + " (" + py::str(size[0]).cast<std::string>() + "x" + py::str(size[1]).cast<std::string>() + ")");
}

py::tuple base_input_size(py::handle self) {
    py::object h = instance_attr(self, "_canvas_h");
    py::object w = instance_attr(self, "_canvas_w");
    // Reached when a subclass skipped the base constructor; the null objects from instance_attr
    // must not get into the tuple below.
    if (!h || !w) raise_runtime_error(type_name(self) + " has no canvas size (its constructor did not set one)");
    return py::make_tuple(h, w);
}

void not_implemented(py::handle self, const char* what) {
    PyErr_SetString(PyExc_NotImplementedError, (type_name(self) + " does not implement " + what).c_str());
    throw py::error_already_set();
}

std::shared_ptr<EventFuture> failed_future_from_current() {
    py::object exc = current_exception_object();
    // Tested before a future exists, so an interrupt or exit request travels up the stack instead
    // of sitting in a result that may be read late or not at all.
    if (!is_ordinary_error(exc)) reraise(exc);
    auto fut = make_event_future();
    fut->set_error(exc);
    return fut;
}

// ---- classical

void classic_init(py::handle self, py::handle canvas_size) {
    // The size is checked before the first assignment, so a bad one leaves the instance untouched.
    // The bound __init__ calls _rebuild_matcher only after this function returns, when the canvas
    // size and control defaults are in place.
    auto [h, w] = check_canvas_size(canvas_size);
    py::object o = py::reinterpret_borrow<py::object>(self);
    o.attr("_canvas_h") = h;
    o.attr("_canvas_w") = w;
    seed_control_defaults(self);
}

py::object classic_control_set(py::handle self, py::handle name, py::handle value) {
    resolve_control(self, name);  // KeyError for an unknown name, before anything changes
    // Has to be read before owner_control_set replaces it, because the rollback below depends on
    // it.
    py::object previous = control_get(self, name);
    py::object stored = owner_control_set(self, name, value);
    try {
        py::reinterpret_borrow<py::object>(self).attr("_rebuild_matcher")();
    } catch (py::error_already_set&) {
        // The matcher keeps its previous build; so does the control.
        store_control_raw(self, name, previous);
        // The caught object owns the rebuild's Python error and the interpreter's error indicator
        // is clear meanwhile, so the rollback can run Python code and the caller still gets the
        // rebuild's failure.
        throw;
    }
    return stored;
}

std::shared_ptr<EventFuture> classic_submit(py::handle self, py::handle canvas_l, py::handle canvas_r) {
    try {
        py::object matcher = py::reinterpret_borrow<py::object>(self).attr("_matcher");
        if (!py::isinstance<StereoMatcherHandle>(matcher))
            raise_type_error(type_name(self) + "._matcher must be a StereoSGBM or StereoBM; got " + repr_str(matcher));
        // This shared pointer keeps the matcher alive while the GIL is released, even if another
        // thread rebuilds and replaces _matcher in that time.
        auto handle = matcher.cast<std::shared_ptr<StereoMatcherHandle>>();
        if (canvas_r.is_none())
            raise_value_error(type_name(self) + " needs a stereo pair: canvas_r is None");
        cv::Mat l = array_to_mat(canvas_l, "canvas_l");
        cv::Mat r = array_to_mat(canvas_r, "canvas_r");
        cv::Mat disp;
        {
            // The inner scope ends the release before the future is made. If compute_mats throws,
            // the guard's destructor likewise re-takes the GIL before the handlers below run, and
            // failed_future_from_current needs it.
            GilRelease nogil;
            disp = handle->compute_mats(l, r);
        }
        auto fut = make_event_future();
        fut->set_native_result({disp});
        return fut;
    } catch (abi::__forced_unwind&) {
        // A forced unwind must not end in a catch (...) that returns: the C++ runtime would
        // terminate the process. It is therefore caught first and passed on.
        throw;
    } catch (...) {
        return failed_future_from_current();
    }
}

py::array classic_postprocess(py::handle self, py::handle raw_output, py::handle canvas_layout) {
    py::object raw = py::module_::import("numpy").attr("asarray")(raw_output);
    if (py::len(raw.attr("shape")) != 2)
        raise_runtime_error("classical disparity must be a 2-D map; got shape " + repr_str(raw.attr("shape")));
    cv::Mat m = array_to_mat(raw, "raw_output");
    py::object layout = py::reinterpret_borrow<py::object>(canvas_layout);
    const long long px = as_index(layout.attr("pad_x"), "pad_x"), py_ = as_index(layout.attr("pad_y"), "pad_y");
    const long long vw = as_index(layout.attr("valid_w"), "valid_w"), vh = as_index(layout.attr("valid_h"), "valid_h");
    // The window is clipped to the map in 64-bit arithmetic before OpenCV sees
    // it: pads and sizes near the int range must not wrap into a huge crop.
    auto span = [](long long start, long long length, int limit) {
        // A negative start moves to 0 without shortening the length. With a limit of 640, start
        // 600 and length 100 give 600 to 640, and start -5 with length 100 gives 0 to 100. Both
        // terms are clamped to the limit before they are added, so the sum cannot overflow.
        const long long lo = std::clamp(start, 0LL, static_cast<long long>(limit));
        const long long hi = lo + std::clamp(length, 0LL, static_cast<long long>(limit));
        return std::pair<int, int>(static_cast<int>(lo), static_cast<int>(std::min(hi, static_cast<long long>(limit))));
    };
    const auto [x0, x1] = span(px, vw, m.cols);
    const auto [y0, y1] = span(py_, vh, m.rows);
    // An empty window skips OpenCV and returns an empty float32 array. span never returns an end
    // below its start, so the dimensions are not negative: pad_x 700 on a map 640 wide gives width
    // 0 and keeps the height.
    if (x1 <= x0 || y1 <= y0) return py::array(py::dtype::of<float>(), std::vector<py::ssize_t>{y1 - y0, x1 - x0});
    return mat_to_array(nolu::disparity_to_float_crop(m, cv::Rect(x0, y0, x1 - x0, y1 - y0)));
}

// ---- neural

void neural_init(py::handle self, py::handle variant, py::handle engine) {
    py::object o = py::reinterpret_borrow<py::object>(self);
    py::object files = getattr_or_none(variant, "files_to_download");
    if (files.is_none() || py::len(files) == 0)
        raise_value_error(type_name(self) + " needs a catalogue row with a model file; got " + repr_str(variant));
    // A class-level INPUT_SIZE wins over the row's "input_size". The same attribute later decides
    // in neural_warmup whether the engine is given a fixed input shape.
    py::object size = getattr_or_none(py::type::of(self), "INPUT_SIZE");
    if (size.is_none()) {
        py::object conf = getattr_or_none(variant, "configurations");
        if (!conf.is_none() && conf.contains("input_size")) size = conf["input_size"];
    }
    if (size.is_none()) raise_value_error(type_name(self) + " has no input size: the row gives no \"input_size\"");
    auto [h, w] = check_canvas_size(size);
    o.attr("_variant") = variant;
    // The default is looked up at each construction, so a changed DEFAULT_ENGINE applies to
    // instances made afterwards.
    o.attr("_engine_choice") = engine.is_none() ? module_attr(kInferenceBaseModule, "DEFAULT_ENGINE") : engine;
    // None means no model is loaded; warm-up, submit and shutdown all branch on it.
    o.attr("_engine") = py::none();
    o.attr("_input_size") = py::make_tuple(h, w);
    // Called last so that the hook can already read the row, engine choice and input size.
    o.attr("_init_extra_state")();
}

py::tuple neural_input_size(py::handle self) {
    py::object s = instance_attr(self, "_input_size");
    if (!s) raise_runtime_error(type_name(self) + " has no input size (its constructor did not run)");
    py::tuple t = s;
    return py::make_tuple(t[0], t[1]);
}

namespace {

// The row's "size_mb" (selector_meta), or 0 when the row gives none.
double row_size_mb(py::handle variant) {
    py::object conf = getattr_or_none(variant, "configurations");
    if (conf.is_none() || !conf.contains("selector_meta")) return 0.0;
    py::object meta = conf["selector_meta"];
    if (!meta.contains("size_mb")) return 0.0;
    return py::float_(meta["size_mb"]).cast<double>();
}

// What an engine said when it could not open a model, as text. Its message may
// carry the file's bytes (a name, a string from the model); when it was not
// UTF-8 the engine's binding raised UnicodeDecodeError instead, whose `object`
// holds the message: decoded with replacement here.
std::string engine_reason(const py::error_already_set& e) {
    if (e.matches(PyExc_UnicodeDecodeError)) {
        py::object raw = getattr_or_none(e.value(), "object");
        if (!raw.is_none() && PyBytes_Check(raw.ptr())) return text_of(lenient_text(raw.cast<std::string>()));
    }
    return error_text(e);
}

// The engine module `name`, imported whole: a Ctrl-C during its first import
// (which imports the runtime) is raised after it, as KeyboardInterrupt.
py::object engine_module(const char* name) {
    py::object module;
    try {
        module = import_holding_interrupt(name);
    } catch (py::error_already_set&) {
        // PyErr_CheckSignals runs pending signal handlers and returns nonzero when one raised. The
        // error caught here is already held by the exception object, so it does not mix with the
        // new one.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // the interrupt, not what it caused
        throw;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return module;
}

}  // namespace

void neural_warmup(py::handle self) {
    py::object o = py::reinterpret_borrow<py::object>(self);
    // A repeated call opens nothing; it only checks that the loaded engine belongs to this
    // process.
    if (py::object loaded = o.attr("_engine"); !loaded.is_none()) {
        require_engine_of_this_process(loaded);
        return;
    }
    py::object files = o.attr("_variant").attr("files_to_download");
    // Only the first file of the row is opened.
    py::object path = find_or_fetch_model_file(py::reinterpret_borrow<py::object>(files)[py::int_(0)], row_size_mb(o.attr("_variant")));
    py::object type = py::type::of(self);
    py::object input_shape = py::none();
    py::object fixed = getattr_or_none(type, "INPUT_SIZE");
    if (!fixed.is_none()) {
        py::tuple hw = neural_input_size(self);
        // A class INPUT_SIZE of (480, 640) becomes (1, 3, 480, 640): one image, three channels,
        // height, width. Without the class attribute the engine receives None.
        input_shape = py::make_tuple(1, 3, hw[0], hw[1]);
    }
    py::object output_name = getattr_or_none(type, "OUTPUT_NAME");
    // Fetched from the Python module at each load, so a factory replaced there is the one used.
    py::object factory = module_attr(kInferenceBaseModule, "_build_engine");
    py::object built;
    try {
        built = factory(py::str(path), o.attr("_engine_choice"), input_shape, output_name);
    } catch (py::error_already_set& e) {
        // An engine that cannot open a file which is not a whole model says so in its
        // own terms; name the file and how to get a fresh one instead.
        if (!e.matches(PyExc_Exception)) throw;
        const std::string problem = model_file_problem(path);
        const std::string message =
            problem.empty() ? unopenable_model_message(path, engine_reason(e)) : damaged_model_message(path, problem);
        // raise_from only sets Python's error indicator, with the engine's error as the cause; the
        // throw after it carries the new error through C++.
        py::raise_from(e, PyExc_FileNotFoundError, message.c_str());
        throw py::error_already_set();
    }
    try {
        check_model_inputs(self, built, path);
    } catch (py::error_already_set&) {
        try {
            built.attr("shutdown")();  // a model that does not fit is not kept
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // the mismatch is the error to report
        }
        // The inner handler has finished, so the current exception is again the failed check, and
        // that is what gets rethrown.
        throw;
    }
    // Assigned only after the check passes, so a failure at any earlier step leaves _engine None
    // and a later warm-up starts over.
    o.attr("_engine") = built;
}

py::object neural_submit(py::handle self, py::handle canvas_l, py::handle canvas_r) {
    // Raised, not stored in a future: nothing is computed with a parent's engine.
    require_engine_of_this_process(getattr_or_none(self, "_engine"));
    try {
        py::object o = py::reinterpret_borrow<py::object>(self);
        py::object engine = o.attr("_engine");
        if (engine.is_none())
            raise_runtime_error(type_name(self) + " has no model loaded: warmup() must run before submit()");
        py::object blobs = o.attr("preprocess")(canvas_l, canvas_r);
        // Each blob becomes one positional argument, so a stereo preprocess returning (left,
        // right) calls submit(left, right). The engine's own return value is handed back
        // unchanged.
        return engine.attr("submit")(*py::tuple(blobs));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return py::cast(failed_future_from_current());
    }
}

void neural_shutdown(py::handle self) {
    py::object o = py::reinterpret_borrow<py::object>(self);
    py::object engine = instance_attr(self, "_engine");
    if (!engine || engine.is_none()) return;
    // Cleared before the engine is shut down, so even a shutdown that raises leaves the method
    // unloaded and a second call does nothing. The local reference keeps the engine alive for the
    // call.
    o.attr("_engine") = py::none();
    engine.attr("shutdown")();
}

py::object build_engine(py::handle model_path, py::handle engine, py::handle input_shape, py::handle output_name) {
    if (!PyUnicode_Check(engine.ptr())) raise_type_error("engine must be text such as \"onnx-cpu\"; got " + repr_str(engine));
    const std::string choice = py::str(engine).cast<std::string>();
    // Splits at the first dash only: "onnx-cpu" gives "onnx" and "cpu", and any further dashes
    // stay in the second part. Without a dash the second part is empty and the choice is refused
    // at the end.
    const auto dash = choice.find('-');
    const std::string family = choice.substr(0, dash);
    const std::string rest = dash == std::string::npos ? std::string() : choice.substr(dash + 1);
    if (family == "onnx" && !rest.empty()) {
        // The module is imported only once its family is chosen, so using one runtime does not
        // require the other to be installed.
        return engine_module("nolu_camera_sdk.engines.ort_runner").attr("OnnxEngine")(
            model_path, py::arg("ep") = rest, py::arg("input_shape") = input_shape, py::arg("output_name") = output_name);
    }
    if (family == "openvino" && !rest.empty()) {
        return engine_module("nolu_camera_sdk.engines.ov_runner").attr("OpenVINOEngine")(
            model_path, py::arg("device") = rest, py::arg("input_shape") = input_shape,
            py::arg("output_name") = output_name);
    }
    raise_value_error("unknown engine " + repr_str(engine) + "; use \"onnx-<provider>\" or \"openvino-<device>\"");
}

py::array crop_to_layout(py::handle map, py::handle canvas_layout) {
    py::module_ np = py::module_::import("numpy");
    py::object a = np.attr("asarray")(map);
    if (py::len(a.attr("shape")) != 2) raise_runtime_error("expected a 2-D map; got shape " + repr_str(a.attr("shape")));
    py::object layout = py::reinterpret_borrow<py::object>(canvas_layout);
    // A negative slice bound would count from the far end of the map in Python, so it is raised to
    // 0.
    auto bound = [](long long v) { return py::int_(std::max(0LL, v)); };
    const long long px = as_index(layout.attr("pad_x"), "pad_x"), py_ = as_index(layout.attr("pad_y"), "pad_y");
    const long long vw = as_index(layout.attr("valid_w"), "valid_w"), vh = as_index(layout.attr("valid_h"), "valid_h");
    // Slices stop at the map's edge: nothing past the buffer is read.
    // Ends are summed as Python ints: no 64-bit wrap for any pad or size.
    py::object rows = py::module_::import("builtins").attr("slice")(bound(py_), bound(py_) + bound(vh));
    py::object cols = py::module_::import("builtins").attr("slice")(bound(px), bound(px) + bound(vw));
    // With pad_y 10 and valid_h 100 on a map 90 rows high, this takes rows 10 to 89. A window
    // wholly outside gives an empty array, not an error.
    py::object crop = a[py::make_tuple(rows, cols)];
    if (!py::str(crop.attr("dtype")).equal(py::str("float32")))
        crop = crop.attr("astype")(np.attr("float32"));
    // A full-width crop is already contiguous and stays a view of the input, so writing to it
    // changes the map. A narrower crop of several rows is copied.
    return np.attr("ascontiguousarray")(crop);
}

}  // namespace nolu::rt
