/*
 * Turns one image into a four-dimensional network input. blob_from_image validates its arguments,
 * fits the image to the target size and then takes one of two routes: an 8-bit image bound for a
 * float32 NCHW blob goes through per-channel lookup tables, and other combinations are converted
 * if needed and then split or copied into the blob. Red and blue change places only in that last
 * step, so mean and scale are put into image order beforehand.
 */
#include "core/inference/blob.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nolu {

namespace {

// When the size already matches, the image itself is returned, so the result may share the
// caller's pixels and must not be written to. CropCenter covers the target and cuts the excess,
// Letterbox fits inside it and pads with zeros, and otherwise each axis is stretched on its own.
cv::Mat fit_to_size(const cv::Mat& image, cv::Size size, BlobPadding mode) {
    const cv::Size img = image.size();
    if (size == img) return image;
    cv::Mat out;
    if (mode == BlobPadding::CropCenter) {
        // The larger ratio makes the image cover the target. For 640x480 into 320x320 it is 0.667,
        // which gives 427x320, and the crop starts at column 53.
        const float f = std::max(size.width / static_cast<float>(img.width), size.height / static_cast<float>(img.height));
        cv::resize(image, out, cv::Size(), f, f, cv::INTER_LINEAR);
        const int x = static_cast<int>(0.5 * (out.cols - size.width));
        const int y = static_cast<int>(0.5 * (out.rows - size.height));
        // Rounding of the scaled size can leave a pixel short: never read past it.
        const cv::Rect crop = cv::Rect(x, y, size.width, size.height) & cv::Rect(0, 0, out.cols, out.rows);
        if (crop.size() != size) {
            cv::Mat padded;
            // The missing columns or rows are added as zeros on the right and at the bottom, so
            // the result has exactly the requested size.
            cv::copyMakeBorder(out(crop), padded, 0, size.height - crop.height, 0, size.width - crop.width,
                               cv::BORDER_CONSTANT);
            return padded;
        }
        return out(crop);
    }
    if (mode == BlobPadding::Letterbox) {
        // The smaller ratio keeps the whole image inside. For 640x480 into 320x320 it is 0.5,
        // which gives 320x240 with 40 rows of padding above and below.
        const float f = std::min(size.width / static_cast<float>(img.width), size.height / static_cast<float>(img.height));
        // Truncation could give a side of 0, which resize refuses: 1000x1 into 100x100 scales the
        // height to 0.1, and the floor raises it to 1.
        const int rh = std::max(1, static_cast<int>(img.height * f));
        const int rw = std::max(1, static_cast<int>(img.width * f));
        cv::resize(image, out, cv::Size(rw, rh), 0, 0, cv::INTER_LINEAR);
        const int top = (size.height - rh) / 2;
        const int left = (size.width - rw) / 2;
        // The bottom and right take whatever is left, so an odd gap of 5 rows becomes 2 above and
        // 3 below.
        cv::copyMakeBorder(out, out, top, size.height - top - rh, left, size.width - left - rw, cv::BORDER_CONSTANT);
        return out;
    }
    cv::resize(image, out, size, 0, 0, cv::INTER_LINEAR);
    return out;
}

// value -> blob value for each channel of an 8-bit image (nch rows of 256),
// computed by the general conversion itself on a ramp of the 256 possible
// values, so the table path below gives bit-identical results.
cv::Mat channel_tables(int nch, const cv::Scalar& mean, const cv::Scalar& scale) {
    cv::Mat ramp(1, 256, CV_8UC(nch));
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < nch; ++c) ramp.ptr<uint8_t>(0)[v * nch + c] = static_cast<uint8_t>(v);
    cv::Mat f;
    ramp.convertTo(f, CV_32F);
    cv::subtract(f, mean, f);
    cv::multiply(f, scale, f);
    cv::Mat tables;
    // With one row per channel, the pixel value itself is the index into a plain array of 256
    // floats.
    cv::transpose(f.reshape(1, 256), tables);  // 256 x nch -> nch x 256
    return tables;
}

// The common case of network input (8-bit image, float32 NCHW blob) in one
// pass: each pixel is looked up and written straight into its planes, with no
// intermediate float image. One thread: the pass is memory-bound, and the
// engine's threads are busy with the previous frame meanwhile.
void nchw_from_eight_bit(const cv::Mat& img, const cv::Mat& tables, bool swap, cv::Mat& blob) {
    const int nch = img.channels(), h = img.rows, w = img.cols;
    std::vector<float*> planes(nch);
    for (int c = 0; c < nch; ++c) planes[c] = blob.ptr<float>(0, c);
    // Swapping the destination pointers is the whole red and blue swap. The tables stay indexed by
    // source channel, so they must be built from mean and scale in image order.
    if (swap) std::swap(planes[0], planes[2]);
    for (int y = 0; y < h; ++y) {
        // The row pointer is fetched afresh each time because a centre crop is a view whose rows
        // are not adjacent in memory.
        const uint8_t* src = img.ptr<uint8_t>(y);
        // The blob was allocated in one piece by the caller, so row y of a plane starts y * w
        // floats in.
        const std::size_t row = static_cast<std::size_t>(y) * w;
        if (nch == 3) {
            const float *t0 = tables.ptr<float>(0), *t1 = tables.ptr<float>(1), *t2 = tables.ptr<float>(2);
            float *d0 = planes[0] + row, *d1 = planes[1] + row, *d2 = planes[2] + row;
            for (int x = 0; x < w; ++x, src += 3) {
                d0[x] = t0[src[0]];
                d1[x] = t1[src[1]];
                d2[x] = t2[src[2]];
            }
            continue;
        }
        for (int c = 0; c < nch; ++c) {
            const float* t = tables.ptr<float>(c);
            float* dst = planes[c] + row;
            for (int x = 0; x < w; ++x) dst[x] = t[src[x * nch + c]];
        }
    }
}

}  // namespace

cv::Mat blob_from_image(const cv::Mat& image, const BlobParams& params) {
    if (params.ddepth != CV_32F && params.ddepth != CV_8U)
        throw std::invalid_argument("blob depth must be CV_32F or CV_8U");
    if (image.empty() || image.dims != 2) throw std::invalid_argument("blob input must be a non-empty 2-D image");
    if (image.depth() != CV_8U && image.depth() != CV_32F)
        throw std::invalid_argument("blob input must be an 8-bit or float32 image");
    const int nch = image.channels();
    if (nch != 1 && nch != 3 && nch != 4)
        throw std::invalid_argument("blob input must have 1, 3 or 4 channels; got " + std::to_string(nch));
    if (params.size.width < 0 || params.size.height < 0)
        throw std::invalid_argument("blob size must not be negative");
    // A single zero side is refused, because only (0, 0) stands for the image's own size.
    if ((params.size.width == 0) != (params.size.height == 0))
        throw std::invalid_argument("blob size must be (0, 0) or have both sides positive");
    if (params.ddepth == CV_8U && (params.scalefactor != cv::Scalar::all(1.0) || params.mean != cv::Scalar()))
        throw std::invalid_argument("an 8-bit blob supports neither scaling nor mean subtraction");
    if (params.ddepth == CV_8U && image.depth() != CV_8U)
        throw std::invalid_argument("an 8-bit blob needs an 8-bit image");
    if (params.datalayout != BlobLayout::NCHW && params.datalayout != BlobLayout::NHWC)
        throw std::invalid_argument("unsupported blob data layout");

    const cv::Size size = params.size == cv::Size() ? image.size() : params.size;
    cv::Mat img = fit_to_size(image, size, params.paddingmode);

    // mean and scale are given in blob order; the image is still in its own
    // channel order, so swap them along with the channels.
    cv::Scalar mean = params.mean;
    cv::Scalar scale = params.scalefactor;
    // A one-channel image ignores swapRB, as it has no channel 2 to swap with.
    const bool swap = params.swapRB && nch >= 3;
    if (swap) {
        // For a blob-order mean of (10, 20, 30), image channel 0 ends up in blob plane 2, so it
        // must have 30 subtracted.
        std::swap(mean[0], mean[2]);
        std::swap(scale[0], scale[2]);
    }
    if (params.ddepth == CV_32F && img.depth() == CV_8U && params.datalayout == BlobLayout::NCHW) {
        const int sz[] = {1, nch, img.rows, img.cols};
        cv::Mat blob(4, sz, CV_32F);
        nchw_from_eight_bit(img, channel_tables(nch, mean, scale), swap, blob);
        return blob;
    }
    if (params.ddepth == CV_32F) {
        // The arithmetic runs in a new Mat because img may still share the caller's pixels.
        cv::Mat f;
        img.convertTo(f, CV_32F);
        cv::subtract(f, mean, f);
        cv::multiply(f, scale, f);
        img = f;
    }

    const int h = img.rows, w = img.cols;
    cv::Mat blob;
    if (params.datalayout == BlobLayout::NCHW) {
        const int sz[] = {1, nch, h, w};
        blob.create(4, sz, params.ddepth);
        std::vector<cv::Mat> planes(nch);
        // These are headers over the blob's own memory with the size and type split expects, so it
        // writes straight into the blob, and swapping two headers swaps the channels.
        for (int c = 0; c < nch; ++c) planes[c] = cv::Mat(h, w, params.ddepth, blob.ptr(0, c));
        if (swap) std::swap(planes[0], planes[2]);
        cv::split(img, planes);
    } else {
        const int sz[] = {1, h, w, nch};
        blob.create(4, sz, params.ddepth);
        // An interleaved header over the blob's memory lets the copy below fill the blob directly.
        cv::Mat view(h, w, CV_MAKETYPE(params.ddepth, nch), blob.ptr());
        if (swap) {
            std::vector<int> from_to;
            for (int c = 0; c < nch; ++c) {
                from_to.push_back(c);
                // With four channels the pairs are 0 to 2, 1 to 1, 2 to 0 and 3 to 3, so the
                // fourth channel stays in place.
                from_to.push_back(c == 0 ? 2 : c == 2 ? 0 : c);
            }
            cv::mixChannels(&img, 1, &view, 1, from_to.data(), nch);
        } else {
            img.copyTo(view);
        }
    }
    return blob;
}

}  // namespace nolu
