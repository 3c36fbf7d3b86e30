/*
 * Holds the state that sources share and turns payloads into BGR arrays. The fourcc and the pump
 * counters sit behind one mutex, the frame size is a single atomic, and the fan-out list relies on
 * the GIL alone. Counts build up until take_pump_stats drains them, while dispatch_fanout hands a
 * frame to the registered callbacks. The decode functions read no source: the caller passes the
 * fourcc and the size.
 */
#include "runtime/sources/frame_source.hpp"

#include "core/sources/frame_codec.hpp"
#include "runtime/errors.hpp"
#include "runtime/forked_child.hpp"
#include "runtime/gil.hpp"
#include "runtime/logging.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

FrameSource::FrameSource() = default;

FrameSource::~FrameSource() {
    // The last reference may go on a pump thread: drop the callbacks under the GIL.
    if (fanout_.empty()) return;
    if (!Py_IsInitialized() || thread_is_exiting()) {
        // release() leaves each element null, so the vector's own destructor has no reference left
        // to drop.
        for (auto& cb : fanout_) cb.release();  // interpreter is going away: leak rather than crash
        return;
    }
    GilAcquire gil;
    fanout_.clear();
}

std::string FrameSource::fourcc() const {
    std::lock_guard lock(mu_);
    return fourcc_;
}

void FrameSource::set_fourcc(std::string fourcc) {
    std::lock_guard lock(mu_);
    fourcc_ = std::move(fourcc);
}

std::optional<std::pair<int, int>> FrameSource::frame_size() const {
    // One load gives both halves, so a width is never paired with the height of another size.
    const int64_t v = frame_size_packed_.load();
    if (v < 0) return std::nullopt;
    return std::make_pair(static_cast<int>(v >> 32), static_cast<int>(v & 0xffffffff));
}

void FrameSource::set_frame_size(std::optional<std::pair<int, int>> wh) {
    if (!wh) {
        frame_size_packed_.store(-1);
        return;
    }
    // Positive sizes keep the packed value from looking like the -1 for unset, and a negative
    // height from spilling its sign into the width. 1920x1080 is stored as (1920 << 32) | 1080.
    if (wh->first <= 0 || wh->second <= 0) throw std::invalid_argument("frame size must be positive");
    frame_size_packed_.store((static_cast<int64_t>(wh->first) << 32) | static_cast<int64_t>(wh->second));
}

void FrameSource::count_grabbed(int64_t n) noexcept {
    std::lock_guard lock(mu_);
    grabbed_ += n;
}

void FrameSource::count_dropped(int64_t n) noexcept {
    std::lock_guard lock(mu_);
    dropped_ += n;
}

std::pair<int64_t, int64_t> FrameSource::take_pump_stats() noexcept {
    std::lock_guard lock(mu_);
    // Copy and reset share one lock, so a count added meanwhile lands in this result or the next.
    auto out = std::make_pair(grabbed_, dropped_);
    grabbed_ = dropped_ = 0;
    return out;
}

void FrameSource::add_fanout(py::object callback) {
    if (!PyCallable_Check(callback.ptr()))
        raise_type_error("fan-out callback must be callable; got " + nolu::rt::repr(py::type::of(callback).attr("__name__")));
    fanout_.push_back(std::move(callback));
}

void FrameSource::remove_fanout(py::handle callback) {
    for (auto it = fanout_.begin(); it != fanout_.end(); ++it) {
        // Python makes a new bound method object on each attribute access, so identity alone would
        // miss it; equality finds it.
        if (it->is(callback) || it->equal(callback)) {
            fanout_.erase(it);
            return;
        }
    }
}

void FrameSource::dispatch_fanout(py::handle raw) {
    const std::vector<py::object> callbacks = fanout_;  // a callback may (un)register others
    for (const auto& cb : callbacks) {
        try {
            cb(raw);
        } catch (py::error_already_set& e) {
            py::object exc = e.value();
            // A callback that forked: in the child this thread goes no further
            // than the user's code, whatever it raised (SystemExit included).
            leave_if_forked_kit_thread(exc);
            // Any other error ends the dispatch, and the callbacks after this one do not get the
            // frame.
            if (!is_ordinary_error(exc)) throw;
            log_exception("nolu_camera_sdk.sources", exc, "fan-out callback failed");
            continue;
        }
        // A callback can also fork and return normally.
        leave_if_forked_kit_thread();
    }
}

py::object decode_payload_bgr(py::handle payload, const std::string& fourcc,
                              std::optional<std::pair<int, int>> frame_size) {
    return decode_payload(payload, fourcc, frame_size, nolu::DecodeShape{});
}

py::object decode_payload(py::handle payload, const std::string& fourcc, std::optional<std::pair<int, int>> frame_size,
                          nolu::DecodeShape shape) {
    // Checked before the payload, so an unknown fourcc raises even when the payload is None.
    const auto fmt = nolu::pixel_format_from_fourcc(fourcc);
    if (!fmt) raise_value_error("unsupported fourcc " + nolu::rt::repr(py::str(fourcc)));
    if (payload.is_none()) return py::none();
    Py_buffer view;
    if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    cv::Mat img;
    {
        // The view keeps the buffer valid without the GIL; the block ends before PyBuffer_Release,
        // which needs the GIL again.
        GilRelease nogil;
        const int w = frame_size ? frame_size->first : 0;
        const int h = frame_size ? frame_size->second : 0;
        img = nolu::decode_frame(static_cast<const uint8_t*>(view.buf), static_cast<std::size_t>(view.len), *fmt, w,
                                 h, shape);
    }
    PyBuffer_Release(&view);
    if (img.empty()) return py::none();
    return mat_to_array(img);
}

}  // namespace nolu::rt
