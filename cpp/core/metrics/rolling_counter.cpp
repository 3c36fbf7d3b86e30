/*
 * Turns a running count into a smoothed rate per second, worked out when rate() is called and a
 * window has lasted long enough.
 */
#include "core/metrics/rolling_counter.hpp"

namespace nolu {

// last_window_t_ is initialised through clock_, so clock_ must stay declared before it in the
// class.
RollingCounter::RollingCounter(double alpha, std::shared_ptr<const SecondsClock> clock)
    : alpha_(alpha), clock_(clock ? std::move(clock) : default_metrics_clock()), last_window_t_(clock_->now_s()) {}

double RollingCounter::rate() {
    std::lock_guard lk(mu_);
    const double now = clock_->now_s();
    const double dt = now - last_window_t_;
    // Events in a window that is still too short are not lost; they count towards the next call
    // that closes it.
    if (dt < kWindowS) return smoothed_rate_;
    const int64_t count = count_.load(std::memory_order_relaxed);
    double inst = static_cast<double>(count - last_window_count_) / dt;
    if (!(inst > 0.0)) inst = 0.0;  // negative ticks, NaN
    if (smoothed_rate_ == 0.0) {
        smoothed_rate_ = inst;
    } else {
        // With alpha 0.85, a window at 30 per second after a smoothed 20 gives 25.5 + 3 = 28.5. A
        // smoothed rate of zero takes the new value whole instead of climbing towards it.
        smoothed_rate_ = alpha_ * inst + (1.0 - alpha_) * smoothed_rate_;
    }
    last_window_count_ = count;
    last_window_t_ = now;
    return smoothed_rate_;
}

void RollingCounter::reset() {
    std::lock_guard lk(mu_);
    count_.store(0, std::memory_order_relaxed);
    last_window_count_ = 0;
    last_window_t_ = clock_->now_s();
    smoothed_rate_ = 0.0;
}

RollingCounter::State RollingCounter::state() const {
    std::lock_guard lk(mu_);
    return {count_.load(std::memory_order_relaxed), last_window_count_, last_window_t_, smoothed_rate_};
}

}  // namespace nolu
