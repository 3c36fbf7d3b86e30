/*
 * Turns one packed YUYV frame into a JPEG by converting it to BGR and handing that to OpenCV's
 * encoder, once the payload is known to cover the given dimensions.
 */
#include "core/recording/yuyv_jpeg.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace nolu {

std::size_t yuyv_frame_bytes(int width, int height) noexcept {
    if (width <= 0 || height <= 0) return 0;
    // Widening each factor first keeps the product out of int: 640 x 480 gives 614400 bytes.
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2;
}

std::optional<std::vector<uint8_t>> yuyv_to_jpeg(const uint8_t* data, std::size_t size, int width, int height,
                                                 int quality) {
    const std::size_t expected = yuyv_frame_bytes(width, height);
    if (expected == 0 || size < expected) return std::nullopt;
    // A view over the caller's bytes: cvtColor writes a new BGR image.
    const cv::Mat yuyv(height, width, CV_8UC2, const_cast<uint8_t*>(data));
    cv::Mat bgr;
    cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
    std::vector<uint8_t> out;
    if (!cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, quality})) return std::nullopt;
    return out;
}

}  // namespace nolu
