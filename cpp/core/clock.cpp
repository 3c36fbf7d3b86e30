/*
 * Reads two system clocks through one helper that folds seconds and nanoseconds into a single
 * count.
 */
#include "core/clock.hpp"

#include <ctime>

namespace nolu {

namespace {
int64_t read(clockid_t id) noexcept {
    timespec ts{};
    clock_gettime(id, &ts);
    // The cast comes first so that the multiplication is done in 64 bits.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

int64_t monotonic_ns() noexcept { return read(CLOCK_MONOTONIC); }
int64_t utc_ns() noexcept { return read(CLOCK_REALTIME); }

}  // namespace nolu
