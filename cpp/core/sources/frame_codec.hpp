// Camera payloads <-> 8-bit BGR images: one JPEG per frame ("MJPG") or packed
// YUYV 4:2:2 ("YUYV"). Every decode allocates a fresh image, because frames
// handed out are kept by packets and in-flight inferences.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nolu {

enum class PixelFormat { Mjpg, Yuyv };

// "MJPG"/"MJPEG"/"JPEG" and "YUYV"/"YUY2", in any letter case; nullopt otherwise.
std::optional<PixelFormat> pixel_format_from_fourcc(std::string_view fourcc) noexcept;

// Decodes one payload into a new H x W x 3 BGR image. Never throws: damaged or
// truncated data gives an empty Mat. YUYV needs the frame size (a payload of
// any other length than width * height * 2 bytes is refused); JPEG ignores it.
cv::Mat decode_frame_bgr(const uint8_t* data, std::size_t size, PixelFormat format, int width = 0,
                         int height = 0) noexcept;

// How much of a frame a consumer needs. `reduction` 1, 2 or 4 divides each side
// (JPEG scales in its inverse DCT, so a half-size decode costs about half as
// much; pixel x of the reduced image has its centre at full-size
// (x + 0.5) * reduction - 0.5); `grey` keeps the luma plane only. The default
// is the full-size colour frame.
struct DecodeShape {
    int reduction = 1;
    bool grey = false;
    bool full() const noexcept { return reduction == 1 && !grey; }
    friend bool operator==(const DecodeShape&, const DecodeShape&) = default;
};

// Decodes one payload into a new image of `shape`: ceil(W / reduction) x
// ceil(H / reduction), BGR or (grey) one channel. Never throws: damaged data or
// a reduction other than 1, 2 or 4 gives an empty Mat. The full shape gives
// what decode_frame_bgr gives.
cv::Mat decode_frame(const uint8_t* data, std::size_t size, PixelFormat format, int width, int height,
                     DecodeShape shape) noexcept;

// Runs once each OpenCV kernel that the kit's own threads run (JPEG encode and
// decode, the YUYV conversion, resize, remap), so that OpenCV sets up what it
// otherwise sets up on first use (its codec registry among them), on whatever
// thread that is. A fork() while another thread is in the middle of such a
// set-up leaves it in progress for good in the child, whose every decode then
// waits for ever; done while the kit loads, before any of its threads exists,
// no fork can catch it half done. Never throws.
void prepare_opencv() noexcept;

// OpenCV's thread pool, when it is oneTBB's, registers its teardown as its
// library loads; in a forked child that teardown detaches the parent's worker
// threads, whose handles point at stacks the child's own threads may have
// reused, and crashes. Called once while the kit loads (after that library),
// this makes forked children end before it (core/sync/forked_exit.hpp).
void guard_opencv_pool_teardown_in_forked_children() noexcept;

// Encodes an 8-bit BGR (or grey) image as JPEG; quality 1..100.
// Throws std::invalid_argument for an unsupported image.
std::vector<uint8_t> encode_jpeg(const cv::Mat& image, int quality = 90);

}  // namespace nolu
