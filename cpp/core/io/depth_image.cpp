/*
 * Turns a depth map into a colour picture and images into PNG bytes. colorize_depth maps each
 * depth to an 8-bit index, sends the index image through a colour table and blacks out the pixels
 * without depth. When the caller gives no usable range, auto_depth_range supplies one from the map
 * itself.
 */
#include "core/io/depth_image.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace nolu {

namespace {
bool valid_depth(float z) { return std::isfinite(z) && z > 0.0f; }

// A float32 map comes back as the same pixels, not a copy, so callers must only read from the
// result.
cv::Mat as_float_depth(const cv::Mat& depth) {
    if (depth.channels() != 1 || (depth.depth() != CV_32F && depth.depth() != CV_64F))
        throw std::invalid_argument("depth must be a single-channel float32 or float64 map");
    if (depth.depth() == CV_32F) return depth;
    cv::Mat f;
    depth.convertTo(f, CV_32F);
    return f;
}
}  // namespace

std::pair<double, double> auto_depth_range(const cv::Mat& depth_in) {
    const cv::Mat depth = as_float_depth(depth_in);
    std::vector<float> values;
    values.reserve(static_cast<size_t>(depth.total()));
    for (int y = 0; y < depth.rows; ++y) {
        const float* row = depth.ptr<float>(y);
        for (int x = 0; x < depth.cols; ++x)
            if (valid_depth(row[x])) values.push_back(row[x]);
    }
    if (values.empty()) return {0.0, 0.0};
    auto at = [&](double q) {
        // The position is truncated: with 11 values, 0.02 picks index 0 and 0.98 picks index 9
        // (from 9.8). nth_element only reorders the values, so the second call can work on what
        // the first one left.
        auto k = static_cast<size_t>(q * static_cast<double>(values.size() - 1));
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
        return static_cast<double>(values[k]);
    };
    const double lo = at(0.02), hi = at(0.98);
    return {lo, hi > lo ? hi : lo};
}

cv::Mat colorize_depth(const cv::Mat& depth_in, double near_m, double far_m) {
    const cv::Mat depth = as_float_depth(depth_in);
    const bool given = std::isfinite(near_m) && std::isfinite(far_m) && near_m > 0.0 && far_m > near_m;
    if (!given) std::tie(near_m, far_m) = auto_depth_range(depth);
    // A flat map gives near_m == far_m; a span of 1 avoids dividing by zero.
    const double span = far_m > near_m ? far_m - near_m : 1.0;

    // Index 255 is the nearest depth; 0 stands for "no depth" and is painted black afterwards.
    cv::Mat index(depth.size(), CV_8UC1);
    for (int y = 0; y < depth.rows; ++y) {
        const float* d = depth.ptr<float>(y);
        uint8_t* out = index.ptr<uint8_t>(y);
        for (int x = 0; x < depth.cols; ++x) {
            if (!valid_depth(d[x])) {
                out[x] = 0;
                continue;
            }
            // With a range of 1 to 5 m, a depth of 2 m gives t = 0.75, and 190.5 rounds to 191, so
            // the index is 192. The added 1 keeps valid pixels off index 0, even at or beyond
            // far_m.
            const double t = std::clamp((far_m - d[x]) / span, 0.0, 1.0);
            out[x] = static_cast<uint8_t>(1.0 + std::lround(t * 254.0));
        }
    }
    cv::Mat colour;
    cv::applyColorMap(index, colour, cv::COLORMAP_TURBO);
    // This has to follow applyColorMap, which gives index 0 a table colour like any other index.
    colour.setTo(cv::Scalar::all(0), index == 0);
    return colour;
}

std::vector<uint8_t> encode_png(const cv::Mat& image) {
    const bool ok_type = image.type() == CV_8UC1 || image.type() == CV_8UC3 || image.type() == CV_16UC1;
    if (image.empty() || !ok_type)
        throw std::invalid_argument("PNG images must be non-empty 8-bit grey or BGR, or 16-bit grey");
    std::vector<uint8_t> out;
    if (!cv::imencode(".png", image, out)) throw std::invalid_argument("OpenCV could not encode the image as PNG");
    return out;
}

}  // namespace nolu
