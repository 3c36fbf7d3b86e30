// nolu_camera_sdk.inference.base: the depth-method base classes, the catalogue
// records, blob preparation and the classical matchers the bases run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "runtime/controls.hpp"
#include "runtime/inference/base.hpp"
#include "runtime/inference/bind_util.hpp"
#include "runtime/inference/blob_params.hpp"
#include "runtime/inference/matchers.hpp"
#include "runtime/inference/model_files.hpp"
#include "runtime/pysem.hpp"
#include "runtime/record.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

// Exposes to Python the base classes of depth methods and the tools they build on: catalogue
// records, image-to-blob conversion and OpenCV's classical matchers. A method is used by calling
// warmup(), then submit() with the canvases, then postprocess() on the future's result, and
// finally shutdown(). The bindings mostly forward to helper functions and pass self as a Python
// object, so that overrides in Python subclasses are reached. The small getter templates run an
// OpenCV getter inside the handle's with(), which lends them the matcher. Registration runs from
// base to derived, as pybind11 requires.
template <class R>
R sgbm_get(SgbmHandle& h, R (cv::StereoSGBM::*getter)() const) {
    // with() lends the matcher as the general cv::StereoMatcher, and the static_cast back is
    // unchecked. It holds only as long as an SgbmHandle contains nothing but a StereoSGBM.
    return h.with([&](cv::StereoMatcher& m) { return (static_cast<cv::StereoSGBM&>(m).*getter)(); });
}
// The counterpart for block matchers. It is a separate template because a pointer to a StereoBM
// member function has a different type from one to a StereoSGBM member.
template <class R>
R bm_get(BmHandle& h, R (cv::StereoBM::*getter)() const) {
    // Relies on a BmHandle containing a StereoBM, since the cast is not checked at run time.
    return h.with([&](cv::StereoMatcher& m) { return (static_cast<cv::StereoBM&>(m).*getter)(); });
}
// For getters that cv::StereoMatcher itself declares. No cast is needed, so it serves both kinds
// of handle.
template <class R>
R matcher_get(StereoMatcherHandle& h, R (cv::StereoMatcher::*getter)() const) {
    return h.with([&](cv::StereoMatcher& m) { return (m.*getter)(); });
}

// Declares the two catalogue record types. In each, the required fields come before those with
// defaults, so the required ones can be given by position.
void bind_records(py::module_& m) {
    // Only the slug has to be given: ModelFile("x") has the filename "model.onnx" and None as its
    // archive member.
    add_record(m, "ModelFile",
               {required("slug"), with_default("filename", py::str("model.onnx")),
                with_default("archive_member", py::none())},
               RecordOptions{.frozen = true, .doc = "A model file of a catalogue row."});
    // The configurations field uses a factory, so each row gets a new dict. A plain default would
    // be one dict shared by all the rows that leave the field out, and a change through one would
    // show in the others. The empty tuple can be shared because it cannot change.
    add_record(m, "InferenceVariant",
               {required("slug"), required("label"), with_default("files_to_download", py::tuple()),
                with_default("inference_kwargs", py::none()),
                with_factory("configurations", py::module_::import("builtins").attr("dict"))},
               RecordOptions{.frozen = true, .doc = "One row of a depth method's variant catalogue."});
}

// Registers the blob constants, the parameter class and the conversion function. The class has to
// come before the function, whose default argument is an instance of it.
void bind_blob(py::module_& m) {
    // The constants are plain ints on the Python side. The layout and padding values are turned
    // into the struct's own representation by the *_from_py helpers and back by the *_to_py ones.
    m.attr("CV_8U") = CV_8U;
    m.attr("CV_32F") = CV_32F;
    m.attr("DNN_LAYOUT_NCHW") = kDnnLayoutNchw;
    m.attr("DNN_LAYOUT_NHWC") = kDnnLayoutNhwc;
    m.attr("DNN_PMODE_NULL") = kDnnPmodeNull;
    m.attr("DNN_PMODE_CROP_CENTER") = kDnnPmodeCropCenter;
    m.attr("DNN_PMODE_LETTERBOX") = kDnnPmodeLetterbox;

    using P = nolu::BlobParams;
    // Registered without dynamic_attr, so assigning a misspelt name such as swapRb raises
    // AttributeError instead of being stored and having no effect.
    refuse_unconstructed(py::class_<P>(m, "Image2BlobParams", "Parameters of blobFromImageWithParams (OpenCV 4.8 names and values)."))
        .def(py::init([](py::object scalefactor, py::object size, py::object mean, py::object swapRB, int ddepth,
                         int datalayout, int paddingmode) {
                 // Each field is overwritten from its argument. If a conversion or check raises,
                 // the half-filled local is dropped and Python gets no object.
                 P p;
                 p.scalefactor = scalar_from_py(scalefactor, "scalefactor");
                 p.size = size_from_py(size);
                 p.mean = scalar_from_py(mean, "mean");
                 // Takes the truth value of whatever is passed, so 1 works as well as True.
                 p.swapRB = truthy(swapRB);
                 // Only the bare depth codes pass. A type with several channels, such as CV_32FC3,
                 // has a different number (21, against 5 for CV_32F) and is refused.
                 if (ddepth != CV_32F && ddepth != CV_8U) raise_value_error("ddepth must be CV_32F or CV_8U");
                 p.ddepth = ddepth;
                 // Takes an int and stores the struct's own layout value, as the next line does
                 // for the padding mode.
                 p.datalayout = layout_from_py(datalayout);
                 p.paddingmode = padding_from_py(paddingmode);
                 return p;
             }),
             py::arg("scalefactor") = py::make_tuple(1.0, 1.0, 1.0, 1.0), py::arg("size") = py::make_tuple(0, 0),
             py::arg("mean") = py::make_tuple(0.0, 0.0, 0.0, 0.0), py::arg("swapRB") = false,
             py::arg("ddepth") = static_cast<int>(CV_32F), py::arg("datalayout") = kDnnLayoutNchw,
             py::arg("paddingmode") = kDnnPmodeNull)
        .def_property("scalefactor", [](const P& p) { return scalar_to_py(p.scalefactor); },
                      [](P& p, py::object v) { p.scalefactor = scalar_from_py(v, "scalefactor"); },
            "Multiplier applied after the mean is subtracted (a 4-tuple, one per channel).")
        .def_property("size", [](const P& p) { return py::make_tuple(p.size.width, p.size.height); },
                      [](P& p, py::object v) { p.size = size_from_py(v); },
            "(width, height) the image is resized to; (0, 0) keeps its size.")
        .def_property("mean", [](const P& p) { return scalar_to_py(p.mean); },
                      [](P& p, py::object v) { p.mean = scalar_from_py(v, "mean"); },
            "Per-channel value subtracted before scaling (a 4-tuple).")
        .def_property("swapRB", [](const P& p) { return p.swapRB; }, [](P& p, py::object v) { p.swapRB = truthy(v); },
            "True to swap the first and third channels (BGR to RGB).")
        .def_property("ddepth", [](const P& p) { return p.ddepth; },
                      [](P& p, int v) {
                          // The same rule as in the constructor, repeated because attribute
                          // assignment does not go through it. The check comes before the store,
                          // so a refused value leaves the old one in place.
                          if (v != CV_32F && v != CV_8U) raise_value_error("ddepth must be CV_32F or CV_8U");
                          p.ddepth = v;
                      },
            "Blob depth: CV_32F or CV_8U.")
        .def_property("datalayout", [](const P& p) { return layout_to_py(p.datalayout); },
                      [](P& p, int v) { p.datalayout = layout_from_py(v); },
            "DNN_LAYOUT_NCHW or DNN_LAYOUT_NHWC.")
        .def_property("paddingmode", [](const P& p) { return padding_to_py(p.paddingmode); },
                      [](P& p, int v) { p.paddingmode = padding_from_py(v); },
            "DNN_PMODE_NULL (resize), DNN_PMODE_CROP_CENTER or DNN_PMODE_LETTERBOX.")
        .def("__repr__", [](const P& p) {
            // Layout, padding and depth are printed as their numbers, not as constant names; the
            // default depth shows as ddepth=5.
            return "Image2BlobParams(scalefactor=" + repr_str(scalar_to_py(p.scalefactor)) +
                   ", size=" + repr_str(py::make_tuple(p.size.width, p.size.height)) + ", mean=" + repr_str(scalar_to_py(p.mean)) +
                   ", swapRB=" + (p.swapRB ? "True" : "False") + ", ddepth=" + std::to_string(p.ddepth) +
                   ", datalayout=" + std::to_string(layout_to_py(p.datalayout)) +
                   ", paddingmode=" + std::to_string(padding_to_py(p.paddingmode)) + ")";
        });

    // pybind11 converts the default P() to a Python object while this line runs, which is why
    // Image2BlobParams must be registered by now. That one object serves all calls without
    // `param`, and the const reference keeps the call from changing it. The mean goes first, then
    // the factor: a pixel of 200 with mean 100 and factor 0.5 becomes 50.
    m.def("blobFromImageWithParams",
          [](py::object image, const P& params) { return blob_from_array(image, params); }, py::arg("image"),
          py::arg("param") = P(),
          "A float32 (or uint8) blob of one image: resized, mean subtracted, scaled, laid out as NCHW or NHWC.");
}

// Registers the common matcher type, the two concrete ones and their factory functions. Python
// cannot construct the classes directly, as none defines a constructor; matchers come from the two
// create functions.
void bind_matchers(py::module_& m) {
    // Must precede StereoSGBM and StereoBM, which name it as their base and inherit compute() and
    // the six getters. Divide what compute() returns by 16 to get pixels: a raw 200 means 12.5.
    refuse_unconstructed(py::class_<StereoMatcherHandle, std::shared_ptr<StereoMatcherHandle>>(m, "StereoMatcher", "An OpenCV stereo matcher made by StereoSGBM_create or StereoBM_create; compute() may run on any\n"
        "thread, one call at a time per matcher."))
        .def("compute", &StereoMatcherHandle::compute, py::arg("left"), py::arg("right"),
             "16-bit fixed-point disparity (value / 16 = pixels) of two canvases, matched in grey.")
        .def("getMinDisparity", [](StereoMatcherHandle& h) { return matcher_get(h, &cv::StereoMatcher::getMinDisparity); }, "The matcher's minDisparity (OpenCV's value).")
        .def("getNumDisparities", [](StereoMatcherHandle& h) { return matcher_get(h, &cv::StereoMatcher::getNumDisparities); }, "The matcher's numDisparities (OpenCV's value).")
        .def("getBlockSize", [](StereoMatcherHandle& h) { return matcher_get(h, &cv::StereoMatcher::getBlockSize); }, "The matcher's blockSize (OpenCV's value).")
        .def("getSpeckleWindowSize", [](StereoMatcherHandle& h) { return matcher_get(h, &cv::StereoMatcher::getSpeckleWindowSize); }, "The matcher's speckleWindowSize (OpenCV's value).")
        .def("getSpeckleRange", [](StereoMatcherHandle& h) { return matcher_get(h, &cv::StereoMatcher::getSpeckleRange); }, "The matcher's speckleRange (OpenCV's value).")
        .def("getDisp12MaxDiff", [](StereoMatcherHandle& h) { return matcher_get(h, &cv::StereoMatcher::getDisp12MaxDiff); }, "The matcher's disp12MaxDiff (OpenCV's value).");

    // Has getters but no setters, so from Python the parameters are fixed at creation and a change
    // means making a new matcher.
    auto sgbm = refuse_unconstructed(py::class_<SgbmHandle, StereoMatcherHandle, std::shared_ptr<SgbmHandle>>(m, "StereoSGBM", "A semi-global matcher (StereoSGBM_create); getters report OpenCV's values."));
    sgbm.def("getP1", [](SgbmHandle& h) { return sgbm_get(h, &cv::StereoSGBM::getP1); }, "The matcher's p1 (OpenCV's value).")
        .def("getP2", [](SgbmHandle& h) { return sgbm_get(h, &cv::StereoSGBM::getP2); }, "The matcher's p2 (OpenCV's value).")
        .def("getPreFilterCap", [](SgbmHandle& h) { return sgbm_get(h, &cv::StereoSGBM::getPreFilterCap); }, "The matcher's preFilterCap (OpenCV's value).")
        .def("getUniquenessRatio", [](SgbmHandle& h) { return sgbm_get(h, &cv::StereoSGBM::getUniquenessRatio); }, "The matcher's uniquenessRatio (OpenCV's value).")
        .def("getMode", [](SgbmHandle& h) { return sgbm_get(h, &cv::StereoSGBM::getMode); }, "The matcher's mode (OpenCV's value).");
    // The casts give Python plain ints. The OpenCV enum types are not registered with pybind11, so
    // they could not be stored as attributes directly.
    sgbm.attr("MODE_SGBM") = static_cast<int>(cv::StereoSGBM::MODE_SGBM);
    sgbm.attr("MODE_HH") = static_cast<int>(cv::StereoSGBM::MODE_HH);
    sgbm.attr("MODE_SGBM_3WAY") = static_cast<int>(cv::StereoSGBM::MODE_SGBM_3WAY);
    sgbm.attr("MODE_HH4") = static_cast<int>(cv::StereoSGBM::MODE_HH4);

    // Unlike the semi-global matcher, this one can be adjusted after creation through the setters
    // generated below.
    auto bm = refuse_unconstructed(py::class_<BmHandle, StereoMatcherHandle, std::shared_ptr<BmHandle>>(m, "StereoBM", "A block matcher (StereoBM_create); setters check values as OpenCV would."));
    // One setter per name. Each name has a matching getter, either in the list that follows or
    // inherited from StereoMatcher, so a new entry here needs its getter too.
    for (const char* p : {"minDisparity", "numDisparities", "blockSize", "preFilterType", "preFilterSize",
                          "preFilterCap", "textureThreshold", "uniquenessRatio", "speckleWindowSize", "speckleRange",
                          "disp12MaxDiff"}) {
        std::string name = p;
        // Raises the first letter and adds the prefix: "numDisparities" becomes
        // "setNumDisparities".
        std::string setter = "set" + std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1);
        // pybind11 copies the function name and the docstring when a function is defined, so these
        // local strings may end with the loop turn.
        const std::string doc = "Sets the matcher's " + name + " (checked as OpenCV would; ValueError).";
        // The lambda captures the name by value because it outlives the loop. The name is also the
        // key that set() uses to pick the parameter, so its spelling matters beyond the method
        // name.
        bm.def(setter.c_str(), [name](BmHandle& h, int v) { h.set(name, v); }, py::arg("value"), doc.c_str());
    }
    // Only the getters specific to block matching; disparity range, block size, speckle and
    // left-right settings are read through the base class.
    bm.def("getPreFilterType", [](BmHandle& h) { return bm_get(h, &cv::StereoBM::getPreFilterType); }, "The matcher's preFilterType (OpenCV's value).")
        .def("getPreFilterSize", [](BmHandle& h) { return bm_get(h, &cv::StereoBM::getPreFilterSize); }, "The matcher's preFilterSize (OpenCV's value).")
        .def("getPreFilterCap", [](BmHandle& h) { return bm_get(h, &cv::StereoBM::getPreFilterCap); }, "The matcher's preFilterCap (OpenCV's value).")
        .def("getTextureThreshold", [](BmHandle& h) { return bm_get(h, &cv::StereoBM::getTextureThreshold); }, "The matcher's textureThreshold (OpenCV's value).")
        .def("getUniquenessRatio", [](BmHandle& h) { return bm_get(h, &cv::StereoBM::getUniquenessRatio); }, "The matcher's uniquenessRatio (OpenCV's value).");
    // Values meant for setPreFilterType() and for comparison with getPreFilterType().
    bm.attr("PREFILTER_NORMALIZED_RESPONSE") = static_cast<int>(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE);
    bm.attr("PREFILTER_XSOBEL") = static_cast<int>(cv::StereoBM::PREFILTER_XSOBEL);

    // The argument names and their order follow OpenCV's own function, so calls by position and by
    // keyword both carry over.
    m.def("StereoSGBM_create",
          [](int minDisparity, int numDisparities, int blockSize, int P1, int P2, int disp12MaxDiff, int preFilterCap,
             int uniquenessRatio, int speckleWindowSize, int speckleRange, int mode) {
              // Filled by position, and the values are ints, so the compiler would not notice two
              // of them swapped. Keep this order in step with the fields of SgbmParams.
              nolu::SgbmParams p{minDisparity, numDisparities, blockSize, P1, P2, disp12MaxDiff, preFilterCap,
                                 uniquenessRatio, speckleWindowSize, speckleRange, mode};
              return make_sgbm(p);
          },
          py::arg("minDisparity") = 0, py::arg("numDisparities") = 16, py::arg("blockSize") = 3, py::arg("P1") = 0,
          py::arg("P2") = 0, py::arg("disp12MaxDiff") = 0, py::arg("preFilterCap") = 0,
          py::arg("uniquenessRatio") = 0, py::arg("speckleWindowSize") = 0, py::arg("speckleRange") = 0,
          py::arg("mode") = static_cast<int>(cv::StereoSGBM::MODE_SGBM),
          "A semi-global matcher; parameters that OpenCV would refuse later are refused here (ValueError).");
    // Binds the function directly, so the two names given here must stay in the order of
    // make_bm()'s parameters.
    m.def("StereoBM_create", &make_bm, py::arg("numDisparities") = 16, py::arg("blockSize") = 21,
          "A block matcher; parameters that OpenCV would refuse later are refused here (ValueError).");
}

}  // namespace

// Runs once, on import. Both imports must succeed before any class is registered, and each class
// after the first relies on the one it derives from.
PYBIND11_MODULE(base, m) {
    m.doc() = "Depth-method base classes, catalogue records, blob preparation and classical matchers.";
    // Brings in the registered base of DepthInference; without it the class registration below
    // would fail on an unknown type.
    py::module_::import("nolu_camera_sdk._controls");      // ControlOwner
    // Makes the future type known to pybind11, so that submit() can return one to Python.
    py::module_::import("nolu_camera_sdk.engines.base");   // EventFuture
    // The four depth-method classes share this one metaclass object. A subclass combining two
    // metaclasses that are not related would be refused by Python.
    py::object meta = auto_init_metaclass();

    bind_records(m);
    bind_blob(m);
    bind_matchers(m);

    // ---- DepthInferenceBase
    auto base = refuse_unconstructed(py::class_<DepthInference, ControlOwner, std::shared_ptr<DepthInference>>(
        m, "DepthInferenceBase", "Base of depth methods: submit(canvas_l, canvas_r) returns an InferenceFuture whose result\n"
        "postprocess() turns into a disparity (pixels) or depth (metres) map over the canvas's valid region.\n"
        "Subclasses set LABEL, NEURAL, OUTPUTS_DEPTH and variants(); their controls are ControlOwner controls.", py::dynamic_attr(), py::metaclass(meta)));
    // The lifecycle methods do nothing here, so a method with no model to load need not define
    // them. submit() takes any arguments, so that calling it on a class that does not implement it
    // gives the "not implemented" error rather than a complaint about the argument count.
    base.def(py::init<>())
        .def_property_readonly("label", [](py::object self) { return base_label(self); },
            "Human-readable name of the method as configured.")
        .def_property_readonly("input_size", [](py::object self) { return base_input_size(self); },
            "(height, width) of the canvases the method takes.")
        .def("warmup", [](py::object) {},
            "Prepares the method (loads models); called by DepthPipeline.start() on a helper thread.")
        .def("shutdown", [](py::object) {},
            "Releases what warmup() loaded; called by DepthPipeline.stop().")
        .def("set_intrinsics", [](py::object, py::object, py::object, py::object, py::object) {},
             py::arg("fx") = py::none(), py::arg("fy") = py::none(), py::arg("cx") = py::none(),
             py::arg("cy") = py::none(),
            "Gives the canvas intrinsics in pixels (methods that need them, e.g. metric mono depth); the base\n"
            "ignores them.")
        .def("submit", [](py::object self, py::args, py::kwargs) -> py::object { not_implemented(self, "submit()"); },
            "Starts the method on one pair of BGR canvases; returns an InferenceFuture. Subclasses implement it.")
        .def("postprocess", [](py::object self, py::object, py::object) -> py::object {
            // The lambda states its return type because it has no return statement: the call
            // always leaves by an exception.
            not_implemented(self, "postprocess()");
        }, py::arg("raw_output"), py::arg("canvas_layout"),
            "The future's result as a float32 map over canvas_layout's valid region. Subclasses implement it.");
    // Class-level defaults that a subclass overrides. A method that sets none of them counts as
    // not neural and as producing disparity.
    base.attr("LABEL") = "";
    base.attr("NEURAL") = false;
    base.attr("OUTPUTS_DEPTH") = false;
    // A classmethod rather than a static one, so that an override receives the class it is called
    // on. The base has an empty catalogue, and callers can loop over the result without a special
    // case.
    set_classmethod(base, "variants", py::cpp_function([](py::object) { return py::tuple(); }, py::name("variants"), py::arg("cls"),
                                                     "The method's catalogue: a tuple of InferenceVariant rows."));

    // ---- ClassicStereoInferenceBase
    auto classic = refuse_unconstructed(py::class_<ClassicStereoInference, DepthInference, std::shared_ptr<ClassicStereoInference>>(
        m, "ClassicStereoInferenceBase", "Base of classical matchers on CPU: ClassicX(canvas_size=(height, width)). submit() matches the\n"
        "grey canvases with the GIL released and returns a completed future; disparity -1.0 where no match.", py::dynamic_attr(), py::metaclass(meta)));
    // Defines the plain constructor only so that the next block can take it and wrap it.
    classic.def(py::init<>());
    {
        // Fetched after the plain constructor is defined and before __init__ is replaced, so it
        // refers to the step that creates the C++ object and not to the wrapper.
        py::object raw_init = cpp_part_init(classic);
        // Assigning the attribute replaces the constructor instead of adding an overload, so
        // leaving out canvas_size is a TypeError. is_method is what makes Python pass self to the
        // function.
        classic.attr("__init__") = py::cpp_function(
            [raw_init](py::object self, py::object canvas_size) {
                // Has to run first: until then self has no C++ object behind it, and
                // classic_init() is given self to set up.
                raw_init(self);
                classic_init(self, canvas_size);
            },
            py::is_method(classic), py::name("__init__"), py::arg("canvas_size"));
    }
    // A concrete matcher has to supply _rebuild_matcher(), which raises here. The other methods
    // forward to helpers with self as a Python object, so the subclass's own attributes are within
    // reach.
    classic
        .def("control_set", [](py::object self, py::object name, py::object value) {
            return classic_control_set(self, name, value);
        }, py::arg("name"), py::arg("value"),
            "Sets a control and rebuilds the matcher; returns the value applied (ValueError/TypeError\n"
            "when refused, previous value kept).")
        .def("_rebuild_matcher", [](py::object self) { not_implemented(self, "_rebuild_matcher()"); })
        .def("submit", [](py::object self, py::object l, py::object r) { return classic_submit(self, l, r); },
             py::arg("canvas_l"), py::arg("canvas_r"),
            "Matches the grey canvases (GIL released); returns a completed EventFuture holding the raw\n"
            "disparity, or the error.")
        .def("postprocess", [](py::object self, py::object raw, py::object layout) {
            return classic_postprocess(self, raw, layout);
        }, py::arg("raw_output"), py::arg("canvas_layout"),
            "The raw matcher output in pixels (float32), -1.0 where no match, cropped to the valid region.");
    // Restates the inherited value; the neural bases below set it to true.
    classic.attr("NEURAL") = false;

    // ---- neural bases
    auto bind_neural = [&](auto& cls, bool outputs_depth) {
        // Shared by the stereo and mono bases, whose class_ objects have different types, hence
        // the auto parameter. The plain constructor is defined before set_neural_init() is called,
        // the same order as for the classical base.
        cls.def(py::init<>());
        set_neural_init(cls);
        // Replaces the input_size inherited from DepthInferenceBase. Among the methods that
        // follow, _init_extra_state() is an empty hook for subclasses, and canvas_r defaults to
        // None so that a method using one eye can be called with a single canvas.
        cls.def_property_readonly("input_size", [](py::object self) { return neural_input_size(self); },
            "(height, width) of the variant's network input.")
            .def("_init_extra_state", [](py::object) {})
            .def("warmup", [](py::object self) { neural_warmup(self); },
                "Loads the model file into the engine (FileNotFoundError naming the expected path when it is\n"
                "missing) and runs nothing; called by DepthPipeline.start().")
            .def("submit", [](py::object self, py::object l, py::object r) { return neural_submit(self, l, r); },
                 py::arg("canvas_l"), py::arg("canvas_r") = py::none(),
                "Preprocesses the canvases and submits the blobs to the engine; returns its InferenceFuture.")
            .def("shutdown", [](py::object self) { neural_shutdown(self); },
                "Shuts the engine down; warmup() may load it again.")
            .def("preprocess", [](py::object self, py::object, py::object) -> py::object {
                // A neural subclass must supply this, and postprocess() as well, which is not
                // redefined here and still raises from DepthInferenceBase.
                not_implemented(self, "preprocess()");
            }, py::arg("canvas_l"), py::arg("canvas_r") = py::none(),
                "The network's input blobs for the canvases. Subclasses implement it.");
        cls.attr("NEURAL") = true;
        // The main difference between the two neural bases: false means the map holds disparity in
        // pixels, true means depth in metres.
        cls.attr("OUTPUTS_DEPTH") = outputs_depth;
    };
    auto stereo = refuse_unconstructed(py::class_<NeuralStereoInference, DepthInference, std::shared_ptr<NeuralStereoInference>>(
        m, "NeuralStereoInferenceBase", "Base of neural stereo methods: Method(variant, engine=None) with variant a row slug of\n"
        "variants() and engine an engine slug (None: DEFAULT_ENGINE). warmup() loads the model file.", py::dynamic_attr(), py::metaclass(meta)));
    // Adds the constructor, the engine lifecycle and the class flags, so a stereo method is left
    // with its own pre- and postprocessing.
    bind_neural(stereo, false);
    auto mono = refuse_unconstructed(py::class_<NeuralMonoInference, DepthInference, std::shared_ptr<NeuralMonoInference>>(
        m, "NeuralMonoInferenceBase", "Base of neural mono methods (one eye, metric depth in metres): Method(variant, engine=None).\n"
        "warmup() loads the model file.", py::dynamic_attr(), py::metaclass(meta)));
    // Gives the mono class the same set of methods as the stereo one, with the depth flag raised.
    bind_neural(mono, true);
    // Returns the very object it was given, so no correction is made unless a subclass overrides
    // it. An override should return the depth map, not change it and return nothing.
    mono.def("_apply_depth_affine", [](py::object, py::object depth) { return depth; }, py::arg("depth"));

    // The engine slug used when a neural method is built with engine=None.
    m.attr("DEFAULT_ENGINE") = "onnx-cpu";
    // Exposed as a module function so that Python code, a test for instance, can put another
    // builder in its place.
    m.def("_build_engine", &build_engine, py::arg("model_path"), py::arg("engine"), py::arg("input_shape") = py::none(),
          py::arg("output_name") = py::none(), "Builds the engine a neural method runs on (replaceable).");
    m.def("model_file_path", &model_file_path, py::arg("model_file"),
          "Path of a row's model file in the cache folder; FileNotFoundError naming the expected path.");
    // Clipping means the result can be smaller than the layout's region: one that starts at column
    // 600 and is 100 wide yields 40 columns from a map 640 wide.
    m.def("_crop_to_layout", &crop_to_layout, py::arg("map"), py::arg("canvas_layout"),
          "The valid region of a 2-D map as a contiguous float32 array, clipped to the map.");
    nolu::rt::describe_signatures(m);  // after every definition
}
