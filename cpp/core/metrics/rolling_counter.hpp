// A smoothed event rate: the writer only adds to a count; the reader rolls a
// window of at least kWindowS seconds and blends its rate into an
// exponentially weighted average.
//
// One writer thread calls tick() and reset(); any thread calls rate(), count()
// and state(). Each call is indivisible with respect to the others: tick() is
// one atomic addition, the reader side runs under a short lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/sync/fork_epoch.hpp"

#include "core/metrics/seconds_clock.hpp"

namespace nolu {

class RollingCounter {
public:
    // Least time between two window rollovers.
    static constexpr double kWindowS = 1.0 / 3.0;

    // nullptr takes default_metrics_clock(). Reads the clock once.
    explicit RollingCounter(double alpha = 0.85, std::shared_ptr<const SecondsClock> clock = nullptr);

    RollingCounter(const RollingCounter&) = delete;
    RollingCounter& operator=(const RollingCounter&) = delete;

    void tick(int64_t n = 1) noexcept { count_.fetch_add(n, std::memory_order_relaxed); }

    // The smoothed rate in events per second; rolls the window when at least
    // kWindowS has passed since the last rollover (one blend over the whole
    // elapsed time). 0.0 until the first rollover.
    double rate();

    int64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

    // Back to the state after construction; the window restarts now.
    void reset();

    double alpha() const noexcept { return alpha_; }

    struct State {
        int64_t count;
        int64_t last_window_count;
        double last_window_t;
        double smoothed_rate;
    };
    // One consistent reading of every field.
    State state() const;

private:
    const double alpha_;
    const std::shared_ptr<const SecondsClock> clock_;
    std::atomic<int64_t> count_{0};

    mutable ForkResetMutex mu_;  // free in a forked child; guards the reader-side fields below
    int64_t last_window_count_ = 0;
    double last_window_t_;
    double smoothed_rate_ = 0.0;
};

}  // namespace nolu
