/*
 * Puts a producer of generated frames behind a NativePump and hands its frames to Python one grab
 * at a time. The constructor only builds the parts; open() starts the pump, grab() takes from it
 * through grab_live, and close() stops it. The producer is shared with the pump, so the start
 * clocks come from the object that makes the frames.
 */
#include "runtime/sources/synthetic_live_source.hpp"

#include "runtime/gil.hpp"
#include "runtime/sources/live_grab.hpp"
#include "runtime/through_interrupts.hpp"

namespace nolu::rt {

SyntheticLiveSource::SyntheticLiveSource(nolu::SyntheticSpec spec, long queue_size, py::object calibration)
    : producer_(std::make_shared<nolu::SyntheticProducer>(std::move(spec))),
      pump_(*this, producer_, PumpOptions::live("nolu-synthetic-pump", queue_size)),
      calibration_(std::move(calibration)) {
    // Read back from the producer because `spec` was moved into it above. An eye_width of 640
    // gives a frame 1280 wide, or 640 when mono.
    set_fourcc(producer_->spec().fourcc);
    const auto& s = producer_->spec();
    set_frame_size(std::make_pair(s.mono ? s.eye_width : 2 * s.eye_width, s.eye_height));
}

SyntheticLiveSource::~SyntheticLiveSource() {
    // The pump's own destructor stops it, without raising.
    if (!calibration_) return;
    // Dropping the reference would need the GIL, which cannot be taken at this point, so the
    // object is leaked instead.
    if (!Py_IsInitialized() || thread_is_exiting()) {
        calibration_.release();
        return;
    }
    GilAcquire gil;
    // Cleared while `gil` is held, so the member's own destructor, which runs after this body,
    // finds nothing to release.
    calibration_ = py::object();
}

py::object SyntheticLiveSource::open() {
    require_here("SyntheticLiveSource");
    pump_.start();
    // Returns open or raises closed: Ctrl-C can land in the Python calls below.
    return or_undo(
        [&] {
            const auto wh = frame_size();
            return py::module_::import("nolu_camera_sdk.sources.types")
                .attr("CameraInfo")(py::arg("width") = wh->first, py::arg("height") = wh->second,
                                    py::arg("clock_domain") = "host_monotonic", py::arg("camera_name") = camera_name,
                                    py::arg("camera_serial") = camera_serial, py::arg("sku") = sku,
                                    py::arg("is_live") = true);
        },
        [&] { close(); });
}

void SyntheticLiveSource::close() { pump_.stop(); }  // returns at once in a forked child

py::object SyntheticLiveSource::grab(std::optional<double> timeout_s) {
    require_here("SyntheticLiveSource");
    return grab_live(pump_, timeout_s);
}

std::optional<int64_t> SyntheticLiveSource::t0_monotonic_ns() const {
    const int64_t v = producer_->t0_monotonic_ns();
    return v == 0 ? std::nullopt : std::optional<int64_t>(v);
}

std::optional<int64_t> SyntheticLiveSource::t0_utc_ns() const {
    const int64_t v = producer_->t0_utc_ns();
    return v == 0 ? std::nullopt : std::optional<int64_t>(v);
}

}  // namespace nolu::rt
