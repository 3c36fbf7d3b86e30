// nolu_camera_sdk.pipeline.commands: the worker commands of a depth pipeline
// and the in-flight slot.
//
// A command is a keyword-built record. Besides its fields it carries `event`
// (a nolu_camera_sdk._runtime.Event, clear at construction; its wait() drops
// the GIL) and `error` (None until the worker stores the exception that
// executing the command raised). Reply fields exist from construction with
// the values a caller returns when its wait times out.
#include <pybind11/pybind11.h>

#include "runtime/record.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

void init_command(py::handle self) {
    self.attr("event") = py::module_::import("nolu_camera_sdk._runtime").attr("Event")();
    self.attr("error") = py::none();
}

}  // namespace

PYBIND11_MODULE(commands, m) {
    m.doc() = "Commands that application threads queue for a pipeline's worker, and the in-flight slot.";
    py::module_::import("nolu_camera_sdk._runtime");

    RecordOptions base_opts;
    base_opts.kw_only = true;
    base_opts.namespace_ = py::dict();
    base_opts.namespace_["__post_init__"] = record_method(py::cpp_function(&init_command, py::arg("self")));
    base_opts.doc = "Base of the worker commands: `event` (set by the worker when done) and `error` (None, or the "
                    "exception that executing the command raised).";
    py::object command = add_record(m, "_Command", {}, base_opts);

    RecordOptions opts;
    opts.kw_only = true;
    opts.bases = py::make_tuple(command);
    auto add = [&](const char* name, std::vector<RecordField> fields, const char* doc) {
        opts.doc = doc;
        add_record(m, name, fields, opts);
    };
    py::object none = py::none();
    add("_SetFilterCommand", {required("filter_slug"), required("name"), required("value"), with_default("applied_value", none)},
        "Set a control of the filter `filter_slug`; reply: applied_value.");
    add("_SetInferenceControlCommand", {required("name"), required("value"), with_default("applied_value", none)},
        "Set a control of the depth method; reply: applied_value.");
    add("_SetStreamEnabledCommand",
        {required("name"), required("enabled"), required("cascade"), with_default("applied", py::bool_(false)),
         with_default("reason", py::str("")), with_default("cascaded_names", py::tuple())},
        "Switch a stream gate; reply: applied, reason, cascaded_names.");
    add("_SetCalibrationControlCommand", {required("name"), required("value"), with_default("applied_value", none)},
        "Set a control of the calibration in effect; reply: applied_value.");
    add("_UpdateCalibrationCommand", {required("patch")}, "Merge a calibration patch.");
    add("_StepReplayCommand", {required("direction")}, "Move a replay one frame (\"forward\" or \"backward\").");
    add("_SetPipelineControlCommand", {required("name"), required("value"), with_default("applied_value", none)},
        "Set one of the pipeline's own controls; reply: applied_value.");
    add("_TriggerSnapshotCommand", {}, "Arm a photo-mode snapshot.");
    add("_SeekCommand", {required("target_us")}, "Move a replay to target_us microseconds from pts_us 0.");

    RecordOptions slot_opts;
    slot_opts.kw_only = true;
    slot_opts.frozen = true;
    slot_opts.doc = "One submitted inference and the frame data its packet needs.";
    add_record(m, "_InflightSlot",
               {required("future"), required("frame_number"), required("left"), required("right"), required("rect_l"),
                required("rect_r"), required("capture_pts_us"), required("submit_ts_ns"), required("source_frame_idx"),
                required("is_snapshot")},
               slot_opts);
    nolu::rt::describe_signatures(m);  // after every definition
}
