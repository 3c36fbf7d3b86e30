// A camera device without a camera: generated frames in the configured format
// (core/sources/synthetic_producer.hpp) and controls held in memory. It stands
// below the camera source exactly where the V4L2 device does, so tests drive
// the source's whole path: format choice, pump, fan-out, drops, reopen and
// the control mapping.
#pragma once

#include "core/sources/camera_device.hpp"
#include "core/sources/synthetic_producer.hpp"
#include "core/sync/fork_epoch.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace nolu {

class SyntheticCameraDevice : public CameraDevice {
public:
    // `controls`: the ids the device has, with their current values.
    // `refused`: ids whose writes fail, as a driver refuses a busy control.
    SyntheticCameraDevice(std::map<uint32_t, int64_t> controls, std::set<uint32_t> refused);

    void configure(const CaptureFormat& format) override;
    void open() override;
    ProduceStatus read(ProducedFrame& out, std::chrono::milliseconds timeout) override;
    void interrupt() noexcept override;
    void close() noexcept override;

    std::optional<int64_t> get_control(uint32_t id) override;
    bool set_control(uint32_t id, int64_t value) override;

    // For tests: how often open() ran, and the format it streamed.
    int opens() const;
    CaptureFormat format() const;

private:
    mutable ForkResetMutex mu_;  // its test accessors answer in a forked child too
    CaptureFormat format_;
    std::shared_ptr<SyntheticProducer> producer_;  // replaced by configure(), used by the pump thread
    std::map<uint32_t, int64_t> controls_;
    std::set<uint32_t> refused_;
    int opens_ = 0;
};

}  // namespace nolu
