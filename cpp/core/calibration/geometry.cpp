/*
 * Turns a stereo calibration into one lookup map per eye, and matcher output into depth and 3-D
 * points. Rectification gives the rotations and projections, these give float maps per eye, and
 * composing them with a canvas fit gives the fixed-point map that is applied to each image. The
 * same fit has to be used for the maps and for the projection, or the intrinsics no longer
 * describe the canvas pixels. The functions share no state; the depth and point kernels run their
 * rows in parallel.
 */
#include "core/calibration/geometry.hpp"
#include "core/image/size_limits.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nolu::calib {

// The match is exact and case-sensitive, so "Letterbox" gives nullopt.
std::optional<FitMode> parse_fit_mode(std::string_view name) {
    if (name == "letterbox") return FitMode::Letterbox;
    if (name == "stretch") return FitMode::Stretch;
    if (name == "crop") return FitMode::Crop;
    return std::nullopt;
}

const char* fit_mode_name(FitMode mode) {
    switch (mode) {
        case FitMode::Letterbox: return "letterbox";
        case FitMode::Stretch: return "stretch";
        case FitMode::Crop: return "crop";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "letterbox";
}

CanvasFit fit_canvas(cv::Size image, cv::Size canvas, FitMode mode) {
    if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("image size must be positive");
    if (canvas.width <= 0 || canvas.height <= 0) throw std::invalid_argument("canvas size must be positive");
    const double W = image.width, H = image.height, cw = canvas.width, ch = canvas.height;
    CanvasFit f;
    double off_x = 0, off_y = 0;  // canvas position of the image's top-left corner
    switch (mode) {
        case FitMode::Letterbox: {
            // The tighter axis sets the scale. For 1280x720 into 512x256, min(0.4, 0.3556) gives a
            // valid region of 455x256 and pad_x = 57 / 2 = 28, with the odd column going to the
            // right bar. The clamp keeps at least one pixel for extremely thin images.
            const double s = std::min(cw / W, ch / H);
            f.valid_w = std::clamp(static_cast<int>(std::lround(s * W)), 1, canvas.width);
            f.valid_h = std::clamp(static_cast<int>(std::lround(s * H)), 1, canvas.height);
            f.pad_x = (canvas.width - f.valid_w) / 2;
            f.pad_y = (canvas.height - f.valid_h) / 2;
            // The image fills its valid region exactly (rounding moves the aspect by under a pixel).
            f.sx = f.valid_w / W;
            f.sy = f.valid_h / H;
            off_x = f.pad_x;
            off_y = f.pad_y;
            break;
        }
        case FitMode::Stretch:
            f.sx = cw / W;
            f.sy = ch / H;
            f.valid_w = canvas.width;
            f.valid_h = canvas.height;
            break;
        case FitMode::Crop: {
            // The looser axis sets the scale, so the image overflows on the other one. For
            // 1280x720 into 512x256, s = 0.4 gives a height of 288 and off_y = -16: 16 rows are
            // cut at the top and at the bottom. The pads stay 0.
            const double s = std::max(cw / W, ch / H);
            f.sx = f.sy = s;
            off_x = (cw - s * W) / 2.0;
            off_y = (ch - s * H) / 2.0;
            f.valid_w = canvas.width;
            f.valid_h = canvas.height;
            break;
        }
    }
    // Pixel centres: the centre of rectified pixel x lies at canvas (x + 0.5) * sx + off - 0.5.
    f.ox = off_x + 0.5 * f.sx - 0.5;
    // The offset may be negative without any padding: with sy = 256/720 and off_y = 0, oy is about
    // -0.322, so canvas row 0 samples rectified row 0.906.
    f.oy = off_y + 0.5 * f.sy - 0.5;
    return f;
}

cv::Mat projection_to_canvas(const cv::Mat& P, const CanvasFit& fit) {
    CV_Assert(P.rows == 3 && P.cols == 4);
    // Multiplying from the left scales the focal lengths and moves the principal point to sx * cx
    // + ox. The translation term P[0,3] scales by sx as well, so -P[0,3] / P[0,0] still yields the
    // same baseline.
    cv::Mat S = (cv::Mat_<double>(3, 3) << fit.sx, 0, fit.ox, 0, fit.sy, fit.oy, 0, 0, 1);
    cv::Mat P64;
    P.convertTo(P64, CV_64F);
    cv::Mat out = S * P64;
    return out;
}

StereoRectification stereo_rectify(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2, const cv::Mat& D2,
                                   cv::Size image_size, const cv::Mat& R, const cv::Mat& T, double alpha) {
    StereoRectification r;
    cv::stereoRectify(K1, D1, K2, D2, image_size, R, T, r.R1, r.R2, r.P1, r.P2, r.Q, cv::CALIB_ZERO_DISPARITY,
                      alpha, cv::Size());
    r.focal_px = r.P1.at<double>(0, 0);
    // For a horizontal pair P2[0,3] is the focal length times the x translation, so a T of about
    // -0.06 along x gives a baseline of about +0.06, in the unit of T.
    r.baseline_m = -r.P2.at<double>(0, 3) / r.focal_px;
    return r;
}

std::pair<cv::Mat, cv::Mat> undistort_rectify_map(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R,
                                                  const cv::Mat& P, cv::Size image_size) {
    cv::Mat mx, my;
    // Float maps are required because compose_canvas_map interpolates between their entries and
    // asserts this type.
    cv::initUndistortRectifyMap(K, D, R, P, image_size, CV_32FC1, mx, my);
    return {mx, my};
}

CanvasMap compose_canvas_map(const cv::Mat& map_x, const cv::Mat& map_y, const CanvasFit& fit, cv::Size canvas,
                             int reduction) {
    CV_Assert(reduction == 1 || reduction == 2 || reduction == 4);
    check_map_size(canvas.width, canvas.height, "canvas");
    check_image_sides(map_x.cols, map_x.rows, "rectification map");
    CV_Assert(map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1 && map_x.size() == map_y.size());
    // A fit computed for another canvas could put the valid rectangle outside this one, and the
    // submatrix views below need it inside.
    CV_Assert(fit.pad_x >= 0 && fit.pad_y >= 0 && fit.pad_x + fit.valid_w <= canvas.width &&
              fit.pad_y + fit.valid_h <= canvas.height);
    // Where each canvas pixel of the valid region lies in the rectified image.
    cv::Mat gx(fit.valid_h, fit.valid_w, CV_32FC1), gy(fit.valid_h, fit.valid_w, CV_32FC1);
    for (int v = 0; v < fit.valid_h; ++v) {
        float* px = gx.ptr<float>(v);
        float* py = gy.ptr<float>(v);
        // Inverts the fit: the region row becomes a canvas row by adding the pad, then a rectified
        // row. It depends on v alone, so it is computed once per row.
        const float y = static_cast<float>((v + fit.pad_y - fit.oy) / fit.sy);
        for (int u = 0; u < fit.valid_w; ++u) {
            px[u] = static_cast<float>((u + fit.pad_x - fit.ox) / fit.sx);
            py[u] = y;
        }
    }
    // Outside the valid region: far outside any raw image, so remap gives black.
    constexpr float kOutside = -1.0e4f;
    // The fill value must also fit the signed 16-bit integer part of the final map; -10000 does.
    cv::Mat cx(canvas, CV_32FC1, cv::Scalar(kOutside)), cy(canvas, CV_32FC1, cv::Scalar(kOutside));
    const cv::Rect valid(fit.pad_x, fit.pad_y, fit.valid_w, fit.valid_h);
    cv::Mat vx = cx(valid), vy = cy(valid);
    // Interpolates the map itself, writing through the view into cx. When enlarging, edge pixels
    // sample just outside the map (at scale 2, canvas column 0 lies at -0.25), and replication
    // keeps the edge coordinate instead of blending in a border constant.
    cv::remap(map_x, vx, gx, gy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(map_y, vy, gx, gy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    if (reduction != 1) {
        // At reduction 2, raw columns 0 and 1 go to -0.25 and 0.25, centred on reduced column 0.
        // Only the valid region is converted, so the outside marker stays as it is. Size and type
        // do not change, so the views keep writing into cx and cy.
        const double k = 1.0 / reduction, shift = 0.5 / reduction - 0.5;
        vx.convertTo(vx, CV_32F, k, shift);
        vy.convertTo(vy, CV_32F, k, shift);
    }
    CanvasMap out;
    out.canvas = canvas;
    cv::convertMaps(cx, cy, out.map1, out.map2, CV_16SC2);
    return out;
}

int decode_reduction(cv::Size image, const CanvasFit& fit) {
    // Tries the larger factor first. A 1280x720 image letterboxed into 512x256 has a scale near
    // 0.356: times 4 is above 1, times 2 is 0.711, so the result is 2.
    for (int k : {4, 2})
        if (image.width % k == 0 && image.height % k == 0 && fit.sx * k <= 1.0 && fit.sy * k <= 1.0) return k;
    return 1;
}

cv::Mat remap_into_canvas(const cv::Mat& src, const CanvasMap& map) {
    check_image_sides(src.cols, src.rows, "image");
    cv::Mat dst(map.canvas, src.type());  // a new buffer on every call
    cv::remap(src, dst, map.map1, map.map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return dst;
}

namespace {
// Rows of a per-pixel map, split over OpenCV's threads: the kernels below run
// on the pipeline's worker between two matches, when the cores are free.
template <class RowFn>
void for_each_row(int rows, RowFn&& row) {
    // Rows run concurrently and in no fixed order, so a callback may write only to its own row.
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) row(r);
    });
}
}  // namespace

cv::Mat disparity_to_depth(const cv::Mat& disparity, double fx, double baseline) {
    CV_Assert(disparity.dims == 2 && disparity.channels() == 1);
    cv::Mat d;
    // Float input is shared without a copy and only read. Other types are converted value for
    // value, so OpenCV's 16-times fixed-point disparities must be scaled to pixels before the
    // call.
    if (disparity.depth() == CV_32F)
        d = disparity;
    else
        disparity.convertTo(d, CV_32F);
    cv::Mat depth(d.size(), CV_32FC1);
    const double fb = fx * baseline;
    for_each_row(d.rows, [&](int r) {
        const float* in = d.ptr<float>(r);
        float* out = depth.ptr<float>(r);
        for (int c = 0; c < d.cols; ++c) {
            const float v = in[c];
            // With fx = 700 and baseline 0.06, fb is 42, so a disparity of 21 gives a depth of 2.
            out[c] = (std::isfinite(v) && v > 0.f) ? static_cast<float>(fb / v) : 0.f;
        }
    });
    return depth;
}

cv::Mat depth_to_point_cloud(const cv::Mat& depth, double fx, double fy, double cx, double cy, int pad_x,
                             int pad_y) {
    CV_Assert(depth.dims == 2 && depth.channels() == 1);
    cv::Mat z;
    if (depth.depth() == CV_32F)
        z = depth;
    else
        depth.convertTo(z, CV_32F);
    cv::Mat cloud(z.size(), CV_32FC3);
    const double ifx = 1.0 / fx, ify = 1.0 / fy;
    for_each_row(z.rows, [&](int r) {
        const float* in = z.ptr<float>(r);
        cv::Vec3f* out = cloud.ptr<cv::Vec3f>(r);
        // Adding the pad turns a region row into a canvas row, so cx and cy must be in canvas
        // pixels.
        const double yn = (r + pad_y - cy) * ify;
        for (int c = 0; c < z.cols; ++c) {
            const float Z = in[c];
            // Invalid pixels still get an entry, so cloud rows and columns keep matching the depth
            // map.
            if (!(std::isfinite(Z) && Z > 0.f)) {
                out[c] = cv::Vec3f(0.f, 0.f, 0.f);
                continue;
            }
            // With fx = 200, cx = 256 and pad_x = 28, column 28 gives xn = -1, so a depth of 2
            // puts X at -2.
            const double xn = (c + pad_x - cx) * ifx;
            out[c] = cv::Vec3f(static_cast<float>(xn * Z), static_cast<float>(yn * Z), Z);
        }
    });
    return cloud;
}

}  // namespace nolu::calib
