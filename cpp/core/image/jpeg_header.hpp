// Reads a JPEG's frame size from its headers without decoding anything, so a
// reader can refuse a frame before the decoder allocates what the frame
// header asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace nolu {

// (width, height) from the first start-of-frame segment (any SOFn), walking
// the marker segments from SOI; nullopt when `data` is not a JPEG, is cut
// before a frame header, or its segments do not chain up. A height of 0
// (the size given later by a DNL segment) is returned as it is.
std::optional<std::pair<int, int>> jpeg_frame_size(const uint8_t* data, std::size_t size) noexcept;

}  // namespace nolu
