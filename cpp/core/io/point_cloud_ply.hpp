// Point clouds as PLY files (binary little-endian), readable by the usual
// viewers (MeshLab, CloudCompare, Open3D).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nolu {

// The PLY bytes of the points of `points` (H x W x 3 or N x 1 x 3 float32,
// metres) whose z is finite and positive: the pixels without depth (z = 0)
// carry no point. `colors` (same H x W, 8-bit BGR) adds red, green and blue
// properties; an empty Mat leaves them out. Throws std::invalid_argument for
// arrays of other shapes or types. `count`, when given, receives the number
// of points written.
std::vector<uint8_t> encode_ply(const cv::Mat& points, const cv::Mat& colors, std::size_t* count = nullptr);

// Writes `bytes` to `path` through a temporary file next to it that is renamed
// over `path` once complete, so a failed write never leaves a truncated file
// under the final name. Throws std::system_error with the errno value and a
// message naming `path` (never the temporary file).
void write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace nolu
