/*
 * Supplies the lens-model part of a calibration whose distortion is eight named coefficients, k1
 * to k6 and p1, p2. A camera entry is read into a flat vector in OpenCV's order, and the same
 * vector can be written back as payload entries. Rectification takes one published state, calls
 * the map hook for each eye and hands the complete result to the base to store. The state must
 * already hold an image size and payload data by then. The alpha control steers only the stereo
 * case, and setting it to -1 triggers the rectification from here.
 */
#include "runtime/calibration/opencv8.hpp"

#include <cmath>

#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

OpenCVBasicCalibration::~OpenCVBasicCalibration() = default;

namespace {

constexpr const char* kAlpha = "rectify_alpha";
// The vector's order (OpenCV's) and the order in which a payload lists the entries.
const char* const kVectorOrder[8] = {"k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"};
// Must hold the same names as kVectorOrder, because the lookup that pairs the two tables has no
// other end condition.
const char* const kPayloadOrder[8] = {"k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"};

std::string type_name(py::handle h) { return py::str(py::type::of(h).attr("__name__")).cast<std::string>(); }

py::object step(py::handle mapping, const char* key) {
    if (!py::isinstance(mapping, module_attr("collections.abc", "Mapping")))
        raise_type_error(std::string("cannot read ") + repr_str(py::str(key)) + " from a " + type_name(mapping) +
                         "; a mapping is needed");
    py::str k(key);
    // Asking first gives an error that names the expected path, and keeps a mapping that creates
    // missing entries, such as a defaultdict, from being changed by a read.
    if (!mapping.attr("__contains__")(k).cast<bool>())
        raise_key_error(repr_str(k) + " missing from the camera entry (distortion: model → ptr_wrapper → data → "
                        "parameters → k1..k6, p1, p2 → val)");
    return mapping.attr("__getitem__")(k);
}

double to_float(py::handle v, const char* name) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) {
        // The kind of error has to be read before PyErr_Clear wipes it. A list ends as TypeError,
        // while unparsable text such as "abc" ends as ValueError.
        const bool type_err = PyErr_ExceptionMatches(PyExc_TypeError);
        PyErr_Clear();
        const std::string msg = std::string("distortion coefficient ") + repr_str(py::str(name)) +
                                " must be a number; got " + repr_str(v);
        if (type_err) raise_type_error(msg);
        raise_value_error(msg);
    }
    const double x = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return x;
}

std::shared_ptr<const CalibrationState> require_image_size(Calibration& cal) {
    // Callers go on with this one snapshot, so size and intrinsics match even if another thread
    // publishes a new state meanwhile.
    auto st = cal.state();
    if (!st->image_size) raise_assertion_error();
    return st;
}

// Calls the (possibly overridden) map hook and checks that it gave exactly two values.
std::pair<py::object, py::object> eye_maps(py::handle self, const cv::Mat& K, const cv::Mat& D, const cv::Mat& R,
                                           const cv::Mat& P, cv::Size size) {
    py::object res = self.attr("_init_undistort_rectify_map")(mat_to_array(K), mat_to_array(D).attr("reshape")(-1),
                                                             mat_to_array(R), mat_to_array(P),
                                                             py::make_tuple(size.width, size.height));
    // Accepts any iterable the hook returns, such as a list; something not iterable raises here,
    // before the count is checked.
    py::tuple t = module_attr("builtins", "tuple")(res);
    if (t.size() != 2)
        raise_value_error("_init_undistort_rectify_map must return two maps; got " + std::to_string(t.size()) +
                          " values");
    return {t[0], t[1]};
}

}  // namespace

void opencv8_init(py::handle self, py::handle rectify_alpha, py::handle canvas_fit_mode) {
    calibration_init(self, canvas_fit_mode);
    if (rectify_alpha.is_none()) return;
    py::float_ v(py::reinterpret_borrow<py::object>(rectify_alpha));  // the conversion's own error
    // Only infinities and NaN are refused at this point, so -1 passes. Nothing is recomputed, as
    // no payload is needed yet.
    if (!std::isfinite(v.cast<double>()))
        raise_value_error("rectify_alpha must be finite; got " + repr_str(rectify_alpha));
    store_control_raw(self, py::str(kAlpha), v);
}

py::object opencv8_extract_distortion(py::handle cam) {
    py::object params = step(step(step(step(cam, "model"), "ptr_wrapper"), "data"), "parameters");
    py::array_t<double> out(8);
    auto w = out.mutable_unchecked<1>();
    for (int i = 0; i < 8; ++i) w(i) = to_float(step(step(params, kVectorOrder[i]), "val"), kVectorOrder[i]);
    return out;
}

py::dict opencv8_distortion_params_dict(py::handle D) {
    py::object flat = module_attr("numpy", "asarray")(D).attr("reshape")(-1);
    const auto n = py::len(flat);
    double k[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // A shorter vector leaves the rest at zero and a longer one is cut at eight: five values fill
    // k1, k2, p1, p2 and k3, and k4 to k6 stay 0.
    for (size_t i = 0; i < 8 && i < n; ++i) k[i] = py::float_(flat[py::int_(i)]).cast<double>();
    py::dict out;
    for (const char* name : kPayloadOrder) {
        // Finds the coefficient's place in the vector: "k3" is third in the payload but gives idx
        // 4, after p1 and p2.
        int idx = 0;
        while (std::string(kVectorOrder[idx]) != name) ++idx;
        py::dict e;
        e["val"] = k[idx];
        e["state"] = 0;
        out[name] = e;
    }
    return out;
}

void opencv8_compute_rectification(py::handle self) {
    Calibration& cal = calibration_of(self);
    auto st = require_image_size(cal);
    if (!st->data) raise_runtime_error("calibration holds no data yet — build it with Calibration.from_dict");
    const cv::Size size = *st->image_size;
    const CalibrationData& d = *st->data;
    Rectification r;
    if (!d.is_stereo) {
        r.R1 = cv::Mat::eye(3, 3, CV_64F);
        r.P_left = cv::Mat::zeros(3, 4, CV_64F);
        // The 3x3 region shares memory with P_left, so this copy makes it [K | 0]: the single eye
        // keeps its own intrinsics and is not rotated.
        st->K_left.copyTo(r.P_left(cv::Rect(0, 0, 3, 3)));
        auto [m1, m2] = eye_maps(self, st->K_left, d.left.D, r.R1, r.P_left, size);
        py::object none = py::none();
        store_rectification(self, py::make_tuple(m1, m2, none, none), mat_to_array(r.R1), none,
                            mat_to_array(r.P_left), none, none, py::float_(0.0),
                            py::float_(st->K_left.at<double>(0, 0)));
        return;
    }
    const double alpha = py::float_(control_get(self, kAlpha)).cast<double>();
    calib::StereoRectification sr;
    {
        // The alpha control is read before this, since Python objects need the GIL. The Mats used
        // inside stay alive through st.
        GilRelease nogil;
        sr = calib::stereo_rectify(st->K_left, d.left.D, st->K_right, d.right.D, size, d.R, d.T, alpha);
    }
    // Results are kept in locals until they are known to be usable.
    check_stereo_results(sr.focal_px, sr.baseline_m);
    // Both eyes' maps are made before anything is stored, so an exception from the hook leaves the
    // previous rectification in place.
    auto [l1, l2] = eye_maps(self, st->K_left, d.left.D, sr.R1, sr.P1, size);
    auto [r1, r2] = eye_maps(self, st->K_right, d.right.D, sr.R2, sr.P2, size);
    store_rectification(self, py::make_tuple(l1, l2, r1, r2), mat_to_array(sr.R1), mat_to_array(sr.R2),
                        mat_to_array(sr.P1), mat_to_array(sr.P2), mat_to_array(sr.Q), py::float_(sr.baseline_m),
                        py::float_(sr.focal_px));
}

py::object opencv8_control_set(py::handle self, py::handle key, py::handle value) {
    if (py::str(kAlpha).equal(key)) {
        py::float_ v(py::reinterpret_borrow<py::object>(value));  // the conversion's own error; nothing stored
        // Compared after conversion, so an integer -1 matches too. This branch skips the shared
        // setter and therefore has to start the rectification itself.
        if (v.cast<double>() == -1.0) {
            // OpenCV's default scaling, outside the control's range.
            store_control_raw(self, py::str(kAlpha), v);
            self.attr("_compute_rectification")();
            return v;
        }
    }
    return calibration_control_set(self, key, value);
}

}  // namespace nolu::rt
