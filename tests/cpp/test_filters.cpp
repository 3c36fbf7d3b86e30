/*
 * Runs the disparity, depth and point cloud filters on tiny inputs whose results can be worked out
 * by hand. The free functions return their result and keep nothing between calls; a rejected
 * disparity or depth becomes 0, and a rejected point becomes NaN or loses its row.
 * TemporalSmoother is the exception: it holds history from earlier frames, so its result depends
 * on the order of calls until a reset or a new image size clears it. That history is also shared
 * between threads in the last test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "core/filters/depth_filters.hpp"

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
}

TEST(DisparitySpeckles, SmallIslandRemovedLargeRegionKept) {
    cv::Mat d(20, 20, CV_32FC1, cv::Scalar(10.f));
    // The rectangle covers rows and columns 5 and 6, so (5, 5) and (6, 6) are its opposite
    // corners. With a size limit of 10, its 4 pixels go and the 36-pixel region stays.
    d(cv::Rect(5, 5, 2, 2)).setTo(40.f);   // 4-pixel island, far from its surroundings
    d(cv::Rect(12, 12, 6, 6)).setTo(25.f); // 36-pixel region
    d.at<float>(0, 0) = 0.f;               // already invalid
    // Copying a cv::Mat shares its pixels, so a clone is needed; otherwise the check below would
    // compare the input with itself.
    const cv::Mat in = d.clone();
    const cv::Mat out = nolu::remove_disparity_speckles(d, 10, 1.0);
    EXPECT_EQ(cv::norm(in, d, cv::NORM_INF), 0.0) << "input must not be written";
    EXPECT_EQ(out.at<float>(5, 5), 0.f);
    EXPECT_EQ(out.at<float>(6, 6), 0.f);
    EXPECT_EQ(out.at<float>(14, 14), 25.f);
    EXPECT_EQ(out.at<float>(1, 1), 10.f);
    EXPECT_EQ(out.at<float>(0, 0), 0.f);
    // A smooth ramp within max_diff is one region, never a speckle.
    cv::Mat ramp(8, 8, CV_32FC1);
    // Neighbours differ by 0.25, within the limit of 0.5, while the ends (5.0 and 6.75) differ by
    // 1.75. Regions therefore have to grow from neighbour to neighbour, not by comparison with one
    // seed value.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ramp.at<float>(y, x) = 5.f + 0.25f * x;
    EXPECT_EQ(cv::norm(nolu::remove_disparity_speckles(ramp, 10, 0.5), ramp, cv::NORM_INF), 0.0);
    // size 0 switches removal off
    EXPECT_EQ(cv::norm(nolu::remove_disparity_speckles(d, 0, 1.0), d, cv::NORM_INF), 0.0);
}

TEST(DisparityMedian, RemovesImpulseAndRefusesBadKernel) {
    cv::Mat d(9, 9, CV_32FC1, cv::Scalar(3.f));
    d.at<float>(4, 4) = 100.f;
    // The 3x3 windows around (1, 1) and (4, 4) do not overlap, so each bad pixel is outvoted by
    // eight neighbours of 3. The input must keep its NaN.
    d.at<float>(1, 1) = kNaN;
    const cv::Mat out = nolu::median_disparity(d, 3);
    EXPECT_EQ(out.at<float>(4, 4), 3.f);
    EXPECT_EQ(out.at<float>(1, 1), 3.f);
    EXPECT_TRUE(std::isnan(d.at<float>(1, 1)));
    // OpenCV's median filter accepts float images only with kernels of 3 or 5.
    EXPECT_THROW(nolu::median_disparity(d, 7), std::invalid_argument);
}

TEST(DepthRange, OutOfRangeAndNonFiniteBecomeZero) {
    cv::Mat z = (cv::Mat_<float>(1, 6) << 0.05f, 0.5f, 10.f, 25.f, kNaN, std::numeric_limits<float>::infinity());
    // 0.05 lies below the lower limit and 25 above the upper one; they end up as 0 just like NaN
    // and infinity.
    const cv::Mat out = nolu::clamp_depth_range(z, 0.1, 20.0);
    const float want[] = {0.f, 0.5f, 10.f, 0.f, 0.f, 0.f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.at<float>(0, i), want[i]) << i;
    // integer and double depth maps come back as float32
    EXPECT_EQ(nolu::clamp_depth_range(cv::Mat(2, 2, CV_16UC1, cv::Scalar(5)), 0, 10).type(), CV_32FC1);
}

TEST(PointCloudCrop, OrganisedKeepsShapeFlatDropsRows) {
    cv::Mat org(1, 4, CV_32FC3);
    org.at<cv::Vec3f>(0, 0) = {0.f, 0.f, 1.f};
    org.at<cv::Vec3f>(0, 1) = {0.f, 0.f, 0.f};   // z <= 0
    org.at<cv::Vec3f>(0, 2) = {kNaN, 0.f, 2.f};  // not finite
    org.at<cv::Vec3f>(0, 3) = {1.f, 1.f, 50.f};  // beyond max_z
    // An organised cloud has one point per pixel, so rejected points are set to NaN and the others
    // keep their place.
    const cv::Mat o = nolu::crop_point_cloud(org, 0.0, 20.0);
    ASSERT_EQ(o.size(), org.size());
    EXPECT_EQ(o.at<cv::Vec3f>(0, 0)[2], 1.f);
    for (int c = 1; c < 4; ++c) EXPECT_TRUE(std::isnan(o.at<cv::Vec3f>(0, c)[2])) << c;

    // In a flat N x 3 cloud, position carries no meaning and rejected rows are removed. The first
    // and last rows remain, in order, with z of 1 and 3; the origin goes although the lower limit
    // is 0.
    cv::Mat flat = (cv::Mat_<float>(4, 3) << 0, 0, 1, 0, 0, 0, kNaN, 0, 2, 1, 1, 3);
    const cv::Mat f = nolu::crop_point_cloud(flat, 0.0, 20.0);
    ASSERT_EQ(f.rows, 2);
    EXPECT_EQ(f.at<float>(0, 2), 1.f);
    EXPECT_EQ(f.at<float>(1, 2), 3.f);
    EXPECT_THROW(nolu::crop_point_cloud(cv::Mat(3, 2, CV_32FC1), 0, 1), std::invalid_argument);
}

TEST(TemporalSmoother, BlendsGuardsEdgesAndResets) {
    nolu::TemporalSmoother s;
    cv::Mat a(2, 2, CV_32FC1, cv::Scalar(10.f));
    cv::Mat b(2, 2, CV_32FC1, cv::Scalar(12.f));
    b.at<float>(0, 1) = 30.f;  // a jump beyond delta passes unchanged
    b.at<float>(1, 1) = 0.f;   // invalid passes unchanged
    EXPECT_EQ(cv::norm(s.apply(a, 0.5, 5.0), a, cv::NORM_INF), 0.0);  // first frame: no history
    // Pixel (0, 0) blends to 0.5 * 12 + 0.5 * 10 = 11. Pixel (0, 1) jumps by 20, more than the
    // allowed 5, so it is taken as it is and a real depth edge does not smear.
    const cv::Mat o = s.apply(b, 0.5, 5.0);
    EXPECT_FLOAT_EQ(o.at<float>(0, 0), 11.f);
    EXPECT_FLOAT_EQ(o.at<float>(0, 1), 30.f);
    EXPECT_FLOAT_EQ(o.at<float>(1, 1), 0.f);
    EXPECT_TRUE(s.has_state());
    s.reset();
    EXPECT_FALSE(s.has_state());
    EXPECT_EQ(cv::norm(s.apply(b, 0.5, 5.0), b, cv::NORM_INF), 0.0);
    // a new image size starts over
    cv::Mat c(3, 3, CV_32FC1, cv::Scalar(1.f));
    // The 2x2 history cannot be blended with a 3x3 frame, so this one is treated as a first frame.
    EXPECT_EQ(cv::norm(s.apply(c, 0.5, 5.0), c, cv::NORM_INF), 0.0);
}

TEST(TemporalSmootherConcurrency, ApplyAndResetFromTwoThreads) {
    nolu::TemporalSmoother s;
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        while (!done.load()) s.reset();
    });
    cv::Mat a(16, 16, CV_32FC1, cv::Scalar(4.f));
    // The result is 4 whether or not a reset slips in: with history 4 blends with 4, without it
    // the frame passes unchanged. Any other value means that apply saw half-changed state.
    for (int i = 0; i < 2000; ++i) {
        const cv::Mat o = s.apply(a, 0.3, 1.0);
        ASSERT_FLOAT_EQ(o.at<float>(3, 3), 4.f);
    }
    done = true;
    resetter.join();
}
