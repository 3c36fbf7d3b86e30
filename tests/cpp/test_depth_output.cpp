/*
 * Turns small hand-made depth maps and point maps into colour images, PNG bytes and PLY bytes, and
 * checks the results down to single pixels and byte offsets. Depth maps go through an explicit or
 * automatic range before they are coloured, with black kept for pixels without depth. The encoders
 * return byte buffers in memory and throw invalid_argument for matrices of the wrong type or size.
 * Writing to disk is a separate step, tested with plain bytes of its own.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <unistd.h>

#include "core/io/depth_image.hpp"
#include "core/io/point_cloud_ply.hpp"

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(DepthImage, NoDepthIsBlackAndNearIsWarmerThanFar) {
    cv::Mat depth = (cv::Mat_<float>(1, 6) << 0.0f, -1.0f, kNaN, kInf, 0.5f, 4.0f);
    // The two valid depths sit exactly on the ends of the range. The first four columns cover the
    // ways of having no depth: zero, negative, NaN and infinite.
    cv::Mat c = nolu::colorize_depth(depth, 0.5, 4.0);
    ASSERT_EQ(c.type(), CV_8UC3);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(c.at<cv::Vec3b>(0, x), cv::Vec3b(0, 0, 0)) << x;
    const cv::Vec3b near = c.at<cv::Vec3b>(0, 4), far = c.at<cv::Vec3b>(0, 5);
    EXPECT_GT(near[2], near[0]);  // red over blue
    EXPECT_GT(far[0], far[2]);    // blue over red
    // The end colours must differ from black, or a valid pixel at the limit would look like one
    // without depth.
    EXPECT_NE(near, cv::Vec3b(0, 0, 0));
    EXPECT_NE(far, cv::Vec3b(0, 0, 0));
}

TEST(DepthImage, DepthsOutsideTheRangeTakeItsEndColours) {
    cv::Mat depth = (cv::Mat_<float>(1, 4) << 0.1f, 1.0f, 3.0f, 50.0f);
    cv::Mat c = nolu::colorize_depth(depth, 1.0, 3.0);
    // Each outside depth is compared with the pixel on the nearest limit in the same image, so the
    // test holds for any colour map.
    EXPECT_EQ(c.at<cv::Vec3b>(0, 0), c.at<cv::Vec3b>(0, 1));
    EXPECT_EQ(c.at<cv::Vec3b>(0, 3), c.at<cv::Vec3b>(0, 2));
}

TEST(DepthImage, AutomaticRangeIgnoresOutliersAndInvalidPixels) {
    cv::Mat depth(10, 10, CV_32F, cv::Scalar(2.0f));
    // The top row runs from 1.0 to 1.9 and nearly all the rest is 2.0. A plain maximum would
    // return 1000 and squeeze the real depths into almost one colour.
    for (int x = 0; x < 10; ++x) depth.at<float>(0, x) = 1.0f + 0.1f * x;
    depth.at<float>(5, 5) = 1000.0f;  // one far outlier
    depth.at<float>(6, 6) = kNaN;
    auto [lo, hi] = nolu::auto_depth_range(depth);
    EXPECT_GE(lo, 1.0);
    EXPECT_LE(hi, 2.0 + 1e-6);
    // With no valid pixel the upper end is 0, and colouring with the automatic range must cope
    // with that and give an all-black image.
    auto none = nolu::auto_depth_range(cv::Mat(3, 3, CV_32F, cv::Scalar(0.0f)));
    EXPECT_EQ(none.second, 0.0);
    // countNonZero takes one channel only, so reshape views the 3x3 colour image as 3x9 single
    // values.
    EXPECT_EQ(cv::countNonZero(nolu::colorize_depth(cv::Mat(3, 3, CV_32F, cv::Scalar(0.0f))).reshape(1)), 0);
}

TEST(DepthImage, PngRoundTripAndRefusedImages) {
    cv::Mat img(7, 5, CV_8UC3);
    cv::randu(img, 0, 255);
    auto png = nolu::encode_png(img);
    // PNG is lossless, so the difference must be exactly zero; the unchanged flag keeps imdecode
    // from converting the image on the way back.
    cv::Mat back = cv::imdecode(png, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::norm(back, img, cv::NORM_INF), 0.0);
    EXPECT_THROW(nolu::encode_png(cv::Mat(3, 3, CV_32F)), std::invalid_argument);
    EXPECT_THROW(nolu::encode_png(cv::Mat()), std::invalid_argument);
}

TEST(PointCloudPly, OnlyPointsWithDepthAreWrittenWithRgbColours) {
    cv::Mat pts(2, 2, CV_32FC3);
    pts.at<cv::Vec3f>(0, 0) = {0.1f, 0.2f, 1.5f};
    pts.at<cv::Vec3f>(0, 1) = {0.0f, 0.0f, 0.0f};  // no depth
    pts.at<cv::Vec3f>(1, 0) = {kNaN, 0.0f, 2.0f};
    pts.at<cv::Vec3f>(1, 1) = {-0.3f, 0.4f, 2.5f};
    cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
    std::size_t n = 0;
    auto bytes = nolu::encode_ply(pts, bgr, &n);
    ASSERT_EQ(n, 2u);
    const std::string text(bytes.begin(), bytes.end());
    const auto end = text.find("end_header\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(text.find("element vertex 2\n"), std::string::npos);
    EXPECT_NE(text.find("property uchar red\n"), std::string::npos);
    // The binary body starts right after the header. A vertex takes three 4-byte floats and three
    // colour bytes, 15 in all, so two vertices fill 30 bytes.
    const uint8_t* body = bytes.data() + end + std::strlen("end_header\n");
    ASSERT_EQ(bytes.size() - (end + std::strlen("end_header\n")), 2u * 15u);
    float xyz[3];
    // The second record starts at byte 15, which is not aligned for a float, so it is copied out.
    // It holds point (1, 1), since the two points between were skipped and the order is kept.
    std::memcpy(xyz, body + 15, sizeof xyz);
    EXPECT_EQ(xyz[0], -0.3f);
    EXPECT_EQ(xyz[2], 2.5f);
    EXPECT_EQ(body[15 + 12], 30);  // red first: BGR turned into RGB
    EXPECT_EQ(body[15 + 14], 10);

    // An empty colour matrix means a cloud without colour, so the header must not declare colour
    // properties.
    auto plain = nolu::encode_ply(pts, cv::Mat());
    EXPECT_EQ(std::string(plain.begin(), plain.end()).find("uchar"), std::string::npos);
    EXPECT_THROW(nolu::encode_ply(pts, cv::Mat(3, 3, CV_8UC3)), std::invalid_argument);
    EXPECT_THROW(nolu::encode_ply(cv::Mat(2, 2, CV_32FC1), cv::Mat()), std::invalid_argument);
}

TEST(PointCloudPly, FailedWriteLeavesNoFileBehind) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("nolu_ply_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string target = (dir / "cloud.ply").string();
    nolu::write_file_replacing(target, {1, 2, 3});
    EXPECT_EQ(fs::file_size(target), 3u);
    // After a successful write only the target may remain, without a ".part" file beside it.
    EXPECT_FALSE(fs::exists(target + ".part"));
    const std::string missing = (dir / "no_such_dir" / "cloud.ply").string();
    // A try block is used because the message is checked too: it must contain the path that could
    // not be written.
    try {
        nolu::write_file_replacing(missing, {1});
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_dir"), std::string::npos);
    }
    fs::remove_all(dir);
}
