/*
 * Checks the rate before dividing and the interval before rounding, so llround only sees a value
 * that int64 can hold.
 */
#include "core/sources/frame_rate.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace nolu {

int64_t frame_interval_ns(double fps) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", fps);
    if (!std::isfinite(fps) || !(fps > 0))
        throw std::invalid_argument(std::string("fps must be a positive number; got ") + text);
    const double interval = 1e9 / fps;
    // llround takes halves away from zero, so exactly 0.5 ns still becomes 1.
    if (interval < 0.5)
        throw std::invalid_argument(std::string("fps ") + text + " is too high: its frame interval rounds to 0 ns");
    // Also catches a quotient that overflowed to infinity, as 1e-300 fps gives.
    if (interval > static_cast<double>(kMaxFrameIntervalNs))
        throw std::invalid_argument(std::string("fps ") + text + " is too low: its frame interval is beyond " +
                                    std::to_string(kMaxFrameIntervalNs) + " ns");
    return std::llround(interval);
}

}  // namespace nolu
