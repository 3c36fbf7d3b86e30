/*
 * Translates a canonical control name to its V4L2 id by a linear search through a constant table,
 * matching the whole name exactly. A name with no entry gives an empty optional, so the caller has
 * to test the result before using the id.
 */
#include "core/cameras/v4l2_control_map.hpp"

#include <linux/videodev2.h>

#include <utility>

namespace nolu::cameras {

std::optional<uint32_t> v4l2_control_id(std::string_view canonical_name) {
    // Names and ids are compile-time constants, so the lookup allocates nothing and concurrent
    // calls need no lock.
    static constexpr std::pair<std::string_view, uint32_t> kIds[] = {
        {"auto_exposure", V4L2_CID_EXPOSURE_AUTO},
        {"exposure", V4L2_CID_EXPOSURE_ABSOLUTE},
        {"gain", V4L2_CID_GAIN},
        {"brightness", V4L2_CID_BRIGHTNESS},
        {"contrast", V4L2_CID_CONTRAST},
        {"saturation", V4L2_CID_SATURATION},
        {"hue", V4L2_CID_HUE},
        {"gamma", V4L2_CID_GAMMA},
        {"sharpness", V4L2_CID_SHARPNESS},
        {"white_balance_auto", V4L2_CID_AUTO_WHITE_BALANCE},
        {"white_balance", V4L2_CID_WHITE_BALANCE_TEMPERATURE},
        {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY},
        {"backlight_compensation", V4L2_CID_BACKLIGHT_COMPENSATION},
    };
    for (const auto& [name, id] : kIds)
        if (name == canonical_name) return id;
    return std::nullopt;
}

}  // namespace nolu::cameras
