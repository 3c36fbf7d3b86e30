/*
 * Renders a few distinct images, encodes them once and hands them out in rotation on a fixed
 * schedule. The constructor checks and normalises the spec, and the first open() builds the
 * payloads. Each open() restarts the clock and the frame count, from which read() works out when
 * the next frame is due. open() must come before read(), which indexes the payloads without
 * checking that they exist.
 */
#include "core/sources/synthetic_producer.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/image/size_limits.hpp"
#include "core/sources/frame_codec.hpp"
#include "core/sources/frame_rate.hpp"

namespace nolu {

cv::Mat synthetic_image(const SyntheticSpec& spec, int index) {
    const int w = spec.eye_width, h = spec.eye_height;
    // Grey 4x4 blocks survive JPEG and give a matcher texture to lock on to.
    std::mt19937 rng(1234);
    // The fixed seed gives every index the same texture, so only the bar differs between frames.
    std::uniform_int_distribution<int> level(16, 239);
    // Rounded up so the blocks cover the image: a width of 66 takes 17 blocks, 68 pixels, cropped
    // to 66 below.
    cv::Mat blocks((h + 3) / 4, (w + 3) / 4, CV_8U);
    for (int y = 0; y < blocks.rows; ++y)
        for (int x = 0; x < blocks.cols; ++x) blocks.at<uint8_t>(y, x) = static_cast<uint8_t>(level(rng));
    cv::Mat grey;
    cv::resize(blocks, grey, cv::Size(blocks.cols * 4, blocks.rows * 4), 0, 0, cv::INTER_NEAREST);
    grey = grey(cv::Rect(0, 0, w, h)).clone();
    // At width 64 the bar starts at 56 for index 14 and is back at 0 for index 15. The max()
    // avoids a modulo by zero or less in images up to 4 wide.
    const int bar = (index * 4) % std::max(1, w - 4);
    grey.colRange(bar, std::min(w, bar + 4)).setTo(255);
    cv::Mat eye;
    cv::cvtColor(grey, eye, cv::COLOR_GRAY2BGR);
    if (spec.mono) return eye;
    cv::Mat right(eye.size(), eye.type());
    // The double modulo brings negative shifts into 0..w-1: at width 64, -4 becomes 60.
    const int d = ((spec.disparity % w) + w) % w;  // np.roll(left, -d, axis=1)
    eye.colRange(d, w).copyTo(right.colRange(0, w - d));
    if (d > 0) eye.colRange(0, d).copyTo(right.colRange(w - d, w));
    cv::Mat both;
    cv::hconcat(eye, right, both);
    return both;
}

std::vector<uint8_t> bgr_to_yuyv(const cv::Mat& bgr) {
    if (bgr.type() != CV_8UC3 || bgr.cols % 2 != 0) throw std::invalid_argument("YUYV needs an 8-bit BGR image of even width");
    // BT.601 video range, which is what cameras send and what the YUYV decoder expects.
    auto clamp8 = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    std::vector<uint8_t> out(static_cast<std::size_t>(bgr.rows) * bgr.cols * 2);
    uint8_t* o = out.data();
    for (int y = 0; y < bgr.rows; ++y) {
        const auto* p = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; x += 2) {
            double u = 0, v = 0, ys[2];
            for (int k = 0; k < 2; ++k) {
                const double b = p[x + k][0], g = p[x + k][1], r = p[x + k][2];
                ys[k] = 16 + 0.257 * r + 0.504 * g + 0.098 * b;
                // Both pixels add their own 128 offset, so halving the sum gives the pair's
                // average chroma. Two greys of 100 give u = v = 128 and y = 102.
                u += 128 - 0.148 * r - 0.291 * g + 0.439 * b;
                v += 128 + 0.439 * r - 0.368 * g - 0.071 * b;
            }
            *o++ = clamp8(ys[0]);
            *o++ = clamp8(u / 2);
            *o++ = clamp8(ys[1]);
            *o++ = clamp8(v / 2);
        }
    }
    return out;
}

SyntheticProducer::SyntheticProducer(SyntheticSpec spec) : spec_(std::move(spec)) {
    if (spec_.eye_width <= 0 || spec_.eye_height <= 0) throw std::invalid_argument("frame size must be positive");
    // Checked here, before open() allocates the payloads (several copies of the frame).
    check_map_size(spec_.eye_width, spec_.eye_height, "eye size");
    interval_ns_ = frame_interval_ns(spec_.fps);
    const auto fmt = pixel_format_from_fourcc(spec_.fourcc);
    if (!fmt) throw std::invalid_argument("unsupported fourcc '" + spec_.fourcc + "'");
    spec_.fourcc = *fmt == PixelFormat::Mjpg ? "MJPG" : "YUYV";
    if (*fmt == PixelFormat::Yuyv && spec_.eye_width % 2 != 0) throw std::invalid_argument("YUYV needs an even width");
    // read() takes a modulo by this count, so it must not be zero.
    spec_.distinct_frames = std::max(1, spec_.distinct_frames);
}

SyntheticProducer::~SyntheticProducer() = default;

void SyntheticProducer::open() {
    if (payloads_.empty()) {
        for (int i = 0; i < spec_.distinct_frames; ++i) {
            cv::Mat img = synthetic_image(spec_, i);
            auto bytes = spec_.fourcc == "MJPG" ? encode_jpeg(img, spec_.jpeg_quality) : bgr_to_yuyv(img);
            payloads_.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
        }
    }
    {
        std::lock_guard lk(*mu_);
        // Drops an interrupt left from before, which would otherwise cut short the first wait.
        interrupted_ = false;
    }
    next_index_ = 0;
    t0_utc_.store(utc_ns());
    t0_mono_.store(monotonic_ns());
}

ProduceStatus SyntheticProducer::read(ProducedFrame& out, std::chrono::milliseconds timeout) {
    const int64_t t0 = t0_mono_.load();
    const int64_t interval_ns = interval_ns_;
    // Counted from the start rather than from the last frame, so late reads don't add up to drift.
    int64_t due = t0 + next_index_ * interval_ns;
    const int64_t now = monotonic_ns();
    // With 33.3 ms frames, index 3 and 250 ms elapsed, the index jumps to 7, due at 233 ms and
    // delivered at once. A smaller delay skips nothing.
    if (due < now - interval_ns) {
        // Behind by more than a frame (a stalled machine): a camera skips ahead.
        next_index_ = (now - t0) / interval_ns;
        due = t0 + next_index_ * interval_ns;
    }
    if (due > now) {
        const int64_t wait_ns = due - now;
        std::unique_lock lk(*mu_);
        // The frame is due after the time-out, so the index stays put and the next call waits for
        // the same frame.
        if (wait_ns > std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count()) {
            cv_->wait_for(lk, timeout, [&] { return interrupted_; });
            interrupted_ = false;
            return ProduceStatus::Timeout;
        }
        if (cv_->wait_for(lk, std::chrono::nanoseconds(wait_ns), [&] { return interrupted_; })) {
            // An interrupt ends one wait and is then used up.
            interrupted_ = false;
            return ProduceStatus::Timeout;
        }
    }
    // The payload is shared, not copied: with 8 distinct frames, index 9 reuses payload 1.
    out.payload = payloads_[static_cast<std::size_t>(next_index_ % spec_.distinct_frames)];
    out.pts_us = (due - t0) / 1000;
    out.fourcc = spec_.fourcc;
    out.index = -1;
    out.epoch = 0;
    ++next_index_;
    return ProduceStatus::Frame;
}

void SyntheticProducer::interrupt() noexcept {
    {
        // Setting the flag under the lock keeps a reader from missing it between its check and its
        // sleep.
        std::lock_guard lk(*mu_);
        interrupted_ = true;
    }
    cv_->notify_all();
}

// The payloads are kept, so a reopen need not encode them again.
void SyntheticProducer::close() noexcept {}

}  // namespace nolu
