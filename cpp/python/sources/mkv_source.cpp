// nolu_camera_sdk.sources.mkv_source: MkvSource, the replay of a recording.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "runtime/controls.hpp"
#include "runtime/foreign_text.hpp"
#include "runtime/fs_path.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/mkv_source.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using nolu::rt::FrameSource;
using nolu::rt::MkvSource;

// Most members bind straight to the C++ methods; lambdas stand where a value needs checking or
// converting. The seek target, for instance, goes through int() first, so 1500.9 seeks to 1500,
// and a value beyond 64 bits fails in the cast. Members not redefined here, such as fourcc,
// get_pump_stats, camera_controls and the pts_to_* conversions, come from FrameSource. Those
// conversions read the anchors through the instance, so they use the recording's t0_monotonic_ns
// and t0_utc_ns without any code here.
PYBIND11_MODULE(mkv_source, m) {
    m.doc() = "MkvSource: a frame source that replays a recording.";
    // Registers the base class. Without this import, binding MkvSource would fail with an unknown
    // base type whenever this module happened to be loaded first.
    py::module_::import("nolu_camera_sdk.sources.frame_source");

    // The holder is a shared_ptr like the base's, as pybind11 requires within one class hierarchy.
    // dynamic_attr gives instances a __dict__, so Python code can attach its own attributes. The
    // metaclass is named again because pybind11 otherwise gives a class its default one, even when
    // the base has another.
    nolu::rt::refuse_unconstructed(py::class_<MkvSource, FrameSource, std::shared_ptr<MkvSource>>(m, "MkvSource", R"doc(
Replays a recording made by MkvRecorder. The constructor reads the file once:
its frame index, the calibration history (the "calibration" track), the
camera-state events, the "device_profile.json" attachment and the tags; a
missing file is a FileNotFoundError, a file that is not a readable recording a
RuntimeError. open() starts reading; grab() hands out the frames in order,
paced to their timestamps (pace=False: as fast as they are asked for), and the
replay pauses itself at the end (pause_at_end). Stepping and seeking are
frame-exact; the calibration in effect follows the position. Each frame is
decoded ahead on the reading thread while the previous one is being worked on.
)doc",
                                                        py::dynamic_attr(),
                                                        py::metaclass(nolu::rt::auto_init_metaclass())))
        .def(py::init([](py::handle path, bool pace, bool pause_at_end) {
                 // The parameter is a bare handle, so pybind11 makes no type check of its own and
                 // str, bytes and path-like objects all get as far as fs_path. The path comes back
                 // in two forms, and the constructor expects them in this order.
                 auto [bytes, text] = nolu::rt::fs_path(path);
                 // Both strings are moved out of the local pair and not used again here. The two
                 // flags are keyword-only: MkvSource("a.mkv", False) is a TypeError,
                 // MkvSource("a.mkv", pace=False) is not.
                 return std::make_shared<MkvSource>(std::move(bytes), std::move(text), pace, pause_at_end);
             }),
             py::arg("path"), py::kw_only(), py::arg("pace") = true, py::arg("pause_at_end") = true,
             "Reads the recording at `path` (str, bytes or path-like, any file name the file system\n"
             "takes). Ctrl-C interrupts the read; a FIFO or device is refused at once.")
        .def("__repr__", [](const MkvSource& s) {
            // One line: what is replayed, the frame size and format, where and in what state.
            const auto& info = s.file_info();
            // Closed is tested first, so a source that is both closed and paused shows as
            // "closed".
            const char* state = !s.is_open() ? "closed" : s.is_paused() ? "paused" : "playing";
            // Gives for example <MkvSource 'a.mkv' 1280x720 MJPG, frame 12/300, playing>. Taking
            // the repr of the path keeps the text on one line when the name holds a newline. It
            // also escapes the lone surrogates that stand for undecodable bytes; without that, the
            // cast to std::string would fail on such a name.
            return "<MkvSource " + py::repr(py::str(s.path())).cast<std::string>() + " " + std::to_string(info.width) +
                   "x" + std::to_string(info.height) + " " + info.fourcc + ", frame " + std::to_string(s.position()) +
                   "/" + std::to_string(s.frame_count()) + ", " + state + ">";
        },
             "One line: the file, its frame size and format, the next frame's index and the state.")
        .def_property_readonly("path", &MkvSource::path, "The path as os.fsdecode gives it.")
        .def("open", &MkvSource::open, "Starts reading; returns the CameraInfo of the recording.")
        .def("close", &MkvSource::close,
             "Stops reading; the position is kept for a later open(). A grab() waiting meanwhile returns None.")
        .def("grab", &MkvSource::grab, py::arg("timeout") = 0.1,
             "The next frame (RawFrame), or None after `timeout` seconds (None or a huge value: no limit;\n"
             "NaN or negative: ValueError) or at once when the source is closed. Ctrl-C interrupts the wait.")
        .def("decode_to_bgr", &MkvSource::decode_to_bgr, py::arg("raw"),
            "The frame's payload as a new H x W x 3 uint8 BGR array (decoded ahead when it can); None when\n"
            "the data is damaged.")
        .def(
            "_decode_shaped",
            [](MkvSource& s, py::handle raw, int reduction, bool grey) {
                // Checked before a shape is built, so decode_shaped sees no other value from
                // Python. For a 1280x720 frame, 2 asks for 640x360 and 4 for 320x180; 0, 3 and 8
                // are a ValueError.
                if (reduction != 1 && reduction != 2 && reduction != 4)
                    nolu::rt::raise_value_error("reduction must be 1, 2 or 4; got " + std::to_string(reduction));
                // With the default arguments the shape is {1, false}: full size, in colour.
                return s.decode_shaped(raw, nolu::DecodeShape{reduction, grey});
            },
            py::arg("raw"), py::arg("reduction") = 1, py::arg("grey") = false,
            "decode_to_bgr at 1/reduction of the frame's size per side, or its luma only (grey): what a "
            "pipeline that outputs no image decodes.")
        .def_property_readonly("is_mono", &MkvSource::is_mono,
            "True when the recording holds one eye per frame.")
        .def_property_readonly("is_live", [](const MkvSource&) { return false; },
            "False: a replay waits for the consumer and never drops frames.")
        .def_property_readonly("is_paused", &MkvSource::is_paused,
            "True while paused: by pause(), or at the end of the file with pause_at_end.")
        .def_property_readonly("is_pausable", [](const MkvSource&) { return true; },
            "True: replays can pause.")
        .def_property_readonly("is_seekable", [](const MkvSource&) { return true; },
            "True: replays can step and seek.")
        .def("pause", &MkvSource::pause,
            "Holds frames back until resume() (steps still let one frame out each).")
        .def("resume", &MkvSource::resume,
            "Lets frames out again, paced from the current position.")
        .def("step_one_forward", &MkvSource::step_one_forward,
             "The next grab() hands out the frame after the last one (while paused: exactly that one).")
        .def("step_one_backward", &MkvSource::step_one_backward,
             "The next grab() hands out the frame before the last one (while paused: exactly that one).")
        .def(
            "seek_relative_us", [](MkvSource& s, const py::object& target) { s.seek_relative_us(py::int_(target).cast<int64_t>()); },
            py::arg("target_us"), "The next grab() hands out the frame nearest `target_us` (file time, from 0).")
        .def_property_readonly("duration_us", &MkvSource::duration_us,
            "Length of the recording in microseconds: the last timestamp plus one mean frame interval.")
        .def_property_readonly("t0_monotonic_ns", &MkvSource::t0_monotonic_ns,
            "Host time.monotonic_ns() of file time 0 (the first frame) when recorded, or None when the\n"
            "recording lacks the tags.")
        .def_property_readonly("t0_utc_ns", &MkvSource::t0_utc_ns,
            "UTC epoch nanoseconds of the first frame, or None when the recording lacks the tag.")
        .def_property_readonly("active_calibration", &MkvSource::active_calibration,
            "The Calibration in effect at the current position (it follows steps and seeks), or None.")
        .def_property_readonly("_embedded_device_profile", &MkvSource::embedded_device_profile)
        .def_property_readonly("mode_slug", [](const MkvSource& s) { return nolu::rt::lenient_text(s.mode_slug()); },
            "The recorded capture mode's slug (tag CAPTURE_MODE); empty when the file does not say.")
        .def_property_readonly("frame_count", &MkvSource::frame_count,
            "Number of video frames in the file.")
        .def_property_readonly("position", &MkvSource::position, "Index of the frame grab() hands out next.")
        .def_property_readonly("frame_pts_us", [](const MkvSource& s) { return py::tuple(py::cast(s.frame_pts_us())); },
                               "The timestamp of every frame, in order.")
        .def_property_readonly("calibration_history", &MkvSource::calibration_history,
                               "[(pts_us, calibration)] of the calibration track, damaged events left out.")
        .def_property_readonly("camera_states", &MkvSource::camera_states,
                               "[(pts_us, {control: value})] of the camera-state track.")
        .def_property_readonly("tags", [](const MkvSource& s) {
            // A new dict is built at each read, so changing the returned one leaves the source as
            // it was. If two names decode to the same text, the later tag replaces the earlier
            // one.
            py::dict d;
            // The file's bytes, which need not be UTF-8.
            for (const auto& [k, v] : s.file_info().tags) d[nolu::rt::lenient_text(k)] = nolu::rt::lenient_text(v);
            return d;
        }, "The recording's global tags.");
    nolu::rt::describe_signatures(m);  // after every definition
}
