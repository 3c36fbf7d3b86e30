#include "core/sources/v4l2_camera_device.hpp"

#include "core/clock.hpp"
#include "core/sync/fork_epoch.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace nolu {

namespace {

std::string av_error(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(rc, buf, sizeof buf);
    return buf;
}

int interrupt_cb(void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0; }

// libavdevice's registration, once. Not a std::call_once: whether a child
// forked while another thread is inside one starts afresh or waits for ever
// is the C++ library's choice (glibc's pthread_once starts afresh). A fork
// waits for this lock instead (made as the library loads), so a child sees
// the registration done or not begun.
std::mutex& g_register_mutex = make_fork_wide_mutex();
bool g_registered = false;

void register_devices() {
    std::lock_guard lock(g_register_mutex);
    if (!g_registered) avdevice_register_all();
    g_registered = true;
}

}  // namespace

V4l2CameraDevice::V4l2CameraDevice(std::string node) : node_(std::move(node)) {}

V4l2CameraDevice::~V4l2CameraDevice() {
    close();
    if (control_fd_ >= 0) ::close(control_fd_);
}

void V4l2CameraDevice::configure(const CaptureFormat& format) { format_ = format; }

void V4l2CameraDevice::open() {
    close();
    register_devices();
    const AVInputFormat* input = av_find_input_format("video4linux2");
    if (!input) throw std::runtime_error("libavdevice has no video4linux2 input");
    if (format_.fourcc != "MJPG" && format_.fourcc != "YUYV")
        throw std::runtime_error("unsupported capture format " + format_.fourcc);

    AVDictionary* opts = nullptr;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", format_.fps);
    av_dict_set(&opts, "video_size", (std::to_string(format_.width) + "x" + std::to_string(format_.height)).c_str(), 0);
    av_dict_set(&opts, "framerate", rate, 0);
    av_dict_set(&opts, "input_format", format_.fourcc == "MJPG" ? "mjpeg" : "yuyv422", 0);

    interrupted_.store(false);
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) {
        av_dict_free(&opts);
        throw std::bad_alloc();
    }
    // Non-blocking reads: read() polls so that interrupt() and time-outs work.
    ctx->flags |= AVFMT_FLAG_NONBLOCK;
    ctx->interrupt_callback.callback = &interrupt_cb;
    ctx->interrupt_callback.opaque = &interrupted_;
    const int rc = avformat_open_input(&ctx, node_.c_str(), input, &opts);
    av_dict_free(&opts);
    if (rc < 0) throw std::runtime_error("cannot open camera " + node_ + ": " + av_error(rc));
    ctx_ = ctx;
    packet_ = av_packet_alloc();
    if (!packet_) {
        close();
        throw std::bad_alloc();
    }
}

ProduceStatus V4l2CameraDevice::read(ProducedFrame& out, std::chrono::milliseconds timeout) {
    if (!ctx_) return ProduceStatus::Failed;
    const int64_t deadline = monotonic_ns() + timeout.count() * 1'000'000;
    for (;;) {
        const int rc = av_read_frame(ctx_, packet_);
        if (rc == AVERROR(EAGAIN)) {
            if (interrupted_.load() || monotonic_ns() >= deadline) return ProduceStatus::Timeout;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (rc < 0) return interrupted_.load() ? ProduceStatus::Timeout : ProduceStatus::Failed;
        auto payload = std::make_shared<std::vector<uint8_t>>(packet_->data, packet_->data + packet_->size);
        // The driver's timestamps are on the monotonic clock on current
        // kernels; anything far from "now" is replaced by the arrival time.
        const AVRational tb = ctx_->streams[packet_->stream_index]->time_base;
        const int64_t now_us = monotonic_ns() / 1000;
        int64_t pts_us = packet_->pts == AV_NOPTS_VALUE ? now_us : av_rescale_q(packet_->pts, tb, AVRational{1, 1000000});
        if (pts_us > now_us + 1'000'000 || pts_us < now_us - 10'000'000) pts_us = now_us;
        av_packet_unref(packet_);
        out.payload = std::move(payload);
        out.pts_us = pts_us;
        out.fourcc = format_.fourcc;
        out.index = -1;
        out.epoch = 0;
        return ProduceStatus::Frame;
    }
}

void V4l2CameraDevice::interrupt() noexcept { interrupted_.store(true); }

void V4l2CameraDevice::close() noexcept {
    // In a forked child the stream is the parent's: closing it would end the
    // parent's capture (libavdevice turns streaming off on the shared node).
    if (!same_process(made_in_)) return;
    if (packet_) av_packet_free(&packet_);
    if (ctx_) avformat_close_input(&ctx_);
}

int V4l2CameraDevice::control_fd() {
    if (control_fd_ < 0) control_fd_ = ::open(node_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return control_fd_;
}

std::optional<int64_t> V4l2CameraDevice::get_control(uint32_t id) {
    std::lock_guard lock(*control_mu_);
    const int fd = control_fd();
    if (fd < 0) return std::nullopt;
    v4l2_control c{};
    c.id = id;
    if (::ioctl(fd, VIDIOC_G_CTRL, &c) != 0) return std::nullopt;
    return c.value;
}

bool V4l2CameraDevice::set_control(uint32_t id, int64_t value) {
    std::lock_guard lock(*control_mu_);
    const int fd = control_fd();
    if (fd < 0) return false;
    v4l2_control c{};
    c.id = id;
    c.value = static_cast<int32_t>(value);
    return ::ioctl(fd, VIDIOC_S_CTRL, &c) == 0;
}

}  // namespace nolu
