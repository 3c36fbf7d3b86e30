// A live source over generated frames (core/sources/synthetic_producer.hpp) on
// the native pump: the same thread, queue, drop counting and fan-out that a
// camera source uses, without a camera. For tests and benchmarks.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "core/sources/synthetic_producer.hpp"
#include "runtime/sources/frame_source.hpp"
#include "runtime/sources/native_pump.hpp"

namespace nolu {
namespace rt NOLU_API {

class SyntheticLiveSource : public FrameSource {
public:
    SyntheticLiveSource(nolu::SyntheticSpec spec, long queue_size, py::object calibration);
    ~SyntheticLiveSource() override;

    // Starts the pump (again after close) and returns the CameraInfo record.
    py::object open();
    void close();
    // The next pumped frame, or None (grab_live's rules, runtime/sources/live_grab.hpp).
    py::object grab(std::optional<double> timeout_s);
    bool is_open() const noexcept { return pump_.running(); }

    const nolu::SyntheticSpec& spec() const noexcept { return producer_->spec(); }
    py::object calibration() const { return calibration_; }
    void set_calibration(py::object c) { calibration_ = std::move(c); }
    // Host clocks at pts 0, or nullopt before the first open().
    std::optional<int64_t> t0_monotonic_ns() const;
    std::optional<int64_t> t0_utc_ns() const;

    // Identity reported by open().
    std::string camera_name = "Synthetic camera", camera_serial = "SYNTH-0001", sku;

private:
    std::shared_ptr<nolu::SyntheticProducer> producer_;
    NativePump pump_;
    py::object calibration_;  // guarded by the GIL
};

}  // namespace rt
}  // namespace nolu
