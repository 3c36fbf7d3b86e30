// nolu_camera_sdk.sources._synthetic: SyntheticLiveSource, a live source over
// generated frames on the native pump (tests and benchmarks; no camera needed).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "runtime/controls.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/synthetic_live_source.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using nolu::rt::FrameSource;
using nolu::rt::SyntheticLiveSource;

namespace {

// %g drops trailing zeros, so a slug carries 30.0 as "30" and 29.97 as "29.97". It keeps six
// significant digits, and the longest text that gives fits well inside the buffer.
std::string fps_text(double fps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", fps);
    return buf;
}

// The factory behind __init__: the keyword arguments become a SyntheticSpec, and the shared_ptr
// returned becomes the holder of the Python object. eye_size is (width, height) of one eye, not of
// the joined stereo picture. Nothing is opened here; frames start with open().
std::shared_ptr<SyntheticLiveSource> make_source(std::pair<int, int> eye_size, bool mono, double fps,
                                                 const std::string& fourcc, int disparity, int distinct_frames,
                                                 int jpeg_quality, long queue_size, py::object calibration,
                                                 std::string camera_name, std::string camera_serial, std::string sku) {
    // The values are copied as given. Of the arguments, only queue_size is checked in this
    // function; a spec the constructor turns down comes back as std::invalid_argument and is
    // handled below.
    nolu::SyntheticSpec spec;
    spec.eye_width = eye_size.first;
    spec.eye_height = eye_size.second;
    spec.mono = mono;
    spec.fps = fps;
    spec.fourcc = fourcc;
    spec.disparity = disparity;
    spec.distinct_frames = distinct_frames;
    spec.jpeg_quality = jpeg_quality;
    // The size is signed, so 0 and negative values arrive here intact and are refused before
    // anything is built; 1 is the smallest queue accepted.
    if (queue_size < 1) nolu::rt::raise_value_error("queue_size must be at least 1");
    std::shared_ptr<SyntheticLiveSource> s;
    // `s` is declared outside the try because it is still needed after it. Only
    // std::invalid_argument is turned into a ValueError with the same text; other exceptions,
    // Python errors among them, pass through unchanged.
    try {
        s = std::make_shared<SyntheticLiveSource>(spec, queue_size, std::move(calibration));
    } catch (const std::invalid_argument& e) {
        nolu::rt::raise_value_error(e.what());
    }
    // Set as plain members after construction but before the object is handed to Python, so no
    // Python caller sees the source without its names.
    s->camera_name = std::move(camera_name);
    s->camera_serial = std::move(camera_serial);
    s->sku = std::move(sku);
    return s;
}

}  // namespace

PYBIND11_MODULE(_synthetic, m) {
    m.doc() = "A live frame source over generated frames, on the native pump.";
    // pybind11 must know FrameSource before a class names it as its base, or the class_ below
    // throws and the import of this module fails. This import therefore has to stay ahead of the
    // binding.
    py::module_::import("nolu_camera_sdk.sources.frame_source");

    // refuse_unconstructed returns the class it was given, so the .def chain carries on from it.
    // The shared_ptr holder has to be the same kind as the one FrameSource is bound with, and
    // dynamic_attr gives instances a __dict__, so Python code can set attributes of its own on
    // them.
    nolu::rt::refuse_unconstructed(py::class_<SyntheticLiveSource, FrameSource, std::shared_ptr<SyntheticLiveSource>>(
        m, "SyntheticLiveSource", R"doc(
A live source that makes frames at `fps` on its pump thread, as a camera would:
a textured image (stereo: the right eye is the left shifted by `disparity`
pixels) with a bar that moves from frame to frame, as "MJPG" (JPEG) or "YUYV"
payloads. open() starts the pump, close() stops it; a full queue of
`queue_size` frames drops the oldest (counted in get_pump_stats()); every
pumped frame goes to the fan-out callbacks. pts_us counts from open().
)doc",
        py::dynamic_attr(), py::metaclass(nolu::rt::auto_init_metaclass())))
        .def(py::init(&make_source), py::kw_only(), py::arg("eye_size") = std::make_pair(64, 48),
             py::arg("mono") = false, py::arg("fps") = 30.0, py::arg("fourcc") = "MJPG", py::arg("disparity") = 4,
             py::arg("distinct_frames") = 30, py::arg("jpeg_quality") = 90, py::arg("queue_size") = 2,
             py::arg("calibration") = py::none(), py::arg("camera_name") = "Synthetic camera",
             py::arg("camera_serial") = "SYNTH-0001", py::arg("sku") = "")
        .def("open", &SyntheticLiveSource::open,
            "Starts the camera and its pump thread; returns the CameraInfo. Calling it again while open reopens nothing.")
        .def("close", &SyntheticLiveSource::close, "Stops the pump; a grab() waiting meanwhile returns None.")
        .def("grab", &SyntheticLiveSource::grab, py::arg("timeout") = 0.1,
             "The next frame (RawFrame), or None after `timeout` seconds (None or a huge value: no limit;\n"
             "NaN or negative: ValueError) or at once when the source is closed. Ctrl-C interrupts the wait.")
        .def_property_readonly("is_open", &SyntheticLiveSource::is_open,
            "True between open() and close().")
        .def_property_readonly("is_mono", [](const SyntheticLiveSource& s) { return s.spec().mono; },
            "True when the capture mode has one eye.")
        .def_property_readonly("is_live", [](const SyntheticLiveSource&) { return true; },
            "True: a slow consumer loses the oldest frames (counted in get_pump_stats()).")
        .def_property_readonly("mode_slug", [](const SyntheticLiveSource& s) {
            // With the defaults (64x48 per eye, 30 fps, MJPG, two eyes) this gives
            // "64x48@30/MJPG/stereo"; the same source with mono=True gives "64x48@30/MJPG". The
            // size is that of one eye in both cases.
            const auto& sp = s.spec();
            return std::to_string(sp.eye_width) + "x" + std::to_string(sp.eye_height) + "@" + fps_text(sp.fps) + "/" +
                   sp.fourcc + (sp.mono ? "" : "/stereo");
        },
            "\"<eye w>x<eye h>@<fps>/<fourcc>\" plus \"/stereo\" for two eyes.")
        .def_property_readonly("fps", [](const SyntheticLiveSource& s) { return s.spec().fps; },
            "Frames per second the pump makes.")
        .def_property_readonly("active_calibration", &SyntheticLiveSource::calibration,
            "The calibration frames are rectified with.")
        .def("set_calibration", &SyntheticLiveSource::set_calibration, py::arg("calibration"),
            "Replaces the calibration reported from now on (active_calibration).")
        .def_property_readonly("t0_monotonic_ns", &SyntheticLiveSource::t0_monotonic_ns,
            "Host time.monotonic_ns() of timestamp 0 (the first open()), or None before it.")
        .def_property_readonly("t0_utc_ns", &SyntheticLiveSource::t0_utc_ns,
            "UTC epoch nanoseconds of timestamp 0, or None before the first open().")
        .def("image", [](const SyntheticLiveSource& s, int index) {
            // The generated pictures repeat after distinct_frames: with 30 of them, index 31 shows
            // picture 1. The max keeps the divisor at 1 or more, since a remainder by 0 is
            // undefined in C++. The picture is made anew from the spec, so this works without
            // open().
            return nolu::rt::mat_to_array(nolu::synthetic_image(s.spec(), index % std::max(1, s.spec().distinct_frames)));
        }, py::arg("index"), "The BGR image behind the frame numbered `index` since open().");
    nolu::rt::describe_signatures(m);  // after every definition
}
