#include "runtime/sources/camera_source.hpp"

#include "core/cameras/v4l2_control_map.hpp"
#include "core/clock.hpp"
#include "core/image/size_limits.hpp"
#include "core/sources/frame_rate.hpp"
#include "runtime/gil.hpp"
#include "runtime/sources/live_grab.hpp"
#include "runtime/pysem.hpp"
#include "runtime/through_interrupts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace nolu::rt {

namespace {

// The capture format of a CaptureMode, refused (ValueError naming the mode)
// when its size or rate is beyond what the source can stream: checked before
// any device allocates a frame or paces by the rate.
nolu::CaptureFormat format_of(py::handle mode) {
    const std::string who = "capture mode " + repr_str(getattr_or(mode, "slug", mode));
    auto side = [&](const char* name) {
        const long long v = index_as_int64(py::int_(mode.attr(name)), who + " " + name);
        if (v <= 0 || v > std::numeric_limits<int>::max())
            raise_value_error(who + ": " + name + " must be a positive int; got " + std::to_string(v));
        return static_cast<int>(v);
    };
    nolu::CaptureFormat f;
    f.width = side("width");
    f.height = side("height");
    f.fps = py::float_(mode.attr("fps")).cast<double>();
    f.fourcc = py::str(mode.attr("fourcc")).cast<std::string>();
    f.stereo = truthy(mode.attr("stereo"));
    try {
        // Each eye is rectified through maps of its own size.
        nolu::check_map_size(f.stereo ? f.width / 2 : f.width, f.height, "its eye size");
        nolu::frame_interval_ns(f.fps);
    } catch (const std::invalid_argument& e) {
        raise_value_error(who + ": " + e.what());
    }
    return f;
}

// A name that UTF-8 cannot hold (lone surrogates, as a control name read from
// a damaged recording may have) names no control.
std::optional<uint32_t> control_id(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return std::nullopt;
    }
    return nolu::cameras::v4l2_control_id(std::string_view(utf8, static_cast<std::size_t>(size)));
}

// Drops Python references held by a C++ object whose destructor may run
// without the GIL, or after the interpreter has gone.
void drop_with_gil(std::initializer_list<py::object*> objects) {
    if (!Py_IsInitialized() || thread_is_exiting()) {
        for (auto* o : objects) o->release();
        return;
    }
    GilAcquire gil;
    for (auto* o : objects) *o = py::object();
}

std::optional<int64_t> anchor(int64_t ns) { return ns == 0 ? std::nullopt : std::optional<int64_t>(ns); }

}  // namespace

CameraProducer::CameraProducer(std::shared_ptr<nolu::CameraDevice> device) : device_(std::move(device)) {}

void CameraProducer::open() {
    // The anchors are those of the first open: timestamps never go back.
    if (t0_mono_.load() == 0) {
        t0_utc_.store(nolu::utc_ns());
        t0_mono_.store(nolu::monotonic_ns());
    }
    device_->open();
}

nolu::ProduceStatus CameraProducer::read(nolu::ProducedFrame& out, std::chrono::milliseconds timeout) {
    const nolu::ProduceStatus st = device_->read(out, timeout);
    if (st == nolu::ProduceStatus::Frame) out.pts_us = std::max<int64_t>(0, out.pts_us - t0_mono_.load() / 1000);
    return st;
}

void CameraProducer::interrupt() noexcept { device_->interrupt(); }
void CameraProducer::close() noexcept { device_->close(); }

CameraControlChannel::CameraControlChannel(std::shared_ptr<nolu::CameraDevice> device, py::object spec,
                                           std::shared_ptr<nolu::ProcessOwner> process)
    : device_(std::move(device)), spec_(std::move(spec)), process_(std::move(process)) {}

// A camera open at a fork is the parent's in the child: a control written
// there would change the parent's camera.
void CameraControlChannel::require_made_here() const { process_->require_here("CameraControlChannel"); }

CameraControlChannel::~CameraControlChannel() { drop_with_gil({&spec_}); }

py::object CameraControlChannel::row_for(py::handle name) {
    for (auto row : spec_.attr("platform_controls"))
        if (py::object(row.attr("name")).equal(py::reinterpret_borrow<py::object>(name)))
            return py::reinterpret_borrow<py::object>(row);
    return py::none();
}

bool CameraControlChannel::set(py::handle name, py::handle value) {
    require_made_here();
    py::object row = row_for(name);
    const auto id = control_id(name);
    if (row.is_none() || !id || !truthy(row.attr("writable"))) return false;
    double v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (!std::isfinite(v)) return false;
    // The spec is the only source of ranges: a value outside is clamped to it.
    py::object lo = row.attr("min"), hi = row.attr("max");
    if (!lo.is_none()) v = std::max(v, py::float_(lo).cast<double>());
    if (!hi.is_none()) v = std::min(v, py::float_(hi).cast<double>());
    const int64_t raw = std::llround(v);
    GilRelease released;
    return device_->set_control(*id, raw);
}

py::object CameraControlChannel::get(py::handle name) {
    require_made_here();
    const auto id = control_id(name);
    if (!id) return py::none();
    std::optional<int64_t> v;
    {
        GilRelease released;
        v = device_->get_control(*id);
    }
    if (!v) return py::none();
    return py::int_(*v);
}

py::list CameraControlChannel::snapshot() {
    require_made_here();
    py::object replace = py::module_::import("dataclasses").attr("replace");
    py::list out;
    for (auto row : spec_.attr("platform_controls")) {
        py::object v = get(row.attr("name"));
        out.append(replace(row, py::arg("current_value") = v.is_none() ? py::object(py::none()) : py::float_(v)));
    }
    return out;
}

CameraSource::CameraSource(std::shared_ptr<nolu::CameraDevice> device, py::object device_profile, py::object mode,
                           long queue_size)
    : device_(std::move(device)),
      producer_(std::make_shared<CameraProducer>(device_)),
      pump_(*this, producer_, PumpOptions::live("nolu-camera-pump", queue_size)),
      device_profile_(std::move(device_profile)),
      mode_(std::move(mode)) {
    const nolu::CaptureFormat f = format_of(mode_);
    device_->configure(f);
    set_fourcc(f.fourcc);
    set_frame_size(std::make_pair(f.width, f.height));
    py::object channel = py::cast(std::make_shared<CameraControlChannel>(device_, device_profile_.attr("spec"), process_owner()));
    controls_ = channel;
}

CameraSource::~CameraSource() {
    // The pump's own destructor stops it, without raising.
    drop_with_gil({&device_profile_, &mode_, &controls_});
}

py::object CameraSource::open() {
    require_here("CameraSource");
    pump_.start();
    // Returns open or raises closed: Ctrl-C can land in the Python calls below.
    return or_undo(
        [&] {
            const auto wh = frame_size();
            return py::module_::import("nolu_camera_sdk.sources.types")
                .attr("CameraInfo")(py::arg("width") = wh->first, py::arg("height") = wh->second,
                                    py::arg("clock_domain") = "host_monotonic",
                                    py::arg("camera_name") = device_profile_.attr("model_name"),
                                    py::arg("camera_serial") = device_profile_.attr("serial"),
                                    py::arg("sku") = device_profile_.attr("sku"), py::arg("is_live") = true);
        },
        [&] { close(); });
}

void CameraSource::close() { pump_.stop(); }  // returns at once in a forked child

py::object CameraSource::grab(std::optional<double> timeout_s) {
    require_here("CameraSource");
    return grab_live(pump_, timeout_s);
}

// 0 means "never opened": no anchor yet.
std::optional<int64_t> CameraSource::t0_monotonic_ns() const { return anchor(producer_->t0_monotonic_ns()); }
std::optional<int64_t> CameraSource::t0_utc_ns() const { return anchor(producer_->t0_utc_ns()); }

}  // namespace nolu::rt
