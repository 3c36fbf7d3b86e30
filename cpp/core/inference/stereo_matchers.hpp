// Classical stereo matchers (OpenCV's StereoSGBM and StereoBM) behind checks
// that keep every parameter OpenCV accepts at creation from failing, or
// crashing, later inside compute().
#pragma once

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <mutex>
#include <string>

#include "core/sync/fork_epoch.hpp"

namespace nolu {

struct SgbmParams {
    int minDisparity = 0;
    int numDisparities = 16;
    int blockSize = 3;
    int P1 = 0;
    int P2 = 0;
    int disp12MaxDiff = 0;
    int preFilterCap = 0;
    int uniquenessRatio = 0;
    int speckleWindowSize = 0;
    int speckleRange = 0;
    int mode = cv::StereoSGBM::MODE_SGBM;
};

// Smoothness penalties with the automatic values filled in: 8*bs^2 and
// 32*bs^2 for zero (or negative) penalties, and P2 kept above P1.
struct SgbmPenalties {
    int P1;
    int P2;
};
SgbmPenalties sgbm_effective_penalties(int block_size, int P1, int P2);

// Each check throws std::invalid_argument naming the parameter and the value.
void check_sgbm_params(const SgbmParams& p);
void check_bm_param(const std::string& name, int value);

cv::Ptr<cv::StereoSGBM> create_sgbm(const SgbmParams& p);
cv::Ptr<cv::StereoBM> create_bm(int num_disparities, int block_size);

// One 8-bit grey image from a BGR, BGRA or grey 8-bit image (a new buffer, or
// the input itself when it is already grey).
cv::Mat to_grey(const cv::Mat& image, const char* what);

// A matcher and the lock that keeps its computes apart (OpenCV's matchers
// keep scratch buffers in the object). A forked child goes on using it: the
// lock is made afresh there, since a thread of the parent may have held it
// (in a compute) when the child was forked.
class GuardedMatcher {
public:
    explicit GuardedMatcher(cv::Ptr<cv::StereoMatcher> m) : matcher_(std::move(m)) {}
    // 16-bit fixed-point disparity (4 fractional bits) of two canvases of the
    // same size, computed on grey images. Throws std::invalid_argument for
    // unusable inputs and cv::Exception for OpenCV's own refusals.
    cv::Mat compute(const cv::Mat& left, const cv::Mat& right);
    // Calls f(matcher) under the lock (setters and getters).
    template <class F>
    auto with(F&& f) {
        std::lock_guard<ForkResetMutex> lock(mu_);
        return f(*matcher_);
    }
    const cv::Ptr<cv::StereoMatcher>& raw() const { return matcher_; }

private:
    ForkResetMutex mu_;
    cv::Ptr<cv::StereoMatcher> matcher_;
};

// Float disparity in pixels (fixed point divided by 16) of the valid region
// `valid` of a raw disparity map; the region is clipped to the map, so nothing
// past its edges is read. A new contiguous float32 buffer.
cv::Mat disparity_to_float_crop(const cv::Mat& raw, cv::Rect valid);

}  // namespace nolu
