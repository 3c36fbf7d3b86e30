// Network input blobs from 8-bit images: OpenCV 4.8's Image2BlobParams /
// blobFromImageWithParams, which the OpenCV of this platform (4.6) lacks.
//
// Order of operations (the same as OpenCV 4.8): resize the image as it comes
// (8-bit) to `size`, convert to float32, subtract `mean` (float32 arithmetic),
// multiply by `scalefactor` (OpenCV's multiply by a scalar), then lay the
// channels out as N x C x H x W (or N x H x W x C), swapping red and blue when
// asked. `mean` and `scalefactor` are given in the blob's channel order.
// An 8-bit image becoming a float32 NCHW blob (the networks' input) takes one
// pass through a per-channel table of the 256 values, computed by the steps
// above, so both ways give the same bits.
#pragma once

#include <opencv2/core.hpp>

namespace nolu {

enum class BlobLayout { NCHW = 0, NHWC = 1 };
enum class BlobPadding { None = 0, CropCenter = 1, Letterbox = 2 };

struct BlobParams {
    cv::Scalar scalefactor = cv::Scalar::all(1.0);
    cv::Size size;  // (width, height); (0, 0) keeps the image size
    cv::Scalar mean;
    bool swapRB = false;
    int ddepth = CV_32F;  // CV_32F or CV_8U
    BlobLayout datalayout = BlobLayout::NCHW;
    BlobPadding paddingmode = BlobPadding::None;
};

// Throws std::invalid_argument for an image or parameters it cannot use
// (empty image, depth other than 8-bit or float32, 2 or more than 4 channels,
// negative size, an 8-bit blob asked to scale or subtract).
// The result is a new contiguous 4-D cv::Mat (1 x C x H x W for NCHW).
cv::Mat blob_from_image(const cv::Mat& image, const BlobParams& params);

}  // namespace nolu
