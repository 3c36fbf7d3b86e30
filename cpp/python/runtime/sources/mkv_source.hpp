// MkvSource: replays a recording (core/sources/mkv_demuxer.hpp) as a frame
// source, on the native pump with decode ahead.
//
// The constructor reads the whole file once (frame index, calibration and
// camera-state events, attachment, tags), so the calibration, is_mono and the
// embedded device profile are known before open(); Ctrl-C interrupts the read.
// Events are kept as text and each becomes a Python object the first time it
// is needed, once. open() starts the pump;
// grab() hands out the frames in order, paced to their timestamps (or as fast
// as they are asked for with pace=False), and pauses at the end. Navigation
// moves by frame index: the frame handed out next is `position`.
//
// Threads: grab() and the navigation run on the worker, pause()/resume() and
// the properties on callers; one mutex guards the position and pause state
// (never held while the GIL is taken), calibration objects are built and read
// under the GIL, and the calibration in effect is an atomic index into them.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sources/mkv_demuxer.hpp"
#include "core/sources/mkv_replay_producer.hpp"
#include "core/sync/fork_epoch.hpp"
#include "runtime/sources/frame_source.hpp"
#include "runtime/sources/native_pump.hpp"

namespace nolu {
namespace rt NOLU_API {

class MkvSource : public FrameSource {
public:
    // `path`: file-system bytes; `path_text`: the same path as os.fsdecode
    // gives it. Raises FileNotFoundError / RuntimeError (with the path) when
    // the file cannot be read as a recording, KeyboardInterrupt (or what a
    // signal handler raises) when a signal comes while it reads. Needs the GIL.
    MkvSource(std::string path, py::str path_text, bool pace, bool pause_at_end);
    ~MkvSource() override;

    py::str path() const { return path_text_; }
    // Starts reading; returns the CameraInfo, or raises with the source closed.
    py::object open();
    // Stops reading; safe on a source that is not (or half) open. a grab() waiting meanwhile returns None.
    void close();
    // The next frame, waiting at most `timeout_s` (wait_limit's rules, a
    // negative time-out refused); None on a closed source. Needs the GIL.
    py::object grab(std::optional<double> timeout_s);
    // The frame decoded ahead when `raw` is the frame grab() last handed out,
    // else a fresh decode (None for damaged data).
    py::object decode_to_bgr(py::handle raw);
    // decode_to_bgr in a reduced size or grey, for a pipeline that outputs no image.
    py::object decode_shaped(py::handle raw, nolu::DecodeShape shape);
    // decode_shaped for the pipeline's worker, which also hands over its canvas
    // plan: `canvas_left`/`canvas_right` are the frame's eyes brought into the
    // canvas ahead when that was done with `plan` (else None, and the worker
    // rectifies). Frames read from then on are rectified ahead with `plan`.
    struct ShapedFrame {
        py::object image = py::none();
        py::object canvas_left = py::none(), canvas_right = py::none();
        bool rectified = false;
    };
    ShapedFrame decode_for_plan(py::handle raw, nolu::DecodeShape shape, std::shared_ptr<const CanvasPlan> plan);

    bool is_paused() const;
    bool is_open() const noexcept { return pump_ && pump_->running(); }  // between open() and close()
    void pause();
    void resume();
    void step_one_forward();
    void step_one_backward();
    void seek_relative_us(int64_t target_us);

    int64_t frame_count() const noexcept { return frames_->size(); }
    int64_t position() const;
    const std::vector<int64_t>& frame_pts_us() const noexcept { return frames_->pts(); }
    int64_t duration_us() const noexcept { return duration_us_; }
    std::optional<int64_t> t0_monotonic_ns() const noexcept { return t0_mono_; }
    std::optional<int64_t> t0_utc_ns() const noexcept { return t0_utc_; }
    const nolu::MkvFileInfo& file_info() const noexcept { return info_; }
    bool is_mono() const noexcept { return mono_; }
    const std::string& mode_slug() const noexcept { return mode_slug_; }

    py::object active_calibration() const;                // GIL
    py::object embedded_device_profile() const { return profile_; }
    py::list calibration_history() const;                 // [(pts_us, calibration)], GIL
    py::list camera_states() const;                       // [(pts_us, dict)], GIL

private:
    // The CameraInfo of the file (Python calls: Ctrl-C can land in them).
    py::object describe() const;
    // A calibration event: its text until first needed, then its calibration
    // (or the verdict that it makes none, logged once).
    struct CalEvent {
        int64_t pts_us;
        std::string payload;
        enum class State { Pending, Built, Damaged } state = State::Pending;
        py::object calibration;
    };
    nolu::MkvIndex scan(nolu::MkvFileInfo& info);  // the constructor's read of the file
    void read_tags();                              // duration and time anchors from the tags
    int cal_index_for(int64_t frame) const;  // position in cal_by_time_; -1: the attachment's calibration
    py::object event_calibration(std::size_t i) const;  // the event's calibration, or None (damaged); GIL
    void move_to(int64_t index);             // the navigation step shared by step and seek
    // The next frame within `slice`; sets `closed` (and gives nothing) when
    // the source is not open. No GIL.
    std::optional<PumpedFrame> next_frame(std::chrono::steady_clock::duration slice, bool& closed);
    void report_skipped();  // frames the reader left out: counted as dropped, logged; GIL
    void release_python_refs() noexcept;

    std::string path_;  // file-system bytes
    py::str path_text_;
    bool pace_, pause_at_end_;
    nolu::MkvFileInfo info_;
    std::shared_ptr<const nolu::FrameTimeIndex> frames_;
    int64_t duration_us_ = 0;
    std::optional<int64_t> t0_mono_, t0_utc_;
    bool mono_ = false;
    std::string mode_slug_;

    // Python objects, built once (events on first use); used under the GIL.
    py::object initial_cal_, profile_;
    mutable std::vector<CalEvent> cal_events_;   // file order
    std::vector<int> cal_by_time_;               // indices into cal_events_, by time (stable)
    std::vector<int64_t> cal_times_;             // their timestamps, ascending
    std::vector<nolu::MkvEvent> state_texts_;    // camera-state events until first asked for
    mutable py::object states_;                  // list, or None before
    std::atomic<int> cal_index_{-1};
    std::chrono::steady_clock::time_point skip_warned_{};  // GIL
    int64_t skips_unreported_ = 0;                         // GIL

    std::shared_ptr<nolu::MkvReplayProducer> producer_;
    std::unique_ptr<NativePump> pump_;

    // Guards what follows (never held while the GIL is taken). The worker
    // waits in `cv`; a forked child's queries (position, is_paused) lock a
    // fresh copy.
    struct Nav {
        std::mutex mu;
        std::condition_variable cv;
    };
    nolu::ForkRenewed<Nav> nav_;
    int64_t pos_ = 0;  // the frame grab() hands out next
    bool paused_ = false;
    int64_t steps_ = 0;  // frames let out while paused
    uint64_t epoch_ = 0;
    std::optional<PumpedFrame> held_;  // taken from the pump, waiting for its time
    std::optional<std::pair<int64_t, int64_t>> anchor_;  // (host ns, pts_us) of pacing
};

}  // namespace rt
}  // namespace nolu
