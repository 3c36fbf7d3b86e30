/*
 * Decodes camera payloads into 8-bit images and encodes images as JPEG. In decode_frame, MJPG is
 * reduced inside the JPEG decoder, while YUYV is converted at full size and then shrunk. Decoding
 * reports failure as an empty Mat, whereas encode_jpeg throws. prepare_opencv runs both on small
 * dummy images, so one-time set-up can happen before real frames arrive, and a separate guard
 * covers exit in forked children when OpenCV's pool is TBB.
 */
#include "core/sources/frame_codec.hpp"

#include <string_view>

#include "core/sync/forked_exit.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace nolu {

// Case is ignored, so "yuy2" gives Yuyv; an unknown code gives nullopt.
std::optional<PixelFormat> pixel_format_from_fourcc(std::string_view fourcc) noexcept {
    std::string up(fourcc);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (up == "MJPG" || up == "MJPEG" || up == "JPEG") return PixelFormat::Mjpg;
    if (up == "YUYV" || up == "YUY2") return PixelFormat::Yuyv;
    return std::nullopt;
}

namespace {
// decode_frame lets only 1, 2 and 4 through, so the default case means full size.
int imread_flags(DecodeShape shape) {
    switch (shape.reduction) {
        case 2: return shape.grey ? cv::IMREAD_REDUCED_GRAYSCALE_2 : cv::IMREAD_REDUCED_COLOR_2;
        case 4: return shape.grey ? cv::IMREAD_REDUCED_GRAYSCALE_4 : cv::IMREAD_REDUCED_COLOR_4;
        default: return shape.grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR;
    }
}
}  // namespace

cv::Mat decode_frame(const uint8_t* data, std::size_t size, PixelFormat format, int width, int height,
                     DecodeShape shape) noexcept {
    try {
        if (data == nullptr || size == 0) return {};
        if (shape.reduction != 1 && shape.reduction != 2 && shape.reduction != 4) return {};
        const int want_type = shape.grey ? CV_8UC1 : CV_8UC3;
        if (format == PixelFormat::Mjpg) {
            // imdecode reads the buffer; the header does not own it.
            const cv::Mat buf(1, static_cast<int>(size), CV_8UC1, const_cast<uint8_t*>(data));
            cv::Mat img = cv::imdecode(buf, imread_flags(shape));
            if (img.empty() || img.type() != want_type) return {};
            return img;
        }
        // Two neighbouring pixels share one U and one V, so an odd width would leave half a pair.
        if (width <= 0 || height <= 0 || (width % 2) != 0) return {};
        // The match is exact, stricter than in yuyv_to_jpeg: padded rows or trailing bytes are
        // refused, not ignored.
        if (size != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2) return {};
        const cv::Mat yuyv(height, width, CV_8UC2, const_cast<uint8_t*>(data));
        cv::Mat img;
        if (shape.grey)
            cv::extractChannel(yuyv, img, 0);  // Y sits in every even byte
        else
            cv::cvtColor(yuyv, img, cv::COLOR_YUV2BGR_YUYV);
        // Rounding up keeps a partial last column or row: width 642 at reduction 4 gives (642 + 3)
        // / 4 = 161, not 160.
        if (shape.reduction == 1) return img;
        // Box averages put the reduced pixel centres where JPEG's scaled decode puts them.
        const cv::Size small((width + shape.reduction - 1) / shape.reduction,
                             (height + shape.reduction - 1) / shape.reduction);
        cv::Mat out;
        cv::resize(img, out, small, 0, 0, cv::INTER_AREA);
        return out;
    } catch (...) {
        // OpenCV's exceptions end here, so a caller sees the same empty Mat as for a bad size.
        return {};
    }
}

cv::Mat decode_frame_bgr(const uint8_t* data, std::size_t size, PixelFormat format, int width,
                         int height) noexcept {
    return decode_frame(data, size, format, width, height, DecodeShape{});
}

void prepare_opencv() noexcept {
    try {
        const cv::Mat bgr(16, 16, CV_8UC3, cv::Scalar(40, 90, 160));
        const std::vector<uint8_t> jpeg = encode_jpeg(bgr);
        for (const DecodeShape shape : {DecodeShape{}, DecodeShape{2, true}})
            (void)decode_frame(jpeg.data(), jpeg.size(), PixelFormat::Mjpg, 16, 16, shape);
        const std::vector<uint8_t> yuyv(16 * 16 * 2, 128);
        for (const DecodeShape shape : {DecodeShape{}, DecodeShape{2, true}})
            (void)decode_frame(yuyv.data(), yuyv.size(), PixelFormat::Yuyv, 16, 16, shape);
        // Each output pixel samples (3.5, 2.5), midway between columns 3 and 4 and rows 2 and 3,
        // so the linear interpolation has real work to do.
        cv::Mat map_x(16, 16, CV_32FC1, cv::Scalar(3.5f)), map_y(16, 16, CV_32FC1, cv::Scalar(2.5f)), out;
        cv::remap(bgr, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    } catch (...) {
        // Whatever failed sets itself up on first use instead.
    }
}

void guard_opencv_pool_teardown_in_forked_children() noexcept {
    try {
        // "Parallel framework: TBB (ver ...)" in OpenCV's build summary.
        const std::string& info = cv::getBuildInformation();
        const std::size_t at = info.find("Parallel framework:");
        if (at == std::string::npos) return;
        // Only this one line is searched, as TBB may be named elsewhere in the summary. Without a
        // newline the count is too large and substr stops at the end.
        const std::string_view line = std::string_view(info).substr(at, info.find('\n', at) - at);
        if (line.find("TBB") != std::string_view::npos) end_forked_children_before_earlier_teardown();
    } catch (...) {
    }
}

std::vector<uint8_t> encode_jpeg(const cv::Mat& image, int quality) {
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 1))
        throw std::invalid_argument("JPEG encoding needs a non-empty 8-bit BGR or grey image");
    std::vector<uint8_t> out;
    // Quality is pulled into range, not refused: 0 encodes as 1 and 150 as 100.
    const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, std::clamp(quality, 1, 100)};
    if (!cv::imencode(".jpg", image, out, params)) throw std::runtime_error("JPEG encoding failed");
    return out;
}

}  // namespace nolu
