// A producer of generated camera frames at a steady rate, standing in for a
// live camera in tests and benchmarks: a textured image (stereo: the right eye
// is the left shifted by `disparity` pixels) with a bright bar that moves from
// frame to frame, delivered as JPEG ("MJPG") or packed YUYV payloads.
#pragma once

#include "core/sources/frame_producer.hpp"
#include "core/sync/fork_epoch.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nolu {

struct SyntheticSpec {
    int eye_width = 64;
    int eye_height = 48;
    bool mono = false;
    double fps = 30.0;
    std::string fourcc = "MJPG";  // "MJPG" or "YUYV"
    int disparity = 4;
    int distinct_frames = 30;     // payloads are made once and repeat after this many
    int jpeg_quality = 90;
};

// The BGR image of frame `index` (before encoding).
cv::Mat synthetic_image(const SyntheticSpec& spec, int index);
// Packed YUYV 4:2:2 bytes of an 8-bit BGR image of even width.
std::vector<uint8_t> bgr_to_yuyv(const cv::Mat& bgr);

class SyntheticProducer : public FrameProducer {
public:
    // Throws std::invalid_argument for a size, rate or format it cannot make:
    // an eye beyond check_map_size, a rate refused by frame_interval_ns.
    explicit SyntheticProducer(SyntheticSpec spec);
    ~SyntheticProducer() override;

    void open() override;
    ProduceStatus read(ProducedFrame& out, std::chrono::milliseconds timeout) override;
    void interrupt() noexcept override;
    void close() noexcept override;

    const SyntheticSpec& spec() const noexcept { return spec_; }
    // Host clocks (ns) at pts 0: the moment of the latest open(); 0 before.
    int64_t t0_monotonic_ns() const noexcept { return t0_mono_.load(); }
    int64_t t0_utc_ns() const noexcept { return t0_utc_.load(); }

private:
    SyntheticSpec spec_;
    int64_t interval_ns_ = 0;  // checked at construction: at least 1
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> payloads_;  // built by the first open()
    std::atomic<int64_t> t0_mono_{0}, t0_utc_{0};
    int64_t next_index_ = 0;  // pump thread only
    // The pump thread waits in cv_ between frames: a forked child never destroys them.
    ForkSafe<std::mutex> mu_;
    ForkSafe<std::condition_variable> cv_;
    bool interrupted_ = false;
};

}  // namespace nolu
