// nolu_camera_sdk.sources.frame_source: the native frame-source base and
// resolve_source_arg, which turns a pipeline's `source` argument into a source.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "core/sources/frame_codec.hpp"
#include "runtime/controls.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/frame_source.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using nolu::rt::FrameSource;

namespace {

// The two factories below look their class up on the package itself, so a source class is found
// only if the package exposes it under that name, wherever it is defined.
const char* const kPackage = "nolu_camera_sdk.sources";

// Gives the bare class name without its module, for error texts. The argument's type is named, not
// the argument: 5 gives "int", and a class passed by mistake gives "type".
std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

// Takes the name from the runtime type of self, so the message points at the subclass that lacks
// the method: a Python class Foo without grab gives "Foo.grab() is not implemented by this
// source".
[[noreturn]] void not_implemented(py::handle self, const char* member) {
    // Python copies the text, so the temporary string may end with this statement.
    PyErr_SetString(PyExc_NotImplementedError,
                    (type_name(self) + "." + member + "() is not implemented by this source").c_str());
    // error_already_set picks up the pending Python error, so the error has to be set before this
    // object is constructed; pybind11 hands it back to Python when the exception leaves the
    // binding.
    throw py::error_already_set();
}

// What counts as a frame source: an instance of FrameSource, or any object
// (not a class) whose grab, open and decode_to_bgr are callable.
bool is_frame_source(py::handle obj) {
    // Inheritance alone is enough: a subclass that overrides neither grab nor open passes here and
    // raises NotImplementedError only when one of them is called.
    if (py::isinstance<FrameSource>(obj)) return true;
    // A source class also has callable grab, open and decode_to_bgr attributes, so passing the
    // class instead of an instance would get through the loop below. This test has to come before
    // it.
    if (PyType_Check(obj.ptr())) return false;
    for (const char* name : {"grab", "open", "decode_to_bgr"}) {
        // A member that is None counts as absent, and a plain data attribute of the same name
        // fails the callable test. Signatures are not examined, so a method with the wrong
        // parameters shows up only when it is called.
        py::object attr = nolu::rt::getattr_or_none(obj, name);
        if (attr.is_none() || !PyCallable_Check(attr.ptr())) return false;
    }
    return true;
}

// The two source kinds that resolve_source_arg builds live in their own
// modules (MkvSource in mkv_source; CameraSource with the live camera module),
// which the package re-exports; a factory whose class is not there reports it.
// The classes are looked up at call time. Construction opens nothing: the
// pipeline's start() calls open().
py::object open_mkv_source(const py::str& path) {
    // A missing class becomes a RuntimeError that names the path. The raise must not return, since
    // the call further down would then try to call None.
    py::object cls = nolu::rt::getattr_or_none(py::module_::import(kPackage), "MkvSource");
    if (cls.is_none())
        nolu::rt::raise_runtime_error("MKV replay sources are not available yet: cannot open " + nolu::rt::repr(path));
    // Only the path is passed, so MkvSource's own defaults apply: paced replay that pauses at the
    // end. Errors from its constructor, such as FileNotFoundError, reach the caller unchanged.
    return cls(path);
}

// Passes no arguments, so the choice of the camera is left entirely to the class.
py::object open_first_camera() {
    py::object cls = nolu::rt::getattr_or_none(py::module_::import(kPackage), "CameraSource");
    if (cls.is_none())
        nolu::rt::raise_runtime_error("live camera sources are not available yet: pass a frame source or a recording path");
    return cls();
}

// The order of the tests decides mixed cases. None is settled first, and a frame source is
// recognised before a path, so a source object that also has __fspath__ is used as a source and
// not opened as a file. In that case the caller gets back the very object it passed in; the other
// two branches construct a new one.
py::object resolve_source_arg(py::object source) {
    if (source.is_none()) return open_first_camera();
    if (is_frame_source(source)) return source;
    py::module_ os = py::module_::import("os");
    // Subclasses of str pass too. Plain bytes are neither str nor os.PathLike and end in the
    // TypeError below, although MkvSource accepts them when constructed directly. A path-like
    // object may return bytes from __fspath__; fsdecode turns those into str and leaves a str as
    // it is.
    if (PyUnicode_Check(source.ptr()) || py::isinstance(source, os.attr("PathLike")))
        return open_mkv_source(os.attr("fsdecode")(os.attr("fspath")(source)));  // undecodable bytes stay escaped
    nolu::rt::raise_type_error(
        "source must be a frame source (an object with grab, open and decode_to_bgr), a file path or None; got " +
        type_name(source));
}

}  // namespace

// Importing this module registers FrameSource with pybind11, which has to happen before a module
// that binds a derived class, such as mkv_source, can name it as a base.
PYBIND11_MODULE(frame_source, m) {
    m.doc() = "The native frame-source base and the resolution of a pipeline's source argument.";
    // How long a source's close() (or a pipeline's stop()) waits for a frame
    // callback still running on the pump before it warns. Read at each wait.
    m.attr("_FRAME_CALLBACK_WARN_S") = 10.0;
    // At interpreter exit, how long after the exit began the waits for frame
    // callbacks that have not returned give up, all of them together. Read by
    // the first such wait of the exit.
    m.attr("_FRAME_CALLBACK_EXIT_S") = 10.0;

    // The unqualified refuse_unconstructed is found through argument-dependent lookup, because
    // FrameSource is a template argument of class_ and brings nolu::rt into the search. The
    // shared_ptr holder lets C++ code and Python own one source together, and classes bound as
    // derived from this one have to use the same kind of holder. Many members below take self as a
    // bare handle, so that they can reach Python overrides through attribute access.
    refuse_unconstructed(py::class_<FrameSource, std::shared_ptr<FrameSource>>(m, "FrameSource", R"doc(
Base of frame sources. A source delivers RawFrame records through grab(), decodes
their payloads with decode_to_bgr() and reports what it is with open(). This base
answers for a source without pause, seek, time anchors or camera controls;
subclasses override what they support. Python subclasses need not call
FrameSource.__init__: the native part is built after their own __init__.
)doc", py::metaclass(nolu::rt::auto_init_metaclass())))
        .def(py::init<>())
        // Members every concrete source provides.
        .def("open", [](py::handle self) -> py::object { not_implemented(self, "open"); },
            "Starts the source and returns its CameraInfo. Subclasses must override it (NotImplementedError).")
        .def("close", [](py::handle) {},
            "Stops the source; a later open() starts it again. The base does nothing.")
        .def(
            "grab", [](py::handle self, py::object) -> py::object { not_implemented(self, "grab"); },
            py::arg("timeout") = 0.1,
            "The next RawFrame, or None when none came within `timeout` seconds. Subclasses must override it.")
        .def(
            "decode_to_bgr",
            [](py::handle self, py::handle raw) {
                // Read through the instance so that a subclass's fourcc or frame size is used.
                const std::string fourcc = py::str(self.attr("fourcc")).cast<std::string>();
                // None leaves the optional empty, which suits JPEG payloads since they carry their
                // own size. Any other value must be a sequence of two integers such as (1280,
                // 720), width first; otherwise the cast throws.
                py::object size = self.attr("_frame_size");
                std::optional<std::pair<int, int>> wh;
                if (!size.is_none()) wh = size.cast<std::pair<int, int>>();
                // Only the payload attribute of raw is read, so an object other than a RawFrame
                // works as long as it has one.
                return nolu::rt::decode_payload_bgr(raw.attr("payload"), fourcc, wh);
            },
            py::arg("raw"),
            "The payload of `raw` as a new H x W x 3 uint8 BGR array; None when it cannot be decoded.")
        .def_property(
            "fourcc", [](const FrameSource& s) { return s.fourcc(); },
            [](FrameSource& s, std::string v) { s.set_fourcc(std::move(v)); },
            "Pixel format of the payloads: \"MJPG\" (one JPEG per frame) or \"YUYV\".")
        .def_property(
            "_frame_size", [](const FrameSource& s) { return s.frame_size(); },
            [](FrameSource& s, std::optional<std::pair<int, int>> wh) { s.set_frame_size(wh); },
            "(width, height) of the frames, needed to decode YUYV payloads; None until known.")
        .def("get_pump_stats", [](FrameSource& s) {
            // Both counts come from a single take, so the pair returned to Python belongs to the
            // same interval.
            auto [g, d] = s.take_pump_stats();
            return py::make_tuple(g, d);
        }, "(frames grabbed, frames dropped) since the previous call.")
        .def("_count_pump", [](FrameSource& s, int64_t grabbed, int64_t dropped) {
            // With the defaults 1 and 0, a bare _count_pump() records one grabbed frame and no
            // drop; _count_pump(0, 1) records a drop alone.
            s.count_grabbed(grabbed);
            s.count_dropped(dropped);
        }, py::arg("grabbed") = 1, py::arg("dropped") = 0, "Adds to the pump statistics (for sources that pump).")
        // Capabilities this base does not have.
        .def_property_readonly("is_mono", [](py::handle) { return false; },
            "True for a single-eye source (mono cameras and their recordings).")
        .def_property_readonly("is_live", [](py::handle) { return false; },
            "True for a live camera: frames are dropped, not waited for, when the consumer is slow.")
        .def_property_readonly("is_paused", [](py::handle) { return false; },
            "True while paused (replays only).")
        .def_property_readonly("is_pausable", [](py::handle) { return false; },
            "True when pause() and resume() work (replays).")
        .def_property_readonly("is_seekable", [](py::handle) { return false; },
            "True when stepping and seeking work (replays).")
        .def("pause", [](py::handle) { nolu::rt::raise_runtime_error("source is not pausable"); },
            "Holds frames back until resume(). RuntimeError for a source that cannot pause.")
        .def("resume", [](py::handle) { nolu::rt::raise_runtime_error("source is not pausable"); },
            "Lets frames out again after pause(). RuntimeError for a source that cannot pause.")
        .def("step_one_forward", [](py::handle) { nolu::rt::raise_runtime_error("source is not seekable"); },
            "Lets the next frame out (replays). RuntimeError for a source that cannot seek.")
        .def("step_one_backward", [](py::handle) { nolu::rt::raise_runtime_error("source is not seekable"); },
            "Lets the frame before the last one out (replays). RuntimeError for a source that cannot seek.")
        .def("seek_relative_us", [](py::handle, py::handle) { nolu::rt::raise_runtime_error("source is not seekable"); },
             py::arg("target_us"),
            "Moves to the frame nearest `target_us` (file time, microseconds). RuntimeError when the source cannot seek.")
        .def_property_readonly("duration_us", [](py::handle) { return py::none(); },
            "Length of the recording in microseconds; None for live sources.")
        .def_property_readonly("t0_monotonic_ns", [](py::handle) { return py::none(); },
            "Host time.monotonic_ns() of timestamp 0, or None when the source has no anchor.")
        .def_property_readonly("t0_utc_ns", [](py::handle) { return py::none(); },
            "UTC epoch nanoseconds of timestamp 0, or None when unknown.")
        .def(
            "pts_to_monotonic_ns",
            [](py::handle self, py::handle pts_us) -> py::object {
                // Looked up on the instance, so a subclass only has to override the anchor
                // property for this conversion to work. The base's own anchor is None, which makes
                // the result None.
                py::object t0 = self.attr("t0_monotonic_ns");
                if (t0.is_none()) return py::none();
                // The sum is done with Python integers and cannot overflow. int_ converts as int()
                // does, so a float loses its fraction before the scaling: with t0 = 5000000000, a
                // pts of 2500.9 counts as 2500 and gives 5002500000. The borrow adds a reference
                // for the temporary object and leaves the caller's alone.
                return t0 + py::int_(py::reinterpret_borrow<py::object>(pts_us)) * py::int_(1000);
            },
            py::arg("pts_us"), "t0_monotonic_ns + pts_us * 1000, or None without an anchor.")
        .def(
            "pts_to_utc_ns",
            [](py::handle self, py::handle pts_us) -> py::object {
                // The UTC anchor is read apart from the monotonic one, so a source may answer for
                // one clock and return None for the other.
                py::object t0 = self.attr("t0_utc_ns");
                if (t0.is_none()) return py::none();
                // Same arithmetic as above on wall-clock time: an anchor of 1700000000000000000
                // and a pts of 1000000 (one second) give 1700000001000000000.
                return t0 + py::int_(py::reinterpret_borrow<py::object>(pts_us)) * py::int_(1000);
            },
            py::arg("pts_us"), "t0_utc_ns + pts_us * 1000, or None without an anchor.")
        .def_property_readonly("camera_controls", [](py::handle) { return py::none(); },
            "The CameraControlChannel of a live camera; None for sources without camera controls.")
        .def("list_camera_controls", [](py::handle) { return py::list(); },
            "The camera's controls (CameraControl records); empty for sources without them.")
        .def_property_readonly("device_profile", [](py::handle) { return py::none(); },
            "The NoluCameraInfo of a live camera; None for other sources.")
        .def_property_readonly("_embedded_device_profile", [](py::handle) { return py::none(); })
        .def_property_readonly("active_calibration", [](py::handle) { return py::none(); },
            "The Calibration in effect for the current frames, or None when the source has none.")
        .def_property_readonly("mode_slug", [](py::handle) { return std::string(); },
            "The capture mode's slug; empty when unknown.")
        // Fan-out of pumped frames (recording).
        .def("add_fanout", &FrameSource::add_fanout, py::arg("callback"),
            "Calls `callback(raw_frame)` for every frame the source pumps (on the pump thread, with the GIL).\n"
            "A failing callback is logged and the next one still runs.")
        .def("remove_fanout", &FrameSource::remove_fanout, py::arg("callback"),
            "Removes a callback given to add_fanout(); unknown callbacks are ignored.")
        .def("_dispatch_fanout", &FrameSource::dispatch_fanout, py::arg("raw"),
             "Calls every fan-out callback with `raw` (for sources that pump frames).");

    m.def("resolve_source_arg", &resolve_source_arg, py::arg("source"), R"doc(
The frame source for a pipeline's `source` argument:
- a frame source is used as it is: an instance of FrameSource, or any object
  (not a class) whose grab, open and decode_to_bgr are callable;
- a str or os.PathLike is a recording: an MkvSource over that file;
- None is the first connected camera: a CameraSource;
- anything else is a TypeError.
Nothing is opened here.
)doc");

    // Gives Python code the same test that resolve_source_arg applies, so the two cannot disagree
    // about an object.
    m.def("_is_frame_source", &is_frame_source, py::arg("obj"));
    m.def(
        "_encode_jpeg",
        [](const py::handle& image, int quality) {
            cv::Mat img = nolu::rt::array_to_mat(image, "image");
            std::vector<uint8_t> out;
            try {
                // Only std::invalid_argument is caught here. Other C++ exceptions go to pybind11's
                // own translation, which turns a std::exception such as cv::Exception into a
                // RuntimeError.
                out = nolu::encode_jpeg(img, quality);
            } catch (const std::invalid_argument& e) {
                nolu::rt::raise_value_error(e.what());
            }
            // The bytes object copies the buffer, so the vector may be destroyed on return. The
            // length is passed explicitly because JPEG data contains zero bytes.
            return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
        },
        py::arg("image"), py::arg("quality") = 90, "JPEG bytes of an 8-bit BGR or grey image (payloads for tests and tools).");
    nolu::rt::describe_signatures(m);  // after every definition
}
