/*
 * Cleans disparity maps, depth maps and point clouds. The filters check the channel layout, work
 * on a float32 form from as_float32 and build their result in separate memory. That float32 form
 * may share the caller's pixels, which is why they clone or allocate before writing. Only
 * TemporalSmoother carries state from call to call: its last output, guarded by a mutex, is
 * blended into the next frame.
 */
#include "core/filters/depth_filters.hpp"
#include "core/image/size_limits.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace nolu {

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void require_single_channel(const cv::Mat& m, const char* what) {
    if (m.channels() != 1) throw std::invalid_argument(std::string(what) + " must be a single-channel image");
}
}  // namespace

cv::Mat as_float32(const cv::Mat& m) {
    // The returned header shares its pixels with m, so a caller must clone it before writing.
    if (m.depth() == CV_32F) return m;
    cv::Mat out;
    m.convertTo(out, CV_MAKETYPE(CV_32F, m.channels()));
    return out;
}

void check_speckle_input(int width, int height, int max_speckle_size) {
    // A size of 0 or less means that no search will run, so a map of any side passes.
    if (max_speckle_size > 0) check_image_sides(width, height, "disparity map");
}

cv::Mat remove_disparity_speckles(const cv::Mat& disparity, int max_speckle_size, double max_diff) {
    require_single_channel(disparity, "disparity");
    check_speckle_input(disparity.cols, disparity.rows, max_speckle_size);  // before the copies below
    const cv::Mat src = as_float32(disparity);
    cv::Mat out = src.clone();
    if (src.empty() || max_speckle_size <= 0) return out;
    // OpenCV's speckle search runs on 16-bit fixed point (1/16 px); -16 marks
    // invalid samples so that they join no region.
    constexpr short kInvalid = -16;
    cv::Mat fixed(src.size(), CV_16SC1);
    for (int y = 0; y < src.rows; ++y) {
        const float* s = src.ptr<float>(y);
        short* f = fixed.ptr<short>(y);
        for (int x = 0; x < src.cols; ++x) {
            const float v = s[x];
            // Multiplying by 16 turns 10.5 px into 168. The cast saturates at 32767, so
            // disparities from about 2048 px up all compare as equal.
            f[x] = (std::isfinite(v) && v > 0.f) ? cv::saturate_cast<short>(v * 16.f) : kInvalid;
        }
    }
    // filterSpeckles works in place, so this copy is what tells a newly removed sample from one
    // that was invalid all along.
    cv::Mat before = fixed.clone();
    // The limit is scaled to the same fixed point, so 1.0 px becomes 16; a negative limit counts
    // as 0.
    cv::filterSpeckles(fixed, kInvalid, max_speckle_size, std::max(0.0, max_diff) * 16.0);
    for (int y = 0; y < src.rows; ++y) {
        const short* b = before.ptr<short>(y);
        const short* f = fixed.ptr<short>(y);
        // Only samples that have just turned invalid are zeroed. The others keep their original
        // float value from the clone, not the one rounded to 1/16 px.
        float* o = out.ptr<float>(y);
        for (int x = 0; x < src.cols; ++x)
            if (b[x] != kInvalid && f[x] == kInvalid) o[x] = 0.f;
    }
    return out;
}

cv::Mat median_disparity(const cv::Mat& disparity, int ksize) {
    require_single_channel(disparity, "disparity");
    // OpenCV's medianBlur accepts float32 images only with these two kernel sizes.
    if (ksize != 3 && ksize != 5) throw std::invalid_argument("median kernel size must be 3 or 5");
    const cv::Mat src = as_float32(disparity);
    cv::Mat out;
    // An image smaller than the kernel comes back unfiltered, still as a copy of its own.
    if (src.empty() || src.rows < ksize || src.cols < ksize) return src.clone();
    // NaN would poison the comparison sort; treat it as invalid (0) first.
    cv::Mat clean = src.clone();
    cv::patchNaNs(clean, 0.0);
    cv::medianBlur(clean, out, ksize);
    return out;
}

cv::Mat clamp_depth_range(const cv::Mat& depth, double min_m, double max_m) {
    require_single_channel(depth, "depth");
    const cv::Mat src = as_float32(depth);
    cv::Mat out(src.size(), CV_32FC1);
    for (int y = 0; y < src.rows; ++y) {
        const float* s = src.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < src.cols; ++x) {
            const float v = s[x];
            o[x] = (std::isfinite(v) && v >= min_m && v <= max_m) ? v : 0.f;
        }
    }
    return out;
}

cv::Mat crop_point_cloud(const cv::Mat& cloud, double min_z, double max_z) {
    // z > 0 is tested apart from the limits, so a zero or negative min_z still lets no point at z
    // = 0 through.
    auto keep = [&](float x, float y, float z) {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && z > 0.f && z >= min_z && z <= max_z;
    };
    if (cloud.channels() == 3) {
        const cv::Mat src = as_float32(cloud);
        cv::Mat out = src.clone();
        for (int r = 0; r < out.rows; ++r) {
            auto* p = out.ptr<cv::Vec3f>(r);
            for (int c = 0; c < out.cols; ++c)
                if (!keep(p[c][0], p[c][1], p[c][2])) p[c] = cv::Vec3f(kNaN, kNaN, kNaN);
        }
        return out;
    }
    if (cloud.channels() == 1 && cloud.cols == 3) {
        const cv::Mat src = as_float32(cloud);
        // Starting with zero rows but three columns means that a cloud with no surviving point is
        // still returned as a valid empty N x 3 matrix.
        cv::Mat out(0, 3, CV_32FC1);
        out.reserve(static_cast<size_t>(src.rows));
        for (int r = 0; r < src.rows; ++r) {
            const float* p = src.ptr<float>(r);
            if (keep(p[0], p[1], p[2])) out.push_back(src.row(r));
        }
        return out;
    }
    throw std::invalid_argument("point cloud must be H x W x 3 or N x 3");
}

cv::Mat TemporalSmoother::apply(const cv::Mat& current, double alpha, double delta) {
    require_single_channel(current, "disparity");
    const cv::Mat cur = as_float32(current);
    // The lock is held from reading the previous frame to storing the new one, so a reset from
    // another thread cannot fall in between.
    std::lock_guard lock(mu_);
    cv::Mat out = cur.clone();
    // On the first frame, or after a size change, the loop is skipped and the current frame
    // becomes both the output and the new state.
    if (!prev_.empty() && prev_.size() == cur.size()) {
        const float a = static_cast<float>(alpha);
        const float d = static_cast<float>(delta);
        for (int y = 0; y < cur.rows; ++y) {
            const float* c = cur.ptr<float>(y);
            const float* p = prev_.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < cur.cols; ++x) {
                const float cv_ = c[x], pv = p[x];
                const bool both_valid = std::isfinite(cv_) && cv_ > 0.f && std::isfinite(pv) && pv > 0.f;
                // With alpha 0.25 and delta 2, a current 10 and a previous 12 give 2.5 + 9 = 11.5.
                // With a previous 13 the gap is 3, so 10 passes unchanged.
                if (both_valid && std::fabs(cv_ - pv) <= d) o[x] = a * cv_ + (1.f - a) * pv;
            }
        }
    }
    prev_ = out.clone();  // the caller may write into what it got back
    return out;
}

void TemporalSmoother::reset() {
    std::lock_guard lock(mu_);
    prev_.release();
}

bool TemporalSmoother::has_state() const {
    std::lock_guard lock(mu_);
    return !prev_.empty();
}

}  // namespace nolu
