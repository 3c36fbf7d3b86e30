// The worker thread: the road of every frame.
#include <cxxabi.h>

#include "core/sources/frame_codec.hpp"
#include "runtime/calibration/calibration.hpp"
#include "runtime/errors.hpp"
#include "runtime/logging.hpp"
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pipeline/pycall.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/mkv_source.hpp"
#include "runtime/threads.hpp"

namespace nolu::rt {

using namespace pipeline_detail;

namespace {
// Whole microseconds as a Python int: 2,999,999 ns gives 2999.
py::object us_since(int64_t t0_ns) { return py::int_(floordiv(monotonic_ns() - t0_ns, 1000)); }

// Same as img[:, start:stop]; a stop of None runs to the last column. On a numpy array this is a
// view that shares the pixels.
py::object column_slice(py::handle img, py::object start, py::object stop) {
    py::object slice = py::module_::import("builtins").attr("slice");
    return img[py::make_tuple(slice(py::none()), slice(start, stop))];
}
}  // namespace

thread_local const WorkerToken* DepthPipeline::tls_token = nullptr;

namespace pipeline_detail {
// Finds where `name` is defined without running it: the instance's own dict first, then the
// classes in method resolution order. A name set on the instance returns the instance itself, so a
// comparison with a class fails, as callers need to detect overrides. None means it was found
// nowhere.
py::object defining_class(py::handle obj, const char* name) {
    py::object own = getattr_or(obj, "__dict__", py::none());
    if (py::isinstance<py::dict>(own) && own.contains(name)) return py::reinterpret_borrow<py::object>(obj);
    for (py::handle cls : py::type::of(obj).attr("__mro__")) {
        py::object d = cls.attr("__dict__");
        if (d.contains(name)) return py::reinterpret_borrow<py::object>(cls);
    }
    return py::none();
}
}  // namespace pipeline_detail

// Returns the default shape unless the source has a usable shaped decode and both image streams
// are off.
nolu::DecodeShape DepthPipeline::canvas_decode_shape(py::handle cal) const {
    nolu::DecodeShape shape;
    if (shaped_source_ && !gate("raw") && !gate("rectified")) {
        // Pixel values change (a smaller or grey decode), the depth barely: only
        // when nothing shows the images themselves.
        shape.reduction = canvas_decode_reduction(cal);
        shape.grey = grey_input_;
    }
    return shape;
}

// Null means that no rectification can be done ahead and the worker must call canvas_remap: there
// is no canvas yet, or a subclass has its own canvas_remap that has to see the call. The plan is
// kept until current_canvas returns another geometry object.
std::shared_ptr<const CanvasPlan> DepthPipeline::canvas_plan_for(py::handle cal) {
    auto geo = current_canvas(cal);
    if (!geo || !defining_class(cal, "canvas_remap").is(py::type::of<Calibration>())) return nullptr;
    if (geo != plan_canvas_) {
        const bool one_eye = is_mono_;
        // The lambda holds the geometry itself and a copy of the mono flag, so a plan still in use
        // elsewhere stays valid after this pipeline has moved on to a new one.
        canvas_plan_ = std::make_shared<const CanvasPlan>(
            CanvasPlan{[geo, one_eye](const cv::Mat& frame) { return rectify_frame(*geo, frame, one_eye); }});
        plan_canvas_ = std::move(geo);
    }
    return canvas_plan_;
}

// Outermost frame of the thread. An exception from the loop is logged here and goes no further,
// and `done` is set after a crash as well as after a normal stop, so whoever waits on the token is
// released.
void DepthPipeline::worker_loop(py::handle self, const std::shared_ptr<WorkerToken>& token) {
    require_here();
    tls_token = token.get();
    try {
        worker_loop_inner(self, token);
    } catch (abi::__forced_unwind&) {
        // Thread exit unwinds the stack with this exception, and glibc aborts the process if a
        // handler swallows it. It therefore has to be caught before the catch-all and passed on.
        throw;
    } catch (...) {
        try {
            log_exception(kPipelineLogger, current_exception_object(), "pipeline worker crashed");
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }
    tls_token = nullptr;
    token->done.set();
    // Only the current worker speaks for the pipeline; a forgotten one ends quietly.
    if (token_ == token) stopped_->set();
}

// One pass carries one raw frame through calibration, decoding, rectification and submission, then
// collects finished results. Only a stop request or an exception ends the loop; a missing frame or
// a failed decode just starts the next pass.
void DepthPipeline::worker_loop_inner(py::handle self, const std::shared_ptr<WorkerToken>& token_ptr) {
    const WorkerToken& token = *token_ptr;
    py::object metrics = metrics_;
    py::object source = source_;
    // The kit's replay decodes ahead and can rectify ahead too, so the worker
    // only submits; other sources, and a replay subclass with a decode of its
    // own (which must see every call), are decoded and rectified here.
    MkvSource* ahead = nullptr;
    if (shaped_source_ && py::isinstance<MkvSource>(source) &&
        defining_class(source, "decode_to_bgr").is(py::type::of<MkvSource>()))
        ahead = &source.cast<MkvSource&>();
    py::str s_decode("decode"), s_rectify("rectify"), s_loop("worker_loop");
    bool was_paused = truthy(source.attr("is_paused"));
    for (;;) {
        // 1-2: stop test and pause edge.
        if (stop_requested(token)) return;
        bool paused = truthy(source.attr("is_paused"));
        // Leaving a pause resets the metrics, so the idle time does not spoil the rates. The pause
        // itself only freezes them: commands and grabs go on.
        if (was_paused && !paused) metrics.attr("reset")();
        metrics.attr("set_frozen")(py::bool_(paused));
        was_paused = paused;
        // 3: commands.
        drain_commands(self);
        // 4-5: grab.
        const int64_t t0 = monotonic_ns();
        // The short timeout bounds how long a stop request or a command waits when no frame
        // arrives.
        py::object raw = source.attr("grab")(py::arg("timeout") = 0.1);
        if (raw.is_none()) {
            // Inferences submitted earlier may finish while the source is silent, so they are
            // collected here too. The sleep keeps a source that returns at once from spinning the
            // loop.
            drain_completed(self);
            sleep_released(module_seconds("_EOF_POLL_INTERVAL_S"));
            continue;
        }
        // 6-9: timestamp, calibration follow-up, pump statistics, recorder feed.
        py::object pts = raw.attr("pts_us");
        last_pts_us_ = py::int_(pts);
        sync_calibration_to_source(self);
        // Grabbed frames are reported one call each, drops as one number: (3, 1) makes three
        // on_camera_frame calls and one on_camera_drop(1).
        auto [grabbed, dropped] = unpack2(source.attr("get_pump_stats")());
        const long long n_grabbed = py::int_(grabbed).cast<long long>();
        for (long long i = 0; i < n_grabbed; ++i) metrics.attr("on_camera_frame")();
        if (py::int_(dropped).cast<long long>() > 0) metrics.attr("on_camera_drop")(dropped);
        recording_.attr("feed_worker_rate")(raw);
        // 10: decode (and, ahead on the source, rectify).
        const int64_t t_dec0 = monotonic_ns();
        py::object cal = active_calibration();  // this frame's, already followed to the source
        const nolu::DecodeShape shape = canvas_decode_shape(cal);
        MkvSource::ShapedFrame got;
        // A full shape goes through the public decode_to_bgr, the others through _decode_shaped.
        // Only the decode ahead can also return finished canvases, marked by got.rectified.
        if (ahead) {
            got = ahead->decode_for_plan(raw, shape, canvas_plan_for(cal));
        } else if (shape.full()) {
            got.image = source.attr("decode_to_bgr")(raw);
        } else {
            got.image = source.attr("_decode_shaped")(raw, py::int_(shape.reduction), py::bool_(shape.grey));
        }
        py::object bgr = got.image;
        if (bgr.is_none()) {
            log_at(kPipelineLogger, LogLevel::Warning, "decode failed (frame %d)", raw.attr("sequence"));
            // The frame number is not used up: the next frame that decodes gets it.
            continue;
        }
        metrics.attr("add_latency")(s_decode, us_since(t_dec0));
        // 11: eyes, as views of the decoded frame.
        py::object left_raw, right_raw = py::none();
        if (is_mono_) {
            left_raw = bgr;
        } else {
            py::object width = bgr.attr("shape")[py::int_(1)];
            // Width 2560 gives columns 0:1280 and 1280:2560; with an odd width the right eye gets
            // the extra column.
            py::object half = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(width.ptr(), py::int_(2).ptr()));
            if (!half) throw py::error_already_set();
            left_raw = column_slice(bgr, py::int_(0), half);
            right_raw = column_slice(bgr, half, py::none());
        }
        // 12: rectify into the method's canvas, unless that was done ahead.
        const int64_t t_rect0 = monotonic_ns();
        py::object canvas_l = got.canvas_left, canvas_r = got.canvas_right;
        if (!got.rectified) std::tie(canvas_l, canvas_r) = unpack2(cal.attr("canvas_remap")(left_raw, right_raw));
        metrics.attr("add_latency")(s_rectify, us_since(t_rect0));
        // 13: rectified crops, copied only when asked for.
        py::object rect_l = py::none(), rect_r = py::none();
        if (gate("rectified")) {
            py::object layout = active_calibration().attr("canvas_layout");
            // Without a layout the padding is unknown, so the whole canvas is copied; otherwise
            // only the valid window.
            if (layout.is_none()) {
                rect_l = copy_image(canvas_l);
                if (!canvas_r.is_none()) rect_r = copy_image(canvas_r);
            } else {
                py::object y = layout.attr("pad_y"), x = layout.attr("pad_x");
                py::object h = layout.attr("valid_h"), w = layout.attr("valid_w");
                rect_l = copy_window(canvas_l, y, x, h, w);
                if (!canvas_r.is_none()) rect_r = copy_window(canvas_r, y, x, h, w);
            }
        }
        // 14: decision.
        bool photo = false;
        bool run_inference;
        if (rectify_pass_) {
            run_inference = false;
        } else {
            // In photo mode a frame is submitted only while a snapshot is pending, and the others
            // take the bypass. Outside it each frame is submitted.
            photo = truthy(control_value(self, "photo_mode"));
            run_inference = photo ? snapshot_pending_.load() : true;
        }
        // 15: submit or bypass.
        if (run_inference) {
            py::bool_ is_snap(photo);
            // Cleared before submit, so a request that arrives during the call stays pending for
            // the next frame.
            if (photo) snapshot_pending_ = false;
            const int64_t submit_ts_ns = monotonic_ns();
            py::object future = inference_.attr("submit")(canvas_l, canvas_r);
            const bool raw_on = gate("raw");
            // The slot outlives this pass, so it gets copies instead of views into the decoded
            // frame; with the gate off nothing is copied.
            py::object left = raw_on ? copy_image(left_raw) : py::none();
            py::object right = (raw_on && !right_raw.is_none()) ? copy_image(right_raw) : py::none();
            py::object number = py::int_(frame_number_), submitted = py::int_(submit_ts_ns);
            py::object slot = call_with_keywords(
                module_attr(kCommandsModule, "_InflightSlot"),
                {{"future", future}, {"frame_number", number}, {"left", left}, {"right", right},
                 {"rect_l", rect_l}, {"rect_r", rect_r}, {"capture_pts_us", pts}, {"submit_ts_ns", submitted},
                 {"source_frame_idx", raw.attr("source_frame_idx")}, {"is_snapshot", is_snap}});
            inflight_.attr("append")(slot);
            metrics.attr("set_inflight")(py::len(inflight_));
        } else {
            const bool raw_on = gate("raw");
            emit_bypass_packet(self, raw_on ? left_raw : py::none(), raw_on ? right_raw : py::none(), rect_l, rect_r,
                               pts, raw.attr("source_frame_idx"));
        }
        // 16-17: count, collect.
        ++frame_number_;
        drain_completed(self);
        // 18: back-pressure on the oldest future.
        while (static_cast<long>(py::len(inflight_)) >= effective_depth_ && !stop_requested(token)) {
            py::object fut = inflight_[py::int_(0)].attr("future");
            fut.attr("wait")(py::arg("timeout") = 0.1);
            drain_completed(self);
        }
        // 19
        metrics.attr("add_latency")(s_loop, us_since(t0));
    }
}

}  // namespace nolu::rt
