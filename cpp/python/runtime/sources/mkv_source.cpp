#include "runtime/sources/mkv_source.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>

#include "runtime/errors.hpp"
#include "runtime/foreign_text.hpp"
#include "runtime/gil.hpp"
#include "runtime/logging.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sync.hpp"
#include "runtime/through_interrupts.hpp"

namespace nolu::rt {

namespace {
using Clock = std::chrono::steady_clock;
const char* const kLogger = "nolu_camera_sdk.sources";
const char* const kClass = "MkvSource";
// A paced replay that falls further behind than this restarts its clock, so a
// stall (a slow frame, a debugger) is not followed by a burst of frames.
constexpr auto kMaxLateness = std::chrono::milliseconds(250);
// How often the constructor's read of the file looks for Ctrl-C.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);
// Pacing follows timestamp gaps up to this (a file's timestamps may be absurd).
constexpr int64_t kMaxPaceGapUs = int64_t{1'000'000} * 86'400 * 365;

// A message from the core quotes paths as file-system bytes.
[[noreturn]] void raise_with(PyObject* type, const std::string& msg) {
    PyErr_SetObject(type, escaped_text(msg).ptr());
    throw py::error_already_set();
}

// A tag holding an integer; nullopt when it is missing, and (with a warning)
// when it does not hold a 64-bit integer.
std::optional<int64_t> tag_int(const nolu::MkvFileInfo& info, const char* key, py::handle where) {
    auto v = info.tag(key);
    if (!v) return std::nullopt;
    int64_t out = 0;
    const char* end = v->data() + v->size();
    auto [p, ec] = std::from_chars(v->data(), end, out);
    if (ec == std::errc() && p == end) return out;
    log_at(kLogger, LogLevel::Warning, "tag %s of %r is not a 64-bit integer (%r); ignored", key, where,
           escaped_text(*v));
    return std::nullopt;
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
// `why` gets the error's text as Python has it: a payload read from a file may
// put lone surrogates there, which UTF-8 cannot hold.
py::object calibration_or_none(py::handle payload, py::object* why) {
    try {
        return module_attr("nolu_camera_sdk.calibration", "Calibration").attr("from_dict")(payload);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e.value())) throw;
        if (why) *why = py::str(e.value());
        return py::none();
    }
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

// Lets a signal reach a long read that runs without the GIL: polled by the
// demuxer from the reading thread, it takes the GIL briefly every kSignalPoll
// to run the signal handlers, and keeps what one raised for raise_pending().
class SignalPoll {
public:
    bool operator()() {
        if (tripped_) return true;
        const auto now = Clock::now();
        if (now < next_) return false;
        next_ = now + kSignalPoll;
        GilAcquire gil;
        if (PyErr_CheckSignals() != 0) {
            PyErr_Fetch(&type_, &value_, &traceback_);
            tripped_ = true;
        }
        return tripped_;
    }
    // Re-raises the handler's exception. Needs the GIL.
    [[noreturn]] void raise_pending() {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
        throw py::error_already_set();
    }
    ~SignalPoll() {
        if (tripped_ && type_) {  // not raised (an error came first): drop it with the GIL
            GilAcquire gil;
            Py_XDECREF(type_);
            Py_XDECREF(value_);
            Py_XDECREF(traceback_);
        }
    }

private:
    Clock::time_point next_ = Clock::now() + kSignalPoll;
    bool tripped_ = false;
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};
}  // namespace

nolu::MkvIndex MkvSource::scan(nolu::MkvFileInfo& info) {
    nolu::MkvIndex index;
    std::string error;
    bool missing = false, interrupted = false;
    SignalPoll poll;
    {
        GilRelease nogil;
        try {
            nolu::MkvDemuxer demuxer(path_, std::ref(poll));
            info = demuxer.info();
            index = nolu::scan_recording(demuxer);
        } catch (const nolu::MkvAborted&) {
            interrupted = true;
        } catch (const nolu::MkvOpenError& e) {
            error = e.what();
            missing = e.missing();
        } catch (const std::exception& e) {
            error = "cannot read recording '" + path_ + "': " + e.what();
        }
    }
    if (interrupted) poll.raise_pending();
    if (missing) raise_with(PyExc_FileNotFoundError, error);
    if (!error.empty()) raise_with(PyExc_RuntimeError, error);
    return index;
}

void MkvSource::read_tags() {
    const auto& pts = frames_->pts();
    py::handle where = path_text_;
    // One mean frame interval past the last frame; sums that do not fit in 64
    // bits leave the duration at the last frame.
    duration_us_ = pts.empty() ? 0 : pts.back();
    int64_t spacing = 0;
    if (pts.size() >= 2) {
        int64_t span = 0;
        if (!__builtin_sub_overflow(pts.back(), pts.front(), &span)) spacing = span / static_cast<int64_t>(pts.size() - 1);
    } else if (pts.size() == 1) {
        double fps = 30.0;
        if (auto v = info_.tag("FPS_TARGET")) {
            double f = 0;
            const char* end = v->data() + v->size();
            const auto [p, ec] = std::from_chars(v->data(), end, f);  // as written: no locale
            // An interval beyond a day is no frame rate (1e-300 would not even fit).
            if (ec == std::errc() && p == end && std::isfinite(f) && f > 0 && 1e6 / f < 86'400e6)
                fps = f;
            else
                log_at(kLogger, LogLevel::Warning, "tag FPS_TARGET of %r is not a frame rate (%r); 30 assumed", where,
                       escaped_text(*v));
        }
        spacing = static_cast<int64_t>(1e6 / fps + 0.5);
    }
    if (int64_t sum = 0; !__builtin_add_overflow(duration_us_, spacing, &sum)) duration_us_ = sum;

    // The file's time 0 is its first frame, whose own source timestamp is kept
    // in RECORD_FIRST_PTS_US; the monotonic anchor is the source's time 0.
    const auto mono = tag_int(info_, "RECORD_T0_HOST_MONOTONIC_NS", where);
    const auto utc = tag_int(info_, "RECORD_T0_UNIX_EPOCH_NS", where);
    if (mono && *mono != 0) {
        const int64_t first_us = tag_int(info_, "RECORD_FIRST_PTS_US", where).value_or(0);
        int64_t first_ns = 0, t0 = 0;
        if (!__builtin_mul_overflow(first_us, int64_t{1000}, &first_ns) && !__builtin_add_overflow(*mono, first_ns, &t0))
            t0_mono_ = t0;
        else
            log_at(kLogger, LogLevel::Warning,
                   "tags RECORD_T0_HOST_MONOTONIC_NS and RECORD_FIRST_PTS_US of %r give a time beyond 64 bits; "
                   "the recording has no monotonic anchor",
                   where);
    }
    if (utc && *utc != 0) t0_utc_ = *utc;
}

MkvSource::MkvSource(std::string path, py::str path_text, bool pace, bool pause_at_end)
    : path_(std::move(path)), path_text_(std::move(path_text)), pace_(pace), pause_at_end_(pause_at_end) {
    nolu::MkvIndex index = scan(info_);
    py::handle where = path_text_;
    mode_slug_ = info_.tag("CAPTURE_MODE").value_or("");
    mono_ = !mode_slug_.empty() && mode_slug_.find("/stereo") == std::string::npos;
    if (!mono_ && info_.width % 2 != 0)
        raise_runtime_error("cannot replay " + py::repr(where).cast<std::string>() + ": its frames are " +
                            std::to_string(info_.width) + "x" + std::to_string(info_.height) +
                            ", and a side-by-side stereo frame of odd width does not split into two eyes");
    set_fourcc(info_.fourcc);
    set_frame_size(std::make_pair(info_.width, info_.height));
    frames_ = std::make_shared<const nolu::FrameTimeIndex>(std::move(index.frame_pts_us));
    read_tags();

    profile_ = py::none();
    initial_cal_ = py::none();
    if (info_.device_profile_dropped > 0)
        log_at(kLogger, LogLevel::Warning,
               "the device profile attachment of %r has %d bytes, more than the %d a device profile may have; "
               "ignored",
               where, info_.device_profile_dropped, nolu::kMaxDeviceProfileBytes);
    if (info_.device_profile) {
        profile_ = parse_json(std::string(info_.device_profile->begin(), info_.device_profile->end()),
                              "the device profile attachment", where);
        info_.device_profile.reset();  // parsed: the bytes are not needed any more
        if (py::isinstance<py::dict>(profile_)) {
            py::dict d = profile_;
            py::object why;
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
    // Building a calibration takes about a millisecond, and a long recording
    // holds thousands of events: each is built when it is first needed.
    cal_events_.reserve(index.calibration_events.size());
    for (auto& ev : index.calibration_events) cal_events_.push_back({ev.pts_us, std::move(ev.payload), CalEvent::State::Pending, py::object()});
    cal_by_time_.resize(cal_events_.size());
    for (std::size_t i = 0; i < cal_by_time_.size(); ++i) cal_by_time_[i] = static_cast<int>(i);
    std::stable_sort(cal_by_time_.begin(), cal_by_time_.end(),
                     [&](int a, int b) { return cal_events_[a].pts_us < cal_events_[b].pts_us; });
    for (int i : cal_by_time_) cal_times_.push_back(cal_events_[static_cast<std::size_t>(i)].pts_us);
    state_texts_ = std::move(index.state_events);
    states_ = py::none();
    cal_index_.store(cal_index_for(0));

    producer_ = std::make_shared<nolu::MkvReplayProducer>(path_, frames_, info_.fourcc, info_.width, info_.height);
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
        states_ = py::object();
        path_text_ = py::str();
        cal_events_.clear();
    };
    if (!Py_IsInitialized() || thread_is_exiting()) {
        initial_cal_.release();
        profile_.release();
        states_.release();
        path_text_.release();
        for (auto& e : cal_events_) e.calibration.release();
        return;
    }
    GilAcquire gil;
    drop();
}

int MkvSource::cal_index_for(int64_t frame) const {
    const auto& pts = frames_->pts();
    if (pts.empty()) return cal_events_.empty() ? -1 : 0;
    const int64_t first = pts.front();
    const int64_t at = pts[static_cast<std::size_t>(std::clamp<int64_t>(frame, 0, frames_->size() - 1))];
    // An event is stamped with the last frame the pipeline had reached when the
    // calibration changed, so it holds from the next frame on; events at or
    // before the first frame hold from the start. Of those, the latest holds.
    auto holds = std::partition_point(cal_times_.begin(), cal_times_.end(),
                                      [&](int64_t e) { return e <= first || e < at; });
    return static_cast<int>(holds - cal_times_.begin()) - 1;
}

py::object MkvSource::event_calibration(std::size_t i) const {
    CalEvent& e = cal_events_[i];
    if (e.state == CalEvent::State::Built) return e.calibration;
    if (e.state == CalEvent::State::Damaged) return py::none();
    py::handle where = path_text_;
    py::object why;
    py::object cal = py::none();
    py::object payload = parse_json(e.payload, "a calibration event", where);
    if (!payload.is_none()) cal = calibration_or_none(payload, &why);
    // Building may let another thread in, which may have built this event meanwhile.
    if (e.state == CalEvent::State::Built) return e.calibration;
    if (e.state == CalEvent::State::Damaged) return py::none();
    if (cal.is_none()) {
        if (!payload.is_none())
            log_at(kLogger, LogLevel::Warning, "calibration event at %d us in %r skipped: %s", e.pts_us, where, why);
        e.state = CalEvent::State::Damaged;
    } else {
        e.calibration = cal;
        e.state = CalEvent::State::Built;
    }
    e.payload = std::string();
    return cal;
}

py::object MkvSource::active_calibration() const {
    // The latest event that holds, passing over damaged ones.
    for (int i = cal_index_.load(); i >= 0; --i) {
        py::object cal = event_calibration(static_cast<std::size_t>(cal_by_time_[static_cast<std::size_t>(i)]));
        if (!cal.is_none()) return cal;
    }
    return initial_cal_;
}

py::list MkvSource::calibration_history() const {
    py::list out;
    for (std::size_t i = 0; i < cal_events_.size(); ++i) {
        py::object cal = event_calibration(i);
        if (!cal.is_none()) out.append(py::make_tuple(cal_events_[i].pts_us, cal));
    }
    return out;
}

py::list MkvSource::camera_states() const {
    if (states_.is_none()) {
        py::list parsed;
        for (const auto& ev : state_texts_) {
            py::object payload = parse_json(ev.payload, "a camera-state event", path_text_);
            if (py::isinstance<py::dict>(payload)) parsed.append(py::make_tuple(ev.pts_us, payload));
        }
        if (states_.is_none()) states_ = parsed;  // another thread may have been first
    }
    py::list out;
    for (auto item : states_) out.append(item);
    return out;
}

py::object MkvSource::open() {
    require_here(kClass);
    // Only when the pump opens its producer (not while it runs): from where
    // the replay stood, with nothing read before.
    pump_->start([&] {
        GilRelease nogil;  // frames dropped here may still be decoding
        std::lock_guard lk(nav_.get().mu);
        ++epoch_;
        pump_->flush(epoch_);
        producer_->reposition(std::min(pos_, std::max<int64_t>(0, frame_count() - 1)), epoch_);
        held_.reset();
        anchor_.reset();
    });
    // open() returns open or raises closed: Ctrl-C can land in the Python
    // calls below, and a caller that saw open() raise would not close.
    return or_undo([&] { return describe(); }, [&] { close(); });
}

py::object MkvSource::describe() const {
    py::object profile = profile_;
    py::object sku = py::str("");
    if (py::isinstance<py::dict>(profile)) {
        py::dict d = profile;
        if (d.contains("sku") && py::isinstance<py::str>(d["sku"])) sku = d["sku"];
    }
    return module_attr("nolu_camera_sdk.sources.types", "CameraInfo")(
        py::arg("width") = info_.width, py::arg("height") = info_.height,
        py::arg("clock_domain") = lenient_text(info_.tag("CAPTURE_CLOCK_DOMAIN").value_or("")),
        py::arg("camera_name") = lenient_text(info_.tag("CAMERA_NAME").value_or("")),
        py::arg("camera_serial") = lenient_text(info_.tag("CAMERA_SERIAL").value_or("")), py::arg("sku") = sku,
        py::arg("is_live") = false);
}

void MkvSource::close() {
    if (!here()) return;  // the parent's busy reader: nothing of it is this process's to stop
    pump_->stop([&] {
        GilRelease nogil;  // the held frame may still be decoding
        std::lock_guard lk(nav_.get().mu);
        held_.reset();
        anchor_.reset();
    });
    nav_.get().cv.notify_all();  // a grab waiting for the frame's time or a resume returns
}

std::optional<PumpedFrame> MkvSource::next_frame(Clock::duration slice, bool& closed) {
    const auto deadline = Clock::now() + slice;
    const int64_t n = frame_count();
    auto& nav = nav_.get();
    std::unique_lock lk(nav.mu);
    for (;;) {
        if (!pump_->running()) {
            closed = true;
            return std::nullopt;
        }
        const bool stepping = paused_ && steps_ > 0;
        const bool blocked = paused_ && !stepping;
        if (!blocked && pos_ >= n && pause_at_end_) {
            paused_ = true;
            steps_ = 0;
        }
        if (blocked || pos_ >= n) {
            if (nav.cv.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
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
            auto due = now;
            if (anchor_) {
                // Saturating: the timestamps of a damaged file may be anything.
                int64_t gap = 0;
                if (__builtin_sub_overflow(pts, anchor_->second, &gap)) gap = pts < 0 ? -kMaxPaceGapUs : kMaxPaceGapUs;
                gap = std::clamp(gap, -kMaxPaceGapUs, kMaxPaceGapUs);
                due = Clock::time_point(std::chrono::nanoseconds(anchor_->first)) + std::chrono::microseconds(gap);
            }
            if (!anchor_ || due < now - kMaxLateness) {
                anchor_.emplace(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(), pts);
                due = now;
            }
            if (due > now) {
                if (nav.cv.wait_until(lk, std::min(due, deadline)) == std::cv_status::timeout && Clock::now() >= deadline)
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

py::object MkvSource::grab(std::optional<double> timeout_s) {
    require_here(kClass);
    const WaitLimit limit = wait_limit(timeout_s, NegativeTimeout::Refuse);
    std::optional<PumpedFrame> f;
    bool closed = false;
    wait_in_slices(limit, [&](Clock::duration slice) {
        f = next_frame(slice, closed);
        if (f) pump_->hand_out(*f);  // without the GIL: the frame handed out before may still be decoding
        return f.has_value() || closed;
    });
    report_skipped();
    if (!f) return py::none();
    count_grabbed();
    return NativePump::make_raw_frame(*f);
}

void MkvSource::report_skipped() {
    const auto [count, last] = producer_->take_skipped();
    if (count == 0) return;
    count_dropped(count);
    skips_unreported_ += count;
    // One warning a second at most: a file may be damaged throughout.
    const auto now = Clock::now();
    if (skip_warned_ != Clock::time_point{} && now - skip_warned_ < std::chrono::seconds(1)) return;
    skip_warned_ = now;
    const auto [w, h] = *frame_size();
    if (last.width > 0 || last.height > 0)
        log_at(kLogger, LogLevel::Warning, "%d damaged frame(s) of %r skipped: frame %d is %dx%d, the recording %dx%d",
               skips_unreported_, path_text_, last.index, last.width, last.height, w, h);
    else
        log_at(kLogger, LogLevel::Warning,
               "%d damaged frame(s) of %r skipped: frame %d has no frame header of the recording's size (%dx%d)",
               skips_unreported_, path_text_, last.index, w, h);
    skips_unreported_ = 0;
}

py::object MkvSource::decode_to_bgr(py::handle raw) { return decode_shaped(raw, nolu::DecodeShape{}); }

py::object MkvSource::decode_shaped(py::handle raw, nolu::DecodeShape shape) {
    return decode_for_plan(raw, shape, nullptr).image;
}

MkvSource::ShapedFrame MkvSource::decode_for_plan(py::handle raw, nolu::DecodeShape shape,
                                                  std::shared_ptr<const CanvasPlan> plan) {
    // The decode threads are the parent's: a decode ahead would never come.
    require_here(kClass);
    ShapedFrame out;
    const CanvasPlan* const wanted = plan.get();  // alive: the pump keeps it as the plan to use from now on
    bool decoded = false;
    py::object payload = raw.attr("payload");
    if (!payload.is_none()) {
        Py_buffer view;
        if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) == 0) {
            std::optional<DecodedFrame> ready;
            {
                GilRelease nogil;  // waits for the decode ahead to finish
                ready = pump_->claim_decoded(static_cast<const uint8_t*>(view.buf), static_cast<std::size_t>(view.len),
                                             shape, std::move(plan));
            }
            PyBuffer_Release(&view);
            if (ready) {
                decoded = true;
                if (!ready->image.empty()) out.image = mat_to_array(ready->image);
                if (wanted && ready->plan.get() == wanted) {
                    out.canvas_left = mat_to_array(ready->canvas_left);
                    if (!ready->canvas_right.empty()) out.canvas_right = mat_to_array(ready->canvas_right);
                    out.rectified = true;
                }
            }
        } else {
            PyErr_Clear();  // decode_payload_bgr reports it
        }
    }
    if (!decoded) out.image = decode_payload(payload, fourcc(), frame_size(), shape);
    if (out.image.is_none()) return ShapedFrame{};
    // The reader checks each frame's declared size; a JPEG can still decode to
    // another (its EXIF orientation turns it), which no eye split can take.
    const auto [w, h] = *frame_size();
    const int r = shape.reduction;
    const int64_t want_w = (w + r - 1) / r, want_h = (h + r - 1) / r;
    py::tuple dims = out.image.attr("shape");
    if (dims[0].cast<int64_t>() != want_h || dims[1].cast<int64_t>() != want_w) {
        log_at(kLogger, LogLevel::Warning, "frame of %r decodes to %dx%d, not the recording's %dx%d; skipped",
               path_text_, dims[1], dims[0], want_w, want_h);
        return ShapedFrame{};
    }
    return out;
}

bool MkvSource::is_paused() const {
    std::lock_guard lk(nav_.get().mu);
    return paused_;
}

void MkvSource::pause() {
    require_here(kClass);
    std::lock_guard lk(nav_.get().mu);
    paused_ = true;
}

void MkvSource::resume() {
    require_here(kClass);
    {
        std::lock_guard lk(nav_.get().mu);
        paused_ = false;
        anchor_.reset();
    }
    nav_.get().cv.notify_all();
}

int64_t MkvSource::position() const {
    std::lock_guard lk(nav_.get().mu);
    return pos_;
}

void MkvSource::move_to(int64_t index) {
    require_here(kClass);
    const int64_t n = frame_count();
    {
        GilRelease nogil;  // frames dropped by the move may still be decoding
        std::lock_guard lk(nav_.get().mu);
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
    nav_.get().cv.notify_all();
}

void MkvSource::step_one_forward() {
    move_to(position());
}

void MkvSource::step_one_backward() {
    move_to(position() - 2);  // the frame before the one handed out last
}

void MkvSource::seek_relative_us(int64_t target_us) {
    // The frame nearest the target in time; halfway between two, the later one.
    move_to(std::max<int64_t>(0, frames_->nearest(target_us)));
}

}  // namespace nolu::rt
