// MkvRecorder: one recording, one Matroska file. Producers (a live source's
// pump thread, the pipeline worker) put frames and calibration events on one
// bounded queue without waiting; the writer thread "nolu-mkv-writer" alone
// owns the file and muxes the items in queue order.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/recording/mkv_muxer.hpp"
#include "core/sync/event.hpp"
#include "core/sync/fork_epoch.hpp"
#include "core/sync/fifo_queue.hpp"
#include "runtime/exit_hooks.hpp"
#include "runtime/threads.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kRecorderLogger = "nolu_camera_sdk.recorder";
inline constexpr int kRecordingSchemaVersion = 3;
inline constexpr const char* kCalTrackTitle = "calibration";
inline constexpr const char* kStateTrackTitle = "camera_state";
// How long stop() waits for the writer to finish the file.
inline constexpr double kStopJoinTimeoutS = 10.0;
// The longest a packet handed to the muxer stays out of the file: a process
// killed or powered off loses at most this much (plus the writer's backlog).
inline constexpr double kFlushAfterS = 0.5;
// ... or once this many bytes of frames wait for it.
inline constexpr int64_t kFlushAfterBytes = 64 * 1024;

// One queue entry. Frames keep the fed object (nothing is copied on the way
// in); events carry their serialised payload.
struct RecorderItem {
    enum class Kind { Frame, Event, End };
    Kind kind = Kind::End;
    py::object frame;
    int64_t pts_us = 0;
    std::string payload;
    bool calibration_track = false;

    RecorderItem() = default;
    RecorderItem(RecorderItem&&) = default;
    RecorderItem& operator=(RecorderItem&&) = default;
    // A thread torn down at interpreter exit no longer holds the GIL: leak the
    // frame rather than drop it without the GIL.
    ~RecorderItem();
};

struct RecorderArgs {
    py::object path, width, height, clock_domain, device_profile_payload, t0_provider, camera_controls_provider,
        capture_mode_slug, camera_controls, camera_name, camera_serial, fps_target, max_queue, source_fourcc,
        jpeg_quality;
};

class MkvRecorder : public std::enable_shared_from_this<MkvRecorder> {
public:
    explicit MkvRecorder(const RecorderArgs& a);
    virtual ~MkvRecorder();

    // Caller side (GIL held).
    void start(py::handle self);
    void feed(py::handle raw);
    void write_calibration_update(py::handle calibration_dict, py::handle pts_us);
    py::object stop();
    py::object status() const;
    void pause();
    void resume();
    // Ends the recording now and waits for its writer, whether it still runs
    // or ended by itself, through further Ctrl-C: for a start being undone.
    // Nothing is counted or returned.
    void abandon();
    // False in a forked child: the writer, and the recording, stayed in the parent.
    bool is_running() const { return is_running_ && here(); }
    // Belongs to this process: made here, or adopted here after a fork that
    // found it idle (for queries and teardown; adopts nothing).
    bool here() const noexcept { return owner_.belongs_here(); }
    // What the recorder holds that only its process can use: the writer
    // thread with the file it opens and the queue it waits on, from before
    // the thread exists until its body has let go of the file. A copy forked
    // while it held nothing (never started, or its writer ended) is adopted
    // by the child's first call and works there as if made there.
    nolu::ProcessOwner& owner() noexcept { return owner_; }
    bool is_paused() const { return paused_; }

    // Fields readable from Python under their private names. Python objects
    // and the writer's anchors change only with the GIL held; the counters are
    // atomics because producers and the writer touch them without it.
    py::object device_profile_payload_, t0_provider_, camera_controls_provider_;
    std::string source_fourcc_;
    int jpeg_quality_ = 90;
    py::object capture_mode_slug_;
    bool transcode_yuyv_to_mjpeg_ = false;
    py::object path_;
    int width_ = 0, height_ = 0;
    py::object clock_domain_, camera_controls_, camera_name_, camera_serial_;
    double fps_target_ = 30.0;
    // The writer; None from Python once stop() has waited for it.
    OwnedThread writer_;
    py::object t0_monotonic_ns_ = py::none(), t0_utc_ns_ = py::none();
    std::string record_started_iso_;
    std::optional<int64_t> first_pts_us_;
    double last_camera_snapshot_t_ = 0.0;
    py::object initial_camera_controls_ = py::none();

    std::atomic<bool> is_running_{false}, paused_{false};
    // Frames and bytes in the file: counted when the flush that put them
    // there succeeded, so a file that refuses writes is never over-counted.
    std::atomic<int64_t> frames_written_{0}, bytes_written_{0}, dropped_{0}, duration_us_{0};
    std::atomic<int64_t> metadata_dropped_{0};
    // Raw YUYV frames whose size is not width x height x 2: a raw stream of
    // such frames could not be read back, so they are dropped and counted here.
    std::atomic<int64_t> wrong_size_dropped_{0};

    long max_queue() const { return queue_->maxsize(); }
    // 0 in a forked child, whose copy of the queue's lock a parent thread may hold.
    std::size_t queued() const { return here() ? queue_->size() : 0; }

private:
    // Writer side: runs on "nolu-mkv-writer" with the GIL held, releasing it
    // for every wait, file operation and transcode.
    void writer_loop();
    void writer_loop_inner();
    void set_up();
    // Adds the streams, the attachment and the tags as they stand (the clock
    // anchors once the first frame has set them).
    void describe_file(MkvMuxer& mux);
    // A muxer over the recording's file, described.
    std::unique_ptr<MkvMuxer> open_muxer(bool overwrite);
    void drain();
    void close_container();
    void end_on_file_failure(const MuxFileError& e);
    // Packets handed to the muxer reach the file by flush_if_due() within
    // kFlushAfterS (or kFlushAfterBytes); only then do they count as written.
    void note_handed_over();
    void flush_if_due();
    void flush_now();
    void commit();
    void dispatch(RecorderItem& item);
    // Whether the frame went to the muxer (not dropped or refused).
    bool mux_frame(RecorderItem& item);
    void anchor(int64_t pts_us);
    void emit_initial_camera_state();
    void snapshot_camera_state(int64_t pts_us);
    void mux_event(RecorderItem& item);
    void mux_blob(int stream, int64_t rel_us, const std::string& payload);
    // A refused frame: logged at most once per kMuxFailureLogIntervalS, the
    // others counted into the next report.
    void log_video_mux_failure(const MuxError& e);
    // The refusals since the last report, once the writer has ended.
    void report_unlogged_mux_failures();
    // Tells the writer to finish the file and end.
    void request_stop();
    void stop_and_join(double timeout_s);
    void disarm_exit_hook();

    // The writer waits in the queue's condition variable and checks the
    // event. Both make their primitives afresh in a child that adopts the
    // recorder; a child that does not leaves the queue alone (see the
    // destructor).
    std::unique_ptr<FifoQueue<RecorderItem>> queue_;
    nolu::Event stop_;
    mutable nolu::ProcessOwner owner_;
    bool used_ = false;  // started once: a recorder serves one recording
    bool starting_ = false;  // a start() is under way (GIL held to read or write)
    std::optional<ExitHookId> exit_hook_;

    // Writer-only state.
    // The recording's file, opened once at set-up and held until the writer
    // ends: both muxers (set-up's, and the first frame's) write through it.
    std::shared_ptr<OutputFile> file_;
    std::unique_ptr<MkvMuxer> muxer_;
    std::string file_path_;      // path_ as the file system takes it
    std::string profile_json_;   // the attachment, serialised once at set-up
    VideoForm form_ = VideoForm::Mjpeg422;
    int video_stream_ = -1, cal_stream_ = -1, state_stream_ = -1;
    // Handed to the muxer, not yet known to be in the file.
    int64_t pending_frames_ = 0, pending_bytes_ = 0, pending_duration_us_ = 0;
    std::optional<double> pending_since_s_;
    std::vector<RecorderItem> early_events_;  // events queued before the first frame
    double last_mux_failure_log_s_ = -1e300;
    int64_t mux_failures_unlogged_ = 0;
    std::optional<MuxError> last_mux_failure_;  // the latest of those not yet reported
};

}  // namespace rt
}  // namespace nolu
