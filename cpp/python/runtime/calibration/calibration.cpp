/*
 * Turns a calibration payload of nested Python mappings into intrinsics, rectification maps and
 * finally maps that carry raw eye images into a canvas, and uses these to remap images and to turn
 * disparity into depth and point clouds. Data moves in stages: a payload is parsed and loaded, the
 * lens model's Python hook _compute_rectification is expected to end in store_rectification, and
 * compute_canvas_remap composes the canvas maps from that result. All stages share one
 * CalibrationState, read as a const snapshot and edited through update. Changing an earlier stage
 * drops the canvas, which is rebuilt on demand at the size last requested.
 */
#include "runtime/calibration/calibration.hpp"

#include <cxxabi.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>

#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"
#include "core/image/size_limits.hpp"

namespace nolu::rt {

namespace {

constexpr int kPayloadVersion = 3;
// This control is treated apart from the others: changing it leaves the rectification valid, see
// calibration_control_set.
constexpr const char* kFitControl = "canvas_fit_mode";

std::string type_name(py::handle h) { return py::str(py::type::of(h).attr("__name__")).cast<std::string>(); }

// Seventeen significant digits are enough to tell any two doubles apart, so a message shows the
// exact value that was refused: 0.1 prints as 0.10000000000000001. The longest such text fits well
// within the buffer.
std::string fmt_num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Tests against the abstract class, so mapping types other than dict are accepted as payloads too.
bool is_mapping(py::handle h) { return py::isinstance(h, module_attr("collections.abc", "Mapping")); }
// Tuples count as lists here; other sequences, such as numpy arrays, do not.
bool is_list(py::handle h) { return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()); }

// mapping[key], with a TypeError when `mapping` is not one and a KeyError naming the key.
py::object get_key(py::handle mapping, const char* key, const std::string& where) {
    // The path text in `where` tells the user which level of a deeply nested payload is wrong.
    if (!is_mapping(mapping)) raise_type_error(where + " must be a mapping; got " + type_name(mapping));
    py::str k(key);
    // Asking for the key first gives an error that names both key and place, and keeps a
    // defaultdict from inventing an entry for a missing key.
    if (!mapping.attr("__contains__")(k).cast<bool>()) raise_key_error(where + " lacks " + repr_str(k));
    return mapping.attr("__getitem__")(k);
}

// float(h), raising the conversion's kind (TypeError / ValueError) with a message naming `what`.
double float_of(py::handle h, const std::string& what) {
    // Follows Python's float(), so a numeric string such as "1.5" passes as well as an int.
    PyObject* f = PyNumber_Float(h.ptr());
    if (!f) {
        // The kind of error has to be read before PyErr_Clear drops it, and the error has to be
        // cleared before repr_str runs Python code. Whatever is not a TypeError, such as the
        // OverflowError of a huge int, is raised as a ValueError.
        const bool type_err = PyErr_ExceptionMatches(PyExc_TypeError);
        PyErr_Clear();
        const std::string msg = what + " must be a number; got " + repr_str(h);
        if (type_err) raise_type_error(msg);
        raise_value_error(msg);
    }
    const double v = PyFloat_AS_DOUBLE(f);
    // PyNumber_Float returned a reference owned here; the value is read out before it is given up.
    Py_DECREF(f);
    return v;
}

// Python's json module reads NaN and Infinity, so a payload from a file can hold them. Stopping
// them here keeps them out of the intrinsics, where they would spread into every map.
double finite_float(py::handle h, const std::string& what) {
    const double v = float_of(h, what);
    if (!std::isfinite(v)) raise_value_error(what + " must be finite; got " + repr_str(h));
    return v;
}

long long int_of(py::handle h, const std::string& what) {
    // bool is a subclass of int in Python, so without the first test True would pass as 1. Floats
    // are refused even when whole: 640.0 is not taken as 640.
    if (PyBool_Check(h.ptr()) || !PyLong_Check(h.ptr()))
        raise_type_error(what + " must be an integer; got " + repr_str(h));
    return index_as_int64(h, what);
}

int positive_int(py::handle h, const std::string& what) {
    const long long v = int_of(h, what);
    // The upper bound also guarantees that the cast to int below loses nothing.
    if (v <= 0 || v > 1'000'000) raise_value_error(what + " must be a positive integer; got " + repr_str(h));
    return static_cast<int>(v);
}

// Hands back the very snapshot it checked, so the caller keeps working on data known to be present
// even if the state is replaced meanwhile.
std::shared_ptr<const CalibrationState> need_data(Calibration& cal) {
    auto st = cal.state();
    if (!st->data) raise_runtime_error("calibration holds no data yet — build it with Calibration.from_dict");
    return st;
}

// Runs the lens model's rectification; on error the state before `old` comes back.
void rectify_or_restore(py::handle self, Calibration& cal, const std::shared_ptr<const CalibrationState>& old) {
    try {
        // Looked up through Python, so the override of the lens model's class runs.
        self.attr("_compute_rectification")();
    } catch (abi::__forced_unwind&) {
        // This handler must stand before catch (...), which would otherwise take the unwinding of
        // the thread for an ordinary error and restore the state.
        throw;  // the thread is being ended without the GIL: nothing to restore for it
    } catch (...) {
        // Publishing the whole old snapshot brings size, intrinsics, rectification and canvas back
        // together, so no mixture of old and new is left.
        cal.publish(old);
        throw;
    }
}

// Raises ValueError from a RuntimeError of the rectification: bad payload content.
template <class F>
void as_payload_error(F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        // Other kinds of error, such as a TypeError from the lens model's own code, go on
        // unchanged.
        if (!e.matches(PyExc_RuntimeError)) throw;
        // raise_from only sets the Python error, with the RuntimeError as its cause; the throw
        // below carries it through the C++ frames. For example, a stereo payload whose two eyes
        // coincide has no positive baseline, and the loader's user sees that as a ValueError.
        py::raise_from(e, PyExc_ValueError,
                       ("calibration payload gives no usable rectification: " + py::str(e.value()).cast<std::string>())
                           .c_str());
        throw py::error_already_set();
    }
}

// Works on a clone, since copying a cv::Mat shares its elements and K must stay as it was. Focal
// length and skew scale plainly; the principal point is shifted by half a pixel before and after.
// Halving an image 640 wide with cx = 319.5 gives (319.5 + 0.5) * 0.5 - 0.5 = 159.5, again the
// exact centre of 320 columns.
cv::Mat scaled_K(const cv::Mat& K, double sx, double sy) {
    cv::Mat out = K.clone();
    out.at<double>(0, 0) *= sx;
    out.at<double>(0, 1) *= sx;
    out.at<double>(1, 1) *= sy;
    // Pixel centres sit at integer positions: a pixel edge stays an edge.
    out.at<double>(0, 2) = (K.at<double>(0, 2) + 0.5) * sx - 0.5;
    out.at<double>(1, 2) = (K.at<double>(1, 2) + 0.5) * sy - 0.5;
    return out;
}


}  // namespace

// ---------------------------------------------------------------- arrays

void raise_assertion_error() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

py::object frozen_array(const cv::Mat& m) {
    // An empty matrix stands for "not there" in the state and reaches Python as None.
    if (m.empty()) return py::none();
    py::array a = mat_to_array(m);
    // numpy refuses writes to the array from here on, so a caller cannot edit a published result
    // by accident.
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

cv::Mat as_f64(py::handle obj, const char* what) {
    py::object arr = module_attr("numpy", "ascontiguousarray")(obj, py::arg("dtype") = "float64");
    // Anything not 2-D is flattened into a single row: a vector of 5 coefficients becomes 1 x 5,
    // while a 3 x 3 matrix keeps its shape.
    if (py::len(arr.attr("shape")) != 2) arr = arr.attr("reshape")(1, -1);
    // The clone owns its memory, so the result stays valid once the temporary numpy array is gone.
    return array_to_mat(arr, what).clone();
}

// The payload stores one focal length and an aspect ratio: with f = 800 and ar = 1.01 the vertical
// focal length is 808. Skew is taken as zero.
cv::Mat CalibrationData::Eye::K() const {
    return (cv::Mat_<double>(3, 3) << f, 0, cx, 0, f * ar, cy, 0, 0, 1);
}

// Starts from an empty snapshot instead of a null pointer, so the functions below can dereference
// state() straight away and need to test only its fields.
Calibration::Calibration() : state_(std::make_shared<const CalibrationState>()) {}
Calibration::~Calibration() = default;

Calibration& calibration_of(py::handle self) {
    try {
        // The cast's own error is turned into a TypeError that names the type received.
        return self.cast<Calibration&>();
    } catch (const py::cast_error&) {
        raise_type_error("expected a Calibration; got " + type_name(self));
    }
}

// ---------------------------------------------------------------- payload

namespace {

// What one camera entry yields before the two eyes are compared. The entry itself is kept because
// the right eye's extrinsics are read from it later, once both eyes are known.
struct ParsedEye {
    CalibrationData::Eye eye;
    cv::Size size;
    std::string lens_model;
    py::object entry;
};

// Reads one entry from the outside in and raises at the first problem. `self` is needed only for
// the lens model's hook that picks out the distortion coefficients.
ParsedEye parse_eye(py::handle self, py::handle cam, const std::string& where) {
    ParsedEye p;
    p.entry = py::reinterpret_borrow<py::object>(cam);
    const int w = positive_int(get_key(cam, "image_width", where), where + " 'image_width'");
    const int h = positive_int(get_key(cam, "image_height", where), where + " 'image_height'");
    // Checked while parsing, before any map of this size is computed.
    check_map_size(w, h, where + " image size");
    p.size = cv::Size(w, h);
    py::object model = get_key(cam, "model", where);
    py::object name = get_key(model, "polymorphic_name", where + " 'model'");
    if (!PyUnicode_Check(name.ptr()))
        raise_type_error(where + " lens model name must be a string; got " + repr_str(name));
    p.lens_model = name.cast<std::string>();
    const std::string pw = where + " 'model' → 'ptr_wrapper'";
    // The parameters sit at model, ptr_wrapper, data, parameters. Each get_key call has its own
    // path text, so the error says at which level the nesting broke off.
    py::object params = get_key(get_key(get_key(model, "ptr_wrapper", where + " 'model'"), "data", pw), "parameters",
                                pw + " → 'data'");
    const std::string pwhere = where + " parameters";
    // A parameter is a mapping whose "val" holds the number; its other members are ignored.
    auto val = [&](const char* key) {
        return finite_float(get_key(get_key(params, key, pwhere), "val", pwhere + " " + repr_str(py::str(key))),
                            where + " " + key);
    };
    p.eye.f = val("f");
    p.eye.ar = val("ar");
    p.eye.cx = val("cx");
    p.eye.cy = val("cy");
    if (p.eye.f <= 0) raise_value_error(where + " focal length 'f' must be positive; got " + fmt_num(p.eye.f));
    // The ratio is multiplied into the vertical focal length, so zero or less would give a camera
    // matrix that cannot be used.
    if (p.eye.ar <= 0) raise_value_error(where + " aspect ratio 'ar' must be positive; got " + fmt_num(p.eye.ar));
    // Which coefficients exist, and in what order, is known only to the lens model's class, so its
    // Python hook extracts them.
    cv::Mat D = as_f64(self.attr("_extract_distortion")(cam), "distortion");
    // A hook may return a column or a matrix. One channel and one row make the loop below, which
    // walks columns only, reach every coefficient: 5 x 1 becomes 1 x 5.
    D = D.reshape(1, 1).clone();
    for (int i = 0; i < D.cols; ++i)
        if (!std::isfinite(D.at<double>(0, i)))
            raise_value_error(where + " distortion coefficients must be finite");
    p.eye.D = D;
    return p;
}

// Builds a new CalibrationData and leaves the calibration's state alone, so a payload that fails
// halfway changes nothing. Callers load the result afterwards.
std::shared_ptr<CalibrationData> parse_payload(py::handle self, py::handle payload) {
    if (!is_mapping(payload)) raise_type_error("calibration payload must be a mapping; got " + type_name(payload));
    py::object cams = get_key(payload, "cameras", "calibration payload");
    if (!is_list(cams)) raise_type_error("calibration payload 'cameras' must be a list; got " + type_name(cams));
    const auto n = py::len(cams);
    if (n < 1 || n > 2)
        raise_value_error("calibration payload must hold one or two camera entries; got " + std::to_string(n));
    std::optional<ParsedEye> left, right;
    for (size_t i = 0; i < n; ++i) {
        py::object cam = cams[py::int_(i)];
        const std::string where = "camera entry " + std::to_string(i);
        py::object role = get_key(cam, "role", where);
        // A role that is not a string becomes the empty string and is refused by the next test,
        // whose message shows the original value.
        const std::string r = PyUnicode_Check(role.ptr()) ? role.cast<std::string>() : std::string();
        if (r != "left" && r != "right")
            raise_value_error(where + " 'role' must be 'left' or 'right'; got " + repr_str(role));
        // The role decides the slot, so the entries may come in either order. A slot that is
        // already filled means the same role twice.
        auto& slot = r == "left" ? left : right;
        if (slot) raise_value_error("calibration payload holds two " + repr_str(role) + " camera entries");
        slot = parse_eye(self, cam, "camera " + repr_str(role));
    }
    // A single-eye calibration is a lone left entry; a lone right one is refused.
    if (!left) raise_value_error("calibration payload has no 'left' camera entry");
    auto data = std::make_shared<CalibrationData>();
    // Model and size are taken from the left eye for both; the checks below make sure the right
    // eye agrees.
    data->lens_model = left->lens_model;
    data->native_size = left->size;
    data->left = left->eye;
    data->is_stereo = right.has_value();
    if (right) {
        if (right->lens_model != left->lens_model)
            raise_value_error("camera entries name different lens models: '" + left->lens_model + "' and '" +
                              right->lens_model + "'");
        if (right->size != left->size)
            raise_value_error("camera entries have different image sizes");
        data->right = right->eye;
        py::object ext = get_key(right->entry, "extrinsics", "camera 'right'");
        const char* rk[] = {"rx", "ry", "rz"};
        const char* tk[] = {"x", "y", "z"};
        for (int i = 0; i < 3; ++i) {
            data->rvec[i] = finite_float(get_key(ext, rk[i], "camera 'right' extrinsics"), std::string("extrinsics ") + rk[i]);
            data->tvec[i] = finite_float(get_key(ext, tk[i], "camera 'right' extrinsics"), std::string("extrinsics ") + tk[i]);
        }
        // Pose of the right eye in the left frame (x_left = Rp x_right + t) to OpenCV's
        // left-to-right transform (x_right = R x_left + T).
        cv::Mat Rp;
        // Rodrigues turns the vector (axis times angle in radians) into a matrix. A rotation's
        // inverse is its transpose, so x_right = Rp^T (x_left - t), which gives R = Rp^T and T =
        // -Rp^T t. With no rotation and t = (0.1, 0, 0), T is (-0.1, 0, 0).
        cv::Rodrigues(cv::Mat(data->rvec), Rp);
        data->R = Rp.t();
        data->T = -data->R * cv::Mat(data->tvec);
    }
    return data;
}

// Builds the state of freshly loaded data: native size and intrinsics, no rectification yet.
void load_state(CalibrationState& s, std::shared_ptr<const CalibrationData> data) {
    s.image_size = data->native_size;
    // The matrices are computed before `data` is moved into the state below; after the move the
    // pointer is empty.
    s.K_left = data->left.K();
    s.K_right = data->is_stereo ? data->right.K() : cv::Mat();
    s.data = std::move(data);
    // The earlier rectification may still be in s.rect, so the flag is what tells readers not to
    // use it. The canvas request is kept, which lets the canvas be rebuilt at the same size for
    // the new data.
    s.rect_stale = true;
    s.canvas.reset();
}

py::object sdk_params(py::handle self) { return py::type::of(self).attr("SDK_PARAMS"); }

// The value a payload's control entry is stored as: floats as given (finite only,
// range not applied), other controls through their own coercion.
py::object payload_control_value(py::handle self, py::handle key, py::handle value) {
    py::object desc = resolve_control(self, key);
    // Only float controls get the special handling; what other types accept is left to the
    // control's descriptor.
    if (py::str(desc.attr("value_type")).cast<std::string>() == "float") {
        const std::string what = py::str(key).cast<std::string>();
        return py::float_(finite_float(value, what));
    }
    return desc.attr("coerce")(value);
}

// Declared ahead because merge and merge_cameras call each other.
py::object merge(py::handle base, py::handle patch);

// Pairs entries by role, not by position. With a base of left and right, a patch holding only
// {role: right, extrinsics: ...} changes the right entry and leaves the left one whole. A patch
// entry without a role, or with one not found, is appended; if that makes more than two,
// parse_payload refuses the result.
py::list merge_cameras(py::handle base, py::handle patch) {
    py::list out;
    for (auto c : base) out.append(c);
    for (auto pc : patch) {
        bool merged = false;
        if (is_mapping(pc) && pc.attr("__contains__")("role").cast<bool>()) {
            for (size_t i = 0; i < py::len(out); ++i) {
                py::object bc = out[i];
                if (is_mapping(bc) && bc.attr("__contains__")("role").cast<bool>() &&
                    bc.attr("__getitem__")("role").equal(pc.attr("__getitem__")("role"))) {
                    out[i] = merge(bc, pc);
                    merged = true;
                    break;
                }
            }
        }
        if (!merged) out.append(pc);
    }
    return out;
}

// Mappings are merged level by level and anything else in the patch replaces the old value. A
// patch of {"val": 810} for "f" therefore keeps that parameter's "state". Lists are replaced
// whole, except "cameras". Keys can be added or changed but not removed.
py::object merge(py::handle base, py::handle patch) {
    py::dict out = dict_copy(base);
    for (auto item : py::reinterpret_borrow<py::object>(patch).attr("items")()) {
        py::object k = item[py::int_(0)], v = item[py::int_(1)];
        if (out.contains(k)) {
            py::object cur = out[k];
            if (py::str(k).equal(py::str("cameras")) && is_list(cur) && is_list(v)) {
                out[k] = merge_cameras(cur, v);
                continue;
            }
            if (is_mapping(cur) && is_mapping(v)) {
                out[k] = merge(cur, v);
                continue;
            }
        }
        out[k] = v;
    }
    return out;
}

// Reads just the name in the first entry, because the class must be chosen before the full parse,
// which calls hooks of that class. That all entries agree on the name is checked later in
// parse_payload.
std::string payload_lens_model(py::handle payload) {
    py::object cams = get_key(payload, "cameras", "calibration payload");
    if (!is_list(cams)) raise_type_error("calibration payload 'cameras' must be a list; got " + type_name(cams));
    if (py::len(cams) == 0) raise_value_error("calibration payload must hold one or two camera entries; got 0");
    py::object name = get_key(get_key(cams[py::int_(0)], "model", "camera entry 0"), "polymorphic_name",
                              "camera entry 0 'model'");
    if (!PyUnicode_Check(name.ptr()))
        raise_type_error("camera entry 0 lens model name must be a string; got " + repr_str(name));
    return name.cast<std::string>();
}

}  // namespace

void calibration_init(py::handle self, py::handle canvas_fit_mode) {
    // Defaults go in first so that an explicit mode overrides its default; None leaves the default
    // in place.
    seed_control_defaults(self);
    if (!canvas_fit_mode.is_none()) owner_control_set(self, py::str(kFitControl), canvas_fit_mode);
}

py::object calibration_from_dict(py::handle payload) {
    if (!is_mapping(payload)) raise_type_error("calibration payload must be a mapping; got " + type_name(payload));
    const std::string name = payload_lens_model(payload);
    // The table that register_calibration fills, from lens model name to class.
    py::dict registry = module_attr(kCalibrationBaseModule, "_LENS_MODELS");
    if (!registry.contains(py::str(name))) {
        std::string avail;
        for (auto k : registry) avail += (avail.empty() ? "" : ", ") + repr_str(k.first);
        raise_key_error("unknown lens model " + repr_str(py::str(name)) + "; available: " + avail);
    }
    py::object cls = registry[py::str(name)];
    py::dict kwargs;
    // Only controls the class declares are taken from the payload's top level; one that is missing
    // is not passed, so the constructor sets its own default.
    for (auto key : cls.attr("SDK_PARAMS"))
        if (payload.attr("__contains__")(key).cast<bool>()) kwargs[key] = payload.attr("__getitem__")(key);
    py::object inst = cls(**kwargs);
    Calibration& cal = calibration_of(inst);
    auto data = parse_payload(inst, payload);
    // Must come before the rectification: store_rectification reads from the loaded data whether
    // there are two eyes.
    cal.update([&](CalibrationState& s) { load_state(s, data); });
    // No rollback is needed on failure, since the new instance has not been handed to anyone.
    as_payload_error([&] { inst.attr("_compute_rectification")(); });
    return inst;
}

// Writes the data as it was loaded, at native size, even after adapt_to_resolution. The pose goes
// out as the original rvec and tvec and not as the inverted R and T, so saving and loading again
// does not accumulate rounding.
py::dict calibration_to_dict(py::handle self) {
    Calibration& cal = calibration_of(self);
    auto st = need_data(cal);
    const CalibrationData& d = *st->data;
    py::list cams;
    auto camera = [&](const char* role, const CalibrationData::Eye& e, bool with_pose) {
        py::dict params;
        // The shape that parse_eye reads back, which takes "val" and skips "state".
        auto entry = [](double v) {
            py::dict e;
            e["val"] = v;
            e["state"] = 0;
            return e;
        };
        params["f"] = entry(e.f);
        params["ar"] = entry(e.ar);
        params["cx"] = entry(e.cx);
        params["cy"] = entry(e.cy);
        // The coefficients belong to the shared snapshot. The hook receives a copy, so nothing it
        // does to the array can alter published data.
        cv::Mat D = e.D.clone();
        py::object dist = self.attr("_distortion_params_dict")(mat_to_array(D).attr("reshape")(-1));
        // The hook names the coefficients, and they join f, ar, cx and cy in the same mapping.
        for (auto item : dist.attr("items")()) params[item[py::int_(0)]] = item[py::int_(1)];
        py::dict data, wrapper, model, cam;
        data["parameters"] = params;
        wrapper["data"] = data;
        model["polymorphic_name"] = d.lens_model;
        model["ptr_wrapper"] = wrapper;
        cam["role"] = role;
        cam["image_width"] = d.native_size.width;
        cam["image_height"] = d.native_size.height;
        cam["model"] = model;
        if (with_pose) {
            py::dict ext;
            ext["rx"] = d.rvec[0];
            ext["ry"] = d.rvec[1];
            ext["rz"] = d.rvec[2];
            ext["x"] = d.tvec[0];
            ext["y"] = d.tvec[1];
            ext["z"] = d.tvec[2];
            cam["extrinsics"] = ext;
        }
        cams.append(cam);
    };
    camera("left", d.left, false);
    // Only the right entry has extrinsics, because the left eye is the reference frame.
    if (d.is_stereo) camera("right", d.right, true);
    py::dict out;
    out["version"] = kPayloadVersion;
    out["cameras"] = cams;
    // Controls lie at the top level beside "cameras", where calibration_from_dict looks for them.
    for (auto key : sdk_params(self)) out[key] = control_get(self, key);
    return out;
}

// Works in two phases: merge, parse and check everything first, then store and rectify with a
// rollback. An error in the first phase has touched nothing.
void calibration_apply_update(py::handle self, py::handle patch) {
    Calibration& cal = calibration_of(self);
    if (!is_mapping(patch)) raise_type_error("calibration patch must be a mapping; got " + type_name(patch));
    // With no data loaded yet the base is empty, so the patch must be a complete payload by
    // itself.
    py::object base = cal.state()->data ? py::object(calibration_to_dict(self)) : py::object(py::dict());
    py::object merged = merge(base, patch);
    const std::string name = payload_lens_model(merged);
    py::object own = py::type::of(self).attr("POLYMORPHIC_NAME");
    // The hooks belong to this object's class, so another lens model would need another object.
    if (!py::str(name).equal(own))
        raise_value_error("a calibration patch cannot change the lens model from " + repr_str(own) + " to " +
                          repr_str(py::str(name)));
    auto data = parse_payload(self, merged);
    // Validate every control value before anything is stored.
    std::vector<std::pair<py::object, py::object>> values, previous;
    for (auto key : sdk_params(self)) {
        // A control is missing from the merged payload only if the base was empty and the patch
        // does not name it; such a control keeps its current value.
        if (!merged.attr("__contains__")(key).cast<bool>()) continue;
        values.emplace_back(py::reinterpret_borrow<py::object>(key),
                            payload_control_value(self, key, merged.attr("__getitem__")(key)));
        // The current value is saved next to the new one for the rollback below.
        previous.emplace_back(py::reinterpret_borrow<py::object>(key), control_get(self, key));
    }
    auto old = cal.state();
    // Controls and data are both in place before the hook runs, so the rectification is computed
    // from the new values of each.
    for (auto& [k, v] : values) store_control_raw(self, k, v);
    cal.update([&](CalibrationState& s) { load_state(s, data); });
    try {
        as_payload_error([&] { self.attr("_compute_rectification")(); });
    } catch (abi::__forced_unwind&) {
        throw;  // no Python may run on the way out of a thread being ended
    } catch (...) {
        // Controls are put back one by one, separately from publish, which restores only the state
        // snapshot.
        for (auto& [k, v] : previous) store_control_raw(self, k, v);
        cal.publish(old);
        throw;
    }
}

py::object calibration_control_set(py::handle self, py::handle name, py::handle value) {
    Calibration& cal = calibration_of(self);
    // Done first: if the value is refused, the exception leaves rectification and canvas as they
    // were.
    py::object applied = owner_control_set(self, name, value);
    // The fit mode only decides how the rectified image is laid into the canvas, so the
    // rectification survives and just the canvas goes. Any other control marks the rectification
    // stale as well. Nothing is recomputed here; the next use of the canvas does that.
    const bool fit_only = py::str(kFitControl).equal(name);
    cal.update([&](CalibrationState& s) {
        if (!fit_only) s.rect_stale = true;
        s.canvas.reset();
    });
    return applied;
}

// ---------------------------------------------------------------- geometry

void adapt_to_resolution(py::handle self, py::handle eye_w, py::handle eye_h) {
    Calibration& cal = calibration_of(self);
    const int w = positive_int(eye_w, "eye_w"), h = positive_int(eye_h, "eye_h");
    check_map_size(w, h, "eye size");
    // Kept both as the source of the native values and as the state to return to if the
    // rectification fails.
    auto old = need_data(cal);
    const CalibrationData& d = *old->data;
    // The factors always relate to the native size, never to the current one, so repeated calls do
    // not add up errors. Going from 1280 x 720 to 640 x 360 gives 0.5 for both, whatever size was
    // set before.
    const double sx = double(w) / d.native_size.width, sy = double(h) / d.native_size.height;
    cal.update([&](CalibrationState& s) {
        s.image_size = cv::Size(w, h);
        s.K_left = scaled_K(d.left.K(), sx, sy);
        s.K_right = d.is_stereo ? scaled_K(d.right.K(), sx, sy) : cv::Mat();
        s.canvas.reset();
    });
    // Runs at once, so an unusable size is reported by this call.
    rectify_or_restore(self, cal, old);
}

void compute_canvas_remap(py::handle self, py::handle canvas_w, py::handle canvas_h) {
    Calibration& cal = calibration_of(self);
    const cv::Size canvas(positive_int(canvas_w, "canvas_w"), positive_int(canvas_h, "canvas_h"));
    check_map_size(canvas.width, canvas.height, "canvas");
    auto st = need_data(cal);
    // A control change or a fresh load leaves the rectification stale, and it is renewed here
    // first. The state must then be fetched again, because `st` is a snapshot from before the hook
    // ran.
    if (!st->rect || st->rect_stale) {
        self.attr("_compute_rectification")();
        st = cal.state();
        if (!st->rect) raise_runtime_error("the lens model stored no rectification");
    }
    py::object mode_obj = control_get(self, kFitControl);
    const auto mode = calib::parse_fit_mode(py::str(mode_obj).cast<std::string>());
    if (!mode) raise_value_error("unknown canvas fit mode " + repr_str(mode_obj) + "; available: 'letterbox', 'stretch', 'crop'");
    // This pointer keeps the maps alive while the GIL is released, even if another thread stores a
    // new rectification.
    auto rect = st->rect;
    // Asks for the right eye's maps as well as the data's flag, so the right side is composed only
    // where there is something to compose.
    const bool stereo = st->data->is_stereo && !rect->maps[2].empty();
    // Filled in completely before it is published at the end; no reader can see a half-built
    // geometry.
    auto geo = std::make_shared<CanvasGeometry>();
    {
        // The block works on matrices and plain values only. Anything that touches a Python
        // object, such as reading the fit mode, has to happen before it.
        GilRelease nogil;
        geo->image_size = rect->maps[0].size();
        geo->canvas = canvas;
        geo->fit = calib::fit_canvas(geo->image_size, canvas, *mode);
        // Joins rectification and canvas fit in one map, so the raw eye is resampled once on its
        // way into the canvas.
        geo->left = calib::compose_canvas_map(rect->maps[0], rect->maps[1], geo->fit, canvas);
        if (stereo) geo->right = calib::compose_canvas_map(rect->maps[2], rect->maps[3], geo->fit, canvas);
        geo->reduction = calib::decode_reduction(geo->image_size, geo->fit);
        // When images may be decoded at a fraction of their size, a second set of maps takes those
        // smaller eyes into the same canvas.
        if (geo->reduction > 1) {
            geo->left_reduced = calib::compose_canvas_map(rect->maps[0], rect->maps[1], geo->fit, canvas, geo->reduction);
            if (stereo)
                geo->right_reduced =
                    calib::compose_canvas_map(rect->maps[2], rect->maps[3], geo->fit, canvas, geo->reduction);
        }
        geo->P_left_canvas = calib::projection_to_canvas(rect->P_left, geo->fit);
        geo->baseline_m = rect->baseline_m;
        geo->is_stereo = stereo;
    }
    cal.update([&](CalibrationState& s) {
        // Remembered so that ensure_canvas can rebuild at this size after something has dropped
        // the canvas.
        s.canvas_request = canvas;
        s.canvas = geo;
    });
}

namespace {

// Returns the canvas if it is still good and otherwise rebuilds it, so callers can change a
// control or the eye size and simply go on. It raises only when no size was ever requested or the
// rebuild fails. Callers hold the returned pointer while they use the maps.
std::shared_ptr<const CanvasGeometry> ensure_canvas(py::handle self, Calibration& cal) {
    auto st = cal.state();
    if (st->canvas && !st->rect_stale) return st->canvas;
    if (!st->canvas_request)
        raise_runtime_error("no canvas remap computed — call compute_canvas_remap(canvas_w, canvas_h) first");
    compute_canvas_remap(self, py::int_(st->canvas_request->width), py::int_(st->canvas_request->height));
    return cal.state()->canvas;
}

std::string size_text(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// The map for an eye of `size`: at the adapted size, or decoded at
// 1/reduction of it; null for any other size.
const calib::CanvasMap* eye_map(const CanvasGeometry& geo, cv::Size size, bool right) {
    if (size == geo.image_size) return right ? &geo.right : &geo.left;
    const int k = geo.reduction;
    // The reduced maps exist only for k > 1. With eyes of 1280 x 720 and k = 2, an image of 640 x
    // 360 matches; the division rounds down, so 1281 columns would also expect 640.
    if (k > 1 && size == cv::Size(geo.image_size.width / k, geo.image_size.height / k))
        return right ? &geo.right_reduced : &geo.left_reduced;
    return nullptr;
}

// An eye and the map that takes it into the canvas.
std::pair<cv::Mat, const calib::CanvasMap*> eye_image(py::handle img, const char* what, const CanvasGeometry& geo,
                                                      bool right) {
    // The returned map pointer points into `geo`, so the caller must keep that geometry alive as
    // long as the pointer is used.
    cv::Mat m = array_to_mat(img, what);
    const calib::CanvasMap* map = eye_map(geo, m.size(), right);
    if (!map)
        raise_value_error(std::string(what) + " image is " + size_text(m.size()) +
                          " but the calibration is adapted to " + size_text(geo.image_size));
    return {m, map};
}

cv::Mat single_channel(py::handle arr, const char* what) {
    cv::Mat m = array_to_mat(arr, what);
    if (m.channels() != 1) raise_value_error(std::string(what) + " must be a 2-D array; got shape " + repr_str(arr.attr("shape")));
    return m;
}

}  // namespace

py::tuple canvas_remap(py::handle self, py::handle left, py::handle right) {
    Calibration& cal = calibration_of(self);
    // Holding the geometry here keeps both map pointers valid through the block without the GIL.
    auto geo = ensure_canvas(self, cal);
    const auto [L, map_l] = eye_image(left, "left", *geo, false);
    cv::Mat R;
    const calib::CanvasMap* map_r = nullptr;
    if (!right.is_none()) {
        // Tested before eye_image, since the right map is empty in a single-eye geometry.
        if (!geo->is_stereo) raise_value_error("a single-eye calibration has no right eye to rectify");
        std::tie(R, map_r) = eye_image(right, "right", *geo, true);
    }
    cv::Mat outL, outR;
    {
        // Both inputs are already matrices, so the remapping can run while other Python threads go
        // on; the conversion back to arrays waits until the GIL is held again.
        GilRelease nogil;
        outL = calib::remap_into_canvas(L, *map_l);
        if (map_r) outR = calib::remap_into_canvas(R, *map_r);
    }
    return py::make_tuple(mat_to_array(outL), right.is_none() ? py::object(py::none()) : py::object(mat_to_array(outR)));
}

// Unlike ensure_canvas this never computes or raises for a missing canvas: null means that none is
// ready, or that the object is not of this type at all.
std::shared_ptr<const CanvasGeometry> current_canvas(py::handle calibration) {
    if (!py::isinstance<Calibration>(calibration)) return nullptr;
    auto st = calibration_of(calibration).state();
    return st->canvas && !st->rect_stale ? st->canvas : nullptr;
}

std::pair<cv::Mat, cv::Mat> rectify_frame(const CanvasGeometry& geo, const cv::Mat& frame, bool one_eye) {
    // The eyes split as the pipeline splits them: the left one is the first
    // half (rounded down), the right one the rest.
    const int half = frame.cols / 2;
    // colRange refers to the frame's pixels without copying them. A frame 2560 wide splits into
    // 1280 and 1280; one of 2561 gives 1280 and 1281, and the right half then finds no map made
    // for 1280.
    const cv::Mat L = one_eye ? frame : frame.colRange(0, half);
    const auto* map_l = eye_map(geo, L.size(), false);
    // A size that does not fit is reported as a pair of empty matrices and not as an exception, so
    // callers must test the result.
    if (!map_l) return {};
    if (one_eye) return {calib::remap_into_canvas(L, *map_l), cv::Mat()};
    const cv::Mat R = frame.colRange(half, frame.cols);
    // A two-eye frame with a single-eye calibration ends here too: there is no right map, and no
    // half result is returned.
    const auto* map_r = geo.is_stereo ? eye_map(geo, R.size(), true) : nullptr;
    if (!map_r) return {};
    return {calib::remap_into_canvas(L, *map_l), calib::remap_into_canvas(R, *map_r)};
}

py::object disparity_to_depth(py::handle self, py::handle disparity) {
    Calibration& cal = calibration_of(self);
    auto geo = ensure_canvas(self, cal);
    if (!geo->is_stereo) raise_runtime_error("disparity_to_depth needs a stereo calibration");
    const cv::Mat d = single_channel(disparity, "disparity");
    cv::Mat depth;
    {
        GilRelease nogil;
        // The focal length is that of the canvas, because disparities are measured in canvas
        // pixels. By the stereo relation depth = f * B / d, 500 px and 0.1 m put a disparity of 25
        // px at 2 m.
        depth = calib::disparity_to_depth(d, geo->P_left_canvas.at<double>(0, 0), geo->baseline_m);
    }
    return mat_to_array(depth);
}

py::object depth_to_point_cloud(py::handle self, py::handle depth) {
    Calibration& cal = calibration_of(self);
    auto geo = ensure_canvas(self, cal);
    const cv::Mat z = single_channel(depth, "depth");
    // The principal point matters here, so the depth must cover exactly the valid region, without
    // the padding around it.
    if (z.cols != geo->fit.valid_w || z.rows != geo->fit.valid_h)
        raise_value_error("depth is " + size_text(z.size()) + " but the canvas's valid region is " +
                          size_text({geo->fit.valid_w, geo->fit.valid_h}));
    const cv::Mat& P = geo->P_left_canvas;
    cv::Mat cloud;
    {
        GilRelease nogil;
        // cx and cy refer to the whole canvas while the depth starts at the valid region's corner,
        // hence the padding goes along. With cx = 320 and pad_x = 40, the optical axis passes
        // through column 280 of the depth.
        cloud = calib::depth_to_point_cloud(z, P.at<double>(0, 0), P.at<double>(1, 1), P.at<double>(0, 2),
                                            P.at<double>(1, 2), geo->fit.pad_x, geo->fit.pad_y);
    }
    return mat_to_array(cloud);
}

py::object canvas_layout(py::handle self) {
    auto st = calibration_of(self).state();
    // Only reports: None before the first canvas and again after anything has dropped it, until it
    // is rebuilt.
    if (!st->canvas) return py::none();
    const auto& f = st->canvas->fit;
    return module_attr(kCalibrationBaseModule, "CanvasLayout")(py::arg("pad_x") = f.pad_x, py::arg("pad_y") = f.pad_y,
                                                               py::arg("valid_w") = f.valid_w,
                                                               py::arg("valid_h") = f.valid_h);
}

int canvas_decode_reduction(py::handle calibration) {
    auto geo = current_canvas(calibration);
    // Without a current canvas the answer is 1, meaning eyes at full size.
    return geo ? geo->reduction : 1;
}

py::object P_left_canvas(py::handle self) {
    auto st = calibration_of(self).state();
    if (!st->canvas) return py::none();
    return frozen_array(st->canvas->P_left_canvas);
}

// ---------------------------------------------------------------- hooks of the base

py::tuple init_undistort_rectify_map(py::handle K, py::handle D, py::handle R, py::handle P, py::handle image_size) {
    const cv::Mat k = as_f64(K, "K"), r = as_f64(R, "R"), p = as_f64(P, "P");
    cv::Mat d = as_f64(D, "D");
    // OpenCV's coefficients may arrive as a row or a column; one row serves for both.
    d = d.reshape(1, 1);
    if (!is_list(image_size) || py::len(image_size) != 2)
        raise_type_error("image_size must be a (width, height) pair; got " + repr_str(image_size));
    // The order is width first, the reverse of a numpy shape.
    const cv::Size size(positive_int(image_size[py::int_(0)], "image width"),
                        positive_int(image_size[py::int_(1)], "image height"));
    check_map_size(size.width, size.height, "image_size");
    std::pair<cv::Mat, cv::Mat> maps;
    {
        GilRelease nogil;
        maps = calib::undistort_rectify_map(k, d, r, p, size);
    }
    return py::make_tuple(mat_to_array(maps.first), mat_to_array(maps.second));
}

// Raises RuntimeError, which as_payload_error turns into a ValueError when the numbers came from a
// payload. isfinite is tested explicitly because a NaN would pass the comparisons with zero.
void check_stereo_results(double focal_px, double baseline_m) {
    if (focal_px == 0.0) raise_runtime_error("rectified focal length is zero — calibration invalid");
    if (!std::isfinite(focal_px) || focal_px < 0)
        raise_runtime_error("rectified focal length " + fmt_num(focal_px) + " is not finite and positive — calibration invalid");
    if (!std::isfinite(baseline_m) || baseline_m <= 0)
        raise_runtime_error("rectified baseline " + fmt_num(baseline_m) + " is not finite and positive — calibration invalid");
}

void store_rectification(Calibration& cal, Rectification r, bool is_stereo) {
    // Checked before anything is stored, so a bad result leaves the earlier rectification in
    // place. A single eye has no baseline to check.
    if (is_stereo) check_stereo_results(r.focal_px, r.baseline_m);
    auto rect = std::make_shared<const Rectification>(std::move(r));
    cal.update([&](CalibrationState& s) {
        s.rect = rect;
        s.rect_stale = false;
        // The canvas maps were composed from the previous maps and cannot outlive them.
        s.canvas.reset();
    });
}

namespace {

std::pair<cv::Mat, cv::Mat> float_maps(py::handle m1, py::handle m2, const char* what) {
    cv::Mat a = array_to_mat(m1, what), b = array_to_mat(m2, what);
    cv::Mat x, y;
    // A plain pair of x and y maps is cloned, so later edits of the caller's arrays do not reach
    // the stored state.
    if (a.type() == CV_32FC1 && b.type() == CV_32FC1 && a.size() == b.size()) {
        x = a.clone();
        y = b.clone();
    } else if (a.channels() == 2 && (a.depth() == CV_16S || a.depth() == CV_32F)) {
        // Fixed-point or two-channel maps are brought to separate float x and y maps, so what is
        // stored has one form whatever the lens model produced.
        cv::convertMaps(a, b.empty() ? cv::Mat() : b, x, y, CV_32FC1);
    } else {
        raise_value_error(std::string(what) + " must be a float (x, y) pair or OpenCV's fixed-point pair");
    }
    return {x, y};
}

// None becomes an empty matrix, which frozen_array turns back into None on the way out.
cv::Mat optional_f64(py::handle h, const char* what) { return h.is_none() ? cv::Mat() : as_f64(h, what); }

}  // namespace

void store_rectification(py::handle self, py::handle maps, py::handle R1, py::handle R2, py::handle P_left,
                         py::handle P_right, py::handle Q, py::handle baseline_m, py::handle focal_px) {
    Calibration& cal = calibration_of(self);
    if (!is_list(maps) || py::len(maps) != 4)
        raise_value_error("maps must be (left map 1, left map 2, right map 1, right map 2)");
    // Taken from the loaded data and not from the arguments, so data must be loaded before a
    // stereo result is stored.
    const bool stereo = cal.state()->data && cal.state()->data->is_stereo;
    Rectification r;
    auto [lx, ly] = float_maps(maps[py::int_(0)], maps[py::int_(1)], "left maps");
    r.maps[0] = lx;
    r.maps[1] = ly;
    // For a single eye the last two maps are ignored and stay empty, which is what
    // compute_canvas_remap looks at.
    if (stereo) {
        if (maps[py::int_(2)].is_none()) raise_value_error("a stereo calibration needs the right eye's maps");
        auto [rx, ry] = float_maps(maps[py::int_(2)], maps[py::int_(3)], "right maps");
        r.maps[2] = rx;
        r.maps[3] = ry;
    }
    r.R1 = optional_f64(R1, "R1");
    r.R2 = optional_f64(R2, "R2");
    // Required for one eye as well, since the canvas projection is derived from it.
    r.P_left = as_f64(P_left, "P_left");
    if (r.P_left.rows != 3 || r.P_left.cols != 4) raise_value_error("P_left must be 3x4");
    r.P_right = optional_f64(P_right, "P_right");
    r.Q = optional_f64(Q, "Q");
    // Converted without the finite check: for stereo check_stereo_results judges both numbers, and
    // for a single eye they are not judged.
    r.baseline_m = float_of(baseline_m, "baseline_m");
    r.focal_px = float_of(focal_px, "focal_px");
    store_rectification(cal, std::move(r), stereo);
}

void invalidate_canvas_state(py::handle self) {
    // Rectification and requested size stay, so the next use through ensure_canvas composes the
    // maps anew.
    calibration_of(self).update([](CalibrationState& s) { s.canvas.reset(); });
}

py::object register_calibration(py::handle cls) {
    py::object base = module_attr(kCalibrationBaseModule, "Calibration");
    // The type test comes first because asking whether a non-class is a subclass is itself an
    // error in Python.
    if (!PyType_Check(cls.ptr()) || !PyObject_IsSubclass(cls.ptr(), base.ptr()))
        raise_type_error("register_calibration needs a Calibration subclass; got " + repr_str(cls));
    py::object name = getattr_or_none(cls, "POLYMORPHIC_NAME");
    // The length is asked only of a string, so an attribute that is missing or of another type
    // gets this message.
    if (!PyUnicode_Check(name.ptr()) || py::len(name) == 0)
        raise_value_error("a lens model needs a POLYMORPHIC_NAME string; got " + repr_str(name));
    py::dict registry = module_attr(kCalibrationBaseModule, "_LENS_MODELS");
    // Registering a second class under the same name replaces the first.
    registry[name] = cls;
    // Returning the class lets this function be used as a decorator.
    return py::reinterpret_borrow<py::object>(cls);
}

}  // namespace nolu::rt
