// The command channel: callers queue commands, the worker executes them
// between frames. Also the calibration edits, the in-flight drain and replay
// navigation, which travel the same way.
#include <cxxabi.h>

#include <cmath>

#include "runtime/errors.hpp"
#include "runtime/logging.hpp"
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

using namespace pipeline_detail;

namespace {
// These bound how long a caller waits for the worker. Control changes use the fast one;
// calibration edits, steps and seeks use the slow one, because their handlers first wait for
// in-flight work.
double fast_timeout() { return module_seconds("_CMD_TIMEOUT_FAST_S"); }
double slow_timeout() { return module_seconds("_CMD_TIMEOUT_SLOW_S"); }

// Calls a C-API operator that returns a new reference, which the result takes over. Null means the
// Python error is already set and is thrown as a C++ exception. An operator returning a borrowed
// reference must not be passed here.
py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

// ---- worker side

void DepthPipeline::drain_commands(py::handle self) {
    for (;;) {
        std::optional<py::object> next = cmd_queue_->try_get();
        if (!next) return;
        py::object cmd = std::move(*next);
        try {
            exec_command(self, cmd);
        } catch (...) {
            // Even interruptions raised by a handler are stored for the caller to re-raise instead
            // of ending the worker; only the forced unwind passes through.
            py::object exc = caught(/*every_kind=*/true);
            cmd.attr("error") = exc;
        }
        // The event is set last, on success and on failure, because it wakes the caller, who then
        // reads error or applied_value.
        cmd.attr("event").attr("set")();
    }
}

void DepthPipeline::exec_command(py::handle self, py::handle cmd) {
    // Looking the table up on the object's type lets a Python subclass supply its own. The key is
    // the command's exact type, so a subclass of a known command is not matched.
    py::object table = py::type::handle_of(self).attr("_COMMAND_HANDLERS");
    py::handle type = py::type::handle_of(cmd);
    PyObject* entry = PyDict_Check(table.ptr()) ? PyDict_GetItemWithError(table.ptr(), type.ptr()) : nullptr;
    if (!entry) {
        // A null entry has two meanings: a lookup that raised, whose error must be passed on, or
        // simply an absent key.
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_value_error("unknown command type: " + py::str(type.attr("__name__")).cast<std::string>());
    }
    py::reinterpret_borrow<py::object>(entry)(self, cmd);
}

void DepthPipeline::handle_set_filter(py::handle cmd) {
    py::object slug = cmd.attr("filter_slug");
    PyObject* found = PyDict_GetItemWithError(filters_by_slug_.ptr(), slug.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list slugs;
        for (auto k : filters_by_slug_) slugs.append(k.first);
        raise_key_error("unknown filter " + repr_str(slug) + "; available: " + repr_str(slugs));
    }
    py::object filt = py::reinterpret_borrow<py::object>(found);
    // Must be read before control_set changes it, or the off-to-on switch below could not be
    // detected.
    const bool was_enabled = truthy(filt.attr("enabled"));
    py::object name = cmd.attr("name");
    cmd.attr("applied_value") = filt.attr("control_set")(name, cmd.attr("value"));
    // Only a real switch from off to on resets the filter. Setting "enabled" to true twice on a
    // disabled filter resets it once.
    if (str_equals(name, "enabled") && truthy(filt.attr("enabled")) && !was_enabled) filt.attr("reset")();
}

void DepthPipeline::handle_set_inference_control(py::handle cmd) {
    cmd.attr("applied_value") = inference_.attr("control_set")(cmd.attr("name"), cmd.attr("value"));
}

void DepthPipeline::handle_set_pipeline_control(py::handle self, py::handle cmd) {
    cmd.attr("applied_value") = self.attr("control_set")(cmd.attr("name"), cmd.attr("value"));
}

// ---- caller side

py::object DepthPipeline::set_pipeline_control(py::handle self, py::object name, py::object value) {
    require_here();
    // Resolving and coercing on the caller's thread makes a bad name or value fail before anything
    // is queued.
    py::object control = self.attr("_resolve_control")(name);
    py::object coerced = self.attr("_coerce")(control, value);
    // With no worker to drain the queue, the value is applied directly on this thread.
    if (!is_running()) return self.attr("control_set")(name, coerced);
    return send_command(cmd_queue_, "_SetPipelineControlCommand",
                        {{"name", name}, {"value", coerced}}, fast_timeout())
        .attr("applied_value");
}

py::object DepthPipeline::set_filter_control(py::object filter_slug, py::object name, py::object value) {
    require_here();
    return send_command(cmd_queue_, "_SetFilterCommand",
                        {{"filter_slug", filter_slug}, {"name", name}, {"value", value}}, fast_timeout())
        .attr("applied_value");
}

py::object DepthPipeline::set_inference_control(py::object name, py::object value) {
    require_here();
    return send_command(cmd_queue_, "_SetInferenceControlCommand",
                        {{"name", name}, {"value", value}}, fast_timeout())
        .attr("applied_value");
}

// ---- calibration edits

py::object DepthPipeline::set_calibration_control(py::object name, py::object value) {
    require_here();
    return send_command(cmd_queue_, "_SetCalibrationControlCommand",
                        {{"name", name}, {"value", value}}, slow_timeout())
        .attr("applied_value");
}

void DepthPipeline::update_calibration(py::object patch) {
    require_here();
    // The patch is copied so that entries the caller adds or replaces later do not reach the
    // queued command.
    send_command(cmd_queue_, "_UpdateCalibrationCommand",
                        {{"patch", dict_copy(patch)}}, slow_timeout());
}

void DepthPipeline::handle_set_calibration_control(py::handle cmd) {
    // Work submitted under the old calibration is waited for and discarded before the edit changes
    // it.
    drain_inflight_for_rebuild();
    bool fresh = false;
    py::object target = calibration_edit_target(fresh);
    py::object applied;
    try {
        applied = target.attr("control_set")(cmd.attr("name"), cmd.attr("value"));
    } catch (abi::__forced_unwind&) {
        // The forced unwind is how the C library ends a thread. It must be rethrown, not handled
        // as a refused value, so nothing is published on this path.
        throw;
    } catch (...) {
        // A refused value stores nothing; a copy made just now still becomes
        // the override, with the geometry of this pipeline.
        if (fresh) publish_calibration(target, true);
        throw;
    }
    cmd.attr("applied_value") = applied;
    publish_calibration(target, fresh);
    // Reached only after a successful edit; a refused one leaves the filters' state alone.
    reset_filters();
}

void DepthPipeline::handle_update_calibration(py::handle cmd) {
    drain_inflight_for_rebuild();
    bool fresh = false;
    py::object target = calibration_edit_target(fresh);
    py::object patch = cmd.attr("patch");
    try {
        // Try the patch on a scratch copy first: a patch the calibration refuses
        // must not leave the calibration in effect half-updated.
        py::object calibration_cls = module_attr("nolu_camera_sdk.calibration", "Calibration");
        py::object scratch = calibration_cls.attr("from_dict")(target.attr("to_dict")());
        scratch.attr("apply_update")(patch);
        // Runs only if the scratch copy accepted the same patch, so a refusal is raised while
        // target is still unchanged.
        target.attr("apply_update")(patch);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (fresh) publish_calibration(target, true);
        throw;
    }
    publish_calibration(target, fresh);
    reset_filters();
    // The record holds the whole resulting calibration, not just the patch, stamped with the last
    // known frame time.
    recording_.attr("write_calibration_update")(target.attr("to_dict")(), last_pts_us_);
}

// Empties inflight_ and throws the results away: popped entries never reach drain_completed, so
// they yield no packets and their errors are ignored. One time budget covers all entries. With a
// budget of 2 s, a first wait of 1.5 s leaves 0.5 s for the rest.
void DepthPipeline::drain_inflight_for_rebuild() {
    if (py::len(inflight_) == 0) return;
    const double budget = module_seconds("_INFLIGHT_DRAIN_BUDGET_S");
    const double deadline = static_cast<double>(monotonic_ns()) / 1e9 + budget;
    while (py::len(inflight_) > 0) {
        py::object entry = inflight_.attr("popleft")();
        // Once the budget is spent the timeout stays at 0 instead of going negative, and the
        // remaining entries are dropped even if still running.
        const double remaining = std::max(0.0, deadline - static_cast<double>(monotonic_ns()) / 1e9);
        try {
            entry.attr("future").attr("wait")(py::arg("timeout") = remaining);
        } catch (...) {
            caught(/*every_kind=*/false);  // ignored; interruptions pass
        }
    }
}

// ---- replay navigation

void DepthPipeline::step_replay(py::object direction) {
    require_here();
    // Checked on the caller's thread, since handle_step_replay treats anything but "forward" as
    // backward.
    if (!str_equals(direction, "forward") && !str_equals(direction, "backward"))
        raise_value_error("direction must be 'forward' or 'backward', got " + repr_str(direction));
    if (!truthy(source_.attr("is_seekable"))) raise_runtime_error("source is not seekable");
    send_command(cmd_queue_, "_StepReplayCommand",
                        {{"direction", direction}}, slow_timeout());
}

// Turns one of four position forms into microseconds from the start of the source. If several are
// given, the first one set wins, in the order relative_us, monotonic_ns, utc_ns, fraction, and the
// others are ignored.
void DepthPipeline::seek(py::object monotonic_ns_arg, py::object utc_ns, py::object relative_us, py::object fraction) {
    require_here();
    if (!truthy(source_.attr("is_seekable"))) raise_runtime_error("source is not seekable");
    py::object target;
    py::int_ thousand(1000);
    if (!relative_us.is_none()) {
        target = py::int_(relative_us);
    } else if (!monotonic_ns_arg.is_none()) {
        py::object t0 = source_.attr("t0_monotonic_ns");
        if (t0.is_none()) raise_runtime_error("source has no monotonic anchor");
        // Python arithmetic keeps large timestamps from overflowing and rounds down: 2500 ns after
        // the anchor gives 2, and 1 ns before it gives -1.
        target = binary(PyNumber_FloorDivide, binary(PyNumber_Subtract, monotonic_ns_arg, t0), thousand);
    } else if (!utc_ns.is_none()) {
        py::object t0 = source_.attr("t0_utc_ns");
        if (t0.is_none()) raise_runtime_error("source has no UTC anchor");
        target = binary(PyNumber_FloorDivide, binary(PyNumber_Subtract, utc_ns, t0), thousand);
    } else if (!fraction.is_none()) {
        py::object duration = source_.attr("duration_us");
        // An unknown or zero duration counts as 0, so every fraction then leads to the start.
        py::object d = (duration.is_none() || !truthy(duration)) ? py::object(py::int_(0)) : duration;
        // f < 1.0 ? f : 1.0, then f > 0.0 ? f : 0.0: NaN and +inf land on 1.0, -inf on 0.0
        py::object one = py::float_(1.0), zero = py::float_(0.0);
        py::object f = truthy(binary([](PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_LT); },
                                     fraction, one))
                           ? fraction
                           : one;
        f = truthy(binary([](PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_GT); }, f, zero)) ? f
                                                                                                                 : zero;
        // The product is truncated to whole microseconds: 0.25 of a 10,000,000 us recording gives
        // 2,500,000.
        target = py::int_(binary(PyNumber_Multiply, f, d));
    } else {
        raise_value_error("seek requires one of monotonic_ns/utc_ns/relative_us/fraction");
    }
    send_command(cmd_queue_, "_SeekCommand",
                        {{"target_us", target}}, slow_timeout());
}

void DepthPipeline::handle_step_replay(py::handle cmd) {
    // Results still in flight belong to the position being left, so they are discarded before the
    // source moves.
    drain_inflight_for_rebuild();
    if (str_equals(cmd.attr("direction"), "forward"))
        source_.attr("step_one_forward")();
    else
        source_.attr("step_one_backward")();
}

void DepthPipeline::handle_seek(py::handle self, py::handle cmd) {
    drain_inflight_for_rebuild();
    // Packets from before the seek must not be delivered after it. In-flight work was drained
    // first, and this clears what had already been queued.
    while (!output_queue_->empty()) {
        // A consumer may take the last packet between the two calls; an empty result then ends the
        // loop.
        if (!output_queue_->try_get()) break;
    }
    reset_filters();
    py::object target = cmd.attr("target_us");
    source_.attr("seek_relative_us")(target);
    // Numbering restarts with each seek, so frame numbers are not unique over a session.
    frame_number_ = 0;
    // Until another frame updates it, a recorded calibration change is stamped with the seek
    // target, not the position that was left.
    last_pts_us_ = py::int_(target);
    // Comes last, once the source stands at its new position, as another calibration may apply
    // there.
    sync_calibration_to_source(self);
}

}  // namespace nolu::rt
