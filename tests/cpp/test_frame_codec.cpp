#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/sources/frame_codec.hpp"

namespace {
cv::Mat gradient_bgr(int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 4 % 256, y * 4 % 256, 128);
    return img;
}
}  // namespace

TEST(FrameCodec, FourccNames) {
    using nolu::PixelFormat;
    EXPECT_EQ(nolu::pixel_format_from_fourcc("MJPG"), PixelFormat::Mjpg);
    EXPECT_EQ(nolu::pixel_format_from_fourcc("mjpg"), PixelFormat::Mjpg);
    EXPECT_EQ(nolu::pixel_format_from_fourcc("YUY2"), PixelFormat::Yuyv);
    EXPECT_EQ(nolu::pixel_format_from_fourcc("yuyv"), PixelFormat::Yuyv);
    EXPECT_FALSE(nolu::pixel_format_from_fourcc("H264").has_value());
    EXPECT_FALSE(nolu::pixel_format_from_fourcc("").has_value());
}

TEST(FrameCodec, JpegRoundTripGivesFreshImages) {
    const cv::Mat src = gradient_bgr(64, 32);
    const auto jpg = nolu::encode_jpeg(src, 95);
    const cv::Mat a = nolu::decode_frame_bgr(jpg.data(), jpg.size(), nolu::PixelFormat::Mjpg);
    const cv::Mat b = nolu::decode_frame_bgr(jpg.data(), jpg.size(), nolu::PixelFormat::Mjpg);
    ASSERT_EQ(a.size(), src.size());
    ASSERT_EQ(a.type(), CV_8UC3);
    EXPECT_LT(cv::norm(a, src, cv::NORM_INF), 24.0);
    EXPECT_NE(a.data, b.data);
}

TEST(FrameCodec, DamagedPayloadsGiveEmpty) {
    const auto jpg = nolu::encode_jpeg(gradient_bgr(32, 16));
    const std::vector<uint8_t> junk(100, 0x42);
    EXPECT_TRUE(nolu::decode_frame_bgr(junk.data(), junk.size(), nolu::PixelFormat::Mjpg).empty());
    EXPECT_TRUE(nolu::decode_frame_bgr(jpg.data(), 10, nolu::PixelFormat::Mjpg).empty());
    EXPECT_TRUE(nolu::decode_frame_bgr(nullptr, 0, nolu::PixelFormat::Mjpg).empty());
    // YUYV: the length must match the frame size exactly.
    const std::vector<uint8_t> yuyv(8 * 4 * 2, 128);
    EXPECT_TRUE(nolu::decode_frame_bgr(yuyv.data(), yuyv.size() - 2, nolu::PixelFormat::Yuyv, 8, 4).empty());
    EXPECT_TRUE(nolu::decode_frame_bgr(yuyv.data(), yuyv.size(), nolu::PixelFormat::Yuyv, 0, 0).empty());
}

TEST(FrameCodec, YuyvDecodesToBgr) {
    // Y = 128, U = V = 128 is mid grey.
    const std::vector<uint8_t> yuyv(8 * 4 * 2, 128);
    const cv::Mat img = nolu::decode_frame_bgr(yuyv.data(), yuyv.size(), nolu::PixelFormat::Yuyv, 8, 4);
    ASSERT_EQ(img.size(), cv::Size(8, 4));
    ASSERT_EQ(img.type(), CV_8UC3);
    const cv::Vec3b px = img.at<cv::Vec3b>(2, 5);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], 128, 3);
}

TEST(FrameCodec, EncodeRefusesWrongImages) {
    EXPECT_THROW(nolu::encode_jpeg(cv::Mat()), std::invalid_argument);
    EXPECT_THROW(nolu::encode_jpeg(cv::Mat(4, 4, CV_32FC1, 0.f)), std::invalid_argument);
}
