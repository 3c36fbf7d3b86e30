// The clock behind the metric rates: seconds as a double on a clock that never
// goes backwards. Counters take one at construction; tests hand them a
// ManualClock to drive time by hand.
#pragma once

#include <atomic>
#include <memory>

namespace nolu {

class SecondsClock {
public:
    virtual ~SecondsClock();
    virtual double now_s() const noexcept = 0;
};

// The host monotonic clock (CLOCK_MONOTONIC) in seconds.
class MonotonicSecondsClock final : public SecondsClock {
public:
    double now_s() const noexcept override;
};

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public SecondsClock {
public:
    explicit ManualClock(double t = 0.0) noexcept : t_(t) {}
    double now_s() const noexcept override { return t_.load(std::memory_order_acquire); }
    void set(double t) noexcept { t_.store(t, std::memory_order_release); }
    void advance(double dt) noexcept { t_.fetch_add(dt, std::memory_order_acq_rel); }

private:
    std::atomic<double> t_;
};

// The shared monotonic clock.
std::shared_ptr<const SecondsClock> monotonic_seconds_clock();

// The clock that counters built without an explicit clock take: the monotonic
// clock unless a test has installed another one. nullptr restores the
// monotonic clock. Counters keep the clock they were built with.
std::shared_ptr<const SecondsClock> default_metrics_clock();
void set_default_metrics_clock(std::shared_ptr<const SecondsClock> clock);

}  // namespace nolu
