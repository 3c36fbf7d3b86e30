// Canvas remap of a 1280x720 stereo pair (column halves of one side-by-side
// frame) into a 512x256 canvas: the composed map (one remap straight into the
// canvas) against remap to the rectified image followed by a resize.
//
//   cmake -S . -B build/bench -G Ninja -DNOLU_BUILD_PYTHON=OFF -DNOLU_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_calibration_canvas && build/bench/bench_calibration_canvas
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/calibration/geometry.hpp"

using namespace nolu::calib;

namespace {

struct Setup {
    cv::Size eye{1280, 720}, canvas{512, 256};
    cv::Mat frame;         // 2560x720 side-by-side
    cv::Mat left, right;   // strided column halves
    cv::Mat mx[2], my[2];  // float undistort-rectify maps
    cv::Mat fixed1[2], fixed2[2];  // the same maps in fixed point (what a plain remap would use)
    CanvasFit fit;
    CanvasMap canvas_map[2];

    Setup() {
        cv::Mat K1 = (cv::Mat_<double>(3, 3) << 700, 0, 639.5, 0, 700, 359.5, 0, 0, 1);
        cv::Mat K2 = (cv::Mat_<double>(3, 3) << 705, 0, 635.5, 0, 705, 361.5, 0, 0, 1);
        cv::Mat D1 = (cv::Mat_<double>(1, 8) << -0.12, 0.03, 0.001, -0.0005, 0.002, 0, 0, 0);
        cv::Mat D2 = (cv::Mat_<double>(1, 8) << -0.10, 0.02, -0.0008, 0.0004, 0.001, 0, 0, 0);
        cv::Mat R;
        cv::Rodrigues(cv::Vec3d(0.004, -0.01, 0.002), R);
        cv::Mat T = (cv::Mat_<double>(3, 1) << -0.06, 0.0005, 0.001);
        const auto rect = stereo_rectify(K1, D1, K2, D2, eye, R, T, 0.0);
        std::tie(mx[0], my[0]) = undistort_rectify_map(K1, D1, rect.R1, rect.P1, eye);
        std::tie(mx[1], my[1]) = undistort_rectify_map(K2, D2, rect.R2, rect.P2, eye);
        frame.create(eye.height, 2 * eye.width, CV_8UC3);
        cv::randu(frame, 0, 255);
        left = frame(cv::Rect(0, 0, eye.width, eye.height));
        right = frame(cv::Rect(eye.width, 0, eye.width, eye.height));
        fit = fit_canvas(eye, canvas, FitMode::Letterbox);
        for (int i = 0; i < 2; ++i) {
            cv::convertMaps(mx[i], my[i], fixed1[i], fixed2[i], CV_16SC2);
            canvas_map[i] = compose_canvas_map(mx[i], my[i], fit, canvas);
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_ComposedMapOneRemap(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        cv::Mat l = remap_into_canvas(s.left, s.canvas_map[0]);
        cv::Mat r = remap_into_canvas(s.right, s.canvas_map[1]);
        benchmark::DoNotOptimize(l.data);
        benchmark::DoNotOptimize(r.data);
    }
}

// Remap at full size, resize into the valid region, pad to the canvas.
void remap_then_resize(benchmark::State& state, int interpolation) {
    auto& s = setup();
    const cv::Rect valid(s.fit.pad_x, s.fit.pad_y, s.fit.valid_w, s.fit.valid_h);
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            cv::Mat rectified, out(s.canvas, CV_8UC3, cv::Scalar::all(0));
            cv::remap(i == 0 ? s.left : s.right, rectified, s.fixed1[i], s.fixed2[i], cv::INTER_LINEAR);
            cv::Mat roi = out(valid);
            cv::resize(rectified, roi, valid.size(), 0, 0, interpolation);
            benchmark::DoNotOptimize(out.data);
        }
    }
}
void BM_RemapThenResizeLinear(benchmark::State& state) { remap_then_resize(state, cv::INTER_LINEAR); }
void BM_RemapThenResizeArea(benchmark::State& state) { remap_then_resize(state, cv::INTER_AREA); }

// One-off cost of building both canvas maps (done at each geometry rebuild, never per frame).
void BM_ComposeCanvasMaps(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            CanvasMap m = compose_canvas_map(s.mx[i], s.my[i], s.fit, s.canvas);
            benchmark::DoNotOptimize(m.map1.data);
        }
    }
}

}  // namespace

BENCHMARK(BM_ComposedMapOneRemap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemapThenResizeLinear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemapThenResizeArea)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeCanvasMaps)->Unit(benchmark::kMicrosecond);
