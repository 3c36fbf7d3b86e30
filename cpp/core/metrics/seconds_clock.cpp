#include "core/metrics/seconds_clock.hpp"

#include <mutex>

#include "core/clock.hpp"
#include "core/sync/fork_epoch.hpp"

namespace nolu {

SecondsClock::~SecondsClock() = default;

double MonotonicSecondsClock::now_s() const noexcept { return static_cast<double>(monotonic_ns()) / 1e9; }

std::shared_ptr<const SecondsClock> monotonic_seconds_clock() {
    static const std::shared_ptr<const SecondsClock> clock = std::make_shared<MonotonicSecondsClock>();
    return clock;
}

namespace {
struct DefaultClockSlot {
    std::mutex& mu = make_fork_wide_mutex();  // a fork never copies it held
    std::shared_ptr<const SecondsClock> clock;
};
DefaultClockSlot& default_slot() {
    static DefaultClockSlot slot;
    return slot;
}
// Made as the library loads, before any thread could be inside their first
// initialisation when another forks: a child would find a function-local
// static's guard taken for good, and its first counter would wait for ever.
[[maybe_unused]] const bool g_monotonic_made = monotonic_seconds_clock() != nullptr;
[[maybe_unused]] const DefaultClockSlot& g_default_slot_made = default_slot();
}  // namespace

std::shared_ptr<const SecondsClock> default_metrics_clock() {
    DefaultClockSlot& s = default_slot();
    std::lock_guard lk(s.mu);
    return s.clock ? s.clock : monotonic_seconds_clock();
}

void set_default_metrics_clock(std::shared_ptr<const SecondsClock> clock) {
    DefaultClockSlot& s = default_slot();
    std::lock_guard lk(s.mu);
    s.clock = std::move(clock);
}

}  // namespace nolu
