// nolu_camera_sdk.pipeline.recorder: MKV recordings of what a frame source delivers.
#include <pybind11/pybind11.h>

#include "runtime/record.hpp"
#include "runtime/recording/mkv_recorder.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Publishes the MKV recorder to Python, with the constants and the logger that go with it. A
// recorder is built from plain Python arguments and started once; after that, frames and
// calibration updates are queued by the caller and written by a separate thread until stop()
// finishes the file. The events waiting in that queue have their own small record type. The
// underscore properties are read-only views of the recorder's settings, counters and clock
// anchors.
PYBIND11_MODULE(recorder, m) {
    m.doc() = "MKV recordings: frames, calibration history, camera state, device profile and clock anchors.";
    // The records that status() and stop() build, and the exit hook that
    // finishes recordings still running when the interpreter exits.
    py::module_::import("nolu_camera_sdk.pipeline.types");
    py::module_::import("nolu_camera_sdk._runtime");

    // These attributes are copied from the C++ constants at import, so the C++ definition is the
    // one place to edit. Assigning to the module attribute from Python changes what Python reads,
    // not what the compiled code uses.
    m.attr("_TIME_BASE") = nolu::MkvMuxer::kTimeBase;
    m.attr("_RECORDING_SCHEMA_VERSION") = kRecordingSchemaVersion;
    m.attr("_CAL_TRACK_TITLE") = kCalTrackTitle;
    m.attr("_STATE_TRACK_TITLE") = kStateTrackTitle;
    // logging.getLogger returns one shared object per name. Python code that asks for the same
    // name as kRecorderLogger therefore configures this very logger.
    m.attr("_LOGGER") = py::module_::import("logging").attr("getLogger")(kRecorderLogger);

    // The options are filled in before add_record receives them. All three fields are required
    // and, being keyword-only, have to be named at the call, so a timestamp, a payload and a track
    // cannot be mixed up by position.
    RecordOptions event;
    event.frozen = true;
    event.kw_only = true;
    event.doc = "One calibration or camera-state event waiting in a recorder's queue beside the frames.";
    add_record(m, "_MetadataEvent", {required("pts_us"), required("payload"), required("track")}, event);

    using R = MkvRecorder;
    // start() is the one method bound through a lambda, because the C++ side wants the recorder's
    // own Python object as well as the reference; cast<R&>() borrows the recorder and copies
    // nothing. The def_readonly fields show their value at the moment of reading. The counters go
    // through load() and reach Python as plain integers, so two of them read in a row may belong
    // to different moments. _is_running and _paused use the same getters as is_running and
    // is_paused, so each pair follows one rule.
    refuse_unconstructed(py::class_<R, std::shared_ptr<R>>(m, "MkvRecorder", "Writes one MKV recording: the raw MJPG frames (YUYV transcoded to JPEG) on a video track,\n"
        "calibration and camera-state events on text tracks, the device profile as an attachment.\n"
        "feed() and write_calibration_update() never wait; the thread \"nolu-mkv-writer\" writes.\n"
        "A process forked while its writer ran (from start() until the writer let go of the file) cannot\n"
        "use it: start(), feed(), write_calibration_update(), pause() and resume() raise RuntimeError;\n"
        "stop() returns None at once and is_running is False (the parent's writer finishes its file).\n"
        "One forked while idle (never started, or stopped) works there as if made there."))
        .def(py::init([](py::object path, py::object width, py::object height, py::object clock_domain,
                         py::object device_profile_payload, py::object t0_monotonic_ns_provider,
                         py::object camera_controls_provider, py::object capture_mode_slug,
                         py::object camera_controls, py::object camera_name, py::object camera_serial,
                         py::object fps_target, py::object max_queue, py::object source_fourcc,
                         py::object jpeg_quality) {
                 // The braces fill the struct by position. All fifteen parameters are py::object,
                 // so swapping two of them here would not be caught by their types. A new argument
                 // has to be added at the same place in the lambda's parameters, in this list and
                 // in the py::arg list below, or values land under the wrong name.
                 RecorderArgs a{path,          width,         height,          clock_domain,
                                device_profile_payload,       t0_monotonic_ns_provider,
                                camera_controls_provider,     capture_mode_slug,
                                camera_controls,              camera_name,     camera_serial,
                                fps_target,    max_queue,     source_fourcc,   jpeg_quality};
                 // pybind11 adopts this shared_ptr as the instance's holder, which is why the
                 // class above names shared_ptr<R> as its holder type. An exception from the
                 // constructor leaves no recorder behind and is raised to the Python caller.
                 return std::make_shared<R>(a);
             }),
             py::arg("path"), py::arg("width"), py::arg("height"), py::arg("clock_domain"),
             py::arg("device_profile_payload"), py::arg("t0_monotonic_ns_provider"),
             py::arg("camera_controls_provider"), py::arg("capture_mode_slug"),
             py::arg("camera_controls") = py::none(), py::arg("camera_name") = "", py::arg("camera_serial") = "",
             py::arg("fps_target") = 30.0, py::arg("max_queue") = 64, py::arg("source_fourcc") = "MJPG",
             py::arg("jpeg_quality") = 90)
        .def("start", [](py::object self) { self.cast<R&>().start(self); },
            "Opens the file and starts the writer thread. RuntimeError when started before (one file per\n"
            "recorder) or when the file cannot be created.")
        .def("feed", &R::feed, py::arg("raw"),
            "Queues a RawFrame for writing without waiting; a full queue drops it (counted in status().dropped).")
        .def("write_calibration_update", &R::write_calibration_update, py::arg("calibration_dict"),
             py::arg("pts_us"),
            "Queues a calibration event (the payload dict) stamped at pts_us (source microseconds);\n"
            "never waits.")
        .def("stop", &R::stop,
            "Writes what is queued, finishes the file and joins the writer; returns the RecordingResult\n"
            "(None in a child forked while it recorded, which leaves the parent's recording alone).")
        .def("status", &R::status,
            "The RecordingStatus as it stands (counters are read without waiting).")
        .def("pause", &R::pause,
            "Frames fed from now until resume() are not written.")
        .def("resume", &R::resume,
            "Writes fed frames again.")
        .def_property_readonly("is_running", &R::is_running,
            "True from start() until stop() or a writer failure.")
        .def_property_readonly("is_paused", &R::is_paused,
            "True between pause() and resume().")
        .def_readonly("_device_profile_payload", &R::device_profile_payload_)
        .def_readonly("_t0_provider", &R::t0_provider_)
        .def_readonly("_source_fourcc", &R::source_fourcc_)
        .def_readonly("_jpeg_quality", &R::jpeg_quality_)
        .def_readonly("_camera_controls_provider", &R::camera_controls_provider_)
        .def_readonly("_capture_mode_slug", &R::capture_mode_slug_)
        .def_readonly("_transcode_yuyv_to_mjpeg", &R::transcode_yuyv_to_mjpeg_)
        .def_readonly("_path", &R::path_)
        .def_readonly("_width", &R::width_)
        .def_readonly("_height", &R::height_)
        .def_readonly("_clock_domain", &R::clock_domain_)
        .def_readonly("_camera_controls", &R::camera_controls_)
        .def_readonly("_camera_name", &R::camera_name_)
        .def_readonly("_camera_serial", &R::camera_serial_)
        .def_readonly("_fps_target", &R::fps_target_)
        .def_property_readonly("_thread", [](const R& r) { return r.writer_.object(); })
        .def_readonly("_t0_monotonic_ns", &R::t0_monotonic_ns_)
        .def_readonly("_t0_utc_ns", &R::t0_utc_ns_)
        .def_readonly("_record_started_iso", &R::record_started_iso_)
        .def_readonly("_last_camera_snapshot_t", &R::last_camera_snapshot_t_)
        .def_readonly("_initial_camera_controls", &R::initial_camera_controls_)
        .def_property_readonly("_first_pts_us",
                               [](const R& r) -> py::object {
                                   // The test asks whether a first timestamp exists, not whether
                                   // it is non-zero. A recording whose first frame is stamped 0
                                   // returns the integer 0, and one without a first timestamp
                                   // returns None. Both branches are py::object because the
                                   // conditional operator needs a common type.
                                   return r.first_pts_us_ ? py::object(py::int_(*r.first_pts_us_)) : py::none();
                               })
        .def_property_readonly("_is_running", &R::is_running)
        .def_property_readonly("_paused", &R::is_paused)
        .def_property_readonly("_frames_written", [](const R& r) { return r.frames_written_.load(); })
        .def_property_readonly("_bytes_written", [](const R& r) { return r.bytes_written_.load(); })
        .def_property_readonly("_dropped", [](const R& r) { return r.dropped_.load(); })
        .def_property_readonly("_duration_us", [](const R& r) { return r.duration_us_.load(); })
        .def_property_readonly("_metadata_dropped", [](const R& r) { return r.metadata_dropped_.load(); })
        .def_property_readonly("_wrong_size_dropped", [](const R& r) { return r.wrong_size_dropped_.load(); })
        .def_property_readonly("_max_queue", &R::max_queue)
        .def_property_readonly("_queued", &R::queued);
    nolu::rt::describe_signatures(m);  // after every definition
}
