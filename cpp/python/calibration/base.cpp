// nolu_camera_sdk.calibration.base: the calibration base class, the canvas
// layout record and the registry of lens models.
#include <pybind11/pybind11.h>

#include "runtime/calibration/calibration.hpp"
#include "runtime/controls.hpp"
#include "runtime/record.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

// Binds the calibration base class that lens models derive from. The bindings hold little logic:
// they forward to runtime functions that take the Python object, or read the current state through
// calibration_of(self). A payload enters by from_dict, adapt_to_resolution rectifies it for an eye
// size, compute_canvas_remap builds the maps for one canvas, and canvas_remap then uses them on
// each pair of eyes. Three hooks throw here until a lens model overrides them, and
// register_calibration makes such a model known.
py::object abstract_hook(const char* name) {
    // The lambda keeps the pointer and not a copy of the text, so `name` must outlive the
    // function; the string literals of the hook loop do. That loop wraps the result as an instance
    // method, so self arrives in py::args with the other positional arguments and a call with any
    // number of them reaches this TypeError.
    return py::cpp_function([name](py::args) -> py::object {
        throw py::type_error(std::string("lens models must implement ") + name);
    });
}

// The underscore getters below that return matrices all go through here, so a change in how a
// cv::Mat is shown to Python is made in one place.
py::object maybe(const cv::Mat& m) { return frozen_array(m); }

// Turns a function of a Rectification into a property getter that gives None while no
// rectification is stored. `f` is captured by value because the getter lives on after the module's
// init function returns.
template <class F>
auto rect_attr(F f) {
    // The return type is spelled out because py::none and the result of `f` are different types,
    // from which C++ could not deduce one.
    return [f](py::object self) -> py::object {
        // One state() result serves both the test and the read, so the rectification that was
        // found present is the one handed to `f`. The getters further down do the same.
        auto st = calibration_of(self).state();
        if (!st->rect) return py::none();
        return f(*st->rect);
    };
}

}  // namespace

PYBIND11_MODULE(base, m) {
    m.doc() = "Calibration base class, canvas layout and lens-model registry.";
    // Imported for its effect: pybind11 must already know ControlOwner when class_ names it as a
    // base, or the import of this module fails.
    py::module_::import("nolu_camera_sdk._controls");

    add_record(m, "CanvasLayout",
               {required("pad_x"), required("pad_y"), required("valid_w"), required("valid_h")},
               RecordOptions{.frozen = true,
                             .doc = "Where the rectified image lies in a canvas: offset (pad_x, pad_y) and size "
                                    "(valid_w, valid_h) of the valid region, in canvas pixels."});
    // Starts empty, since this module registers no model itself. A lens module such as pinhole_rig
    // imports this one and then calls register_calibration on its own class.
    m.attr("_LENS_MODELS") = py::dict();

    // A class bound as a subclass must also use a std::shared_ptr holder, because pybind11 refuses
    // a base and a derived class whose holders differ in kind.
    auto cls = refuse_unconstructed(py::class_<Calibration, ControlOwner, std::shared_ptr<Calibration>>(
        m, "Calibration", py::dynamic_attr(), py::metaclass(auto_init_metaclass()),
        "Base of every lens model: payload reading and writing, resolution adaptation, canvas geometry and\n"
        "depth conversions. Build one with Calibration.from_dict(payload). Control canvas_fit_mode: how an eye\n"
        "fits the depth method's canvas (\"letterbox\" keeps the aspect with pads, \"stretch\", \"crop\")."));
    cls.def(py::init<>());
    // Taken before the attribute is replaced. Looked up inside the wrapper instead, it would be
    // the wrapper itself and the call would never end.
    py::object raw_init = cls.attr("__init__");
    // No py::sibling is passed, so this function replaces the raw constructor instead of joining
    // it as an overload. After py::kw_only the mode can be given by keyword only.
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object canvas_fit_mode) {
            // Has to come first: it creates the C++ object behind self, which the setup that
            // follows works on.
            raw_init(self);
            // An omitted canvas_fit_mode and an explicit None look the same to calibration_init.
            calibration_init(self, canvas_fit_mode);
        },
        py::name("__init__"), py::is_method(cls), py::kw_only(), py::arg("canvas_fit_mode") = py::none());

    // The base names no lens model; a subclass sets its own name before it is registered.
    cls.attr("POLYMORPHIC_NAME") = py::none();
    // A subclass with its own SDK_PARAMS hides this tuple, so it has to repeat "canvas_fit_mode"
    // to keep it, as pinhole_rig does.
    cls.attr("SDK_PARAMS") = py::make_tuple("canvas_fit_mode");
    py::kwargs fit;
    fit["default"] = "letterbox";
    fit["label"] = "Canvas fit mode";
    // Each pair is a value followed by its label; the default above has to be one of the values,
    // not one of the labels.
    fit["enum_values"] = py::make_tuple(py::make_tuple("letterbox", "Letterbox"), py::make_tuple("stretch", "Stretch"),
                                        py::make_tuple("crop", "Crop"));
    declare_controls(cls, {{"canvas_fit_mode", make_control("StrControl", fit)}});

    // A static method receives no class, so calling it on a subclass changes nothing: the payload
    // alone picks the lens model.
    cls.def_static("from_dict", &calibration_from_dict, py::arg("d"),
                   "A new calibration of the lens model that the payload names.")
        .def("to_dict", [](py::object self) { return calibration_to_dict(self); },
            "The calibration as a payload dict (the layout from_dict reads), control values under SDK_PARAMS.")
        .def("apply_update", [](py::object self, py::object patch) { calibration_apply_update(self, patch); },
             py::arg("patch"),
            "Merges `patch` (payload layout: cameras, extrinsics, SDK_PARAMS) into this calibration in place\n"
            "and drops its derived geometry; ValueError for a patch that does not fit.")
        .def("control_set",
             [](py::object self, py::object name, py::object value) { return calibration_control_set(self, name, value); },
             py::arg("name"), py::arg("value"),
            "Sets control `name` and drops the derived geometry when it changes it; returns the value\n"
            "applied (ValueError/TypeError when refused).")
        .def("adapt_to_resolution",
             [](py::object self, py::object w, py::object h) { adapt_to_resolution(self, w, h); }, py::arg("eye_w"),
             py::arg("eye_h"),
            "Scales the intrinsics to eyes of eye_w x eye_h pixels (the calibration may be for another\n"
            "resolution) and rectifies for that size.")
        .def("compute_canvas_remap",
             [](py::object self, py::object w, py::object h) { compute_canvas_remap(self, w, h); },
             py::arg("canvas_w"), py::arg("canvas_h"),
            "Builds the maps from each raw eye into a canvas of canvas_w x canvas_h (rectification and fit\n"
            "in one remap); sets canvas_layout. Call after adapt_to_resolution().")
        .def("canvas_remap", [](py::object self, py::object l, py::object r) { return canvas_remap(self, l, r); },
             py::arg("left"), py::arg("right"),
            "The two raw BGR eyes rectified into new canvas arrays (right is None for a mono calibration).\n"
            "RuntimeError before compute_canvas_remap().")
        .def("disparity_to_depth", [](py::object self, py::object d) { return disparity_to_depth(self, d); },
             py::arg("disparity"),
            "Depth in metres (float32) of a disparity map in canvas pixels over the valid region;\n"
            "0.0 where the disparity is invalid (<= 0 or not finite).")
        .def("depth_to_point_cloud", [](py::object self, py::object d) { return depth_to_point_cloud(self, d); },
             py::arg("depth"),
            "H x W x 3 float32 points in metres in the left rectified camera's frame (X right, Y down,\n"
            "Z forward) of a depth map over the valid region; NaN where depth is 0 (no data).")
        .def_property_readonly("canvas_layout", [](py::object self) { return canvas_layout(self); },
            "The CanvasLayout of the last compute_canvas_remap(), or None before it.")
        .def_property_readonly("P_left_canvas", [](py::object self) { return P_left_canvas(self); },
            "3 x 4 projection matrix of the rectified left eye in canvas pixels, or None before the canvas\n"
            "is built. For packet.depth (the valid region), shift cx, cy by -pad_x, -pad_y of canvas_layout.")
        .def_property_readonly("image_size",
                               [](py::object self) -> py::object {
                                   auto st = calibration_of(self).state();
                                   if (!st->image_size) return py::none();
                                   // Width comes first, the reverse of a numpy shape: eyes of 1280
                                   // x 720 pixels give (1280, 720), while their image arrays have
                                   // shape (720, 1280, 3).
                                   return py::make_tuple(st->image_size->width, st->image_size->height);
                               },
            "(width, height) of one eye the calibration is adapted to, or None before adaptation.")
        .def_property_readonly("is_stereo",
                               [](py::object self) {
                                   auto st = calibration_of(self).state();
                                   // Before a payload is loaded this is False, not None, so False
                                   // alone does not prove that a mono calibration is present.
                                   return st->data && st->data->is_stereo;
                               },
            "True when the calibration has two eyes.")
        .def_property_readonly("_K_left", [](py::object self) { return maybe(calibration_of(self).state()->K_left); })
        .def_property_readonly("_K_right", [](py::object self) { return maybe(calibration_of(self).state()->K_right); })
        .def_property_readonly("_D_left",
                               [](py::object self) -> py::object {
                                   auto st = calibration_of(self).state();
                                   if (!st->data) return py::none();
                                   // A cv::Mat has rows and columns; reshape(-1) flattens them, so
                                   // eight coefficients held as 1 x 8 or as 8 x 1 both come out
                                   // with shape (8,).
                                   return maybe(st->data->left.D).attr("reshape")(-1);
                               })
        .def_property_readonly("_D_right",
                               [](py::object self) -> py::object {
                                   auto st = calibration_of(self).state();
                                   // The null test must stay first, as is_stereo is read through
                                   // the same pointer. A mono payload also gives None, so right.D
                                   // is read for stereo only.
                                   if (!st->data || !st->data->is_stereo) return py::none();
                                   return maybe(st->data->right.D).attr("reshape")(-1);
                               })
        .def_property_readonly("_R",
                               [](py::object self) -> py::object {
                                   auto st = calibration_of(self).state();
                                   // Only the presence of a payload is tested here and in _T, not
                                   // is_stereo; for a mono calibration the result is whatever
                                   // frozen_array makes of the stored matrix.
                                   return st->data ? maybe(st->data->R) : py::none();
                               })
        .def_property_readonly("_T",
                               [](py::object self) -> py::object {
                                   auto st = calibration_of(self).state();
                                   return st->data ? maybe(st->data->T) : py::none();
                               })
        .def_property_readonly("_maps", rect_attr([](const Rectification& r) -> py::object {
                                   // The tuple has four items in the order of the array, whatever
                                   // the number of eyes, so code may rely on the positions.
                                   return py::make_tuple(maybe(r.maps[0]), maybe(r.maps[1]), maybe(r.maps[2]),
                                                         maybe(r.maps[3]));
                               }))
        .def_property_readonly("_R1", rect_attr([](const Rectification& r) { return maybe(r.R1); }))
        .def_property_readonly("_R2", rect_attr([](const Rectification& r) { return maybe(r.R2); }))
        .def_property_readonly("_P_left", rect_attr([](const Rectification& r) { return maybe(r.P_left); }))
        .def_property_readonly("_P_right", rect_attr([](const Rectification& r) { return maybe(r.P_right); }))
        .def_property_readonly("_Q", rect_attr([](const Rectification& r) { return maybe(r.Q); }))
        .def_property_readonly("_baseline_m",
                               rect_attr([](const Rectification& r) -> py::object { return py::float_(r.baseline_m); }))
        .def_property_readonly("_focal_px",
                               rect_attr([](const Rectification& r) -> py::object { return py::float_(r.focal_px); }))
        .def("_init_undistort_rectify_map",
             [](py::object, py::object K, py::object D, py::object R, py::object P, py::object size) {
                 // self is not used: the maps follow from the arguments alone. Together with
                 // _store_rectification this lets a lens model written in Python do its
                 // rectification.
                 return init_undistort_rectify_map(K, D, R, P, size);
             },
             py::arg("K"), py::arg("D"), py::arg("R"), py::arg("P"), py::arg("image_size"))
        .def("_store_rectification",
             [](py::object self, py::object maps, py::object R1, py::object R2, py::object P_left, py::object P_right,
                py::object Q, py::object baseline_m, py::object focal_px) {
                 // The parameters are all py::object, so a swapped pair would still compile. The
                 // lambda's parameters, this call and the py::arg names must keep one order.
                 store_rectification(self, maps, R1, R2, P_left, P_right, Q, baseline_m, focal_px);
             },
             py::arg("maps"), py::arg("R1"), py::arg("R2"), py::arg("P_left"), py::arg("P_right"), py::arg("Q"),
             py::arg("baseline_m"), py::arg("focal_px"))
        .def("_invalidate_canvas_state", [](py::object self) { invalidate_canvas_state(self); });
    // Hooks every lens model supplies.
    for (const char* hook : {"_extract_distortion", "_distortion_params_dict", "_compute_rectification"})
        cls.attr(hook) = py::reinterpret_steal<py::object>(
            PyInstanceMethod_New(abstract_hook(hook).release().ptr()));

    // Because the class is returned, the function also works as a Python class decorator.
    m.def("register_calibration", &register_calibration, py::arg("cls"),
          "Registers a lens model under its POLYMORPHIC_NAME and returns the class.");
    nolu::rt::describe_signatures(m);  // after every definition
}
