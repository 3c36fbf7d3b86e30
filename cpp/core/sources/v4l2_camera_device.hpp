// A V4L2 camera: frames through libavdevice's video4linux2 input (raw MJPG or
// YUYV packets, no decoding), controls through VIDIOC_G_CTRL / VIDIOC_S_CTRL
// on a second descriptor of the same node.
#pragma once

#include "core/sources/camera_device.hpp"
#include "core/sync/fork_epoch.hpp"

#include <atomic>
#include <mutex>
#include <string>

struct AVFormatContext;
struct AVPacket;

namespace nolu {

class V4l2CameraDevice : public CameraDevice {
public:
    explicit V4l2CameraDevice(std::string node);
    ~V4l2CameraDevice() override;

    void configure(const CaptureFormat& format) override;
    void open() override;
    ProduceStatus read(ProducedFrame& out, std::chrono::milliseconds timeout) override;
    void interrupt() noexcept override;
    void close() noexcept override;

    std::optional<int64_t> get_control(uint32_t id) override;
    bool set_control(uint32_t id, int64_t value) override;

private:
    int control_fd();  // opened on first use; control_mu_ held

    std::string node_;
    CaptureFormat format_;
    AVFormatContext* ctx_ = nullptr;  // pump thread only
    AVPacket* packet_ = nullptr;
    std::atomic<bool> interrupted_{false};
    ForkSafe<std::mutex> control_mu_;
    int control_fd_ = -1;
    const uint64_t made_in_ = process_epoch();
};

}  // namespace nolu
