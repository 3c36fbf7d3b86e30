// What a live camera source needs of a capture device: a frame producer that
// streams one capture format, plus reading and writing controls by V4L2 id.
// The V4L2 device implements it over libavdevice and control ioctls; tests
// put a synthetic device in its place, below everything the source does.
#pragma once

#include "core/sources/frame_producer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace nolu {

struct CaptureFormat {
    int width = 0;   // raw frame (both eyes side by side for stereo)
    int height = 0;
    double fps = 0;
    std::string fourcc;  // "MJPG" or "YUYV"
    bool stereo = false;
};

class CameraDevice : public FrameProducer {
public:
    ~CameraDevice() override;
    // The format the next open() streams. Called while the device is closed.
    virtual void configure(const CaptureFormat& format) = 0;
    // Frames from read() carry pts_us on the host's monotonic clock.

    // Controls may be used from any thread, streaming or not. nullopt / false
    // when the device does not have the control or refuses the value.
    virtual std::optional<int64_t> get_control(uint32_t id) = 0;
    virtual bool set_control(uint32_t id, int64_t value) = 0;
};

}  // namespace nolu
