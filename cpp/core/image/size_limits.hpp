// Image sizes OpenCV can take, checked before calling it: remap and
// filterSpeckles keep pixel coordinates in 16-bit integers (a larger side is
// an assertion in remap and a crash in filterSpeckles), and maps built for a
// calibration grow with the pixel count.
#pragma once

#include <string>

namespace nolu {

constexpr int kMaxImageSide = 32766;
// Per-eye maps of this size take about 0.8 GB; beyond that a request is a mistake.
constexpr long long kMaxImagePixels = 1LL << 26;

// Throws std::invalid_argument naming `what` when a side is above kMaxImageSide.
void check_image_sides(int width, int height, const std::string& what);
// The same, and the pixel count at most kMaxImagePixels: for sizes maps are built for.
void check_map_size(int width, int height, const std::string& what);

}  // namespace nolu
