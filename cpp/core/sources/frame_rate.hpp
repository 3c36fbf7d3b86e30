// The frame interval of a capture rate, checked once where a rate enters (a
// live source's constructor), so that the pacing arithmetic downstream never
// divides by zero or wraps.
#pragma once

#include <cstdint>

namespace nolu {

// Longest frame interval a source paces (about 31 years): far beyond any
// camera, and small enough that start + a few intervals stays within int64 ns.
constexpr int64_t kMaxFrameIntervalNs = 1'000'000'000'000'000'000;

// round(1e9 / fps) in ns. Throws std::invalid_argument when `fps` is not a
// finite positive number, when the interval rounds to 0 ns, or when it is
// longer than kMaxFrameIntervalNs.
int64_t frame_interval_ns(double fps);

}  // namespace nolu
