/*
 * Checks the parameters of OpenCV's two block matchers, builds the matchers and runs them on 8-bit
 * grey images. The checks throw before OpenCV's factories are reached: create_sgbm tests a whole
 * parameter set, create_bm just the two values it passes on, and check_bm_param takes one named
 * value at a time. GuardedMatcher::compute makes both canvases grey, then matches them under its
 * lock. Its raw map holds disparities times 16, which disparity_to_float_crop turns into pixels.
 */
#include "core/inference/stereo_matchers.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>

namespace nolu {

namespace {

[[noreturn]] void bad(const std::string& name, int value, const std::string& rule) {
    throw std::invalid_argument(name + " must be " + rule + "; got " + std::to_string(value));
}

void odd_between(const std::string& name, int v, int lo, int hi) {
    if (v < lo || v > hi || v % 2 == 0) bad(name, v, "odd and within " + std::to_string(lo) + ".." + std::to_string(hi));
}

void positive_multiple_of_16(const std::string& name, int v) {
    if (v <= 0 || v % 16 != 0) bad(name, v, "a positive multiple of 16");
}

void not_negative(const std::string& name, int v) {
    if (v < 0) bad(name, v, "0 or more");
}

// Disparity searches whose bounds leave the int16 output range overflow
// OpenCV's fixed-point arithmetic.
void disparity_range(int min_disp, int num_disp) {
    // The low bound leaves room for one step below minDisparity, the value (minDisparity - 1) * 16
    // that marks a pixel without a match. With minDisparity 0, numDisparities 2032 gives hi =
    // 32512 and passes, while 2048 gives 32768 and is refused. The sums use long long so that an
    // extreme int cannot overflow before it is compared.
    const long long lo = static_cast<long long>(min_disp) * 16 - 16;
    const long long hi = (static_cast<long long>(min_disp) + num_disp) * 16;
    if (lo < -32768 || hi > 32767)
        throw std::invalid_argument("minDisparity " + std::to_string(min_disp) + " with numDisparities " +
                                    std::to_string(num_disp) + " leaves the 16-bit disparity range");
}

}  // namespace

// For block size 3 and two zeros this gives 72 and 288. An explicit P1 can exceed the automatic
// P2: P1 = 400 with P2 = 0 first gives 288, which is then raised to 401.
SgbmPenalties sgbm_effective_penalties(int bs, int P1, int P2) {
    SgbmPenalties out{P1 > 0 ? P1 : 8 * bs * bs, P2 > 0 ? P2 : 32 * bs * bs};
    if (out.P2 <= out.P1) out.P2 = out.P1 + 1;
    return out;
}

// disp12MaxDiff has no check here, and minDisparity is limited only through the range it spans
// with numDisparities.
void check_sgbm_params(const SgbmParams& p) {
    positive_multiple_of_16("numDisparities", p.numDisparities);
    disparity_range(p.minDisparity, p.numDisparities);
    odd_between("blockSize", p.blockSize, 1, 255);
    not_negative("P1", p.P1);
    not_negative("P2", p.P2);
    not_negative("preFilterCap", p.preFilterCap);
    not_negative("uniquenessRatio", p.uniquenessRatio);
    not_negative("speckleWindowSize", p.speckleWindowSize);
    not_negative("speckleRange", p.speckleRange);
    if (p.mode < cv::StereoSGBM::MODE_SGBM || p.mode > cv::StereoSGBM::MODE_HH4)
        bad("mode", p.mode, "one of 0 (SGBM), 1 (HH), 2 (SGBM_3WAY), 3 (HH4)");
}

// A name that matches no branch passes without an error, so a misspelt parameter is not caught
// here.
void check_bm_param(const std::string& name, int v) {
    if (name == "numDisparities") positive_multiple_of_16(name, v);
    else if (name == "blockSize" || name == "preFilterSize") odd_between(name, v, 5, 255);
    else if (name == "preFilterCap") {
        if (v < 1 || v > 63) bad(name, v, "within 1..63");
    } else if (name == "preFilterType") {
        if (v != cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE && v != cv::StereoBM::PREFILTER_XSOBEL)
            bad(name, v, "0 (NORMALIZED_RESPONSE) or 1 (XSOBEL)");
    } else if (name == "textureThreshold" || name == "uniquenessRatio" || name == "speckleWindowSize" ||
               name == "speckleRange") {
        not_negative(name, v);
    }
    // minDisparity and disp12MaxDiff take any value (a negative disp12MaxDiff turns the check off).
}

cv::Ptr<cv::StereoSGBM> create_sgbm(const SgbmParams& p) {
    check_sgbm_params(p);
    // P1 and P2 are handed over as given, zeros included; sgbm_effective_penalties is not applied
    // on this path.
    return cv::StereoSGBM::create(p.minDisparity, p.numDisparities, p.blockSize, p.P1, p.P2, p.disp12MaxDiff,
                                  p.preFilterCap, p.uniquenessRatio, p.speckleWindowSize, p.speckleRange, p.mode);
}

cv::Ptr<cv::StereoBM> create_bm(int num_disparities, int block_size) {
    check_bm_param("numDisparities", num_disparities);
    check_bm_param("blockSize", block_size);
    return cv::StereoBM::create(num_disparities, block_size);
}

cv::Mat to_grey(const cv::Mat& image, const char* what) {
    if (image.empty()) throw std::invalid_argument(std::string(what) + " is empty");
    if (image.dims != 2 || image.depth() != CV_8U)
        throw std::invalid_argument(std::string(what) + " must be an 8-bit image");
    cv::Mat grey;
    switch (image.channels()) {
        case 1: return image;
        case 3: cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY); return grey;
        case 4: cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY); return grey;
        default:
            throw std::invalid_argument(std::string(what) + " must have 1, 3 or 4 channels; got " +
                                        std::to_string(image.channels()));
    }
}

cv::Mat GuardedMatcher::compute(const cv::Mat& left, const cv::Mat& right) {
    // Two empty canvases have equal sizes and pass this test; to_grey then refuses them.
    if (left.size() != right.size())
        throw std::invalid_argument("left and right canvases differ in size: " + std::to_string(left.cols) + "x" +
                                    std::to_string(left.rows) + " against " + std::to_string(right.cols) + "x" +
                                    std::to_string(right.rows));
    // The grey conversion does not touch the matcher, so it runs before the lock is taken and does
    // not hold up other callers.
    cv::Mat gl = to_grey(left, "left canvas");
    cv::Mat gr = to_grey(right, "right canvas");
    cv::Mat disp;
    std::lock_guard<ForkResetMutex> lock(mu_);
    // OpenCV 4.6's three-way SGBM aborts the process (an exception thrown while
    // unwinding its scratch buffers) when the disparity search leaves no column
    // to match. The other modes answer such a search with an all-invalid map:
    // give the same answer.
    if (auto* sgbm = dynamic_cast<cv::StereoSGBM*>(matcher_.get());
        sgbm && sgbm->getMode() == cv::StereoSGBM::MODE_SGBM_3WAY) {
        // The settings are read under the same lock as the compute, so a setter called through
        // with() cannot change them in between.
        const int min_d = sgbm->getMinDisparity();
        const int max_d = min_d + sgbm->getNumDisparities();
        // Counts the columns left once the search range is taken off the width. A 64-pixel canvas
        // with minDisparity 0 and numDisparities 64 leaves 64 + 0 - 64 = 0, so the whole map is
        // filled with (0 - 1) * 16 = -16, the no-match value.
        if (gl.cols + std::min(min_d, 0) - std::max(max_d, 0) <= 0)
            return cv::Mat(gl.size(), CV_16S, cv::Scalar((min_d - 1) * 16));
    }
    matcher_->compute(gl, gr, disp);
    return disp;
}

cv::Mat disparity_to_float_crop(const cv::Mat& raw, cv::Rect valid) {
    if (raw.dims != 2 || raw.channels() != 1) throw std::invalid_argument("disparity must be a 2-D single-channel map");
    // Taking a region that reaches past the map would make OpenCV throw. On a map 640 wide, a
    // region starting at x = 600 with width 100 is cut to 40 columns.
    const cv::Rect clipped = valid & cv::Rect(0, 0, raw.cols, raw.rows);
    cv::Mat out;
    // A region wholly outside the map gives an empty float32 Mat, not an error, so callers must be
    // ready for zero rows.
    if (clipped.area() <= 0) return cv::Mat(0, 0, CV_32F);
    // A raw 40 becomes 2.5 pixels. No-match pixels are scaled like the rest: with minDisparity 0,
    // -16 becomes -1.0, and callers have to filter it out.
    raw(clipped).convertTo(out, CV_32F, 1.0 / 16.0);
    return out;
}

}  // namespace nolu
