// Host clocks as integer nanoseconds (time.monotonic_ns / time.time_ns).
#pragma once

#include <cstdint>

namespace nolu {

int64_t monotonic_ns() noexcept;
int64_t utc_ns() noexcept;

}  // namespace nolu
