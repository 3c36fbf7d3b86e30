/*
 * Refuses oversized images by throwing std::invalid_argument with the caller's name for the image,
 * its actual size and the limit. check_map_size tests the sides first and the area second.
 */
#include "core/image/size_limits.hpp"

#include <stdexcept>

namespace nolu {

namespace {
std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }
}  // namespace

void check_image_sides(int width, int height, const std::string& what) {
    if (width > kMaxImageSide || height > kMaxImageSide)
        throw std::invalid_argument(what + " is " + size_text(width, height) + "; OpenCV takes at most " +
                                    std::to_string(kMaxImageSide) + " px a side");
}

void check_map_size(int width, int height, const std::string& what) {
    check_image_sides(width, height, what);
    // Both sides can pass and the area still fail: 32766 x 2048 is 67,104,768 and stays under the
    // limit of 67,108,864, but 32766 x 2049 does not.
    if (static_cast<long long>(width) * height > kMaxImagePixels)
        throw std::invalid_argument(what + " is " + size_text(width, height) + "; at most " +
                                    std::to_string(kMaxImagePixels) + " pixels are supported");
}

}  // namespace nolu
