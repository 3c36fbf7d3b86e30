// The live camera source: a CameraDevice (V4L2, or a synthetic one in tests)
// pumped by the native pump, with the unit's identity from discovery and
// camera controls mapped from the catalogue's canonical names to V4L2 ids.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <optional>

#include "core/sources/camera_device.hpp"
#include "core/sync/fork_epoch.hpp"
#include "runtime/sources/frame_source.hpp"
#include "runtime/sources/native_pump.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Frames of a device with pts_us counted from the source's first open(), so
// that time keeps going forward across a reopen.
class CameraProducer : public nolu::FrameProducer {
public:
    explicit CameraProducer(std::shared_ptr<nolu::CameraDevice> device);
    void open() override;
    nolu::ProduceStatus read(nolu::ProducedFrame& out, std::chrono::milliseconds timeout) override;
    void interrupt() noexcept override;
    void close() noexcept override;
    int64_t t0_monotonic_ns() const noexcept { return t0_mono_.load(); }
    int64_t t0_utc_ns() const noexcept { return t0_utc_.load(); }

private:
    std::shared_ptr<nolu::CameraDevice> device_;
    std::atomic<int64_t> t0_mono_{0}, t0_utc_{0};
};

// The camera-control channel: set(name, value) / get(name) by canonical name.
// Rows come from the spec's platform table (read at each call); values are
// rounded and clamped to the row's range; names without a V4L2 id, rows that
// are not writable and refused writes give False. It follows its source
// across a fork (`process`): when the camera was open at the fork every call
// in the child raises RuntimeError (the device is the parent's camera); a
// source idle then is the child's, and so are its controls.
class CameraControlChannel {
public:
    CameraControlChannel(std::shared_ptr<nolu::CameraDevice> device, py::object spec,
                         std::shared_ptr<nolu::ProcessOwner> process);
    ~CameraControlChannel();
    bool set(py::handle name, py::handle value);
    py::object get(py::handle name);
    // The spec's rows with current_value filled in (None where unreadable).
    py::list snapshot();

private:
    py::object row_for(py::handle name);
    void require_made_here() const;
    std::shared_ptr<nolu::CameraDevice> device_;
    py::object spec_;  // guarded by the GIL
    const std::shared_ptr<nolu::ProcessOwner> process_;  // the source's
};

class CameraSource : public FrameSource {
public:
    // `mode` is a CaptureMode of the unit's spec; `device_profile` its NoluCameraInfo.
    CameraSource(std::shared_ptr<nolu::CameraDevice> device, py::object device_profile, py::object mode,
                 long queue_size);
    ~CameraSource() override;

    py::object open();  // starts streaming; the CameraInfo record
    void close();
    // The next pumped frame, or None (grab_live's rules, runtime/sources/live_grab.hpp).
    py::object grab(std::optional<double> timeout_s);
    bool is_open() const noexcept { return pump_.running(); }

    py::object device_profile() const { return device_profile_; }
    py::object mode() const { return mode_; }
    py::object controls() const { return controls_; }
    std::optional<int64_t> t0_monotonic_ns() const;
    std::optional<int64_t> t0_utc_ns() const;

private:
    std::shared_ptr<nolu::CameraDevice> device_;
    std::shared_ptr<CameraProducer> producer_;
    NativePump pump_;
    py::object device_profile_, mode_, controls_;  // guarded by the GIL
};

}  // namespace rt
}  // namespace nolu
