// DepthPipeline: a frame source and a depth method turned into a stream of
// FramePackets, with a worker thread, a command channel, stream gates,
// calibration following, replay navigation and photo mode.
//
// Every member below is read and written with the GIL held; the GIL is
// dropped only around waits (events, queues, futures, sleeps, joins) and
// around image copies that touch no Python object. So the Python-level state
// needs no lock of its own. Values also read without the GIL (the stop token
// of a worker) are atomics or events.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/sync/event.hpp"
#include "core/sync/fork_epoch.hpp"
#include "core/sources/frame_codec.hpp"
#include "runtime/api.hpp"
#include "runtime/calibration/calibration.hpp"
#include "runtime/controls.hpp"
#include "runtime/exit_hooks.hpp"
#include "runtime/sources/native_pump.hpp"
#include "runtime/sync.hpp"
#include "runtime/threads.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kPipelineModule = "nolu_camera_sdk.pipeline.stereo_hub";
inline constexpr const char* kPipelineLogger = "nolu_camera_sdk.pipeline";
inline constexpr const char* kCommandsModule = "nolu_camera_sdk.pipeline.commands";

// One worker's own stop request and end signal. A worker that outlived its
// stop keeps its (set) token, so a later start cannot revive it, and its end
// cannot be mistaken for the end of a newer worker.
struct WorkerToken {
    std::atomic<bool> stop{false};
    nolu::Event done;
};

class DepthPipeline : public ControlOwner {
public:
    DepthPipeline() = default;
    ~DepthPipeline() override;

    // ---- construction and state (state.cpp)
    void construct(py::handle self, py::object source, py::object inference, py::object enable_raw,
                   py::object enable_rectified, py::object enable_disparity, py::object enable_depth,
                   py::object enable_cloud, py::object max_output_queue, py::object pipeline_depth,
                   py::object output_drop_policy, py::object photo_mode);
    py::object active_calibration() const;
    py::object ensure_calibration_override();
    // The calibration an edit goes to: the override, or a fresh copy of the
    // base (`fresh` true) that publish_calibration makes the override.
    py::object calibration_edit_target(bool& fresh);
    // Builds the geometry of an edited calibration and, when it is a fresh
    // copy, only then makes it the override: other threads reading the
    // active calibration never see one without its canvas geometry.
    void publish_calibration(py::handle target, bool fresh);
    void rebuild_calibration_geometry() { rebuild_geometry_of(active_calibration()); }
    void rebuild_geometry_of(py::handle cal);
    void sync_calibration_to_source(py::handle self);
    void reset_filters();

    // ---- lifecycle (lifecycle.cpp)
    bool is_running() const;
    void start(py::handle self);
    void stop(py::handle self);
    bool reset_camera_source();

    // ---- worker loop (worker.cpp)
    void worker_loop(py::handle self, const std::shared_ptr<WorkerToken>& token);
    void worker_loop_inner(py::handle self, const std::shared_ptr<WorkerToken>& token);

    // ---- result collection and output (collect.cpp)
    void drain_completed(py::handle self);
    py::object postprocess(py::object raw_output, py::object left_raw, py::object right_raw, py::object rect_l,
                           py::object rect_r, py::object capture_pts_us, py::object frame_number,
                           py::object source_frame_idx, py::object is_snapshot);
    void push_packet(py::handle self, py::object packet, bool count_drop_metric);
    void emit_bypass_packet(py::handle self, py::object left_raw, py::object right_raw, py::object rect_l,
                            py::object rect_r, py::object capture_pts_us, py::object source_frame_idx);
    py::object get(std::optional<double> timeout_s);

    // ---- commands (commands.cpp)
    void drain_commands(py::handle self);
    void exec_command(py::handle self, py::handle cmd);
    py::object set_pipeline_control(py::handle self, py::object name, py::object value);
    py::object set_filter_control(py::object filter_slug, py::object name, py::object value);
    py::object set_inference_control(py::object name, py::object value);
    void handle_set_filter(py::handle cmd);
    void handle_set_inference_control(py::handle cmd);
    void handle_set_pipeline_control(py::handle self, py::handle cmd);
    // calibration edits and the in-flight drain
    py::object set_calibration_control(py::object name, py::object value);
    void update_calibration(py::object patch);
    void handle_set_calibration_control(py::handle cmd);
    void handle_update_calibration(py::handle cmd);
    void drain_inflight_for_rebuild();
    // replay navigation
    void step_replay(py::object direction);
    void seek(py::object monotonic_ns, py::object utc_ns, py::object relative_us, py::object fraction);
    void handle_step_replay(py::handle cmd);
    void handle_seek(py::handle self, py::handle cmd);

    // ---- stream gates (gates.cpp)
    py::dict streams_enabled() const;
    py::tuple set_stream_enabled(py::handle self, py::object name, py::object enabled, py::object cascade);
    void apply_stream_enabled(py::handle cmd);

    // ---- photo mode (photo.cpp)
    py::object control_set(py::handle self, py::object name, py::object value);
    void trigger_snapshot(py::handle self);
    void handle_trigger_snapshot(py::handle self);
    py::object get_snapshot(py::object timeout);

    // ---- introspection and pass-throughs (introspection.cpp)
    py::list list_filters() const;
    py::dict inference_info() const;
    py::dict pipeline_info(py::handle self) const;
    py::object metrics() const;
    py::object set_camera_control(py::object name, py::object value);
    py::object get_camera_control(py::object name);
    // recording entry points
    py::object derive_device_profile_payload();
    py::dict snapshot_camera_controls();
    void start_recording(py::object path, py::object camera_controls);

    // ---- state (names as Python sees them in comments)
    py::object source_ = py::none();                 // _source
    py::object inference_ = py::none();              // _inference
    py::object pipeline_depth_ = py::int_(2);         // _pipeline_depth (as given)
    long effective_depth_ = 2;                       // below 1 acts as 1
    py::dict stream_enabled_;                        // _stream_enabled
    py::object base_calibration_ = py::none();       // base_calibration
    py::object calibration_override_ = py::none();   // calibration_override
    py::object filters_ = py::list();                // _filters
    py::dict filters_by_slug_;                       // _filters_by_slug
    py::object postprocessor_ = py::none();          // _postprocessor
    py::object cmd_queue_obj_ = py::none();          // _cmd_queue (a _runtime.Queue)
    PyFifo* cmd_queue_ = nullptr;
    py::object output_queue_obj_ = py::none();       // _output_queue
    PyFifo* output_queue_ = nullptr;
    OwnedThread worker_;                             // _worker
    py::object stop_obj_ = py::none();               // _stop (a _runtime.Event)
    PyEvent* stop_ = nullptr;
    py::object stopped_obj_ = py::none();            // _stopped
    PyEvent* stopped_ = nullptr;
    int64_t frame_number_ = 0;                       // _frame_number
    py::object last_pts_us_ = py::int_(0);            // _last_pts_us
    py::object last_source_cal_ = py::none();        // _last_source_cal
    std::atomic<bool> snapshot_pending_{false};      // _snapshot_pending
    bool rectify_pass_ = false;                      // _rectify_pass
    // What the frame decode may leave out when no image is output: the luma
    // plane is all the method matches on (a classical matcher whose submit is
    // the base's, which converts to grey anyway), and the source can decode
    // smaller or grey (its decode_to_bgr is the one its _decode_shaped goes with).
    bool grey_input_ = false;
    bool shaped_source_ = false;
    bool is_mono_ = false;                           // _is_mono
    // The worker's rectify-ahead plan and the canvas it was made for.
    std::shared_ptr<const CanvasGeometry> plan_canvas_;
    std::shared_ptr<const CanvasPlan> canvas_plan_;
    py::object inflight_ = py::none();               // _inflight (collections.deque)
    py::object info_ = py::none();                   // _info
    py::object metrics_ = py::none();                // _metrics
    py::object recording_ = py::none();              // _recording
    py::object calibration_provider_ = py::none();
    py::object info_provider_ = py::none();

    // Lifecycle bookkeeping of this implementation.
    std::shared_ptr<WorkerToken> token_;             // the current worker's token
    OwnedThread warmup_;                             // last warm-up thread (may outlive a failed start)
    std::shared_ptr<std::atomic<bool>> warmup_cancel_;  // set to end that warm-up's model download
    bool needs_release_ = false;                     // a start opened things that stop must release
    // start, stop and reset_camera_source run one at a time: each waits (GIL
    // released) and calls the source, and a second caller in between would
    // open or join what the first one is still setting up.
    py::object lifecycle_lock_ = py::none();         // threading.RLock
    bool source_opened_ = false;                     // the source's open() succeeded since the last release
    std::atomic<bool> stop_asked_{false};            // a stop() that could not wait was asked for
    std::optional<ExitHookId> exit_hook_;

    // What the pipeline holds that only its process can use: a start, stop or
    // reset under way (from before the lifecycle lock is taken until after
    // it is let go), what a start opened until stop() has released it
    // (needs_release_: the warm-up, the source, the method's session, the
    // recording), and the worker thread until its body has left (a worker
    // that outlived its stop included). A forked child holds a copy of the
    // threads' handles but not the threads, and a busy copy's source, method
    // and recording share their devices and files with the parent: there
    // every call that would run or change the pipeline raises RuntimeError
    // at once, stop() (and so __exit__ and the exit hook) returns at once
    // touching nothing, and queries answer from the copy (is_running:
    // False). A copy that held nothing at the fork (never started, or
    // stopped) is adopted by its first call and works as if made there.
    mutable nolu::ProcessOwner owner_;
    void require_here() const { owner_.require_here("DepthPipeline"); }
    // needs_release_, counted in owner_ while it is set.
    void set_needs_release(bool v) {
        if (v == needs_release_) return;
        needs_release_ = v;
        if (v)
            owner_.hold();
        else
            owner_.release();
    }

    bool stop_requested(const WorkerToken& t) const { return t.stop.load() || stop_->is_set(); }
    // The token of the worker running on this thread (none on other threads).
    static thread_local const WorkerToken* tls_token;
    bool gate(const char* name) const;
    py::object control_value(py::handle self, const char* name) const;
    // What the frame decode must give: full-size colour when an image is
    // output, else no more than the method and `cal`'s canvas need.
    nolu::DecodeShape canvas_decode_shape(py::handle cal) const;
    // The plan for rectifying ahead into `cal`'s current canvas (the same
    // object for as long as that canvas holds), or null when the worker must
    // rectify itself: no canvas yet, or a calibration whose canvas_remap is
    // not the base's.
    std::shared_ptr<const CanvasPlan> canvas_plan_for(py::handle cal);

private:
    void release_steps();
    // Tells the worker and the warm-up to end, without waiting or releasing.
    void request_stop();
    // Waits until the last warm-up thread has ended (or was never launched).
    void wait_for_warmup();
    void arm_exit_hook(py::handle self);
    void disarm_exit_hook();
};

// Helpers shared by the pipeline's source files.
namespace pipeline_detail {
// A module constant of stereo_hub read at call time, as a float.
double module_seconds(const char* name);
// An independent copy of an image (array); the pixel copy runs without the GIL.
py::object copy_image(py::handle arr);
// rows y..y+h-1, columns x..x+w-1 of arr, copied.
py::object copy_window(py::handle arr, py::handle y, py::handle x, py::handle h, py::handle w);
// a, b = obj  (Python's unpacking rules and messages)
std::pair<py::object, py::object> unpack2(py::handle obj);
bool str_equals(py::handle obj, const char* text);
// The class in type(obj)'s MRO whose own dict holds `name`, obj itself when its
// instance dict does, None when nothing does.
py::object defining_class(py::handle obj, const char* name);
// float(x): always an exact float (py::float_ keeps float subclasses such as numpy.float64).
py::float_ to_float(py::handle x);
// Builds a command of pipeline.commands by keywords.
py::object make_command(const char* type, py::kwargs kwargs = py::kwargs());
// The caller's side of a command: queue, wait, re-raise a stored error.
void put_and_wait(PyFifo* q, py::handle cmd, double timeout_s);
// Builds the command `type` from `fields` (in order), then put_and_wait; returns the command.
py::object send_command(PyFifo* q, const char* type,
                        std::initializer_list<std::pair<const char*, py::handle>> fields, double timeout_s);
// The exception being handled, as an object; rethrows the interpreter's
// forced unwind and, unless `every_kind`, anything that is not an ordinary error.
py::object caught(bool every_kind);
}  // namespace pipeline_detail

}  // namespace rt
}  // namespace nolu
