#include "runtime/fs_path.hpp"
#include "runtime/recording/mkv_recorder.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/clock.hpp"
#include "core/recording/yuyv_jpeg.hpp"
#include "runtime/errors.hpp"
#include "runtime/gil.hpp"
#include "runtime/logged_call.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"
#include "runtime/recording/json_text.hpp"
#include "runtime/threads.hpp"
#include "runtime/through_interrupts.hpp"

namespace nolu::rt {

namespace {

// Events that arrive before the first frame wait for it and are written at
// the recording's time 0. A source that never delivers a frame must not make
// them pile up: beyond this many, further early events are dropped and counted.
constexpr std::size_t kMaxEarlyEvents = 64;
// "mux failed" is logged at most once per this many seconds: a source whose
// timestamps went back would otherwise log one traceback per frame.
constexpr double kMuxFailureLogIntervalS = 1.0;

double monotonic_s() { return static_cast<double>(nolu::monotonic_ns()) / 1e9; }

// The bytes of a payload: bytes as they are, any other buffer copied once.
struct PayloadBytes {
    py::object owner;
    const uint8_t* data = nullptr;
    std::size_t size = 0;

    explicit PayloadBytes(py::handle payload) {
        if (PyBytes_Check(payload.ptr())) {
            owner = py::reinterpret_borrow<py::object>(payload);
        } else {
            owner = py::reinterpret_steal<py::object>(PyBytes_FromObject(payload.ptr()));
            if (!owner) throw py::error_already_set();
        }
        data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(owner.ptr()));
        size = static_cast<std::size_t>(PyBytes_GET_SIZE(owner.ptr()));
    }
    ~PayloadBytes() {
        if (thread_is_exiting()) owner.release();
    }
};

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", as datetime.isoformat() writes UTC.
std::string utc_iso_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto secs = time_point_cast<seconds>(now);
    long long micros = (now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (micros != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", micros);
    std::snprintf(buf + n, sizeof buf - n, "+00:00");
    return buf;
}

int64_t utc_now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

bool slug_names_mjpg(const std::string& slug_upper) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = slug_upper.find('/', start);
        if (slug_upper.compare(start, end == std::string::npos ? std::string::npos : end - start, "MJPG") == 0 &&
            (end == std::string::npos ? slug_upper.size() - start : end - start) == 4)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace

RecorderItem::~RecorderItem() {
    if (thread_is_exiting()) frame.release();
}

MkvRecorder::MkvRecorder(const RecorderArgs& a)
    : queue_(std::make_unique<FifoQueue<RecorderItem>>(py::int_(a.max_queue).cast<long>())) {
    if (!PyDict_Check(a.device_profile_payload.ptr()))
        raise_type_error("MkvRecorder.device_profile_payload must be a dict; got " +
                         text_of(py::type::of(a.device_profile_payload).attr("__name__")));
    device_profile_payload_ = a.device_profile_payload;
    if (!PyCallable_Check(a.t0_provider.ptr())) raise_type_error("MkvRecorder.t0_monotonic_ns_provider must be callable");
    t0_provider_ = a.t0_provider;
    source_fourcc_ = a.source_fourcc.attr("upper")().cast<std::string>();
    jpeg_quality_ = py::int_(a.jpeg_quality).cast<int>();
    if (!PyCallable_Check(a.camera_controls_provider.ptr()))
        raise_type_error("MkvRecorder.camera_controls_provider must be callable");
    camera_controls_provider_ = a.camera_controls_provider;
    capture_mode_slug_ = truthy(a.capture_mode_slug) ? py::object(py::str(a.capture_mode_slug)) : py::str("");
    transcode_yuyv_to_mjpeg_ =
        source_fourcc_ == "YUYV" && slug_names_mjpg(capture_mode_slug_.attr("upper")().cast<std::string>());
    fs_path(a.path);  // refuses a name the C library would cut short, before any file exists
    path_ = a.path;
    width_ = py::int_(a.width).cast<int>();
    height_ = py::int_(a.height).cast<int>();
    clock_domain_ = a.clock_domain;
    camera_controls_ = truthy(a.camera_controls) ? a.camera_controls : py::dict();
    camera_name_ = a.camera_name;
    camera_serial_ = a.camera_serial;
    fps_target_ = py::float_(a.fps_target).cast<double>();
}

MkvRecorder::~MkvRecorder() {
    if (exit_hook_) remove_exit_hook(*exit_hook_);
    // In a forked child that did not adopt the recorder the file is the
    // parent's, which goes on writing it: nothing buffered here may reach it.
    // The queue may have been copied in the middle of a producer's change:
    // the copy is left as it is, with the frames in it (the child is a copy;
    // a few bytes stay allocated).
    if (!here()) {
        (void)muxer_.release();
        (void)queue_.release();
    }
}

// ---------------------------------------------------------------- caller side

void MkvRecorder::start(py::handle self) {
    owner_.require_here("MkvRecorder");
    if (is_running_ || starting_) raise_runtime_error("recorder already running");
    // The counters, the first-frame anchor and the queue belong to one file.
    if (used_) raise_runtime_error("recorder already used; a recorder serves one recording");
    // Claimed before the Python calls below, which let other threads in: a second start()
    // meanwhile would pass the checks above and start a second writer on the same file.
    starting_ = true;
    struct Claim {
        bool& starting;
        ~Claim() { starting = false; }
    } claim{starting_};
    py::module_ os = py::module_::import("os");
    // The writer's modules are imported here, on the caller's thread: a Ctrl-C that lands
    // inside an import can leave CPython's import lock held by the thread it interrupted,
    // and a writer importing for the first time would then wait on it for ever.
    py::module_::import("json");
    py::module_::import("nolu_camera_sdk.pipeline.types");
    py::object parent = os.attr("path").attr("dirname")(os.attr("fspath")(path_));
    if (truthy(parent)) os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    // The name the writer opens, as the file system takes it (a name that is not UTF-8 is
    // still a name). A relative one is taken from the working folder of now, not of
    // whenever the writer gets to it: a chdir in between must not move the recording.
    file_path_ = fs_path(path_).bytes;
    if (!file_path_.empty() && file_path_.front() != '/') {
        try {
            file_path_ = py::bytes(os.attr("getcwdb")()).cast<std::string>() + "/" + file_path_;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;  // a working folder that is gone: the writer reports it
        }
    }
    // The writer, its file and the queue it waits on are this process's from
    // before the thread exists until its body has let go of the file; when
    // the body never runs, until this start gives up. A fork in between
    // leaves the child a recorder that is the parent's.
    owner_.hold();
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto let_go = [this, released] {
        if (!released->exchange(true)) owner_.release();
    };
    stop_.clear();
    is_running_ = true;
    used_ = true;
    try {
        // A recording still running at interpreter exit is finished, not cut off.
        // Armed before the writer starts: a writer that ends at once disarms it.
        py::weakref ref{py::reinterpret_borrow<py::object>(self)};
        exit_hook_ = add_exit_hook([ref]() {
            py::object s = ref();
            if (s.is_none()) return;
            auto& rec = s.cast<MkvRecorder&>();
            rec.exit_hook_.reset();
            if (rec.is_running_) {
                rec.stop_and_join(kStopJoinTimeoutS);
                rec.is_running_ = false;
            } else if (rec.writer_.alive()) {
                // stop() returned before the writer finished: give it the same time again.
                rec.writer_.join(kStopJoinTimeoutS);
            }
        });
        // Thread.start() runs Python: Ctrl-C can interrupt it before or after the
        // new thread exists. The writer's start either returns with it running or
        // raises with it ended (told to stop, its file closed) or never begun.
        py::object owner = py::reinterpret_borrow<py::object>(self);
        writer_.start(
            "nolu-mkv-writer",
            [owner, let_go]() {
                struct LetGo {
                    const decltype(let_go)& f;
                    ~LetGo() { f(); }
                } at_end{let_go};
                auto& rec = owner.cast<MkvRecorder&>();
                StopRequestScope asked([&rec] { return rec.stop_.is_set(); });
                rec.writer_loop();
            },
            [this]() { request_stop(); });
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::object exc = current_exception_object();
        is_running_ = false;
        disarm_exit_hook();
        let_go();  // the body has ended, or never runs
        reraise(exc);
    }
}

void MkvRecorder::abandon() {
    if (!used_ || !here()) return;
    is_running_ = false;
    request_stop();
    writer_.join_through_interrupts(kStopJoinTimeoutS);
    disarm_exit_hook();
}

void MkvRecorder::feed(py::handle raw) {
    // A forked child's copy of the queue is not its own (the parent's writer
    // may have held its lock): refused before anything is touched.
    owner_.require_here("MkvRecorder");
    if (!is_running_) return;
    RecorderItem item;
    item.kind = RecorderItem::Kind::Frame;
    item.frame = py::reinterpret_borrow<py::object>(raw);
    if (!queue_->try_put(item)) ++dropped_;
}

void MkvRecorder::write_calibration_update(py::handle calibration_dict, py::handle pts_us) {
    owner_.require_here("MkvRecorder");
    if (!is_running_) return;
    RecorderItem item;
    item.kind = RecorderItem::Kind::Event;
    item.payload = compact_json(calibration_dict);
    item.pts_us = py::int_(py::reinterpret_borrow<py::object>(pts_us)).cast<int64_t>();
    item.calibration_track = true;
    if (!queue_->try_put(item)) ++metadata_dropped_;
}

void MkvRecorder::request_stop() {
    stop_.set();
    RecorderItem end;  // wakes a writer that waits on an empty queue; skipped when full
    queue_->try_put(end);
}

void MkvRecorder::pause() {
    owner_.require_here("MkvRecorder");
    paused_ = true;
}

void MkvRecorder::resume() {
    owner_.require_here("MkvRecorder");
    paused_ = false;
}

void MkvRecorder::stop_and_join(double timeout_s) {
    request_stop();
    // Called by the writer itself (a log handler run there): it finishes the
    // file once the handler returns.
    if (writer_.is_current()) return;
    // On the writer's native end flag: a Ctrl-C here raises with the recorder
    // still running, and the stop() that follows waits for the same writer.
    if (!writer_.join(timeout_s))
        log_at(kRecorderLogger, LogLevel::Warning,
               "recorder writer still busy after %.1f s; %s will be finished in the background", timeout_s,
               path_);
}

py::object MkvRecorder::stop() {
    // A forked child whose copy was busy at the fork: the recording is the
    // parent's, whose writer finishes it. Nothing here is waited for, flushed
    // or written; the writer's thread object (which holds this recorder) is
    // let go, so the recorder can be collected. An idle copy is adopted and
    // answers as the parent's would.
    if (!owner_.here()) {
        writer_.forget();
        return py::none();
    }
    if (!is_running_) raise_runtime_error("recorder not running");
    stop_and_join(kStopJoinTimeoutS);
    // Read once the writer has finished the file (trailer included), and built
    // before the recorder counts as stopped: a Ctrl-C inside this Python call
    // leaves the stop to be completed by the next one.
    py::object result = module_attr("nolu_camera_sdk.pipeline.types", "RecordingResult")(
        py::arg("path") = path_, py::arg("frames") = frames_written_.load(),
        py::arg("bytes") = bytes_written_.load(), py::arg("duration_s") = duration_us_.load() / 1000000.0,
        py::arg("dropped") = dropped_.load());
    is_running_ = false;
    return result;
}

py::object MkvRecorder::status() const {
    return module_attr("nolu_camera_sdk.pipeline.types", "RecordingStatus")(
        py::arg("is_recording") = is_running(), py::arg("path") = path_,
        py::arg("frames_written") = frames_written_.load(), py::arg("bytes_written") = bytes_written_.load(),
        py::arg("dropped") = dropped_.load(), py::arg("duration_s") = duration_us_.load() / 1000000.0,
        py::arg("is_paused") = paused_.load());
}

void MkvRecorder::disarm_exit_hook() {
    if (!exit_hook_) return;
    remove_exit_hook(*exit_hook_);
    exit_hook_.reset();
}

// ---------------------------------------------------------------- writer side

void MkvRecorder::writer_loop() {
    try {
        writer_loop_inner();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const MuxFileError& e) {
        end_on_file_failure(e);
    } catch (...) {
        py::object exc = current_exception_object();
        log_exception(kRecorderLogger, exc, "recorder writer crashed");
        is_running_ = false;
        // What was written stays readable: the header, and with it the
        // clusters so far, get their trailer and index.
        close_container();
    }
    {
        // However the writer ended (a crash at set-up may leave the file
        // open without a muxer), it lets go of the file.
        GilRelease nogil;
        file_.reset();
    }
    try {
        report_unlogged_mux_failures();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Only a conversion can fail here (no memory): the report is lost, nothing else.
    }
    // The file is finished (or the writer gave up): nothing left for exit.
    disarm_exit_hook();
}

void MkvRecorder::writer_loop_inner() {
    set_up();
    while (!stop_.is_set()) {
        std::optional<RecorderItem> item;
        {
            // Idle waits end when the data handed over is due in the file.
            auto wait = std::chrono::milliseconds(500);
            if (pending_since_s_) {
                const double left_s = *pending_since_s_ + kFlushAfterS - monotonic_s();
                wait = std::min(wait, std::chrono::milliseconds(std::max<int64_t>(0, std::llround(left_s * 1000))));
            }
            GilRelease nogil;
            item = queue_->get_for(wait);
        }
        if (item && item->kind == RecorderItem::Kind::End) {
            drain();
            break;
        }
        if (item) dispatch(*item);
        flush_if_due();
    }
    drain();
    close_container();
}

std::unique_ptr<MkvMuxer> MkvRecorder::open_muxer(bool overwrite) {
    std::unique_ptr<MkvMuxer> mux;
    {
        GilRelease nogil;
        mux = std::make_unique<MkvMuxer>(file_, overwrite);
    }
    describe_file(*mux);
    return mux;
}

void MkvRecorder::describe_file(MkvMuxer& mux) {
    video_stream_ = mux.add_video_stream(form_, width_, height_);
    cal_stream_ = mux.add_text_track(kCalTrackTitle);
    state_stream_ = mux.add_text_track(kStateTrackTitle);
    mux.add_attachment("device_profile.json", "application/json",
                       std::vector<uint8_t>(profile_json_.begin(), profile_json_.end()));
    char fps[64];
    std::snprintf(fps, sizeof fps, "%.1f", fps_target_);
    mux.set_tag("RECORDING_SCHEMA_VERSION", std::to_string(kRecordingSchemaVersion));
    mux.set_tag("RECORD_STARTED_AT_ISO", record_started_iso_);
    mux.set_tag("CAMERA_NAME", text_of(camera_name_));
    mux.set_tag("CAMERA_SERIAL", text_of(camera_serial_));
    mux.set_tag("FPS_TARGET", fps);
    mux.set_tag("CAPTURE_CLOCK_DOMAIN", text_of(clock_domain_));
    const std::string slug = text_of(capture_mode_slug_);
    if (!slug.empty()) mux.set_tag("CAPTURE_MODE", slug);
    // "0" until the first frame sets the anchors.
    mux.set_tag("RECORD_T0_HOST_MONOTONIC_NS", t0_monotonic_ns_.is_none() ? "0" : text_of(t0_monotonic_ns_));
    mux.set_tag("RECORD_T0_UNIX_EPOCH_NS", t0_utc_ns_.is_none() ? "0" : text_of(t0_utc_ns_));
    // The first frame's own source timestamp: relates the clock anchors
    // (source time 0) to file time 0.
    mux.set_tag("RECORD_FIRST_PTS_US", first_pts_us_ ? std::to_string(*first_pts_us_) : "0");
}

void MkvRecorder::set_up() {
    {
        // Creates (or empties) the file first: a path that cannot be written
        // ends the writer here, before anything else. This is the only time
        // the recording opens its path: everything after goes through this
        // descriptor, wherever the name points by then.
        GilRelease nogil;
        file_ = OutputFile::open(file_path_, /*truncate=*/true);
        muxer_ = std::make_unique<MkvMuxer>(file_);
    }
    if (source_fourcc_ == "MJPG")
        form_ = VideoForm::Mjpeg422;
    else if (transcode_yuyv_to_mjpeg_)
        form_ = VideoForm::Mjpeg420;
    else if (source_fourcc_ == "YUYV")
        form_ = VideoForm::RawYuyv;
    else
        raise_value_error("unsupported source_fourcc " + nolu::rt::repr(py::str(source_fourcc_)) +
                          "; supported: 'MJPG', 'YUYV'");
    profile_json_ = indented_json(device_profile_payload_);
    record_started_iso_ = utc_iso_now();
    describe_file(*muxer_);
    last_camera_snapshot_t_ = 0.0;
    initial_camera_controls_ = truthy(camera_controls_) ? py::object(dict_copy(camera_controls_)) : py::dict();
    // The header (tracks, attachment, tags with the anchors still "0") goes
    // to the file now, so a recording that ends before its first frame, or
    // whose process is killed, is a readable file; the first frame rewrites
    // it with the anchors.
    GilRelease nogil;
    muxer_->write_header();
}

void MkvRecorder::drain() {
    for (;;) {
        std::optional<RecorderItem> item = queue_->try_get();
        if (!item) return;
        if (item->kind != RecorderItem::Kind::End) dispatch(*item);
        flush_if_due();
    }
}

void MkvRecorder::note_handed_over() {
    if (!pending_since_s_) pending_since_s_ = monotonic_s();
}

void MkvRecorder::flush_if_due() {
    if (!pending_since_s_) return;
    // Large frames are flushed one by one: the muxer ends a cluster before
    // each of them anyway, and then the count of frames in the file is exact.
    if (pending_bytes_ >= kFlushAfterBytes || monotonic_s() - *pending_since_s_ >= kFlushAfterS) flush_now();
}

void MkvRecorder::flush_now() {
    {
        GilRelease nogil;
        muxer_->flush();
    }
    commit();
}

void MkvRecorder::commit() {
    frames_written_ += pending_frames_;
    bytes_written_ += pending_bytes_;
    if (pending_duration_us_ > duration_us_) duration_us_ = pending_duration_us_;
    pending_frames_ = pending_bytes_ = 0;
    pending_since_s_.reset();
}

void MkvRecorder::close_container() {
    if (!muxer_) return;
    std::optional<MuxFileError> file_failure;
    const bool closed = logged_call(kRecorderLogger, "container.close failed", [&] {
        try {
            GilRelease nogil;
            muxer_->close();
        } catch (const MuxFileError& e) {
            file_failure.emplace(e);
        }
    });
    if (file_failure)
        end_on_file_failure(*file_failure);
    else if (closed)
        commit();
    muxer_.reset();
}

void MkvRecorder::end_on_file_failure(const MuxFileError& e) {
    // The file refuses writes (no space, an I/O error): nothing more can go
    // into it, not even a trailer. What it holds stays readable up to its
    // last complete cluster; what was handed over since the last flush is
    // not counted. The recording ends as a crashed writer's does; the
    // reason is logged before is_running turns false.
    pending_frames_ = pending_bytes_ = 0;
    pending_since_s_.reset();
    {
        GilRelease nogil;
        muxer_.reset();
    }
    log_at(kRecorderLogger, LogLevel::Error, "recording ended: %s", exception_from_cpp(e));
    is_running_ = false;
}

void MkvRecorder::dispatch(RecorderItem& item) {
    if (item.kind == RecorderItem::Kind::Event) {
        mux_event(item);
        return;
    }
    item.pts_us = py::int_(item.frame.attr("pts_us")).cast<int64_t>();
    // A camera-state snapshot is stamped with a frame in the file: one at the
    // time of a refused frame (before the first, say) could not be placed.
    const bool muxed = mux_frame(item);
    // The camera state at start goes out at time 0, once a frame has set it (into the muxer
    // that the first frame's header opened: the set-up one is dropped then).
    if (first_pts_us_) emit_initial_camera_state();
    if (muxed) snapshot_camera_state(item.pts_us);
    // The first frame goes to the file at once: a recording whose process
    // dies right after it started still opens.
    if (frames_written_ == 0 && pending_frames_ > 0) flush_now();
}

void MkvRecorder::anchor(int64_t pts_us) {
    first_pts_us_ = pts_us;
    py::object t0 = t0_provider_();
    if (t0.is_none())
        raise_runtime_error(
            "t0_monotonic_ns_provider returned None at first-frame time — source's monotonic anchor is not yet "
            "established");
    t0_monotonic_ns_ = py::int_(t0);
    t0_utc_ns_ = py::int_(utc_now_ns());
    // Every header carries the anchors: the file is written again from its
    // start, over the header of set-up (which holds no packet), in one write,
    // through the descriptor set-up opened (never the path again: by now it
    // may name another file). It stays the file the recording started on, so
    // its owner, mode and mount stay, a reader that opened it follows the
    // frames, and a disk with room for one header needs none for a second. A
    // process killed inside that write may leave a mix of the two headers; no
    // frame is in the file before it is done.
    {
        GilRelease nogil;
        muxer_.reset();
    }
    muxer_ = open_muxer(/*overwrite=*/true);
    // Calibration recorded at start, or changed before any frame reached the
    // writer: it applies from the first frame on.
    std::vector<RecorderItem> early = std::move(early_events_);
    early_events_.clear();
    for (RecorderItem& e : early) mux_blob(e.calibration_track ? cal_stream_ : state_stream_, 0, e.payload);
}

bool MkvRecorder::mux_frame(RecorderItem& item) {
    PayloadBytes payload(item.frame.attr("payload"));
    const std::size_t expected = yuyv_frame_bytes(width_, height_);

    // A frame dropped here never reaches the file: it must not set the
    // recording's time 0 either (frames before it would then go in at
    // negative times, which readers cannot time).
    std::optional<std::vector<uint8_t>> jpeg;
    const uint8_t* data = payload.data;
    std::size_t size = payload.size;
    if (transcode_yuyv_to_mjpeg_) {
        {
            GilRelease nogil;
            jpeg = yuyv_to_jpeg(payload.data, payload.size, width_, height_, jpeg_quality_);
        }
        if (!jpeg) {
            if (payload.size < expected) ++wrong_size_dropped_;
            log_at(kRecorderLogger, LogLevel::Warning, "YUYV→JPEG encode failed; dropping frame");
            return false;
        }
        data = jpeg->data();
        size = jpeg->size();
    } else if (source_fourcc_ == "YUYV" && size != expected) {
        ++wrong_size_dropped_;
        log_at(kRecorderLogger, LogLevel::Warning, "YUYV frame of %d bytes where %d were expected; dropping frame",
               static_cast<long long>(size), static_cast<long long>(expected));
        return false;
    }
    if (size == 0) {
        // The muxer refuses it too, but only once the frame would have set time 0.
        log_video_mux_failure(
            MuxError("mux failed: an empty video frame (pts_us " + std::to_string(item.pts_us) + ")", -EINVAL));
        return false;
    }
    if (!first_pts_us_) anchor(item.pts_us);
    const int64_t rel_us = item.pts_us - *first_pts_us_;
    try {
        GilRelease nogil;
        muxer_->write_packet(video_stream_, data, size, rel_us, /*keyframe=*/true);
    } catch (MuxFileError&) {
        throw;
    } catch (const MuxError& e) {
        log_video_mux_failure(e);
        return false;
    }
    note_handed_over();
    ++pending_frames_;
    pending_bytes_ += static_cast<int64_t>(size);
    if (rel_us > pending_duration_us_) pending_duration_us_ = rel_us;
    return true;
}

void MkvRecorder::log_video_mux_failure(const MuxError& e) {
    const double now = monotonic_s();
    if (now - last_mux_failure_log_s_ < kMuxFailureLogIntervalS) {
        ++mux_failures_unlogged_;
        last_mux_failure_.emplace(e);
        return;
    }
    last_mux_failure_log_s_ = now;
    py::object exc = exception_from_cpp(e);
    if (mux_failures_unlogged_ == 0) {
        log_exception(kRecorderLogger, exc, "mux failed");
    } else {
        log_exception(kRecorderLogger, exc, "mux failed (%d more since the last report)",
                      static_cast<long long>(mux_failures_unlogged_));
        mux_failures_unlogged_ = 0;
    }
    last_mux_failure_.reset();
}

void MkvRecorder::report_unlogged_mux_failures() {
    // Refusals after the last report would otherwise go unreported: the
    // recording's log accounts for every refused frame when it ends.
    if (mux_failures_unlogged_ == 0 || !last_mux_failure_) return;
    const long long n = static_cast<long long>(mux_failures_unlogged_);
    mux_failures_unlogged_ = 0;
    const MuxError last = *last_mux_failure_;
    last_mux_failure_.reset();
    log_exception(kRecorderLogger, exception_from_cpp(last),
                  "mux failed (%d more since the last report, up to the end of the recording)", n);
}

void MkvRecorder::emit_initial_camera_state() {
    if (initial_camera_controls_.is_none()) return;
    py::object seed = initial_camera_controls_;
    initial_camera_controls_ = py::none();
    if (py::len(seed) == 0) return;
    mux_blob(state_stream_, 0, compact_json(seed));
}

void MkvRecorder::snapshot_camera_state(int64_t pts_us) {
    const double now = monotonic_s();
    if (now - last_camera_snapshot_t_ < 1.0) return;
    last_camera_snapshot_t_ = now;
    py::object values;
    if (!logged_call(kRecorderLogger, "camera_controls_provider raised", [&] { values = camera_controls_provider_(); }))
        return;
    if (!truthy(values)) return;
    mux_blob(state_stream_, pts_us - *first_pts_us_, compact_json(values));
}

void MkvRecorder::mux_event(RecorderItem& item) {
    if (!first_pts_us_) {
        if (early_events_.size() < kMaxEarlyEvents) {
            early_events_.push_back(std::move(item));
        } else {
            log_at(kRecorderLogger, LogLevel::Warning, "metadata event before first frame; dropped (no PTS anchor)");
            ++metadata_dropped_;
        }
        return;
    }
    mux_blob(item.calibration_track ? cal_stream_ : state_stream_, item.pts_us - *first_pts_us_, item.payload);
}

void MkvRecorder::mux_blob(int stream, int64_t rel_us, const std::string& payload) {
    try {
        GilRelease nogil;
        muxer_->write_packet(stream, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), rel_us,
                             /*keyframe=*/false, /*duration_us=*/1000);
    } catch (MuxFileError&) {
        throw;
    } catch (MuxError&) {
        log_exception(kRecorderLogger, current_exception_object(), "metadata mux failed (non-fatal)");
        return;
    }
    note_handed_over();
}

}  // namespace nolu::rt
