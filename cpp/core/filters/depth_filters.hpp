// Kernels of the default filter chain. Each takes a dense float image and
// returns a new one; inputs are never written. Invalid samples follow the
// package's conventions: a disparity or depth of 0 (or below, or not finite)
// is "no measurement"; an organised point cloud marks a missing point with NaN.
#pragma once

#include <opencv2/core.hpp>

#include <mutex>

#include "core/sync/fork_epoch.hpp"

namespace nolu {

// Any single-channel numeric image as CV_32F (the same Mat when it already is).
cv::Mat as_float32(const cv::Mat& m);

// Removes small disconnected blobs ("speckles") from a disparity map: regions of
// at most max_speckle_size pixels whose neighbouring disparities differ by no
// more than max_diff pixels are set to 0. Samples that are already invalid stay
// as they are. Disparities are compared at 1/16 pixel (OpenCV's fixed point).
cv::Mat remove_disparity_speckles(const cv::Mat& disparity, int max_speckle_size, double max_diff);
// The size limit of remove_disparity_speckles (OpenCV's speckle search), for
// callers that check before they copy or convert: throws std::invalid_argument
// for a side beyond kMaxImageSide when the search runs (max_speckle_size > 0).
void check_speckle_input(int width, int height, int max_speckle_size);

// Median filter over valid and invalid samples alike; ksize is 3 or 5.
cv::Mat median_disparity(const cv::Mat& disparity, int ksize);

// Depth samples outside [min_m, max_m], or not finite, become 0.
cv::Mat clamp_depth_range(const cv::Mat& depth, double min_m, double max_m);

// Point clouds: an organised H x W x 3 cloud keeps its shape and gets NaN for
// dropped points; a flat N x 3 cloud keeps only the rows that pass. A point is
// dropped when a coordinate is not finite, z <= 0, or z is outside [min_z, max_z].
cv::Mat crop_point_cloud(const cv::Mat& cloud, double min_z, double max_z);

// Exponential temporal smoothing of disparity (or depth) with an edge guard:
// out = alpha * current + (1 - alpha) * previous where both samples are valid
// and differ by at most delta; elsewhere the current sample passes unchanged.
// The previous output is the state; reset() forgets it, and so does a change of
// image size. Thread-safe: apply and reset may come from different threads.
class TemporalSmoother {
public:
    cv::Mat apply(const cv::Mat& current, double alpha, double delta);
    void reset();
    bool has_state() const;

private:
    mutable ForkResetMutex mu_;  // free in a forked child
    cv::Mat prev_;
};

}  // namespace nolu
