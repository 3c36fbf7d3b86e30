#include "runtime/capture_session/recording_controller.hpp"

#include <cxxabi.h>

#include "runtime/errors.hpp"
#include "runtime/fs_path.hpp"
#include "runtime/logged_call.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"
#include "runtime/recording/mkv_recorder.hpp"
#include "runtime/sync.hpp"
#include "runtime/through_interrupts.hpp"

namespace nolu::rt {

namespace {
bool recorder_running(py::handle rec) { return !rec.is_none() && truthy(rec.attr("is_running")); }

template <class F>
void guarded(const char* text, F&& f) {
    logged_call(kCaptureLogger, text, std::forward<F>(f));
}

py::object recorder_class() {
    try {
        return module_attr("nolu_camera_sdk.pipeline.recorder", "MkvRecorder");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        raise_runtime_error("recording is not available: nolu_camera_sdk.pipeline.recorder has no MkvRecorder");
    }
}
}  // namespace

RecordingController::RecordingController(py::object source, py::object info_provider,
                                         py::object camera_controls_provider)
    : source_(std::move(source)),
      info_provider_(std::move(info_provider)),
      camera_controls_provider_(std::move(camera_controls_provider)) {}

RecordingController::~RecordingController() = default;

bool RecordingController::is_running() const { return here() && recorder_running(recorder_); }

bool RecordingController::recording_in_progress() const {
    if (recorder_.is_none()) return false;
    // The kit's recorder counts its writer natively: a copy of a running one
    // answers "not running" in a child, but still holds the parent's writer.
    if (py::isinstance<MkvRecorder>(recorder_)) return recorder_.cast<MkvRecorder&>().owner().held() != 0;
    return recorder_running(recorder_);
}

bool RecordingController::adopt_here() {
    if (owner_.belongs_here()) return true;
    if (owner_.held() != 0 || recording_in_progress()) return false;
    return owner_.here();
}

bool RecordingController::is_paused() const { return !recorder_.is_none() && truthy(recorder_.attr("is_paused")); }

void RecordingController::pause() {
    if (!adopt_here()) raise_runtime_error(nolu::made_in_other_process_message("RecordingController"));
    if (!recorder_.is_none()) recorder_.attr("pause")();
}

void RecordingController::resume() {
    if (!adopt_here()) raise_runtime_error(nolu::made_in_other_process_message("RecordingController"));
    if (!recorder_.is_none()) recorder_.attr("resume")();
}

py::object RecordingController::status() const {
    return recorder_.is_none() ? py::none() : recorder_.attr("status")();
}

std::unique_lock<std::timed_mutex> RecordingController::lock_ops(bool give_up_when_asked) {
    std::unique_lock<std::timed_mutex> lock(op_mutex_.get(), std::try_to_lock);
    if (!lock.owns_lock())
        wait_in_slices(WaitLimit{}, [&](std::chrono::steady_clock::duration slice) {
            return lock.try_lock_for(slice) || (give_up_when_asked && current_thread_asked_to_stop());
        });
    return lock;
}

void RecordingController::start(py::handle self, py::object path, py::object camera_controls,
                                py::object device_profile_payload, py::object calibration_dict) {
    if (!adopt_here()) raise_runtime_error(nolu::made_in_other_process_message("RecordingController"));
    // A fork from here until the lock is let go leaves the child a busy copy.
    nolu::ProcessOwner::Hold in_progress(owner_);
    const auto ops = lock_ops();
    if (is_running()) raise_runtime_error("recording already in progress");
    py::object info = info_provider_();
    if (info.is_none()) raise_runtime_error("pipeline.start() must be called first");
    py::kwargs kw;
    // str, bytes or path-like: bytes are decoded as the file system does.
    kw["path"] = fs_path(path).text;
    kw["width"] = info.attr("width");
    kw["height"] = info.attr("height");
    kw["clock_domain"] = info.attr("clock_domain");
    kw["device_profile_payload"] = device_profile_payload;
    kw["camera_controls"] = truthy(camera_controls) ? camera_controls : camera_controls_provider_();
    kw["camera_name"] = info.attr("camera_name");
    kw["camera_serial"] = info.attr("camera_serial");
    kw["camera_controls_provider"] = camera_controls_provider_;
    py::object slug = source_.attr("mode_slug");
    kw["capture_mode_slug"] = truthy(slug) ? slug : py::str("");
    kw["source_fourcc"] = source_.attr("fourcc").attr("upper")();
    py::object source = source_;
    kw["t0_monotonic_ns_provider"] = py::cpp_function([source]() { return source.attr("t0_monotonic_ns"); });
    py::object recorder = recorder_class()(**kw);
    // A recorder whose start() raises has left nothing running.
    recorder.attr("start")();
    // From here on the recording runs: whatever raises (Ctrl-C lands in any
    // Python call) ends it before the error leaves, so that a start_recording()
    // that did not return has left no writer and no open file behind.
    bool registering = false;
    try {
        // The calibration in effect opens the calibration history. It is
        // queued before any frame can be (the recorder is not published
        // yet), so the recording has it from its first frame on.
        if (!calibration_dict.is_none())
            guarded("calibration history write failed (non-fatal)",
                    [&] { recorder.attr("write_calibration_update")(calibration_dict, 0); });
        recorder_ = recorder;
        if (registered_.exchange(true)) return;  // the callback of an ended recording is still there
        registering = true;
        source_.attr("add_fanout")(self.attr("_on_pump_frame"));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Unwind: a recording that live frames can never reach, or that the
        // caller never got, is not left running.
        py::object exc = current_exception_object();
        recorder_ = py::none();
        if (registering) {
            registered_ = false;
            // An add_fanout that raised an error added nothing; one that Ctrl-C
            // interrupted may have added the callback already.
            if (!is_ordinary_error(exc)) {
                try {
                    run_through_interrupts([&] { source_.attr("remove_fanout")(self.attr("_on_pump_frame")); });
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    // It was not there (a source may say so with an error): nothing to undo.
                }
            }
        }
        guarded("recorder stop after a failed start failed (non-fatal)", [&] {
            // The kit's recorder also waits for a writer that ended by itself meanwhile.
            if (py::isinstance<MkvRecorder>(recorder)) return recorder.cast<MkvRecorder&>().abandon();
            run_through_interrupts([&] {
                if (recorder_running(recorder)) recorder.attr("stop")();
            });
        });
        reraise(exc);
    }
}

void RecordingController::unregister_if_ended(py::handle self, py::handle rec) {
    // Claimed with the GIL held and without calling Python in between, so a
    // start() that replaced the recorder meanwhile keeps its registration.
    if (rec.is_none() || !rec.is(recorder_) || !registered_.exchange(false)) return;
    guarded("fan-out unregistration failed (non-fatal)",
            [&] { source_.attr("remove_fanout")(self.attr("_on_pump_frame")); });
}

py::object RecordingController::stop(py::handle self) {
    // A forked child's busy copy: the recording goes on in the parent, which stops it.
    if (!adopt_here()) return py::none();
    nolu::ProcessOwner::Hold in_progress(owner_);
    // On a kit thread the holder may be waiting for (the writer, whose log handler
    // stops the recording the holder is stopping), the holder's stop comes first.
    const auto ops = lock_ops(/*give_up_when_asked=*/true);
    if (!ops.owns_lock() || !is_running()) raise_runtime_error("not recording");
    py::object recorder = recorder_;
    if (registered_) {
        source_.attr("remove_fanout")(self.attr("_on_pump_frame"));
        registered_ = false;
    }
    py::object result = recorder.attr("stop")();
    recorder_ = py::none();
    return result;
}

void RecordingController::on_pump_frame(py::handle self, py::handle raw) {
    if (!adopt_here()) return;  // nothing of the parent's recording or source is touched
    py::object rec = recorder_;
    if (!recorder_running(rec)) {
        unregister_if_ended(self, rec);
        return;
    }
    if (truthy(rec.attr("is_paused"))) return;
    guarded("recorder feed raised (non-fatal)", [&] { rec.attr("feed")(raw); });
}

void RecordingController::feed_worker_rate(py::handle self, py::handle raw) {
    if (!adopt_here()) return;
    py::object rec = recorder_;
    if (!recorder_running(rec)) {
        unregister_if_ended(self, rec);
        return;
    }
    if (truthy(source_.attr("is_live"))) return;
    if (truthy(rec.attr("is_paused"))) return;
    guarded("recorder feed failed (non-fatal)", [&] { rec.attr("feed")(raw); });
}

void RecordingController::write_calibration_update(py::handle calibration_dict, py::handle pts_us) {
    if (!adopt_here()) return;
    py::object rec = recorder_;
    if (!recorder_running(rec)) return;
    guarded("calibration history write failed (non-fatal)",
            [&] { rec.attr("write_calibration_update")(calibration_dict, pts_us); });
}

}  // namespace nolu::rt
