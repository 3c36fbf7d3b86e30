// Depth maps as pictures: a colour image for people to look at, PNG-encoded.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace nolu {

// Colours a float32 depth map (metres; 0, negative and non-finite mean "no
// depth") into a new H x W x 3 BGR image: near is warm, far is cool, no depth
// is black. Depths are clipped to [near_m, far_m]; when that range is not a
// usable one (either bound not finite or not positive, or far <= near) it is
// taken from the valid depths of this map (2nd and 98th percentiles), so one
// outlier does not wash out the picture. A map without valid depth is black.
cv::Mat colorize_depth(const cv::Mat& depth, double near_m = 0.0, double far_m = 0.0);

// The depth range colorize_depth uses for `depth` when no range is given:
// {near, far}, or {0, 0} when the map has no valid depth.
std::pair<double, double> auto_depth_range(const cv::Mat& depth);

// PNG bytes of an 8-bit grey or BGR image (or 16-bit grey).
// Throws std::invalid_argument for other images.
std::vector<uint8_t> encode_png(const cv::Mat& image);

}  // namespace nolu
