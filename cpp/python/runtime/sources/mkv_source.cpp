#include "runtime/sources/mkv_source.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "runtime/errors.hpp"
#include "runtime/gil.hpp"
#include "runtime/logging.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {
using Clock = std::chrono::steady_clock;
const char* const kLogger = "nolu_camera_sdk.sources";
// A paced replay that falls further behind than this restarts its clock, so a
// stall (a slow frame, a debugger) is not followed by a burst of frames.
constexpr auto kMaxLateness = std::chrono::milliseconds(250);

std::optional<int64_t> tag_int(const nolu::MkvFileInfo& info, const char* key) {
    auto v = info.tag(key);
    if (!v) return std::nullopt;
    int64_t out = 0;
    const char* end = v->data() + v->size();
    auto [p, ec] = std::from_chars(v->data(), end, out);
    if (ec != std::errc() || p != end) return std::nullopt;
    return out;
}

// json.loads of UTF-8 text; None (logged) when it is not JSON.
py::object parse_json(const std::string& text, const char* what, py::handle where) {
    try {
        return py::module_::import("json").attr("loads")(py::bytes(text));
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e.value())) throw;
        log_at(kLogger, LogLevel::Warning, "%s in %r is not JSON; skipped", what, where);
        return py::none();
    }
}

// Calibration.from_dict(payload); None when the payload does not make one.
py::object calibration_or_none(py::handle payload, std::string* why) {
    try {
        return module_attr("nolu_camera_sdk.calibration", "Calibration").attr("from_dict")(payload);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e.value())) throw;
        if (why) *why = py::str(e.value()).cast<std::string>();
        return py::none();
    }
}

[[noreturn]] void raise_file_not_found(const std::string& msg) {
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw py::error_already_set();
}

PumpOptions replay_options() {
    PumpOptions o;
    o.thread_name = "nolu-mkv-replay";
    o.queue_size = 1;
    o.block_when_full = true;
    o.fanout = false;  // a replay reaches a recording through the worker, not the fan-out
    o.decode_ahead = true;
    o.count_reads = false;
    return o;
}
}  // namespace

MkvSource::MkvSource(std::string path, bool pace, bool pause_at_end)
    : path_(std::move(path)), pace_(pace), pause_at_end_(pause_at_end) {
    nolu::MkvIndex index;
    std::string error;
    bool missing = false;
    {
        GilRelease nogil;
        try {
            nolu::MkvDemuxer demuxer(path_);
            info_ = demuxer.info();
            index = nolu::scan_recording(demuxer);
        } catch (const nolu::MkvOpenError& e) {
            error = e.what();
            missing = e.missing();
        } catch (const std::exception& e) {
            error = "cannot read recording '" + path_ + "': " + e.what();
        }
    }
    if (missing) raise_file_not_found(error);
    if (!error.empty()) raise_runtime_error(error);

    set_fourcc(info_.fourcc);
    set_frame_size(std::make_pair(info_.width, info_.height));
    pts_ = std::make_shared<const std::vector<int64_t>>(std::move(index.frame_pts_us));
    const auto& pts = *pts_;
    if (pts.size() >= 2) {
        const int64_t spacing = (pts.back() - pts.front()) / static_cast<int64_t>(pts.size() - 1);
        duration_us_ = pts.back() + spacing;
    } else if (pts.size() == 1) {
        double fps = 30.0;
        if (auto v = info_.tag("FPS_TARGET")) fps = std::atof(v->c_str());
        duration_us_ = pts.back() + (fps > 0 ? static_cast<int64_t>(1e6 / fps + 0.5) : 0);
    }
    mode_slug_ = info_.tag("CAPTURE_MODE").value_or("");
    mono_ = !mode_slug_.empty() && mode_slug_.find("/stereo") == std::string::npos;
    // The file's time 0 is its first frame, whose own source timestamp is kept
    // in RECORD_FIRST_PTS_US; the monotonic anchor is the source's time 0.
    const auto mono = tag_int(info_, "RECORD_T0_HOST_MONOTONIC_NS");
    const auto utc = tag_int(info_, "RECORD_T0_UNIX_EPOCH_NS");
    if (mono && *mono != 0) t0_mono_ = *mono + tag_int(info_, "RECORD_FIRST_PTS_US").value_or(0) * 1000;
    if (utc && *utc != 0) t0_utc_ = *utc;

    py::str where(path_);
    profile_ = py::none();
    initial_cal_ = py::none();
    if (info_.device_profile) {
        profile_ = parse_json(std::string(info_.device_profile->begin(), info_.device_profile->end()),
                              "the device profile attachment", where);
        if (py::isinstance<py::dict>(profile_)) {
            py::dict d = profile_;
            std::string why;
            if (d.contains("base_calibration")) {
                initial_cal_ = calibration_or_none(d["base_calibration"], &why);
                if (initial_cal_.is_none())
                    log_at(kLogger, LogLevel::Warning, "base calibration in the device profile of %r unusable: %s",
                           where, why);
            } else {
                // A profile built from a calibration holds its keys at the top level.
                initial_cal_ = calibration_or_none(d, nullptr);
            }
        }
    }
    for (const auto& ev : index.calibration_events) {
        py::object payload = parse_json(ev.payload, "a calibration event", where);
        if (payload.is_none()) continue;
        std::string why;
        py::object cal = calibration_or_none(payload, &why);
        if (cal.is_none()) {
            log_at(kLogger, LogLevel::Warning, "calibration event at %d us in %r skipped: %s", ev.pts_us, where, why);
            continue;
        }
        cal_events_.push_back({ev.pts_us, std::move(cal)});
    }
    for (const auto& ev : index.state_events) {
        py::object payload = parse_json(ev.payload, "a camera-state event", where);
        if (py::isinstance<py::dict>(payload)) states_.append(py::make_tuple(ev.pts_us, payload));
    }
    cal_index_.store(cal_index_for(0));

    producer_ = std::make_shared<nolu::MkvReplayProducer>(path_, pts_, info_.fourcc);
    pump_ = std::make_unique<NativePump>(*this, producer_, replay_options());
}

MkvSource::~MkvSource() {
    pump_.reset();  // joins the pump (GIL released)
    {
        GilRelease nogil;  // a held frame may still be decoding
        held_.reset();
    }
    release_python_refs();
}

void MkvSource::release_python_refs() noexcept {
    auto drop = [&] {
        initial_cal_ = py::object();
        profile_ = py::object();
        states_ = py::list();
        cal_events_.clear();
    };
    if (!Py_IsInitialized() || thread_is_exiting()) {
        initial_cal_.release();
        profile_.release();
        states_.release();
        for (auto& e : cal_events_) e.calibration.release();
        return;
    }
    GilAcquire gil;
    drop();
}

int MkvSource::cal_index_for(int64_t frame) const {
    const auto& pts = *pts_;
    if (pts.empty()) return cal_events_.empty() ? -1 : 0;
    const int64_t first = pts.front();
    const int64_t at = pts[static_cast<std::size_t>(std::clamp<int64_t>(frame, 0, pts.size() - 1))];
    // An event is stamped with the last frame the pipeline had reached when the
    // calibration changed, so it holds from the next frame on; events at or
    // before the first frame hold from the start.
    int found = -1;
    for (std::size_t i = 0; i < cal_events_.size(); ++i)
        if (cal_events_[i].pts_us <= first || cal_events_[i].pts_us < at) found = static_cast<int>(i);
    return found;
}

py::object MkvSource::active_calibration() const {
    const int i = cal_index_.load();
    return i < 0 ? initial_cal_ : cal_events_[static_cast<std::size_t>(i)].calibration;
}

py::list MkvSource::calibration_history() const {
    py::list out;
    for (const auto& e : cal_events_) out.append(py::make_tuple(e.pts_us, e.calibration));
    return out;
}

py::list MkvSource::camera_states() const {
    py::list out;
    for (auto item : states_) out.append(item);
    return out;
}

py::object MkvSource::open() {
    if (!pump_->running()) {
        {
            GilRelease nogil;  // frames dropped here may still be decoding
            std::lock_guard lk(mu_);
            ++epoch_;
            pump_->flush(epoch_);
            producer_->reposition(std::min(pos_, std::max<int64_t>(0, frame_count() - 1)), epoch_);
            held_.reset();
            anchor_.reset();
        }
        pump_->start();
    }
    py::object profile = profile_;
    py::object sku = py::str("");
    if (py::isinstance<py::dict>(profile)) {
        py::dict d = profile;
        if (d.contains("sku") && py::isinstance<py::str>(d["sku"])) sku = d["sku"];
    }
    return module_attr("nolu_camera_sdk.sources.types", "CameraInfo")(
        py::arg("width") = info_.width, py::arg("height") = info_.height,
        py::arg("clock_domain") = info_.tag("CAPTURE_CLOCK_DOMAIN").value_or(""),
        py::arg("camera_name") = info_.tag("CAMERA_NAME").value_or(""),
        py::arg("camera_serial") = info_.tag("CAMERA_SERIAL").value_or(""), py::arg("sku") = sku,
        py::arg("is_live") = false);
}

void MkvSource::close() {
    pump_->stop();
    {
        GilRelease nogil;  // the held frame may still be decoding
        std::lock_guard lk(mu_);
        held_.reset();
        anchor_.reset();
    }
    cv_.notify_all();
}

std::optional<PumpedFrame> MkvSource::next_frame(double timeout_s) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, timeout_s)));
    const int64_t n = frame_count();
    std::unique_lock lk(mu_);
    for (;;) {
        const bool stepping = paused_ && steps_ > 0;
        const bool blocked = (paused_ && !stepping) || !pump_->running();
        if (!blocked && pos_ >= n && pause_at_end_) {
            paused_ = true;
            steps_ = 0;
        }
        if (blocked || pos_ >= n) {
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
            continue;
        }
        if (!held_) {
            const uint64_t epoch = epoch_;
            const auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
            lk.unlock();
            auto got = pump_->take(std::clamp(left, 0.0, 0.05));
            if (!got && producer_->exhausted(epoch)) got = pump_->take(0.0);  // the last frame may just have come
            lk.lock();
            if (epoch != epoch_) continue;  // moved meanwhile
            if (got) {
                held_ = std::move(got);
            } else if (producer_->exhausted(epoch)) {
                pos_ = n;  // the file ends before its index does (damage): that is the end
                continue;
            } else {
                if (Clock::now() >= deadline) return std::nullopt;
                continue;
            }
        }
        if (pace_ && !stepping) {
            const auto now = Clock::now();
            const int64_t pts = held_->frame.pts_us;
            auto due = anchor_ ? Clock::time_point(std::chrono::nanoseconds(anchor_->first)) +
                                     std::chrono::microseconds(pts - anchor_->second)
                               : now;
            if (!anchor_ || due < now - kMaxLateness) {
                anchor_.emplace(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(), pts);
                due = now;
            }
            if (due > now) {
                if (cv_.wait_until(lk, std::min(due, deadline)) == std::cv_status::timeout && Clock::now() >= deadline)
                    return std::nullopt;
                continue;
            }
        }
        PumpedFrame out = std::move(*held_);
        held_.reset();
        pos_ = out.frame.index + 1;
        if (stepping) {
            --steps_;
            anchor_.reset();
        }
        cal_index_.store(cal_index_for(out.frame.index));
        return out;
    }
}

py::object MkvSource::grab(double timeout_s) {
    std::optional<PumpedFrame> f;
    {
        GilRelease nogil;  // the frame handed out before may still be decoding
        f = next_frame(timeout_s);
        if (f) pump_->hand_out(*f);
    }
    if (!f) return py::none();
    count_grabbed();
    return NativePump::make_raw_frame(*f);
}

py::object MkvSource::decode_to_bgr(py::handle raw) { return decode_shaped(raw, nolu::DecodeShape{}); }

py::object MkvSource::decode_shaped(py::handle raw, nolu::DecodeShape shape) {
    py::object payload = raw.attr("payload");
    if (!payload.is_none()) {
        Py_buffer view;
        if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) == 0) {
            std::optional<cv::Mat> ready;
            {
                GilRelease nogil;  // waits for the decode ahead to finish
                ready = pump_->claim_decoded(static_cast<const uint8_t*>(view.buf), static_cast<std::size_t>(view.len),
                                             shape);
            }
            PyBuffer_Release(&view);
            if (ready) return ready->empty() ? py::object(py::none()) : py::object(mat_to_array(*ready));
        } else {
            PyErr_Clear();  // decode_payload_bgr reports it
        }
    }
    return decode_payload(payload, fourcc(), frame_size(), shape);
}

bool MkvSource::is_paused() const {
    std::lock_guard lk(mu_);
    return paused_;
}

void MkvSource::pause() {
    std::lock_guard lk(mu_);
    paused_ = true;
}

void MkvSource::resume() {
    {
        std::lock_guard lk(mu_);
        paused_ = false;
        anchor_.reset();
    }
    cv_.notify_all();
}

int64_t MkvSource::position() const {
    std::lock_guard lk(mu_);
    return pos_;
}

void MkvSource::move_to(int64_t index) {
    const int64_t n = frame_count();
    {
        GilRelease nogil;  // frames dropped by the move may still be decoding
        std::lock_guard lk(mu_);
        if (n > 0) {
            index = std::clamp<int64_t>(index, 0, n - 1);
            if (index != pos_) {
                // Flush before the producer moves, so that nothing read after
                // the move can be mistaken for a stale frame.
                ++epoch_;
                pump_->flush(epoch_);
                producer_->reposition(index, epoch_);
                held_.reset();
                pos_ = index;
            }
            cal_index_.store(cal_index_for(index));
        }
        if (paused_) ++steps_;
        anchor_.reset();
    }
    cv_.notify_all();
}

void MkvSource::step_one_forward() {
    move_to(position());
}

void MkvSource::step_one_backward() {
    move_to(position() - 2);  // the frame before the one handed out last
}

void MkvSource::seek_relative_us(int64_t target_us) {
    const auto& pts = *pts_;
    auto it = std::lower_bound(pts.begin(), pts.end(), target_us);
    int64_t i = it - pts.begin();
    // The frame nearest the target; halfway between two, the later one.
    if (i > 0 && (i == static_cast<int64_t>(pts.size()) || target_us - pts[i - 1] < pts[i] - target_us)) --i;
    move_to(i);
}

}  // namespace nolu::rt
