/*
 * Checks blob_from_image, which turns 8-bit images into float tensors, against expected values
 * worked out here one element at a time. The helpers make repeatable images, redo the reference
 * arithmetic and compare floats by their bits, so a result that is merely close fails. The tests
 * then vary channel order, channel count, memory stride, resizing and layout, and end with inputs
 * that must be refused with std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "core/inference/blob.hpp"

#include <opencv2/imgproc.hpp>

namespace {

// The upper bound of a uniform fill is exclusive, so 256 yields bytes from 0 to 255. The fixed
// seed gives the same image in each run, which keeps a failure repeatable.
cv::Mat random_bgr(int h, int w, uint64_t seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// The arithmetic of the reference: pixel and mean as float32, difference in
// float32, product with the scale in double, rounded to float32.
float expected_value(uint8_t p, double mean, double scale) {
    // The mean is rounded to float32 before the subtraction. Subtracting in double and rounding
    // afterwards could change the last bit and break the exact comparisons.
    const float diff = static_cast<float>(p) - static_cast<float>(mean);
    return static_cast<float>(static_cast<double>(diff) * scale);
}

// Unlike ==, this tells 0.0f from -0.0f.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(BlobFromImage, NchwSwapMeanScaleBitExact) {
    const cv::Mat img = random_bgr(7, 11, 3);
    nolu::BlobParams p;
    p.scalefactor = cv::Scalar(1 / 58.395, 1 / 57.12, 1 / 57.375, 0.0);  // R, G, B
    // Mean and scale follow the channel order of the blob, after the swap: 123.675 belongs to blob
    // channel 0, which is read from image channel 2.
    p.mean = cv::Scalar(123.675, 116.28, 103.53, 0.0);
    p.swapRB = true;
    const cv::Mat blob = nolu::blob_from_image(img, p);
    ASSERT_EQ(blob.dims, 4);
    ASSERT_EQ(blob.size[0], 1);
    ASSERT_EQ(blob.size[1], 3);
    ASSERT_EQ(blob.size[2], 7);
    ASSERT_EQ(blob.size[3], 11);
    ASSERT_EQ(blob.type(), CV_32F);
    ASSERT_TRUE(blob.isContinuous());
    int mismatches = 0;
    for (int c = 0; c < 3; ++c) {
        const int src = 2 - c;  // blob channel 0 is red, the image's channel 2
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 11; ++x) {
                // ptr(0, c) is the start of plane c. Indexing it with y * 11 + x needs rows
                // without padding, hence the continuity check above.
                const float got = blob.ptr<float>(0, c)[y * 11 + x];
                const float want = expected_value(img.at<cv::Vec3b>(y, x)[src], p.mean[c], p.scalefactor[c]);
                mismatches += !same_bits(got, want);
            }
    }
    EXPECT_EQ(mismatches, 0);
}

// Every 8-bit value in every channel, read through a strided view (a column
// band of a wider image), for the networks' parameter sets and channel counts.
TEST(BlobFromImage, EveryValueOfEveryChannelBitExact) {
    struct Case {
        int channels;
        bool swap;
        cv::Scalar mean, scale;
    };
    // Beyond common parameters, the sets cover a negative mean and scale, a fourth channel, and a
    // one-channel image with the swap requested, where nothing can be swapped.
    const Case cases[] = {
        {3, true, {123.675, 116.28, 103.53, 0.0}, {1 / 58.395, 1 / 57.12, 1 / 57.375, 0.0}},
        {3, true, {0.0, 0.0, 0.0, 0.0}, {1.0, 1.0, 1.0, 0.0}},
        {3, false, {10.5, -3.25, 200.0, 0.0}, {0.5, -2.0, 1e-3, 0.0}},
        {4, true, {1.0, 2.0, 3.0, 4.0}, {0.1, 0.2, 0.3, 0.4}},
        {1, true, {127.5, 0.0, 0.0, 0.0}, {1 / 127.5, 0.0, 0.0, 0.0}},
    };
    for (const Case& k : cases) {
        cv::Mat wide(16, 48 * k.channels, CV_8UC(k.channels));
        // i / channels is the pixel column and i % channels the channel. In the crop, which starts
        // at column 5, y * 16 + column runs from 5 to 260, so modulo 256 gives each byte value
        // once. The step of 37 sets the channels apart: the crop's first pixel is 5, 42, 79, so
        // reading a wrong channel shows.
        for (int y = 0; y < wide.rows; ++y)
            for (int i = 0; i < wide.cols * k.channels; ++i)
                wide.ptr<uint8_t>(y)[i] = static_cast<uint8_t>((y * 16 + i / k.channels + 37 * (i % k.channels)) % 256);
        const cv::Mat img = wide(cv::Rect(5, 0, 16, 16));  // 256 pixels, each value once per channel
        ASSERT_FALSE(img.isContinuous());
        nolu::BlobParams p;
        p.mean = k.mean;
        p.scalefactor = k.scale;
        p.swapRB = k.swap;
        const cv::Mat blob = nolu::blob_from_image(img, p);
        ASSERT_EQ(blob.size[1], k.channels);
        int mismatches = 0;
        for (int c = 0; c < k.channels; ++c) {
            // Only channels 0 and 2 trade places; 1 and 3 stay, and images with fewer than three
            // channels keep their order.
            const int src = (k.swap && k.channels >= 3 && c != 1 && c != 3) ? 2 - c : c;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const float got = blob.ptr<float>(0, c)[y * 16 + x];
                    const uint8_t v = img.ptr<uint8_t>(y)[x * k.channels + src];
                    mismatches += !same_bits(got, expected_value(v, k.mean[c], k.scale[c]));
                }
        }
        EXPECT_EQ(mismatches, 0) << "channels " << k.channels << " swap " << k.swap;
    }
}

// Resizing has to happen on the 8-bit pixels, rounding included, before the mean is subtracted.
// Converting to float first would keep fractions that the expected values do not have.
TEST(BlobFromImage, KeepsOrderWithoutSwapAndResizesEightBitFirst) {
    const cv::Mat img = random_bgr(8, 12, 5);
    nolu::BlobParams p;
    p.size = cv::Size(6, 4);
    p.mean = cv::Scalar(1.5, 2.5, 3.5, 0.0);
    const cv::Mat blob = nolu::blob_from_image(img, p);
    cv::Mat small;
    cv::resize(img, small, cv::Size(6, 4), 0, 0, cv::INTER_LINEAR);
    ASSERT_EQ(blob.size[2], 4);
    ASSERT_EQ(blob.size[3], 6);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x)
                ASSERT_TRUE(same_bits(blob.ptr<float>(0, c)[y * 6 + x],
                                      expected_value(small.at<cv::Vec3b>(y, x)[c], p.mean[c], 1.0)));
}

// With no mean set and the scale left alone, the bytes must arrive unchanged, and float holds 0 to
// 255 exactly, so plain equality is enough. Channels are interleaved: pixel (1, 2) starts at (1 *
// 10 + 2) * 3 = 36.
TEST(BlobFromImage, NhwcLayoutAndStridedInput) {
    const cv::Mat full = random_bgr(6, 20, 9);
    const cv::Mat half = full.colRange(10, 20);  // strided rows
    nolu::BlobParams p;
    p.swapRB = true;
    p.datalayout = nolu::BlobLayout::NHWC;
    const cv::Mat blob = nolu::blob_from_image(half, p);
    ASSERT_EQ(blob.size[1], 6);
    ASSERT_EQ(blob.size[2], 10);
    ASSERT_EQ(blob.size[3], 3);
    const float* data = blob.ptr<float>();
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(data[(y * 10 + x) * 3 + c], half.at<cv::Vec3b>(y, x)[2 - c]);
}

TEST(BlobFromImage, RefusesWhatItCannotUse) {
    nolu::BlobParams ok;
    nolu::BlobParams neg = ok;
    neg.size = cv::Size(-1, 4);
    // A size with just one zero side is refused, while the default size, used by the tests above,
    // keeps the image's own dimensions.
    nolu::BlobParams half_size = ok;
    half_size.size = cv::Size(0, 4);
    nolu::BlobParams u8_scaled = ok;
    u8_scaled.ddepth = CV_8U;
    u8_scaled.scalefactor = cv::Scalar::all(2.0);
    nolu::BlobParams f64 = ok;
    f64.ddepth = CV_64F;
    // A valid image, so that the throws in the loop below can only come from the parameters.
    const cv::Mat good = random_bgr(4, 4, 1);
    EXPECT_THROW(nolu::blob_from_image(cv::Mat(), ok), std::invalid_argument);
    EXPECT_THROW(nolu::blob_from_image(cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(1)), ok), std::invalid_argument);
    EXPECT_THROW(nolu::blob_from_image(cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(1)), ok), std::invalid_argument);
    for (const auto& bad : {neg, half_size, u8_scaled, f64}) EXPECT_THROW(nolu::blob_from_image(good, bad), std::invalid_argument);
}
