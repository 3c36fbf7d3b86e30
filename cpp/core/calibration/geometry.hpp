// Stereo rectification and canvas geometry kernels.
//
// Coordinates: pixel centres sit at integer positions. A rectified image of
// image_size is fitted into a canvas by a scale and an offset per axis:
//   canvas_u = sx * x + ox,  canvas_v = sy * y + oy
// The canvas map of an eye composes that fit with the eye's undistort-rectify
// map, so a single remap goes from the raw eye image straight into the canvas.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nolu::calib {

enum class FitMode { Letterbox, Stretch, Crop };

// "letterbox", "stretch", "crop"; nullopt for anything else.
std::optional<FitMode> parse_fit_mode(std::string_view name);
const char* fit_mode_name(FitMode mode);

struct CanvasFit {
    double sx = 1, sy = 1;  // canvas pixels per rectified pixel
    double ox = 0, oy = 0;  // canvas position of rectified pixel (0, 0)
    int pad_x = 0, pad_y = 0, valid_w = 0, valid_h = 0;  // valid region of the canvas
};

// The fit of a rectified image of `image` size into `canvas`:
// - Letterbox: the whole image, scaled uniformly, centred; bars around it.
// - Stretch: the whole image scaled per axis to fill the canvas.
// - Crop: the image scaled uniformly to cover the canvas, centred, overflow cut.
// Throws std::invalid_argument for non-positive sizes.
CanvasFit fit_canvas(cv::Size image, cv::Size canvas, FitMode mode);

// A 3x4 projection in rectified pixels brought into canvas pixels.
cv::Mat projection_to_canvas(const cv::Mat& P, const CanvasFit& fit);

struct StereoRectification {
    cv::Mat R1, R2, P1, P2, Q;  // CV_64F, as cv::stereoRectify gives them
    double focal_px = 0;        // P1[0,0]
    double baseline_m = 0;      // -P2[0,3] / P1[0,0]
};

// cv::stereoRectify with CALIB_ZERO_DISPARITY and the given alpha, same output size.
// Computes only: validation of the results is the caller's decision.
StereoRectification stereo_rectify(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2, const cv::Mat& D2,
                                   cv::Size image_size, const cv::Mat& R, const cv::Mat& T, double alpha);

// Undistort-rectify map of one eye as a float pair (map_x, map_y), each CV_32FC1 of image_size.
std::pair<cv::Mat, cv::Mat> undistort_rectify_map(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R,
                                                  const cv::Mat& P, cv::Size image_size);

// One eye's map from the raw image straight into the canvas, in OpenCV's fixed-point form
// (map1 CV_16SC2, map2 CV_16UC1). Canvas pixels outside the fit's valid region map
// outside the raw image and come out black.
struct CanvasMap {
    cv::Mat map1, map2;
    cv::Size canvas;
};

// Composes the eye's float undistort-rectify map (image_size) with the canvas fit.
// With `reduction` 2 or 4 the map reads a raw eye decoded at 1/reduction of
// image_size per side instead (raw pixel x lies at (x + 0.5) / reduction - 0.5).
CanvasMap compose_canvas_map(const cv::Mat& map_x, const cv::Mat& map_y, const CanvasFit& fit, cv::Size canvas,
                             int reduction = 1);

// The largest decode reduction (4, 2, else 1) that still gives the canvas at
// least one raw pixel per canvas pixel along each axis: the canvas scales the
// rectified image by at most 1/reduction, and the reduction divides both sides
// of the image.
int decode_reduction(cv::Size image, const CanvasFit& fit);

// Remaps `src` (any row stride; 8-bit 1 or 3 channels, or float) into a freshly
// allocated canvas: never writes into a buffer that was handed out before.
cv::Mat remap_into_canvas(const cv::Mat& src, const CanvasMap& map);

// depth = fx * baseline / disparity for finite positive disparities, 0 elsewhere.
// `disparity` any 2-D single-channel numeric Mat; the result is CV_32F of the same size.
cv::Mat disparity_to_depth(const cv::Mat& disparity, double fx, double baseline);

// Organized point cloud (H x W, CV_32FC3: X, Y, Z) of a depth map that covers the
// canvas region starting at (pad_x, pad_y). Points with a depth that is not finite
// and positive are (0, 0, 0).
cv::Mat depth_to_point_cloud(const cv::Mat& depth, double fx, double fy, double cx, double cy, int pad_x,
                             int pad_y);

}  // namespace nolu::calib
