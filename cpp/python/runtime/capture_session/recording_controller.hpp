// RecordingController: the per-pipeline recording handle. Each start builds a
// fresh MkvRecorder (looked up when a recording starts) and feeds it, from a
// live source's pump thread through the fan-out or at the worker's rate.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>

#include "core/sync/fork_epoch.hpp"
#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kCaptureLogger = "nolu_camera_sdk.capture_session";

class RecordingController {
public:
    RecordingController(py::object source, py::object info_provider, py::object camera_controls_provider);
    virtual ~RecordingController();

    bool is_running() const;
    bool is_paused() const;
    void pause();
    void resume();
    py::object status() const;
    // In a forked child, a copy that was idle at the fork (no recording in
    // progress, no start or stop under way) is adopted by its first call and
    // works as if made there. Of a busy copy: start, pause and resume raise
    // RuntimeError (made in another process); stop returns None at once;
    // is_running is false; the feed paths and calibration updates drop what
    // they get. Nothing of the parent's recording, source or file is touched.
    //
    // calibration_dict (optional): the calibration in effect, recorded as the
    // first event of the calibration history.
    void start(py::handle self, py::object path, py::object camera_controls, py::object device_profile_payload,
               py::object calibration_dict);
    py::object stop(py::handle self);
    void feed_worker_rate(py::handle self, py::handle raw);
    void write_calibration_update(py::handle calibration_dict, py::handle pts_us);
    void on_pump_frame(py::handle self, py::handle raw);
    // After a writer ended by itself: takes the callback out of the source's
    // fan-out, which would otherwise keep source and controller in a cycle
    // that the garbage collector cannot see.
    void unregister_if_ended(py::handle self, py::handle rec);

    // Every member is touched with the GIL held; the reference to the recorder
    // is replaced whole, and each feed path reads it once.
    py::object source_, info_provider_, camera_controls_provider_;
    py::object recorder_ = py::none();
    std::atomic<bool> registered_{false};  // our callback sits in the source's fan-out

private:
    // Serialises start() and stop() from the "is a recording running" check
    // to storing (or clearing) the recorder: start() calls Python that lets
    // other threads run, and a second start() passing the same check would
    // leave a recorder running that nothing can stop. Held across those
    // Python calls (none of which calls back into the controller) and
    // waited for without the GIL, so the holder always gets the GIL back.
    // A child that adopts the controller makes it afresh (a parent thread
    // may have held it for a moment at the fork); one that does not never
    // waits for it (every entry point asks adopt_here() first).
    nolu::ForkRenewed<std::timed_mutex> op_mutex_;
    std::unique_lock<std::timed_mutex> lock_ops(bool give_up_when_asked = false);
    // Counts a start() or stop() under way (from before the lock is taken
    // until after it is let go). A recording in progress is the recorder's
    // to say (recording_in_progress).
    mutable nolu::ProcessOwner owner_;
    // Belongs to this process (made here, or adopted); adopts nothing.
    bool here() const noexcept { return owner_.belongs_here(); }
    // here(), adopting a copy that a fork found idle: no start or stop under
    // way and no recording in progress. A busy copy stays the parent's: its
    // recording (writer, file) goes on there.
    bool adopt_here();
    // Whether the recorder held by this copy was recording when it was
    // copied (or is recording now).
    bool recording_in_progress() const;
};

}  // namespace rt
}  // namespace nolu
