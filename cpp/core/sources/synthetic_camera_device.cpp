/*
 * Adapts a SyntheticProducer to the camera device interface: configure() builds a producer for the
 * format, open() restarts its clock and read() passes on its frames with host timestamps. open()
 * throws if configure() has not run. The mutex guards the producer pointer, format, controls and
 * open count, but is released before the producer opens or reads, so interrupt() can reach a read
 * that is waiting.
 */
#include "core/sources/synthetic_camera_device.hpp"

#include <stdexcept>

namespace nolu {

SyntheticCameraDevice::SyntheticCameraDevice(std::map<uint32_t, int64_t> controls, std::set<uint32_t> refused)
    : controls_(std::move(controls)), refused_(std::move(refused)) {}

void SyntheticCameraDevice::configure(const CaptureFormat& format) {
    SyntheticSpec spec;
    spec.mono = !format.stereo;
    // A stereo width spans both eyes side by side: 1280 gives 640 per eye.
    spec.eye_width = format.stereo ? format.width / 2 : format.width;
    spec.eye_height = format.height;
    spec.fps = format.fps;
    spec.fourcc = format.fourcc;
    spec.distinct_frames = 8;
    // Built before anything is stored: if the producer refuses the spec and throws, the earlier
    // format and producer stay in place.
    auto producer = std::make_shared<SyntheticProducer>(spec);
    std::lock_guard lock(mu_);
    format_ = format;
    producer_ = std::move(producer);
}

void SyntheticCameraDevice::open() {
    std::shared_ptr<SyntheticProducer> p;
    {
        std::lock_guard lock(mu_);
        if (!producer_) throw std::runtime_error("synthetic camera opened before configure()");
        ++opens_;
        p = producer_;
    }
    p->open();
}

ProduceStatus SyntheticCameraDevice::read(ProducedFrame& out, std::chrono::milliseconds timeout) {
    std::shared_ptr<SyntheticProducer> p;
    {
        std::lock_guard lock(mu_);
        // The shared copy keeps this producer alive if configure() replaces it during the read.
        p = producer_;
    }
    if (!p) return ProduceStatus::Failed;
    const ProduceStatus st = p->read(out, timeout);
    // The generator counts from its own open(); a camera stamps host time.
    if (st == ProduceStatus::Frame) out.pts_us += p->t0_monotonic_ns() / 1000;
    return st;
}

void SyntheticCameraDevice::interrupt() noexcept {
    std::lock_guard lock(mu_);
    if (producer_) producer_->interrupt();
}

void SyntheticCameraDevice::close() noexcept {
    std::lock_guard lock(mu_);
    if (producer_) producer_->close();
}

std::optional<int64_t> SyntheticCameraDevice::get_control(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = controls_.find(id);
    if (it == controls_.end()) return std::nullopt;
    return it->second;
}

bool SyntheticCameraDevice::set_control(uint32_t id, int64_t value) {
    std::lock_guard lock(mu_);
    auto it = controls_.find(id);
    // A refused id can still be read; only its writes fail, leaving the value unchanged.
    if (it == controls_.end() || refused_.count(id)) return false;
    it->second = value;
    return true;
}

int SyntheticCameraDevice::opens() const {
    std::lock_guard lock(mu_);
    return opens_;
}

CaptureFormat SyntheticCameraDevice::format() const {
    std::lock_guard lock(mu_);
    return format_;
}

}  // namespace nolu
