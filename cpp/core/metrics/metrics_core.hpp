// The counters behind a pipeline's metrics: frame, inference and drop rates,
// drop totals, the in-flight count and the latency rings of the five stages,
// with a frozen flag that makes every update hook a no-op during a pause.
//
// The pipeline's worker calls the update hooks, reset() and the frozen flag;
// any thread calls read() and set_inflight(). Totals and the in-flight count
// are atomics, each counter and ring is indivisible on its own, so no call
// races another. Hooks read no clock; time arithmetic and sorting happen in
// read().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/metrics/latency_ring.hpp"
#include "core/metrics/rolling_counter.hpp"

namespace nolu {

enum class MetricStage { decode = 0, rectify, inference, postprocess, worker_loop };

inline constexpr std::array<std::string_view, 5> kMetricStageNames = {"decode", "rectify", "inference",
                                                                        "postprocess", "worker_loop"};

// The stage of an exact, case-sensitive name; nullopt for any other name.
std::optional<MetricStage> metric_stage_from_name(std::string_view name) noexcept;

// One live reading, in the order the record lists its fields.
struct MetricsReading {
    double camera_fps = 0.0;
    double inference_fps = 0.0;
    int64_t camera_drops = 0;
    int64_t output_drops = 0;
    double camera_drops_per_s = 0.0;
    double output_drops_per_s = 0.0;
    int64_t decode_p50_us = 0;
    int64_t rectify_p50_us = 0;
    int64_t inference_p50_us = 0;
    int64_t inference_p95_us = 0;
    int64_t postprocess_p50_us = 0;
    int64_t worker_loop_p50_us = 0;
    int64_t worker_loop_p95_us = 0;
    int64_t inference_in_flight = 0;
};

class MetricsCore {
public:
    static constexpr double kAlpha = 0.85;
    static constexpr std::size_t kRingCapacity = 256;

    // nullptr takes default_metrics_clock().
    explicit MetricsCore(std::shared_ptr<const SecondsClock> clock = nullptr);

    MetricsCore(const MetricsCore&) = delete;
    MetricsCore& operator=(const MetricsCore&) = delete;

    // Update hooks: each does nothing while frozen.
    void on_camera_frame() noexcept;
    void on_inference_done() noexcept;
    void on_camera_drop(int64_t n = 1) noexcept;
    void on_output_drop(int64_t n = 1) noexcept;
    void set_inflight(int64_t n) noexcept;
    void add_latency(MetricStage stage, int64_t us);
    // Unknown stage names are ignored; returns whether the name was known.
    bool add_latency(std::string_view stage, int64_t us);

    // A live reading; rolls counter windows and re-sorts changed rings.
    MetricsReading read();

    // Zeroes the drop totals, then resets the four counters and the five rings.
    // Leaves the in-flight count and the frozen flag alone; works while frozen.
    void reset();

    bool frozen() const noexcept { return frozen_.load(std::memory_order_acquire); }
    void set_frozen_flag(bool frozen) noexcept { frozen_.store(frozen, std::memory_order_release); }

    int64_t camera_drops() const noexcept { return camera_drops_.load(std::memory_order_relaxed); }
    int64_t output_drops() const noexcept { return output_drops_.load(std::memory_order_relaxed); }
    int64_t inflight() const noexcept { return inflight_.load(std::memory_order_relaxed); }

    const std::shared_ptr<RollingCounter>& camera_rate() const noexcept { return camera_rate_; }
    const std::shared_ptr<RollingCounter>& inference_rate() const noexcept { return inference_rate_; }
    const std::shared_ptr<RollingCounter>& camera_drops_rate() const noexcept { return camera_drops_rate_; }
    const std::shared_ptr<RollingCounter>& output_drops_rate() const noexcept { return output_drops_rate_; }
    const std::shared_ptr<LatencyRing>& ring(MetricStage stage) const noexcept {
        return rings_[static_cast<std::size_t>(stage)];
    }

private:
    std::shared_ptr<RollingCounter> camera_rate_;
    std::shared_ptr<RollingCounter> inference_rate_;
    std::atomic<int64_t> camera_drops_{0};
    std::atomic<int64_t> output_drops_{0};
    std::shared_ptr<RollingCounter> camera_drops_rate_;
    std::shared_ptr<RollingCounter> output_drops_rate_;
    std::atomic<int64_t> inflight_{0};
    std::array<std::shared_ptr<LatencyRing>, 5> rings_;
    std::atomic<bool> frozen_{false};
};

}  // namespace nolu
