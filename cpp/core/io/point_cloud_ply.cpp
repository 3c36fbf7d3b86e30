/*
 * Builds a binary PLY point cloud in memory and writes byte buffers to disk by way of a temporary
 * file. encode_ply passes over the points twice, first to count the usable ones for the header and
 * then to append their records. write_file_replacing knows nothing of the format and can store any
 * bytes.
 */
#include "core/io/point_cloud_ply.hpp"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace nolu {

namespace {
static_assert(std::endian::native == std::endian::little, "PLY output is written as the host's little-endian floats");

void append(std::vector<uint8_t>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// The error number is a parameter because cleanup calls made before the throw may overwrite errno.
[[noreturn]] void io_error(const std::string& what, const std::string& path, int err) {
    throw std::system_error(err, std::generic_category(), what + " " + path);
}
}  // namespace

std::vector<uint8_t> encode_ply(const cv::Mat& points, const cv::Mat& colors, std::size_t* count) {
    if (points.type() != CV_32FC3) throw std::invalid_argument("points must be an H x W x 3 float32 array");
    const bool coloured = !colors.empty();
    if (coloured && (colors.type() != CV_8UC3 || colors.size() != points.size()))
        throw std::invalid_argument("colors must be an 8-bit BGR image of the same height and width as points");

    // The header states the vertex count ahead of the data, so the points are counted first. This
    // test and the one in the writing loop must stay the same, or the count would not match the
    // records.
    std::size_t n = 0;
    for (int y = 0; y < points.rows; ++y) {
        const auto* p = points.ptr<cv::Vec3f>(y);
        for (int x = 0; x < points.cols; ++x)
            if (std::isfinite(p[x][0]) && std::isfinite(p[x][1]) && std::isfinite(p[x][2]) && p[x][2] > 0.0f) ++n;
    }
    std::string header = "ply\nformat binary_little_endian 1.0\n"
                         "comment metres, x right, y down, z forward from the rectified left camera\n"
                         "element vertex " + std::to_string(n) + "\n"
                         "property float x\nproperty float y\nproperty float z\n";
    // These properties must keep the order in which the record bytes are appended below: three
    // floats, then red, green, blue.
    if (coloured) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    header += "end_header\n";

    std::vector<uint8_t> out;
    // A record is 12 bytes of coordinates plus 3 of colour, so 1000 coloured points need 15000
    // bytes after the header.
    out.reserve(header.size() + n * (coloured ? 15 : 12));
    append(out, header.data(), header.size());
    for (int y = 0; y < points.rows; ++y) {
        const auto* p = points.ptr<cv::Vec3f>(y);
        const auto* c = coloured ? colors.ptr<cv::Vec3b>(y) : nullptr;
        for (int x = 0; x < points.cols; ++x) {
            const cv::Vec3f& v = p[x];
            if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && v[2] > 0.0f)) continue;
            append(out, &v[0], 3 * sizeof(float));
            if (coloured) {
                // OpenCV stores blue first, so the channels are swapped to the order the header
                // declares.
                const uint8_t rgb[3] = {c[x][2], c[x][1], c[x][0]};
                append(out, rgb, 3);
            }
        }
    }
    if (count) *count = n;
    return out;
}

void write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary file sits in the same directory because rename cannot move a file across file
    // systems. Mode "wb" empties any leftover from an earlier run.
    const std::string tmp = path + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) io_error("cannot write", path, errno);  // the caller's path: the temporary file is ours
    // An empty buffer skips fwrite, whose short count would otherwise have to be told apart from a
    // failure, and yields an empty file.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int write_err = errno;
    // fwrite may leave data in the stdio buffer, so an error such as a full disk may show up only
    // at this flush.
    const bool flushed = std::fflush(f) == 0;
    const int flush_err = errno;
    std::fclose(f);
    if (!written || !flushed) {
        ::unlink(tmp.c_str());
        io_error("cannot write", path, written ? flush_err : write_err);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink can change it; the old file at the path is left as it was.
        const int err = errno;
        ::unlink(tmp.c_str());
        io_error("cannot replace", path, err);
    }
}

}  // namespace nolu
