/*
 * Tests the stereo matchers and their helpers on synthetic pairs whose true disparity is known. A
 * pair is cut from one random texture, matched through a GuardedMatcher, and the 16-bit map is
 * reduced to a median that must lie near the shift. Other tests cover the penalty defaults,
 * refused parameters and canvases, a search range too wide for the canvas, the cropping to float,
 * and one matcher shared by several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/inference/stereo_matchers.hpp"

#include <opencv2/imgproc.hpp>

namespace {

// A textured left canvas and a right canvas seeing it `shift` pixels to the
// left, so the true disparity is `shift` everywhere it can be matched.
std::pair<cv::Mat, cv::Mat> shifted_pair(int h, int w, int shift, uint64_t seed = 7) {
    // The extra columns let both canvases be w wide. Left column x + shift and right column x show
    // the same wide column: with a shift of 12, left 50 matches right 38.
    cv::Mat wide(h, w + shift, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
    // Blurring comes before the cut, so matching columns hold identical values; blurring the two
    // canvases separately would make them differ near their edges.
    cv::GaussianBlur(wide, wide, cv::Size(3, 3), 0.8);
    cv::Mat left = wide.colRange(0, w).clone();
    cv::Mat right = wide.colRange(shift, w + shift).clone();
    return {left, right};
}

// Returns the median disparity in pixels, taking the upper middle value when the count is even. A
// map without a valid pixel gives -1000, which fails a nearness check instead of indexing an empty
// vector.
float median_valid(const cv::Mat& disp16, int min_disparity) {
    std::vector<float> v;
    for (int y = 0; y < disp16.rows; ++y)
        for (int x = 0; x < disp16.cols; ++x) {
            const short d = disp16.at<short>(y, x);
            // The map stores sixteenths of a pixel, so 192 means 12.0. Unmatched pixels hold
            // (min_disparity - 1) * 16, which is -16 for a minimum of 0, and fall below this
            // bound.
            if (d >= min_disparity * 16) v.push_back(d / 16.0f);
        }
    if (v.empty()) return -1000;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

}  // namespace

// A zero P1 becomes 8 * bs * bs and a zero P2 becomes 32 * bs * bs, so block size 5 gives 200 and
// 800. P2 is then raised to at least P1 + 1: for block size 9 and P2 = 500, P1 is 648 and P2 ends
// at 649.
TEST(Sgbm, EffectivePenalties) {
    struct Case { int bs, p1, p2, want1, want2; };
    for (Case c : {Case{5, 0, 0, 200, 800}, Case{5, 4096, 0, 4096, 4097}, Case{5, 300, 300, 300, 301},
                   Case{5, 300, 200, 300, 301}, Case{9, 0, 0, 648, 2592}, Case{9, 0, 500, 648, 649},
                   Case{7, 0, 0, 392, 1568}, Case{21, 0, 0, 3528, 14112}, Case{3, 0, 0, 72, 288}}) {
        const auto p = nolu::sgbm_effective_penalties(c.bs, c.p1, c.p2);
        EXPECT_EQ(p.P1, c.want1) << c.bs << " " << c.p1 << " " << c.p2;
        EXPECT_EQ(p.P2, c.want2) << c.bs << " " << c.p1 << " " << c.p2;
    }
}

TEST(StereoMatchers, FindTheKnownShift) {
    const auto [left, right] = shifted_pair(96, 192, 12);
    nolu::SgbmParams sp;
    sp.numDisparities = 32;
    sp.blockSize = 5;
    sp.P1 = 200;
    sp.P2 = 800;
    sp.uniquenessRatio = 10;
    sp.mode = cv::StereoSGBM::MODE_SGBM_3WAY;
    nolu::GuardedMatcher sgbm(nolu::create_sgbm(sp));
    nolu::GuardedMatcher bm(nolu::create_bm(32, 9));
    for (auto* m : {&sgbm, &bm}) {
        const cv::Mat d = m->compute(left, right);
        ASSERT_EQ(d.type(), CV_16S);
        ASSERT_EQ(d.size(), left.size());
        // The leftmost 12 columns of the left canvas have no partner in the right one. A median
        // tolerates those and stray mismatches, where a mean would be pulled away.
        EXPECT_NEAR(median_valid(d, 0), 12.0f, 0.5f);
    }
}

TEST(StereoMatchers, RefusedParameters) {
    // Starts from an accepted set and edits one field, so a throw can be put down to that field.
    // The empty edit further down proves that the starting set is accepted.
    auto sgbm = [](auto edit) {
        nolu::SgbmParams p;
        p.P1 = 8;
        p.P2 = 32;
        edit(p);
        return p;
    };
    // The disparity count must be a positive multiple of 16 and the block size odd. A minimum of
    // 3000 would be 48000 in sixteenths, more than a 16-bit map can hold.
    const std::vector<nolu::SgbmParams> bad_sgbm{
        sgbm([](auto& p) { p.numDisparities = 24; }), sgbm([](auto& p) { p.numDisparities = 0; }),
        sgbm([](auto& p) { p.blockSize = 4; }),        sgbm([](auto& p) { p.mode = 4; }),
        sgbm([](auto& p) { p.speckleRange = -1; }),
        sgbm([](auto& p) { p.minDisparity = 3000; })};
    for (const auto& p : bad_sgbm) EXPECT_THROW(nolu::create_sgbm(p), std::invalid_argument);
    EXPECT_NO_THROW(nolu::create_sgbm(sgbm([](auto&) {})));
    EXPECT_THROW(nolu::create_bm(96, 4), std::invalid_argument);
    EXPECT_THROW(nolu::create_bm(90, 9), std::invalid_argument);
    EXPECT_THROW(nolu::check_bm_param("preFilterSize", 3), std::invalid_argument);
    EXPECT_THROW(nolu::check_bm_param("preFilterCap", 0), std::invalid_argument);
    EXPECT_THROW(nolu::check_bm_param("preFilterType", 2), std::invalid_argument);
    EXPECT_THROW(nolu::check_bm_param("textureThreshold", -1), std::invalid_argument);
    // Negative values are not refused across the board: -1 is accepted here, and so is a negative
    // minimum disparity.
    EXPECT_NO_THROW(nolu::check_bm_param("disp12MaxDiff", -1));
    EXPECT_NO_THROW(nolu::check_bm_param("minDisparity", -128));
}

TEST(StereoMatchers, ThreeWaySearchWiderThanCanvasGivesInvalidMap) {
    // Unguarded, OpenCV 4.6 aborts the process on these.
    const auto [left, right] = shifted_pair(32, 64, 4);
    // The 64 disparities span -8 to 55, 0 to 63 and 16 to 79 on a canvas 64 wide.
    for (int min_d : {-8, 0, 16}) {
        nolu::SgbmParams p;
        p.minDisparity = min_d;
        p.numDisparities = 64;
        p.blockSize = 5;
        p.P1 = 200;
        p.P2 = 800;
        p.mode = cv::StereoSGBM::MODE_SGBM_3WAY;
        nolu::GuardedMatcher m(nolu::create_sgbm(p));
        const cv::Mat d = m.compute(left, right);
        ASSERT_EQ(d.size(), left.size());
        double lo, hi;
        // With minimum and maximum both at the invalid value, no pixel can hold anything else.
        // That value is -144, -16 and 240 for the three minimums.
        cv::minMaxLoc(d, &lo, &hi);
        EXPECT_EQ(lo, (min_d - 1) * 16);
        EXPECT_EQ(hi, (min_d - 1) * 16);
    }
}

TEST(StereoMatchers, RefusesMismatchedCanvases) {
    nolu::GuardedMatcher bm(nolu::create_bm(16, 5));
    const cv::Mat a(32, 64, CV_8UC3, cv::Scalar::all(1));
    EXPECT_THROW(bm.compute(a, cv::Mat(32, 60, CV_8UC3)), std::invalid_argument);
    EXPECT_THROW(bm.compute(a, cv::Mat()), std::invalid_argument);
    // Both canvases agree in size and type here and in the next check, so the refusal is about the
    // depth or the channel count, not a mismatch.
    EXPECT_THROW(bm.compute(cv::Mat(32, 64, CV_32FC3), cv::Mat(32, 64, CV_32FC3)), std::invalid_argument);
    EXPECT_THROW(bm.compute(cv::Mat(32, 64, CV_8UC2), cv::Mat(32, 64, CV_8UC2)), std::invalid_argument);
}

TEST(DisparityCrop, ScalesAndClipsToTheMap) {
    cv::Mat raw(4, 6, CV_16S);
    // Pixel number n holds n + 0.5 in sixteenths. The last one, n = 23, must read 23.5, and the
    // crop starting at column 2, row 1 begins with n = 8, so 8.5.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) raw.at<short>(y, x) = static_cast<short>((y * 6 + x) * 16 + 8);
    const cv::Mat full = nolu::disparity_to_float_crop(raw, cv::Rect(0, 0, 6, 4));
    ASSERT_EQ(full.type(), CV_32F);
    EXPECT_FLOAT_EQ(full.at<float>(3, 5), 23.5f);
    const cv::Mat part = nolu::disparity_to_float_crop(raw, cv::Rect(2, 1, 3, 2));
    ASSERT_EQ(part.size(), cv::Size(3, 2));
    EXPECT_TRUE(part.isContinuous());
    EXPECT_FLOAT_EQ(part.at<float>(0, 0), 8.5f);
    const cv::Mat past = nolu::disparity_to_float_crop(raw, cv::Rect(4, 2, 10, 10));  // runs past the edge
    EXPECT_EQ(past.size(), cv::Size(2, 2));
    // A rectangle wholly outside the map gives an empty result, not an exception.
    EXPECT_TRUE(nolu::disparity_to_float_crop(raw, cv::Rect(10, 10, 2, 2)).empty());
}

TEST(StereoMatchersConcurrency, OneMatcherManyThreads) {
    // OpenCV's own worker pool (TBB) is not instrumented for ThreadSanitizer;
    // run its loops on the calling threads so that only our locking is checked.
    const int pool = cv::getNumThreads();
    cv::setNumThreads(0);
    const auto [left, right] = shifted_pair(48, 96, 6);
    nolu::GuardedMatcher m(nolu::create_bm(16, 7));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<float> medians(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // The median is taken after compute() has returned, while other threads may be
            // matching, so a returned map must not be a buffer that a later call overwrites.
            for (int k = 0; k < 3; ++k) medians[i] = median_valid(m.compute(left, right), 0);
        });
    for (auto& t : threads) t.join();
    // The thread count is a process-wide setting; it is restored after the joins so that later
    // tests run with the usual pool.
    cv::setNumThreads(pool);
    for (float v : medians) EXPECT_NEAR(v, 6.0f, 0.5f);
}
