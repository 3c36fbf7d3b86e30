// nolu_camera_sdk.pipeline.stereo_hub: DepthPipeline and the constants its
// parts share. The logic lives in runtime/pipeline/.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "runtime/controls.hpp"
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pysem.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

// Binds the depth pipeline to Python and adds the parts that need Python-level wiring: a two-step
// constructor, a table from command types to handler methods, and a generator for iteration. Most
// bindings take the Python object, reach the C++ pipeline through one short cast, and pass the
// Python object along where the C++ method asks for it. Life starts with construction, then
// start() opens the source and runs the worker, packets come out through get() or iteration, and
// stop() ends it. Control calls made meanwhile are applied by the worker between frames.
DepthPipeline& P(py::handle self) { return self.cast<DepthPipeline&>(); }

// Tells whether the C++ object behind a Python object exists yet. An object that was only
// allocated, with no __init__ run, has a slot but no constructed holder, so the answer is false. A
// Python class that inherits from several bound classes has several slots, and one empty slot is
// enough for false.
bool cpp_part_built(py::handle self) {
    // The cast relies on pybind11's own object layout, so self has to be an instance of a pybind11
    // class. Unlike P(), this look at the raw layout works before the C++ part exists.
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    for (auto vh : py::detail::values_and_holders(inst))
        if (!vh.holder_constructed()) return false;
    return true;
}

// Adds one read-only property whose getter receives the C++ pipeline and returns a Python object.
// The getter is copied into the property, because the property lives as long as the class while g
// ends with this call. Leaving out doc gives the property an empty docstring, as most of the
// underscore names below do.
template <class Getter>
void ro(py::class_<DepthPipeline, ControlOwner, std::shared_ptr<DepthPipeline>>& cls, const char* name, Getter g,
        const char* doc = "") {
    // No setter is given, so assigning to the name raises AttributeError. That holds although
    // instances accept new attributes, because a property on the class takes precedence over the
    // instance's dictionary.
    cls.def_property_readonly(name, [g](py::object self) -> py::object { return g(P(self)); }, doc);
}

// Makes the callable stored in the command table: called with a pipeline and a command, it looks
// the method up by name on that pipeline and calls it. The lookup happens at each call, so a
// subclass that overrides a handler method gets its own version run without touching the table.
py::object handler_entry(const char* method) {
    // The lambda captures this copy, so the callable owns the name however long it lives and does
    // not depend on the caller's pointer.
    std::string m(method);
    // The method's result is dropped and the callable returns None, so a handler cannot report
    // anything through its return value here.
    return py::cpp_function([m](py::object pipeline, py::object cmd) { pipeline.attr(m.c_str())(cmd); },
                            py::arg("pipeline"), py::arg("cmd"));
}

}  // namespace

PYBIND11_MODULE(stereo_hub, m) {
    m.doc() = "The depth pipeline: a frame source and a depth method turned into frame packets.";

    // These imports have to come before the class below. pybind11 raises when a class names a base
    // type that is not registered, so ControlOwner must be known by the time DepthPipeline is
    // created.
    py::module_::import("nolu_camera_sdk._runtime");
    py::module_::import("nolu_camera_sdk._controls");
    // This module object is kept, unlike the others, because the handler table further down takes
    // its command types from it.
    py::module_ commands = py::module_::import("nolu_camera_sdk.pipeline.commands");
    py::module_::import("nolu_camera_sdk.pipeline.postprocessor");
    py::module_::import("nolu_camera_sdk.pipeline.metrics");
    py::module_::import("nolu_camera_sdk.pipeline.capture_session");
    // The function is fetched once at import. Replacing resolve_source_arg in the sources module
    // afterwards leaves this attribute pointing at the earlier function.
    m.attr("_resolve_source_arg") = py::module_::import("nolu_camera_sdk.sources").attr("resolve_source_arg");

    m.attr("_LOGGER") = py::module_::import("logging").attr("getLogger")(kPipelineLogger);
    // All of these are seconds. The docstrings below repeat some of the figures as plain text (2 s
    // for filter and depth-method controls, 10 s for calibration edits, 5 s for ending the
    // worker), so a change here needs a matching change there.
    m.attr("_CMD_TIMEOUT_FAST_S") = 2.0;
    m.attr("_CMD_TIMEOUT_SLOW_S") = 10.0;
    m.attr("_WORKER_STOP_GRACE_S") = 5.0;
    m.attr("_INFLIGHT_DRAIN_BUDGET_S") = 2.0;
    m.attr("_EOF_POLL_INTERVAL_S") = 0.05;
    // Each stream maps to everything it needs, indirect needs included. Cloud lists disparity as
    // well as depth, although depth already needs disparity, so one lookup gives the full set and
    // nobody has to follow the chain. A new stream has to keep to this, and an empty tuple means
    // that it needs no other stream.
    py::dict deps;
    deps["raw"] = py::tuple();
    deps["rectified"] = py::tuple();
    deps["disparity"] = py::tuple();
    deps["depth"] = py::make_tuple("disparity");
    deps["cloud"] = py::make_tuple("disparity", "depth");
    m.attr("_STREAM_DEPS") = deps;
    // Taking the list of a dict yields its keys in insertion order, so the names come out as raw,
    // rectified, disparity, depth, cloud. Reordering the lines above reorders this tuple as well.
    m.attr("_STREAM_NAMES") = py::tuple(py::list(deps));

    using Cls = py::class_<DepthPipeline, ControlOwner, std::shared_ptr<DepthPipeline>>;
    // dynamic_attr gives instances a dictionary, so Python code and subclasses can set attributes
    // of their own. The shared_ptr holder has to agree with the one ControlOwner is bound with,
    // since pybind11 refuses a derived class that mixes the default holder with another kind.
    Cls cls(m, "DepthPipeline", py::dynamic_attr(), py::metaclass(auto_init_metaclass()),
            R"doc(A frame source and a depth method turned into a stream of FramePackets.

source: None (the first connected camera), a recording's path (an MkvSource)
or a frame source object. inference: a depth method instance, or a
(slug, variant) pair for build_inference; None takes DEFAULT_INFERENCE.
enable_*: the streams computed from the start (set_stream_enabled changes
them). max_output_queue: packets kept for get(); output_drop_policy
"drop_oldest" drops the oldest when it is full, "block" holds the worker
back (no frame is lost; suits replays). pipeline_depth: frames in the depth
method at once. Nothing opens before start(). Packets are made on the thread
"nolu-pipeline-worker"; every method may be called from any other thread.

A replay by MkvSource itself (or a subclass that keeps its decode_to_bgr) is
decoded and rectified ahead on the source's decode threads, beside the depth
method. Any other source, a wrapper object that forwards to an MkvSource
included, is decoded and rectified on the worker: the same images, at a lower
frame rate.)doc");
    refuse_unconstructed(cls);
    // This constructor takes no arguments and only creates the C++ object. It is the first half of
    // construction; the __init__ that callers see replaces it further down and uses it.
    cls.def(py::init<>());

    // The pair has the same (slug, variant) form that the inference argument accepts. As a class
    // attribute read through the Python object, it can be replaced in a subclass.
    cls.attr("DEFAULT_INFERENCE") = py::make_tuple("lightstereo", "s-sceneflow-opt-256x512");
    // Turns plain names into the pairs that enum_values takes, using each name twice: drop_oldest
    // and block become (("drop_oldest", "drop_oldest"), ("block", "block")).
    auto choices = [](std::initializer_list<const char*> names) {
        py::list out;
        for (const char* n : names) out.append(py::make_tuple(n, n));
        return py::tuple(out);
    };
    py::kwargs photo, policy, replay;
    // Photo mode and the drop policy also have constructor arguments, with the same defaults as
    // here (false and "drop_oldest"). The two places have to change together, or a new pipeline
    // would disagree with the default its control announces.
    photo["default"] = false, photo["label"] = "Photo mode";
    policy["default"] = "drop_oldest", policy["label"] = "Output drop policy";
    policy["enum_values"] = choices({"drop_oldest", "block"});
    // This control has no constructor argument, so a caller who wants something other than "all"
    // sets it after the pipeline has been built.
    replay["default"] = "all", replay["label"] = "Replay calibration mode";
    replay["enum_values"] = choices({"all", "exclude_controls", "none"});
    // The names given here are the ones callers pass to set_pipeline_control, whose docstring
    // spells out all three.
    declare_controls(cls, {{"photo_mode", make_control("BoolControl", photo)},
                           {"output_drop_policy", make_control("StrControl", policy)},
                           {"replay_calibration_mode", make_control("StrControl", replay)}});

    py::dict handlers;
    // A new command needs three things: its type in the commands module, a row in this table, and
    // a method of the given name on the class.
    const std::pair<const char*, const char*> table[] = {
        {"_SetFilterCommand", "_handle_set_filter"},
        {"_SetInferenceControlCommand", "_handle_set_inference_control"},
        {"_SetStreamEnabledCommand", "_handle_set_stream_enabled"},
        {"_SetCalibrationControlCommand", "_handle_set_calibration_control"},
        {"_UpdateCalibrationCommand", "_handle_update_calibration"},
        {"_StepReplayCommand", "_handle_step_replay"},
        {"_SetPipelineControlCommand", "_handle_set_pipeline_control"},
        {"_TriggerSnapshotCommand", "_handle_trigger_snapshot"},
        {"_SeekCommand", "_handle_seek"},
    };
    // The keys are the type objects themselves, not their names, so a lookup goes by the command's
    // type. A type missing from the commands module raises AttributeError here, which makes the
    // import fail at once instead of the first use of that command.
    for (auto& [type, method] : table) handlers[commands.attr(type)] = handler_entry(method);
    cls.attr("_COMMAND_HANDLERS") = handlers;

    // The constructor: the C++ part is built first, then the steps run with
    // the Python object in hand (the default method is read through it).
    py::object cpp_init = cls.attr("__init__");
    // The original __init__ is taken before the assignment below replaces it. Looking it up by
    // name inside the new constructor would find the new one again and recurse without end.
    cls.attr("_cpp_init") = cpp_init;
    // is_method makes the function bind to the instance; a bare function object from pybind11
    // stored on a class would be called without self. Only source may be given by position, since
    // kw_only() follows it, so later options can be added or reordered without breaking callers.
    cls.attr("__init__") = py::cpp_function(
        [cpp_init](py::object self, py::object source, py::object inference, py::object enable_raw,
                   py::object enable_rectified, py::object enable_disparity, py::object enable_depth,
                   py::object enable_cloud, py::object max_output_queue, py::object pipeline_depth,
                   py::object output_drop_policy, py::object photo_mode) {
            // P() can only cast an object whose C++ part exists, so that part is built first when
            // it is missing. An object that already has one keeps it, and construct() then works
            // on that same pipeline.
            if (!cpp_part_built(self)) cpp_init(self);
            P(self).construct(self, source, inference, enable_raw, enable_rectified, enable_disparity, enable_depth,
                              enable_cloud, max_output_queue, pipeline_depth, output_drop_policy, photo_mode);
        },
        py::name("__init__"), py::is_method(cls), py::arg("source") = py::none(), py::kw_only(),
        py::arg("inference") = py::none(), py::arg("enable_raw") = false, py::arg("enable_rectified") = false,
        py::arg("enable_disparity") = false, py::arg("enable_depth") = true, py::arg("enable_cloud") = false,
        py::arg("max_output_queue") = 4, py::arg("pipeline_depth") = 2, py::arg("output_drop_policy") = "drop_oldest",
        py::arg("photo_mode") = false);

    // ---- state, as the pipeline's parts name it
    ro(cls, "_source", [](DepthPipeline& p) { return p.source_; });
    ro(cls, "_inference", [](DepthPipeline& p) { return p.inference_; });
    ro(cls, "_pipeline_depth", [](DepthPipeline& p) { return p.pipeline_depth_; });
    // This hands out the mapping itself, so a change made through it changes the live gates. The
    // public streams_enabled property returns a copy instead.
    ro(cls, "_stream_enabled", [](DepthPipeline& p) -> py::object { return p.stream_enabled_; });
    ro(cls, "base_calibration", [](DepthPipeline& p) { return p.base_calibration_; },
       "The calibration of the source as opened (None before start()); edits go to calibration_override.");
    ro(cls, "calibration_override", [](DepthPipeline& p) { return p.calibration_override_; },
       "The edited copy of the calibration that is in effect, or None while no edit was made.");
    ro(cls, "_filters", [](DepthPipeline& p) { return p.filters_; });
    ro(cls, "_filters_by_slug", [](DepthPipeline& p) -> py::object { return p.filters_by_slug_; });
    ro(cls, "_postprocessor", [](DepthPipeline& p) { return p.postprocessor_; });
    ro(cls, "_cmd_queue", [](DepthPipeline& p) { return p.cmd_queue_obj_; });
    ro(cls, "_output_queue", [](DepthPipeline& p) { return p.output_queue_obj_; });
    ro(cls, "_worker", [](DepthPipeline& p) { return p.worker_.object(); });
    ro(cls, "_stop", [](DepthPipeline& p) { return p.stop_obj_; });
    ro(cls, "_stopped", [](DepthPipeline& p) { return p.stopped_obj_; });
    // A C++ integer is turned into a new Python int at each read, so a value fetched earlier does
    // not move on with the pipeline.
    ro(cls, "_frame_number", [](DepthPipeline& p) -> py::object { return py::int_(p.frame_number_); });
    ro(cls, "_last_pts_us", [](DepthPipeline& p) { return p.last_pts_us_; });
    ro(cls, "_last_source_cal", [](DepthPipeline& p) { return p.last_source_cal_; });
    // The flag is read with load() because it is an atomic: arming a snapshot and reading this
    // property can happen on different threads.
    ro(cls, "_snapshot_pending", [](DepthPipeline& p) -> py::object { return py::bool_(p.snapshot_pending_.load()); });
    ro(cls, "_rectify_pass", [](DepthPipeline& p) -> py::object { return py::bool_(p.rectify_pass_); });
    ro(cls, "_is_mono", [](DepthPipeline& p) -> py::object { return py::bool_(p.is_mono_); });
    ro(cls, "_inflight", [](DepthPipeline& p) { return p.inflight_; });
    ro(cls, "_info", [](DepthPipeline& p) { return p.info_; });
    // This is the object that the pipeline holds. The public metrics property calls metrics() on
    // the pipeline and gets a snapshot from it.
    ro(cls, "_metrics", [](DepthPipeline& p) { return p.metrics_; });
    ro(cls, "_recording", [](DepthPipeline& p) { return p.recording_; });
    ro(cls, "_calibration_provider", [](DepthPipeline& p) { return p.calibration_provider_; });
    ro(cls, "_info_provider", [](DepthPipeline& p) { return p.info_provider_; });

    // ---- read-only properties
    ro(cls, "is_running", [](DepthPipeline& p) -> py::object { return py::bool_(p.is_running()); },
       "True from start() until stop(), or until the worker ended by itself after an error (logged).");
    // The same object as _info, under its public name. It is not copied, so both names show the
    // same CameraInfo.
    ro(cls, "device_profile", [](DepthPipeline& p) { return p.info_; },
       "The CameraInfo the source returned from open(), or None before start().");
    ro(cls, "active_calibration", [](DepthPipeline& p) { return p.active_calibration(); },
       "The calibration in effect: the override when there is one, else the source's. None before start().");
    // The mode is looked up on the calibration in effect, so an override's setting wins over the
    // source's. When there is no active calibration, the lookup lands on None and raises
    // AttributeError rather than returning None.
    ro(cls, "canvas_fit_mode", [](DepthPipeline& p) { return p.active_calibration().attr("canvas_fit_mode"); },
       "How the eye images are fitted into the depth method's input (the active calibration's setting).");
    ro(cls, "streams_enabled", [](DepthPipeline& p) -> py::object { return p.streams_enabled(); },
       "{stream name: enabled} for \"raw\", \"rectified\", \"disparity\", \"depth\" and \"cloud\" (a copy).");
    ro(cls, "metrics", [](DepthPipeline& p) { return p.metrics(); },
       "A PipelineMetrics snapshot: rates per second, drop totals, stage latencies in microseconds.");
    // The question goes to the recording object that the pipeline holds, which also answers when
    // nothing is being recorded. stop_recording, pause_recording and resume_recording use that
    // object in the same way.
    ro(cls, "recording_status", [](DepthPipeline& p) { return p.recording_.attr("status")(); },
       "The RecordingStatus of the running recording, or None when none runs.");
    // This property and the three after it ask the source at each read and store nothing in the
    // pipeline. Whatever the source returns or raises goes straight to the caller, so a source
    // object written in Python has to provide these attributes itself.
    ro(cls, "is_pausable", [](DepthPipeline& p) { return p.source_.attr("is_pausable"); },
       "True when the source can pause (replays); live cameras cannot.");
    ro(cls, "is_paused", [](DepthPipeline& p) { return p.source_.attr("is_paused"); },
       "True while the source is paused (pause(), or a replay that reached its end with pause_at_end).");
    ro(cls, "t0_monotonic_ns", [](DepthPipeline& p) { return p.source_.attr("t0_monotonic_ns"); },
       "Host time.monotonic_ns() of the source's timestamp 0, or None when the source does not know it.");
    ro(cls, "t0_utc_ns", [](DepthPipeline& p) { return p.source_.attr("t0_utc_ns"); },
       "UTC wall-clock time in ns of the first frame (epoch nanoseconds), or None when unknown.");

    // ---- lifecycle
    cls.def("start", [](py::object self) { P(self).start(self); },
            "Opens the source, warms the depth method up (may load or build a model), builds the canvas\n"
            "geometry and starts the worker. Raises what failed; RuntimeError when already running.")
        .def("stop", [](py::object self) { P(self).stop(self); },
             "Ends the worker (5 s grace), then shuts the depth method down, closes the source and stops a\n"
             "running recording. Safe to call twice and when never started.")
        .def("reset_camera_source", [](py::object self) { return P(self).reset_camera_source(); },
             "Closes and reopens a live camera in place (True); False for other sources or before start().")
        .def("__repr__", [](py::object self) -> std::string {
            // One line that never raises: source, method, state and canvas size.
            if (!cpp_part_built(self)) return "<DepthPipeline (not initialized)>";
            // From here on the cast is sure to work, because the test above has already returned
            // for an object without its C++ part.
            auto& p = P(self);
            // Runs one read and replaces a failure with "?", so a broken field costs only itself.
            // If the depth method's input_size raises, the line shows canvas=? while the source,
            // the method and the state are still printed. A Python error arrives here as a C++
            // exception derived from std::exception, and catching it leaves no error pending in
            // the interpreter.
            auto part = [](auto read) -> std::string {
                try {
                    return read();
                } catch (std::exception&) {  // pybind11's errors, and C++ ones
                    return "?";
                }
            };
            // repr() keeps the quotes of a string, so the slug lightstereo appears as
            // method='lightstereo'.
            std::string method = part([&] { return py::repr(getattr_or_none(p.inference_, "SLUG")).cast<std::string>(); });
            std::string size = part([&] {
                // Converting to a tuple lets input_size be a list or another sequence. Height
                // comes first: (256, 512) is printed as 256x512.
                auto hw = py::tuple(p.inference_.attr("input_size"));
                return py::str(hw[0]).cast<std::string>() + "x" + py::str(hw[1]).cast<std::string>();
            });
            // The running test comes first, so a pipeline that has stopped reads "stopped" even if
            // its source still says it is paused.
            std::string state = part([&] {
                if (!p.is_running()) return std::string("stopped");
                return std::string(truthy(getattr_or_none(p.source_, "is_paused")) ? "paused" : "running");
            });
            return "<DepthPipeline source=" + part([&] { return repr_str(p.source_); }) + " method=" + method +
                   " canvas=" + size + " " + state + ">";
        },
             "One line: the source, the method's slug, the canvas size (height x width) and the state.")
        .def("__enter__", [](py::object self) {
            // start() is called through the Python object, so a subclass's override is used;
            // __exit__ calls stop() the same way. If start() raises, Python does not run __exit__,
            // and the error leaves the with statement directly. __exit__ itself returns None,
            // which lets an exception from the body carry on.
            self.attr("start")();
            return self;
        }, "start(), then the pipeline itself.")
        .def("__exit__", [](py::object self, py::object, py::object, py::object) { self.attr("stop")(); },
             py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"), "stop(); exceptions pass on.")
        .def("_worker_loop",
             [](py::object self) {
                 auto& p = P(self);
                 // Python code can call the loop directly, with no token in place yet, so one is
                 // created when it is missing. An existing token is kept, because other holders of
                 // that shared pointer have to go on looking at the same object as the loop.
                 if (!p.token_) p.token_ = std::make_shared<WorkerToken>();
                 p.worker_loop(self, p.token_);
             })
        .def("_worker_loop_inner", [](py::object self) {
            auto& p = P(self);
            // The inner loop can be entered by itself as well. It takes the token already there,
            // so calling it after _worker_loop does not swap the token.
            if (!p.token_) p.token_ = std::make_shared<WorkerToken>();
            p.worker_loop_inner(self, p.token_);
        });

    // ---- output
    cls.def("get", [](py::object self, std::optional<double> timeout) { return P(self).get(timeout); },
            "The next FramePacket, or None when none came within `timeout` seconds (None: wait without limit).\n"
            "After the worker stopped by itself is_running is False and get() keeps returning None.",
            py::arg("timeout") = py::none())
        .def("get_snapshot", [](py::object self, py::object timeout) { return P(self).get_snapshot(timeout); },
             "The next snapshot packet (is_snapshot True; other packets are discarded), or None when none\n"
             "came within `timeout` seconds (None: no limit). Needs photo_mode and trigger_snapshot().",
             py::arg("timeout") = py::none())
        .def("trigger_snapshot", [](py::object self) { P(self).trigger_snapshot(self); },
             "Arms one snapshot: with photo_mode on, the next frame becomes a packet with is_snapshot True.\n"
             "Never waits; ignored while photo_mode is off.")
        .def("_drain_completed", [](py::object self) { P(self).drain_completed(self); })
        .def("_postprocess",
             [](py::object self, py::object raw_output, py::object left_raw, py::object right_raw, py::object rect_l,
                py::object rect_r, py::object capture_pts_us, py::object frame_number, py::object source_frame_idx,
                py::object is_snapshot) {
                 // The arguments are passed on by position and all have the same type, so their
                 // order has to match the C++ method's; the compiler cannot tell left from right
                 // here. Only is_snapshot has a default, and it has to be named.
                 return P(self).postprocess(raw_output, left_raw, right_raw, rect_l, rect_r, capture_pts_us,
                                            frame_number, source_frame_idx, is_snapshot);
             },
             py::arg("raw_output"), py::arg("left_raw"), py::arg("right_raw"), py::arg("rect_l"), py::arg("rect_r"),
             py::arg("capture_pts_us"), py::arg("frame_number"), py::arg("source_frame_idx"), py::kw_only(),
             py::arg("is_snapshot") = false)
        .def("_push_packet",
             [](py::object self, py::object packet, bool count_drop_metric) {
                 // count_drop_metric is keyword-only and has no default, so each caller has to say
                 // whether a packet dropped from a full queue counts in the metrics.
                 P(self).push_packet(self, packet, count_drop_metric);
             },
             py::arg("packet"), py::kw_only(), py::arg("count_drop_metric"))
        .def("_emit_bypass_packet",
             [](py::object self, py::object left_raw, py::object right_raw, py::object rect_l, py::object rect_r,
                py::object capture_pts_us, py::object source_frame_idx) {
                 // All six values have to be named by the caller, which keeps the left and right
                 // images apart at the call. There is no raw depth output among them, and no frame
                 // number either: unlike _postprocess, this path gets only images, a timestamp and
                 // the source's frame index.
                 P(self).emit_bypass_packet(self, left_raw, right_raw, rect_l, rect_r, capture_pts_us,
                                            source_frame_idx);
             },
             py::kw_only(), py::arg("left_raw"), py::arg("right_raw"), py::arg("rect_l"), py::arg("rect_r"),
             py::arg("capture_pts_us"), py::arg("source_frame_idx"));

    // ---- commands
    cls.def("set_pipeline_control",
            [](py::object self, py::object name, py::object value) {
                // The worker's side of this call is _handle_set_pipeline_control, which the
                // command table ties to _SetPipelineControlCommand. control_set takes the same two
                // arguments but leaves that route out.
                return P(self).set_pipeline_control(self, name, value);
            },
            "Sets a pipeline control (\"photo_mode\", \"output_drop_policy\", \"replay_calibration_mode\");\n"
            "returns the value applied. ValueError/TypeError for an unknown name or a refused value.",
             py::arg("name"), py::arg("value"))
        .def("control_set",
             [](py::object self, py::object name, py::object value) { return P(self).control_set(self, name, value); },
             "Sets a pipeline control in place and returns the value applied (set_pipeline_control also\n"
             "goes through the worker while running).",
             py::arg("name"), py::arg("value"))
        .def("set_filter_control",
             [](py::object self, py::object slug, py::object name, py::object value) {
                 // Python callers name this argument filter_slug while the C++ parameter is slug.
                 // The py::arg names are the public ones, so renaming them breaks keyword calls
                 // although the C++ code would still compile.
                 return P(self).set_filter_control(slug, name, value);
             },
             "Sets control `name` of the filter `filter_slug` (see list_filters()) on the worker, between\n"
             "frames; returns the value applied. Waits up to 2 s for the worker; errors are raised here.",
             py::arg("filter_slug"), py::arg("name"), py::arg("value"))
        .def("set_inference_control",
             [](py::object self, py::object name, py::object value) {
                 return P(self).set_inference_control(name, value);
             },
             "Sets control `name` of the depth method (see inference_info()) on the worker, between frames;\n"
             "returns the value applied. Waits up to 2 s for the worker; errors are raised here.",
             py::arg("name"), py::arg("value"))
        .def("set_calibration_control",
             [](py::object self, py::object name, py::object value) {
                 // Editing a copy leaves base_calibration as the source delivered it. After
                 // setting rectify_alpha, base_calibration still holds the old value, while
                 // calibration_override and active_calibration hold the new one.
                 return P(self).set_calibration_control(name, value);
             },
             "Sets control `name` of the calibration (e.g. \"rectify_alpha\") on a copy that becomes the\n"
             "override, rebuilding the canvas geometry; returns the value applied. Waits up to 10 s.",
             py::arg("name"), py::arg("value"))
        .def("update_calibration", [](py::object self, py::object patch) { P(self).update_calibration(patch); },
             "Merges `patch` (the calibration payload layout) into a copy of the calibration that becomes\n"
             "the override, and rebuilds the geometry. A recording notes the change. Waits up to 10 s.",
             py::arg("patch"))
        .def("step_replay", [](py::object self, py::object direction) { P(self).step_replay(direction); },
             "Lets exactly one frame out of a paused replay: \"forward\" (the next) or \"backward\" (the one\n"
             "before). RuntimeError for a source that cannot seek; ValueError for another direction.",
             py::arg("direction") = "forward")
        .def("seek",
             [](py::object self, py::object monotonic_ns, py::object utc_ns, py::object relative_us,
                py::object fraction) { P(self).seek(monotonic_ns, utc_ns, relative_us, fraction); },
             py::kw_only(), py::arg("monotonic_ns") = py::none(), py::arg("utc_ns") = py::none(),
             py::arg("relative_us") = py::none(), py::arg("fraction") = py::none(),
             "Moves a replay to the frame nearest one target (give one): host monotonic ns, UTC ns, file time\n"
             "in us from the first frame, or `fraction`, a share of the duration: below 0 (or -inf) seeks to\n"
             "the start, 1 or above (or +inf, or NaN) to the end. RuntimeError when the source cannot seek.")
        .def("set_stream_enabled",
             [](py::object self, py::object name, py::object enabled, py::object cascade) {
                 // The dependency table shows what moves together. Turning cloud on brings
                 // disparity and depth with it; turning disparity off with cascade=True takes
                 // depth and cloud down, since both list it. The handler for the matching command
                 // calls _apply_stream_enabled through the Python object, so an override of that
                 // method takes effect there too.
                 return P(self).set_stream_enabled(self, name, enabled, cascade);
             },
             "Turns stream `name` (\"raw\", \"rectified\", \"disparity\", \"depth\", \"cloud\") on or off; streams it\n"
             "needs come on with it, and cascade=True turns off those that need it. Returns (applied, reason).",
             py::arg("name"), py::arg("enabled"), py::kw_only(), py::arg("cascade") = false)
        .def("_drain_commands", [](py::object self) { P(self).drain_commands(self); })
        .def("_exec_command", [](py::object self, py::object cmd) { P(self).exec_command(self, cmd); }, py::arg("cmd"))
        .def("_handle_set_filter", [](py::object self, py::object cmd) { P(self).handle_set_filter(cmd); },
             py::arg("cmd"))
        .def("_handle_set_inference_control",
             [](py::object self, py::object cmd) { P(self).handle_set_inference_control(cmd); }, py::arg("cmd"))
        .def("_handle_set_stream_enabled", [](py::object self, py::object cmd) { self.attr("_apply_stream_enabled")(cmd); },
             py::arg("cmd"))
        .def("_handle_set_calibration_control",
             [](py::object self, py::object cmd) { P(self).handle_set_calibration_control(cmd); }, py::arg("cmd"))
        .def("_handle_update_calibration",
             [](py::object self, py::object cmd) { P(self).handle_update_calibration(cmd); }, py::arg("cmd"))
        .def("_handle_step_replay", [](py::object self, py::object cmd) { P(self).handle_step_replay(cmd); },
             py::arg("cmd"))
        .def("_handle_set_pipeline_control",
             [](py::object self, py::object cmd) { P(self).handle_set_pipeline_control(self, cmd); }, py::arg("cmd"))
        .def("_handle_trigger_snapshot", [](py::object self, py::object) { P(self).handle_trigger_snapshot(self); },
             py::arg("cmd"))
        .def("_handle_seek", [](py::object self, py::object cmd) { P(self).handle_seek(self, cmd); }, py::arg("cmd"))
        .def("_apply_stream_enabled", [](py::object self, py::object cmd) { P(self).apply_stream_enabled(cmd); },
             py::arg("cmd"))
        .def("_drain_inflight_for_rebuild", [](py::object self) { P(self).drain_inflight_for_rebuild(); });

    // ---- calibration state
    cls.def("_ensure_calibration_override", [](py::object self) { return P(self).ensure_calibration_override(); })
        .def("_rebuild_calibration_geometry", [](py::object self) { P(self).rebuild_calibration_geometry(); })
        .def("_sync_calibration_to_source", [](py::object self) { P(self).sync_calibration_to_source(self); });

    // ---- introspection
    cls.def("list_filters", [](py::object self) { return P(self).list_filters(); },
             "[{slug, label, operates_on, controls, state}] for each filter, in the order they run.")
        .def("inference_info", [](py::object self) { return P(self).inference_info(); },
             "{slug, label, input_size (height, width), controls, state} of the depth method.")
        .def("pipeline_info", [](py::object self) { return P(self).pipeline_info(self); },
             "{controls, state} of the pipeline's own controls.");

    // ---- source pass-throughs
    cls.def("pause", [](py::object self) { P(self).source_.attr("pause")(); },
             "Pauses a replay; the worker waits for frames. RuntimeError for a source that cannot pause.")
        .def("resume", [](py::object self) { P(self).source_.attr("resume")(); },
             "Resumes a paused replay. RuntimeError for a source that cannot pause.")
        .def("pts_to_monotonic_ns",
             [](py::object self, py::object pts) { return P(self).source_.attr("pts_to_monotonic_ns")(pts); },
             "Host time.monotonic_ns() of a frame timestamp (pts_us, microseconds), or None when the\n"
             "source has no anchor.",
             py::arg("pts_us"))
        .def("pts_to_utc_ns", [](py::object self, py::object pts) { return P(self).source_.attr("pts_to_utc_ns")(pts); },
             "UTC epoch nanoseconds of a frame timestamp (pts_us, microseconds), or None when unknown.",
             py::arg("pts_us"))
        .def("set_camera_control",
             [](py::object self, py::object name, py::object value) { return P(self).set_camera_control(name, value); },
             "Sets a live camera control (a name from list_camera_controls()) to `value`, clamped to its\n"
             "range; returns what the camera applied, False when the source has no camera controls.",
             py::arg("name"), py::arg("value"))
        .def("get_camera_control", [](py::object self, py::object name) { return P(self).get_camera_control(name); },
             "The current value of a camera control, or None when the source has none by that name.",
             py::arg("name"))
        .def("list_camera_controls", [](py::object self) { return P(self).source_.attr("list_camera_controls")(); },
             "The camera's controls (CameraControl with current_value); empty for replays.");

    // ---- recording entry points
    cls.def("start_recording",
            [](py::object self, py::object path, py::object camera_controls) {
                // Starting goes through the pipeline's own method, not straight to the recording
                // object as stopping and pausing do. Nothing is returned here; the caller gets a
                // RecordingResult later, from stop_recording.
                P(self).start_recording(path, camera_controls);
            },
            "Starts recording the raw frames, the calibration and its edits to an MKV file at `path`.\n"
            "camera_controls: {name: value} noted in the file (None: the camera's current values).\n"
            "RuntimeError before start() or while a recording runs.",
             py::arg("path"), py::arg("camera_controls") = py::none())
        .def("stop_recording", [](py::object self) { return P(self).recording_.attr("stop")(); },
             "Stops the recording and waits for its file to be finished; returns its RecordingResult.\n"
             "RuntimeError when none runs.")
        .def("pause_recording", [](py::object self) { P(self).recording_.attr("pause")(); },
             "Stops writing frames until resume_recording(); the file stays open.")
        .def("resume_recording", [](py::object self) { P(self).recording_.attr("resume")(); },
             "Writes frames again after pause_recording().")
        .def("_derive_device_profile_payload", [](py::object self) { return P(self).derive_device_profile_payload(); })
        .def("_snapshot_camera_controls", [](py::object self) { return P(self).snapshot_camera_controls(); });

    // Iteration: a generator, so that leaving the loop early (or dropping the
    // iterator) runs its cleanup, which stops a pipeline that it started.
    py::dict scope;
    // A function takes its __module__ from the __name__ of the globals it is defined in. Setting
    // it makes __iter__ report this module.
    scope["__name__"] = m.attr("__name__");
    // None of the body runs until the first packet is asked for, so iter() alone starts nothing.
    // started becomes true only after start() has returned: a start that fails, or a pipeline that
    // was already running, is not stopped here. The 0.5 s limit on get() makes the loop look at
    // is_running again at least that often, so it ends soon after a stop even when no packet
    // arrives. Closing the generator raises at the yield, which runs the finally block.
    py::exec(R"(
def __iter__(self):
    """Packets as they come; starts the pipeline when needed and stops it again."""
    started = False
    try:
        if not self.is_running:
            self.start()
            started = True
        while self.is_running:
            packet = self.get(timeout=0.5)
            if packet is not None:
                yield packet
    finally:
        if started:
            self.stop()
)",
             scope);
    // Python looks for __iter__ on the type, not on the instance, so it has to be set on the
    // class. A function written in Python binds self by itself and needs no is_method, unlike the
    // constructor above.
    cls.attr("__iter__") = scope["__iter__"];
    nolu::rt::describe_signatures(m);  // after every definition
}
