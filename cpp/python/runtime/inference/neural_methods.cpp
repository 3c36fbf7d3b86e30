/*
 * Turns canvas images into network input blobs, and raw network outputs into depth or disparity
 * maps cropped to the valid region. An init hook must run first: it stores the blob parameters as
 * attributes of the Python instance, where the preprocess hooks look them up. The postprocess
 * hooks check the output's shape before they crop, so a model with an unexpected layout raises an
 * error and yields no map. Metric3D also keeps a focal length, which can change between frames and
 * which its postprocess turns into a depth factor.
 */
#include "runtime/inference/neural_methods.hpp"

#include <cmath>
#include <string>

#include "runtime/inference/blob_params.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

// Defined out of line, which gives each class's vtable and type information one home in this
// object file.
LightStereoMethod::~LightStereoMethod() = default;
CreStereoInitialMethod::~CreStereoInitialMethod() = default;
CreStereoCombinedMethod::~CreStereoCombinedMethod() = default;
Metric3DMethod::~Metric3DMethod() = default;

// The usual 0..1 ImageNet statistics times 255: for red, 0.485 * 255 = 123.675 here and 0.229 *
// 255 = 58.395 in the scale below.
py::tuple imagenet_blob_mean() { return py::make_tuple(123.675, 116.28, 103.53, 0.0); }
py::tuple imagenet_blob_scale() { return py::make_tuple(1.0 / 58.395, 1.0 / 57.12, 1.0 / 57.375, 0.0); }
py::tuple raw_pixel_blob_mean() { return py::make_tuple(0.0, 0.0, 0.0, 0.0); }
py::tuple raw_pixel_blob_scale() { return py::make_tuple(1.0, 1.0, 1.0, 0.0); }

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

// Image2BlobParams for a BGR canvas: R/B swapped, float32 NCHW, the given
// per-channel scale and mean; `size` (width, height), (0, 0) keeps the canvas.
py::object blob_params(py::handle scale, py::handle mean, cv::Size size = {}) {
    nolu::BlobParams p;
    p.scalefactor = scalar_from_py(scale, "scalefactor");
    p.mean = scalar_from_py(mean, "mean");
    p.size = size;
    // The canvas is BGR but scale and mean are listed as R, G, B; without the swap red's constants
    // would fall on blue.
    p.swapRB = true;
    p.ddepth = CV_32F;
    return py::cast(p);
}

py::array blob(py::handle canvas, py::handle params) { return blob_from_array(canvas, params.cast<const nolu::BlobParams&>()); }

py::object attr(py::handle self, const char* name) { return py::reinterpret_borrow<py::object>(self).attr(name); }
void set_attr(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

// Every axis of length 1 dropped; `what` builds the error for a map that is not 2-D
// from the unreduced and the reduced shape.
template <class Message>
py::object squeeze_to_map(py::handle raw_output, Message what) {
    // A (1, 1, H, W) output becomes (H, W). A height or width of 1 is dropped too, so (1, 1, 1,
    // 640) shrinks to (640,) and is refused.
    py::object a = numpy().attr("asarray")(raw_output);
    py::object d = a.attr("squeeze")();
    if (py::len(d.attr("shape")) != 2) raise_runtime_error(what(repr_str(a.attr("shape")), repr_str(d.attr("shape"))));
    return d;
}

// Channel 0 of a (1, 2, H, W) flow output, cropped to the valid region.
py::object cre_postprocess(const char* method, py::handle raw_output, py::handle canvas_layout) {
    py::object a = numpy().attr("asarray")(raw_output);
    py::tuple shape = a.attr("shape");
    // The rank test comes first, so that the two index reads cannot run past the end of a shorter
    // shape.
    if (shape.size() != 4 || shape[0].cast<py::ssize_t>() != 1 || shape[1].cast<py::ssize_t>() != 2)
        raise_runtime_error(std::string(method) + " expects raw output shape (1, 2, H, W); got " + repr_str(shape));
    // Indexing with (0, 0) gives an (H, W) view; the flow field is not copied.
    return crop_to_layout(a[py::make_tuple(0, 0)], canvas_layout);
}

}  // namespace

// ---- LightStereo

void lightstereo_init_extra_state(py::handle self) {
    set_attr(self, "_blob_params",
             blob_params(module_attr(kLiteDisparityModule, "_BLOB_SCALE"), module_attr(kLiteDisparityModule, "_BLOB_MEAN")));
}

// Needs an instance whose init hook stored `_blob_params`. Both sides share them, so left and
// right are normalised alike.
py::object stereo_pair_preprocess(py::handle self, py::handle canvas_l, py::handle canvas_r) {
    py::object params = attr(self, "_blob_params");
    py::array l = blob(canvas_l, params);
    py::array r = blob(canvas_r, params);
    return py::make_tuple(l, r);
}

py::object lightstereo_postprocess(py::handle, py::handle raw_output, py::handle canvas_layout) {
    py::object map = squeeze_to_map(raw_output, [](const std::string& raw, const std::string& map) {
        return "model output shape " + raw + " does not yield a 2D map after squeeze (got " + map + ")";
    });
    return crop_to_layout(map, canvas_layout);
}

// ---- CREStereo

void cre_initial_init_extra_state(py::handle self) {
    set_attr(self, "_blob_params", blob_params(raw_pixel_blob_scale(), raw_pixel_blob_mean()));
}

py::object cre_initial_postprocess(py::handle, py::handle raw_output, py::handle canvas_layout) {
    return cre_postprocess("crestereo-initial", raw_output, canvas_layout);
}

void cre_combined_init_extra_state(py::handle self) {
    set_attr(self, "_params_full", blob_params(raw_pixel_blob_scale(), raw_pixel_blob_mean()));
    // None equals no (h, w) tuple, so the first preprocess call finds a mismatch and builds the
    // half-size parameters.
    set_attr(self, "_params_half", py::none());
    set_attr(self, "_half_canvas", py::none());
}

py::object cre_combined_preprocess(py::handle self, py::handle canvas_l, py::handle canvas_r) {
    py::tuple shape = attr(canvas_l, "shape");
    if (shape.size() < 2) raise_value_error("canvas_l must be an image (H x W x 3); got shape " + repr_str(shape));
    py::object h = shape[0], w = shape[1];
    // The size is taken from the left canvas alone, so the right one must have the same.
    py::tuple canvas = py::make_tuple(h, w);
    if (!attr(self, "_half_canvas").equal(canvas)) {
        // The init pass runs at half the canvas size, fractions dropped.
        const cv::Size half(static_cast<int>(w.cast<long long>() / 2), static_cast<int>(h.cast<long long>() / 2));
        // For a canvas shape of (721, 1280) `half` is 640 wide and 360 high. `_half_canvas` is
        // written after the parameters: if building them fails, the next call with this canvas
        // tries again.
        set_attr(self, "_params_half", blob_params(raw_pixel_blob_scale(), raw_pixel_blob_mean(), half));
        set_attr(self, "_half_canvas", canvas);
    }
    py::object full = attr(self, "_params_full");
    py::object half = attr(self, "_params_half");
    py::array next_l = blob(canvas_l, full);
    py::array next_r = blob(canvas_r, full);
    py::array init_l = blob(canvas_l, half);
    py::array init_r = blob(canvas_r, half);
    return py::make_tuple(init_l, init_r, next_l, next_r);
}

py::object cre_combined_postprocess(py::handle, py::handle raw_output, py::handle canvas_layout) {
    return cre_postprocess("crestereo-combined", raw_output, canvas_layout);
}

// ---- Metric3D

void metric3d_init_extra_state(py::handle self) {
    // Called through the class with self passed by hand, as super() would do; a lookup on self
    // could find this hook again and recurse.
    module_attr(kInferenceBaseModule, "NeuralMonoInferenceBase").attr("_init_extra_state")(self);
    set_attr(self, "_canonical_focal_px", py::float_(1000.0));
    set_attr(self, "_blob_params",
             blob_params(module_attr(kMonoMetricModule, "_BLOB_SCALE"), module_attr(kMonoMetricModule, "_BLOB_MEAN")));
    // None stands for no intrinsics given; postprocess then leaves the depth unscaled.
    set_attr(self, "_actual_focal_px", py::none());
}

py::object metric3d_preprocess(py::handle self, py::handle canvas_l, py::handle) {
    return py::make_tuple(blob(canvas_l, attr(self, "_blob_params")));
}

void metric3d_set_intrinsics(py::handle self, py::handle fx, py::handle fy) {
    const double fx_v = py::float_(py::reinterpret_borrow<py::object>(fx)).cast<double>();
    const double fy_v = py::float_(py::reinterpret_borrow<py::object>(fy)).cast<double>();
    // Two finite factors can still overflow: 1e200 * 1e200 is infinite and gets refused below.
    const double product = fx_v * fy_v;
    // A square root of zero, a negative or a non-finite product would turn
    // every later depth map into zeros or NaN.
    if (!(std::isfinite(product) && product > 0.0))
        raise_type_error("set_intrinsics needs a finite, positive fx * fy; got fx=" + repr_str(fx) + ", fy=" + repr_str(fy));
    // The geometric mean of both focal lengths: fx = 900 and fy = 1600 give sqrt(1440000) = 1200
    // px.
    set_attr(self, "_actual_focal_px", py::float_(std::sqrt(product)));
}

py::object metric3d_postprocess(py::handle self, py::handle raw_output, py::handle canvas_layout) {
    py::object map = squeeze_to_map(raw_output, [](const std::string& raw, const std::string& map) {
        return "metric3d-v2-vit-small expects a 2D depth map after squeeze; got shape " + raw + " → " + map;
    });
    // Cropping before the rescale multiplies only the valid region; the
    // values are the same either way and the raw output is never written.
    py::object depth = crop_to_layout(map, canvas_layout);
    py::object actual = attr(self, "_actual_focal_px");
    if (!actual.is_none()) {
        // With 1200 px against the canonical 1000 px the factor is 1.2, so a depth of 2.0 becomes
        // 2.4.
        const double factor = py::float_(actual).cast<double>() / py::float_(attr(self, "_canonical_focal_px")).cast<double>();
        // A float32 factor keeps a float32 map float32, where a double scalar could promote it.
        if (factor != 1.0) depth = numpy().attr("multiply")(depth, numpy().attr("float32")(factor));
    }
    // Looked up on the instance, so a subclass can replace it; it receives depth that is already
    // rescaled.
    return attr(self, "_apply_depth_affine")(depth);
}

}  // namespace nolu::rt
