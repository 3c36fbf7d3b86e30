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

// Encodes an 8-bit BGR (or grey) image as JPEG; quality 1..100.
// Throws std::invalid_argument for an unsupported image.
std::vector<uint8_t> encode_jpeg(const cv::Mat& image, int quality = 90);

}  // namespace nolu
