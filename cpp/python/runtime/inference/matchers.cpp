/*
 * Bridges numpy callers to OpenCV's stereo matchers. A factory wraps a new matcher in a handle,
 * whose guarded_ member both compute and the setters go through. Array conversion happens with the
 * GIL held, and the matching itself without it.
 */
#include "runtime/inference/matchers.hpp"

#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"

namespace nolu::rt {

StereoMatcherHandle::StereoMatcherHandle(cv::Ptr<cv::StereoMatcher> m) : guarded_(std::move(m)) {}
StereoMatcherHandle::~StereoMatcherHandle() = default;
SgbmHandle::~SgbmHandle() = default;
BmHandle::~BmHandle() = default;

py::array StereoMatcherHandle::compute(py::handle left, py::handle right) {
    // Both conversions read Python objects, so they come before the GIL is released.
    cv::Mat l = array_to_mat(left, "left");
    cv::Mat r = array_to_mat(right, "right");
    cv::Mat disp;
    {
        GilRelease nogil;
        disp = guarded_.compute(l, r);
    }
    // Creates a Python array, so it must stay outside the GilRelease scope.
    return mat_to_array(disp);
}

void BmHandle::set(const std::string& param, int v) {
    // Runs before the matcher is touched, so a value it rejects by throwing leaves the old setting
    // in place.
    nolu::check_bm_param(param, v);
    with([&](cv::StereoMatcher& m) {
        // The cast is unchecked: it relies on the handle having been built around a StereoBM, as
        // make_bm does. The inherited constructor would accept another StereoMatcher.
        auto& bm = static_cast<cv::StereoBM&>(m);
        if (param == "minDisparity") bm.setMinDisparity(v);
        else if (param == "numDisparities") bm.setNumDisparities(v);
        else if (param == "blockSize") bm.setBlockSize(v);
        else if (param == "preFilterType") bm.setPreFilterType(v);
        else if (param == "preFilterSize") bm.setPreFilterSize(v);
        else if (param == "preFilterCap") bm.setPreFilterCap(v);
        else if (param == "textureThreshold") bm.setTextureThreshold(v);
        else if (param == "uniquenessRatio") bm.setUniquenessRatio(v);
        else if (param == "speckleWindowSize") bm.setSpeckleWindowSize(v);
        else if (param == "speckleRange") bm.setSpeckleRange(v);
        else if (param == "disp12MaxDiff") bm.setDisp12MaxDiff(v);
        else throw std::invalid_argument("unknown StereoBM parameter " + param);
        return 0;
    });
}

std::shared_ptr<SgbmHandle> make_sgbm(const nolu::SgbmParams& p) {
    return std::make_shared<SgbmHandle>(nolu::create_sgbm(p));
}

std::shared_ptr<BmHandle> make_bm(int num_disparities, int block_size) {
    return std::make_shared<BmHandle>(nolu::create_bm(num_disparities, block_size));
}

}  // namespace nolu::rt
