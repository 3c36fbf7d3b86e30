/*
 * Decodes camera payloads, JPEG or raw YUYV, into BGR or grey images and checks size, type and
 * pixel values against known inputs. JPEG data is made here with encode_jpeg and compared within
 * tolerances, as it is lossy; YUYV bytes are written by hand, so grey values can be checked
 * exactly. The two directions fail differently: a payload that cannot be decoded gives an empty
 * image, while an image that cannot be encoded throws. Sizes are passed for YUYV only, because a
 * JPEG carries its own.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/sources/frame_codec.hpp"

namespace {
// Blue rises by 4 per column and green by 4 per row, which keeps JPEG errors small. Up to 64
// pixels a side nothing wraps: the last value is 63 * 4 = 252.
cv::Mat gradient_bgr(int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 4 % 256, y * 4 % 256, 128);
    return img;
}
}  // namespace

TEST(FrameCodec, FourccNames) {
    using nolu::PixelFormat;
    // Letter case does not matter, and YUY2 and YUYV name the same format. An unknown or empty
    // code gives no value instead of a default.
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
    // The limit holds for the worst single channel value, not for the average.
    EXPECT_LT(cv::norm(a, src, cv::NORM_INF), 24.0);
    // Each decode must own its pixels, so that a caller can keep or change one frame while the
    // next is decoded.
    EXPECT_NE(a.data, b.data);
}

TEST(FrameCodec, DamagedPayloadsGiveEmpty) {
    const auto jpg = nolu::encode_jpeg(gradient_bgr(32, 16));
    const std::vector<uint8_t> junk(100, 0x42);
    // The three failures are bytes without a JPEG start marker, a JPEG cut off after 10 bytes, and
    // no data at all.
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
    // The tolerance covers video-range luma: stretching 16..235 to 0..255 turns 128 into about
    // 130.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], 128, 3);
}

TEST(FrameCodec, EncodeRefusesWrongImages) {
    EXPECT_THROW(nolu::encode_jpeg(cv::Mat()), std::invalid_argument);
    EXPECT_THROW(nolu::encode_jpeg(cv::Mat(4, 4, CV_32FC1, 0.f)), std::invalid_argument);
}

// A reduced or grey decode is what a full decode resized and converted gives,
// up to JPEG's own rounding; every reduction other than 1, 2 or 4 is refused.
TEST(FrameCodec, ShapedJpegDecodes) {
    const cv::Mat src = gradient_bgr(64, 32);
    const auto jpg = nolu::encode_jpeg(src, 95);
    const cv::Mat full = nolu::decode_frame_bgr(jpg.data(), jpg.size(), nolu::PixelFormat::Mjpg);
    struct Case {
        int reduction;
        bool grey;
    };
    // Colour at reduction 1 is missing from this list because the default options at the end of
    // the test cover it.
    for (const Case c : {Case{1, true}, Case{2, false}, Case{2, true}, Case{4, false}, Case{4, true}}) {
        SCOPED_TRACE(std::to_string(c.reduction) + (c.grey ? " grey" : " colour"));
        const cv::Mat got =
            nolu::decode_frame(jpg.data(), jpg.size(), nolu::PixelFormat::Mjpg, 0, 0, {c.reduction, c.grey});
        ASSERT_EQ(got.size(), cv::Size(64 / c.reduction, 32 / c.reduction));
        ASSERT_EQ(got.type(), c.grey ? CV_8UC1 : CV_8UC3);
        cv::Mat want;
        // Area interpolation averages each block of source pixels, which is the closest match to a
        // JPEG decoded at reduced scale.
        cv::resize(full, want, got.size(), 0, 0, cv::INTER_AREA);
        if (c.grey) cv::cvtColor(want, want, cv::COLOR_BGR2GRAY);
        // Dividing the L1 norm by the number of channel values gives the mean error, so a few
        // larger differences at sharp edges do not fail the test.
        EXPECT_LT(cv::norm(got, want, cv::NORM_L1) / static_cast<double>(got.total() * got.channels()), 4.0);
    }
    // 8 is refused even though OpenCV itself can decode a JPEG at one eighth.
    for (int bad : {0, 3, 8})
        EXPECT_TRUE(nolu::decode_frame(jpg.data(), jpg.size(), nolu::PixelFormat::Mjpg, 0, 0, {bad, false}).empty());
    // Default options must give exactly what decode_frame_bgr gives, with no tolerance.
    const cv::Mat same = nolu::decode_frame(jpg.data(), jpg.size(), nolu::PixelFormat::Mjpg, 0, 0, {});
    EXPECT_EQ(cv::norm(same, full, cv::NORM_INF), 0.0);
}

TEST(FrameCodec, ShapedYuyvDecodes) {
    // Luma ramps across the row, chroma neutral: grey is the Y bytes, reduced is their box average.
    const int w = 8, h = 4;
    std::vector<uint8_t> yuyv(w * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Luma sits in the even bytes and chroma in the odd ones. The largest value is 16 * 7
            // + 3 = 115, so nothing overflows a byte.
            yuyv[(y * w + x) * 2] = static_cast<uint8_t>(16 * x + y);
            yuyv[(y * w + x) * 2 + 1] = 128;
        }
    const cv::Mat grey = nolu::decode_frame(yuyv.data(), yuyv.size(), nolu::PixelFormat::Yuyv, w, h, {1, true});
    ASSERT_EQ(grey.size(), cv::Size(w, h));
    ASSERT_EQ(grey.type(), CV_8UC1);
    // Grey has to be the stored Y byte, here 82, without the range stretch that a detour through
    // BGR would bring.
    EXPECT_EQ(grey.at<uint8_t>(2, 5), 16 * 5 + 2);
    const cv::Mat half = nolu::decode_frame(yuyv.data(), yuyv.size(), nolu::PixelFormat::Yuyv, w, h, {2, true});
    ASSERT_EQ(half.size(), cv::Size(w / 2, h / 2));
    // Pixel (1, 2) of the half-size image covers rows 2 and 3 and columns 4 and 5: 66, 82, 67 and
    // 83, whose mean is 74.5. The tolerance of 1 allows rounding either way.
    EXPECT_NEAR(half.at<uint8_t>(1, 2), (16 * 4 + 16 * 5 + 2 + 3) / 2.0, 1.0);
    const cv::Mat colour = nolu::decode_frame(yuyv.data(), yuyv.size(), nolu::PixelFormat::Yuyv, w, h, {2, false});
    ASSERT_EQ(colour.size(), cv::Size(w / 2, h / 2));
    EXPECT_EQ(colour.type(), CV_8UC3);
}
