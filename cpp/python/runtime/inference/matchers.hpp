// OpenCV's classical stereo matchers as Python objects (StereoSGBM, StereoBM):
// created through checked factories, changed through checked setters, and
// computed without the GIL. One lock per matcher keeps computes and setters
// apart.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "core/inference/stereo_matchers.hpp"
#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

class StereoMatcherHandle {
public:
    explicit StereoMatcherHandle(cv::Ptr<cv::StereoMatcher> m);
    virtual ~StereoMatcherHandle();
    // Grey 16-bit fixed-point disparity of two canvases (numpy arrays); the
    // GIL is released while OpenCV computes.
    py::array compute(py::handle left, py::handle right);
    // Same on Mats, for callers that already dropped the GIL.
    cv::Mat compute_mats(const cv::Mat& left, const cv::Mat& right) { return guarded_.compute(left, right); }
    template <class F>
    auto with(F&& f) {
        return guarded_.with(std::forward<F>(f));
    }

private:
    nolu::GuardedMatcher guarded_;
};

class SgbmHandle : public StereoMatcherHandle {
public:
    using StereoMatcherHandle::StereoMatcherHandle;
    ~SgbmHandle() override;
};

class BmHandle : public StereoMatcherHandle {
public:
    using StereoMatcherHandle::StereoMatcherHandle;
    ~BmHandle() override;
    // Checks the value, then calls the OpenCV setter of that name.
    void set(const std::string& param, int value);
};

std::shared_ptr<SgbmHandle> make_sgbm(const nolu::SgbmParams& p);
std::shared_ptr<BmHandle> make_bm(int num_disparities, int block_size);

}  // namespace rt
}  // namespace nolu
