// Classical matchers straight on OpenCV against the guarded kernel the depth
// methods use (grey conversion + lock + compute), on the catalogue's canvases.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/inference/blob.hpp"
#include "core/inference/stereo_matchers.hpp"

namespace {

struct Pair {
    cv::Mat left, right, grey_l, grey_r;
};

// Both views are crops of one noise image, so the true disparity is known: left column 100 is wide
// column 100, which is right column 88, a disparity of 12. The first `shift` left columns have no
// match. The fixed seed gives the same pixels on every run.
Pair make_pair(int h, int w, int shift = 12) {
    cv::Mat wide(h, w + shift, CV_8UC3);
    cv::RNG rng(1);
    rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
    Pair p;
    p.left = wide.colRange(0, w).clone();
    p.right = wide.colRange(shift, w + shift).clone();
    cv::cvtColor(p.left, p.grey_l, cv::COLOR_BGR2GRAY);
    cv::cvtColor(p.right, p.grey_r, cv::COLOR_BGR2GRAY);
    return p;
}

// The two smoothness penalties, 200 and 800, equal 8 and 32 times the 5x5 block area of a
// single-channel image.
cv::Ptr<cv::StereoMatcher> sgbm_defaults() {
    return cv::StereoSGBM::create(0, 128, 5, 200, 800, 1, 63, 10, 100, 2, cv::StereoSGBM::MODE_SGBM_3WAY);
}

// StereoBM needs a disparity count divisible by 16 and an odd block size; 96 and 9 satisfy both. A
// negative disp12MaxDiff turns the left-right check off.
cv::Ptr<cv::StereoMatcher> bm_defaults() {
    auto bm = cv::StereoBM::create(96, 9);
    bm->setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
    bm->setPreFilterSize(9);
    bm->setPreFilterCap(31);
    bm->setTextureThreshold(10);
    bm->setUniquenessRatio(15);
    bm->setSpeckleWindowSize(100);
    bm->setSpeckleRange(2);
    bm->setDisp12MaxDiff(-1);
    return bm;
}

template <bool Sgbm>
void BM_OpenCvDirect(benchmark::State& st) {
    Pair p = make_pair(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    auto m = Sgbm ? sgbm_defaults() : bm_defaults();
    cv::Mat disp;
    for (auto _ : st) {
        // The grey images were made before the loop and `disp` keeps its buffer between
        // iterations, so the timing holds little beyond the match itself.
        m->compute(p.grey_l, p.grey_r, disp);
        benchmark::DoNotOptimize(disp.data);
    }
}

template <bool Sgbm>
void BM_GuardedKernel(benchmark::State& st) {
    Pair p = make_pair(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    nolu::GuardedMatcher m(Sgbm ? sgbm_defaults() : bm_defaults());
    for (auto _ : st) {
        // Takes the colour pair, so the grey conversion is timed here, unlike in the direct
        // benchmark.
        cv::Mat disp = m.compute(p.left, p.right);
        benchmark::DoNotOptimize(disp.data);
    }
}

void BM_BlobFromImage(benchmark::State& st) {
    Pair p = make_pair(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    nolu::BlobParams params;
    params.scalefactor = cv::Scalar(1 / 58.395, 1 / 57.12, 1 / 57.375, 0);
    params.mean = cv::Scalar(123.675, 116.28, 103.53, 0);
    params.swapRB = true;
    for (auto _ : st) {
        cv::Mat blob = nolu::blob_from_image(p.left, params);
        benchmark::DoNotOptimize(blob.data);
    }
}

// Args are height, then width, matching range(0) and range(1). Real time is used because OpenCV
// may spread work over other threads, which the calling thread's CPU time would miss.
#define SIZES ->Args({256, 512})->Args({360, 640})->Args({480, 720})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_TEMPLATE(BM_OpenCvDirect, true) SIZES;
BENCHMARK_TEMPLATE(BM_GuardedKernel, true) SIZES;
BENCHMARK_TEMPLATE(BM_OpenCvDirect, false) SIZES;
BENCHMARK_TEMPLATE(BM_GuardedKernel, false) SIZES;
BENCHMARK(BM_BlobFromImage) SIZES;

}  // namespace
