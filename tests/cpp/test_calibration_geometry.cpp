/*
 * Checks the calibration geometry from raw stereo frames to 3D points, along with the snapshot
 * holder that shares a value between threads. A made-up stereo rig and a smooth picture feed the
 * warp tests: rectification yields pixel maps, these are composed with a canvas fit, and a single
 * remap then takes the raw frame to the canvas. Expected values are either worked out by hand or
 * produced by a longer route through OpenCV. Each test builds its own data, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/calibration/geometry.hpp"
#include "core/calibration/snapshot.hpp"

using namespace nolu::calib;

namespace {

// Camera matrix with one focal length for both axes and no skew. It is of type double because the
// tests read the matrices with at<double>.
cv::Mat K_of(double f, double cx, double cy) { return (cv::Mat_<double>(3, 3) << f, 0, cx, 0, f, cy, 0, 0, 1); }

// A smooth texture (sums of sinusoids), so that interpolation differences stay small.
cv::Mat smooth_texture(cv::Size s) {
    cv::Mat img(s, CV_8UC3);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            // v stays within 127 ± 110, that is 17 to 237, so none of the three channels is
            // clipped. Clipping would put creases into the picture, where two interpolation routes
            // differ more.
            const double v = 127 + 60 * std::sin(x * 0.031) * std::cos(y * 0.027) + 50 * std::sin((x + 2 * y) * 0.011);
            img.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(v), cv::saturate_cast<uchar>(255 - v),
                                                cv::saturate_cast<uchar>(v * 0.5 + 40));
        }
    return img;
}

struct Rig {
    cv::Size size{1280, 720};
    cv::Mat K1 = K_of(700, 640, 360), K2 = K_of(705, 636, 362);
    cv::Mat D1 = (cv::Mat_<double>(1, 8) << -0.12, 0.03, 0.001, -0.0005, 0.0, 0.0, 0.0, 0.0);
    cv::Mat D2 = (cv::Mat_<double>(1, 8) << -0.10, 0.02, -0.0008, 0.0004, 0.0, 0.0, 0.0, 0.0);
    cv::Mat R = [] {
        cv::Mat r;
        cv::Rodrigues(cv::Vec3d(0.004, -0.01, 0.002), r);
        return r;
    }();
    cv::Mat T = (cv::Mat_<double>(3, 1) << -0.06, 0.0005, 0.001);
};

}  // namespace

TEST(CalibrationFit, ModesPlaceTheImageInTheCanvas) {
    struct Case {
        FitMode mode;
        cv::Size image, canvas;
        int pad_x, pad_y, valid_w, valid_h;
    };
    // First row: the scale is min(512/1280, 256/720) = 0.3556, so the width 455.1 becomes 455 and
    // the spare 57 columns leave a left pad of 28, the odd column going to the right. Third row:
    // the width limits, the scale is 0.4, the height 160 and the pad (256 - 160) / 2 = 48.
    const Case cases[] = {
        {FitMode::Letterbox, {1280, 720}, {512, 256}, 28, 0, 455, 256},
        {FitMode::Letterbox, {640, 480}, {512, 256}, 85, 0, 341, 256},
        {FitMode::Letterbox, {1280, 400}, {512, 256}, 0, 48, 512, 160},
        {FitMode::Stretch, {1280, 720}, {512, 256}, 0, 0, 512, 256},
        {FitMode::Crop, {1280, 720}, {512, 256}, 0, 0, 512, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fit_mode_name(c.mode));
        const CanvasFit f = fit_canvas(c.image, c.canvas, c.mode);
        EXPECT_EQ(f.pad_x, c.pad_x);
        EXPECT_EQ(f.pad_y, c.pad_y);
        EXPECT_EQ(f.valid_w, c.valid_w);
        EXPECT_EQ(f.valid_h, c.valid_h);
        // Pixel edges: the image's outer edges land on the region it covers.
        const double left = f.sx * -0.5 + f.ox + 0.5, right = f.sx * (c.image.width - 0.5) + f.ox + 0.5;
        // Scale and offset act on pixel centres, so the outer edges lie at -0.5 and height - 0.5,
        // and the final 0.5 turns the result back into a distance from the canvas edge.
        const double top = f.sy * -0.5 + f.oy + 0.5, bottom = f.sy * (c.image.height - 0.5) + f.oy + 0.5;
        if (c.mode == FitMode::Crop) {
            // For 1280x720 the scale is 0.4, giving 512x288: left is 0, top is -16 and bottom 272.
            // Top and bottom add up to 256, which shows the overflow is centred.
            EXPECT_DOUBLE_EQ(f.sx, f.sy);
            // Covers the canvas, centred, overflowing along one axis only.
            EXPECT_LE(left, 1e-9);
            EXPECT_LE(top, 1e-9);
            EXPECT_NEAR(left + right, c.canvas.width, 1e-9);
            EXPECT_NEAR(top + bottom, c.canvas.height, 1e-9);
            EXPECT_NEAR(std::max(left, top), 0, 1e-9);
        } else {
            // The edges must meet the rounded region exactly, so in the first case sx has to be
            // 455/1280 and not the unrounded 0.3556.
            EXPECT_NEAR(left, f.pad_x, 1e-9);
            EXPECT_NEAR(right, f.pad_x + f.valid_w, 1e-9);
            EXPECT_NEAR(top, f.pad_y, 1e-9);
            EXPECT_NEAR(bottom, f.pad_y + f.valid_h, 1e-9);
        }
    }
    EXPECT_THROW(fit_canvas({0, 720}, {512, 256}, FitMode::Letterbox), std::invalid_argument);
    EXPECT_THROW(fit_canvas({1280, 720}, {512, -1}, FitMode::Crop), std::invalid_argument);
    // Mode names are case-sensitive, and an unknown one gives an empty optional instead of an
    // exception.
    EXPECT_FALSE(parse_fit_mode("Letterbox").has_value());
}

TEST(CalibrationRectify, ZeroDisparityRigGivesBaselineAndAlphaChangesScaling) {
    Rig rig;
    const auto r0 = stereo_rectify(rig.K1, rig.D1, rig.K2, rig.D2, rig.size, rig.R, rig.T, 0.0);
    const auto r1 = stereo_rectify(rig.K1, rig.D1, rig.K2, rig.D2, rig.size, rig.R, rig.T, 1.0);
    EXPECT_NEAR(r0.baseline_m, cv::norm(rig.T), 1e-6);
    EXPECT_GT(r0.focal_px, 0);
    EXPECT_DOUBLE_EQ(r0.focal_px, r0.P1.at<double>(0, 0));
    // CALIB_ZERO_DISPARITY: one principal point for both eyes.
    EXPECT_DOUBLE_EQ(r0.P1.at<double>(0, 2), r0.P2.at<double>(0, 2));
    EXPECT_GT(r0.focal_px, r1.focal_px);  // alpha 0 zooms in to valid pixels only
}

TEST(CalibrationCanvas, ComposedMapMatchesRemapThenResize) {
    Rig rig;
    const auto rect = stereo_rectify(rig.K1, rig.D1, rig.K2, rig.D2, rig.size, rig.R, rig.T, 0.0);
    const auto [mx, my] = undistort_rectify_map(rig.K1, rig.D1, rect.R1, rect.P1, rig.size);
    const cv::Mat raw = smooth_texture(rig.size);
    cv::Mat rectified;
    cv::remap(raw, rectified, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT);

    // Stretch: the two-step reference is remap, then a bilinear resize to the canvas.
    const cv::Size canvas(512, 256);
    {
        const CanvasFit fit = fit_canvas(rig.size, canvas, FitMode::Stretch);
        const cv::Mat one = remap_into_canvas(raw, compose_canvas_map(mx, my, fit, canvas));
        cv::Mat two;
        cv::resize(rectified, two, canvas, 0, 0, cv::INTER_LINEAR);
        ASSERT_EQ(one.size(), canvas);
        // Leaves out a 4-pixel rim, where the two routes treat neighbours outside the image
        // differently.
        const cv::Rect inner(4, 4, canvas.width - 8, canvas.height - 8);
        cv::Mat diff;
        cv::absdiff(one(inner), two(inner), diff);
        // The mean looks at the first channel only; the maximum below covers all three, because
        // minMaxLoc needs single-channel data and reshape(1) lays the channels side by side.
        EXPECT_LT(cv::mean(diff)[0], 1.5);
        double mx_diff;
        cv::minMaxLoc(diff.reshape(1), nullptr, &mx_diff);
        EXPECT_LT(mx_diff, 12);
    }
    // Letterbox: the image in its valid region, black bars around it.
    {
        const CanvasFit fit = fit_canvas(rig.size, canvas, FitMode::Letterbox);
        const cv::Mat one = remap_into_canvas(raw, compose_canvas_map(mx, my, fit, canvas));
        cv::Mat two;
        cv::resize(rectified, two, cv::Size(fit.valid_w, fit.valid_h), 0, 0, cv::INTER_LINEAR);
        const cv::Rect valid(fit.pad_x, fit.pad_y, fit.valid_w, fit.valid_h);
        cv::Mat diff;
        cv::absdiff(one(valid)(cv::Rect(4, 4, fit.valid_w - 8, fit.valid_h - 8)),
                    two(cv::Rect(4, 4, fit.valid_w - 8, fit.valid_h - 8)), diff);
        EXPECT_LT(cv::mean(diff)[0], 1.5);
        // The bars are 28 columns on the left and 512 - 28 - 455 = 29 on the right, and must be
        // exactly black.
        EXPECT_EQ(cv::countNonZero(one(cv::Rect(0, 0, fit.pad_x, canvas.height)).reshape(1)), 0);
        EXPECT_EQ(cv::countNonZero(
                      one(cv::Rect(fit.pad_x + fit.valid_w, 0, canvas.width - fit.pad_x - fit.valid_w, canvas.height))
                          .reshape(1)),
                  0);
    }
}

TEST(CalibrationCanvas, RemapTakesStridedInputAndAlwaysAllocates) {
    Rig rig;
    const cv::Mat wide = smooth_texture({rig.size.width * 2, rig.size.height});
    const cv::Mat right_half = wide(cv::Rect(rig.size.width, 0, rig.size.width, rig.size.height));
    // Guards the premise of the test: rows of the view are 7680 bytes apart but hold only 3840
    // bytes of pixels, so code that ignored the stride would read the wrong half.
    ASSERT_FALSE(right_half.isContinuous());
    const auto rect = stereo_rectify(rig.K1, rig.D1, rig.K2, rig.D2, rig.size, rig.R, rig.T, 0.0);
    const auto [mx, my] = undistort_rectify_map(rig.K2, rig.D2, rect.R2, rect.P2, rig.size);
    const CanvasMap map = compose_canvas_map(mx, my, fit_canvas(rig.size, {512, 256}, FitMode::Letterbox), {512, 256});
    const cv::Mat a = remap_into_canvas(right_half, map);
    const cv::Mat b = remap_into_canvas(right_half.clone(), map);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_NE(a.data, b.data);
    const cv::Mat keep = a;  // a view held elsewhere must not be overwritten by the next call
    const cv::Mat before = keep.clone();
    // An all-white frame would visibly change keep if the output buffer were reused.
    const cv::Mat c = remap_into_canvas(cv::Mat(rig.size, CV_8UC3, cv::Scalar::all(255)), map);
    EXPECT_NE(c.data, keep.data);
    EXPECT_EQ(cv::norm(keep, before, cv::NORM_INF), 0.0);
}

TEST(CalibrationDepth, DisparityToDepthAndPointCloud) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat disp = (cv::Mat_<float>(1, 6) << 10.f, 2.5f, 0.f, -3.f, nan, inf);
    const cv::Mat depth = disparity_to_depth(disp, 280.0, 0.06);
    ASSERT_EQ(depth.type(), CV_32FC1);
    // 280 * 0.06 / 10 = 1.68 m and 280 * 0.06 / 2.5 = 6.72 m. Zero, negative, NaN and infinite
    // disparities all give depth 0, meaning no measurement.
    const float expect[] = {280.f * 0.06f / 10.f, 280.f * 0.06f / 2.5f, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(depth.at<float>(0, i), expect[i], 1e-6) << i;
    // Integer disparities are converted.
    const cv::Mat d16 = disparity_to_depth(cv::Mat(2, 2, CV_16S, cv::Scalar(4)), 100.0, 0.1);
    EXPECT_FLOAT_EQ(d16.at<float>(1, 1), 2.5f);

    // A crop starting at (pad_x, pad_y) = (28, 16): its pixel (c, r) is canvas pixel (c + 28, r + 16).
    cv::Mat z(3, 4, CV_32F, cv::Scalar(2.0f));
    // A depth that is not positive must come out as the point (0, 0, 0), checked at the end.
    z.at<float>(2, 3) = -1.f;
    const double fx = 200, fy = 180, cx = 30, cy = 17;
    const cv::Mat cloud = depth_to_point_cloud(z, fx, fy, cx, cy, 28, 16);
    ASSERT_EQ(cloud.type(), CV_32FC3);
    ASSERT_EQ(cloud.size(), z.size());
    const cv::Vec3f p = cloud.at<cv::Vec3f>(1, 2);  // canvas (30, 17): the principal point
    EXPECT_FLOAT_EQ(p[0], 0.f);
    EXPECT_FLOAT_EQ(p[1], 0.f);
    EXPECT_FLOAT_EQ(p[2], 2.f);
    const cv::Vec3f q = cloud.at<cv::Vec3f>(0, 0);  // canvas (28, 16)
    // The crop offset is added before the principal point is subtracted: x = (28 - 30) * 2 / 200 =
    // -0.02.
    EXPECT_NEAR(q[0], (28 - cx) * 2 / fx, 1e-6);
    EXPECT_NEAR(q[1], (16 - cy) * 2 / fy, 1e-6);
    EXPECT_EQ(cloud.at<cv::Vec3f>(2, 3), cv::Vec3f(0, 0, 0));
}

TEST(CalibrationSnapshotConcurrency, ReadersSeeWholeValues) {
    struct Geo {
        std::vector<int> a, b;  // always equal within one value
    };
    nolu::Snapshot<Geo> snap(std::make_shared<const Geo>(Geo{{0}, {0}}));
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Both vectors are compared through one loaded value, so a store in between cannot
                // cause a false alarm.
                auto g = snap.load();
                if (g->a != g->b) ++torn;
            }
        });
    for (int i = 1; i < 3000; ++i) {
        // Length (1 to 17) and content both change from one store to the next, so a mix of two
        // values would make a and b differ.
        std::vector<int> v(1 + i % 17, i);
        snap.store(std::make_shared<const Geo>(Geo{v, v}));
    }
    stop = true;
    // The readers are joined before torn is checked, so no late count is missed.
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(snap.load()->a.front(), 2999);
}
