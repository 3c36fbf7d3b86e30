// The Linux backend's map from the catalogue's canonical control names to
// V4L2 control ids. The catalogue stays platform-neutral; this is the only
// place that knows the ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nolu::cameras {

std::optional<uint32_t> v4l2_control_id(std::string_view canonical_name);

}  // namespace nolu::cameras
