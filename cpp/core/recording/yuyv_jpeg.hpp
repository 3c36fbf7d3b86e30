// YUYV -> JPEG for recordings of a nominally MJPG mode that a platform hands
// over uncompressed: the file then holds a real MJPEG stream, as MJPG captures
// made elsewhere do, at about an eighth of the raw size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nolu {

// Packed YUYV 4:2:2 (Y0 U Y1 V) of width x height -> JPEG at `quality`
// (OpenCV's encoder, every other setting at its default). Bytes past
// width * height * 2 are ignored. nullopt when the payload is shorter or the
// encoder reports failure; errors raised by OpenCV (cv::Exception) pass on.
std::optional<std::vector<uint8_t>> yuyv_to_jpeg(const uint8_t* data, std::size_t size, int width, int height,
                                                 int quality);

// Bytes of one packed YUYV frame; 0 for a size that cannot be one.
std::size_t yuyv_frame_bytes(int width, int height) noexcept;

}  // namespace nolu
