/*
 * Gathers a pipeline's events into counters, totals and latency rings and reads them out as one
 * record. Update hooks test the frozen flag first and then touch only their own counter, total or
 * ring. read() and reset() ignore the flag, so figures can still be queried or cleared during a
 * pause.
 */
#include "core/metrics/metrics_core.hpp"

namespace nolu {

std::optional<MetricStage> metric_stage_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kMetricStageNames.size(); ++i) {
        // The array index is cast straight to the enum, so kMetricStageNames must list the names
        // in MetricStage order.
        if (kMetricStageNames[i] == name) return static_cast<MetricStage>(i);
    }
    return std::nullopt;
}

MetricsCore::MetricsCore(std::shared_ptr<const SecondsClock> clock) {
    // The default is resolved once here, so all four counters measure time on the same clock.
    if (!clock) clock = default_metrics_clock();
    camera_rate_ = std::make_shared<RollingCounter>(kAlpha, clock);
    inference_rate_ = std::make_shared<RollingCounter>(kAlpha, clock);
    camera_drops_rate_ = std::make_shared<RollingCounter>(kAlpha, clock);
    output_drops_rate_ = std::make_shared<RollingCounter>(kAlpha, clock);
    for (auto& r : rings_) r = std::make_shared<LatencyRing>(kRingCapacity);
}

void MetricsCore::on_camera_frame() noexcept {
    if (frozen()) return;
    camera_rate_->tick();
}

void MetricsCore::on_inference_done() noexcept {
    if (frozen()) return;
    inference_rate_->tick();
}

void MetricsCore::on_camera_drop(int64_t n) noexcept {
    if (frozen()) return;
    // The total and the rate counter are updated separately, so a concurrent read() may see the
    // new total before the rate counter has the drop.
    camera_drops_.fetch_add(n, std::memory_order_relaxed);
    camera_drops_rate_->tick(n);
}

void MetricsCore::on_output_drop(int64_t n) noexcept {
    if (frozen()) return;
    output_drops_.fetch_add(n, std::memory_order_relaxed);
    output_drops_rate_->tick(n);
}

void MetricsCore::set_inflight(int64_t n) noexcept {
    if (frozen()) return;
    inflight_.store(n, std::memory_order_relaxed);
}

void MetricsCore::add_latency(MetricStage stage, int64_t us) {
    if (frozen()) return;
    ring(stage)->add(us);
}

bool MetricsCore::add_latency(std::string_view stage, int64_t us) {
    const auto s = metric_stage_from_name(stage);
    if (!s) return false;
    add_latency(*s, us);
    // True means only that the name is known; while frozen the value is still discarded.
    return true;
}

// The fields are fetched one after another, so the record is not a snapshot of a single instant.
// Calling this also moves the rate counters on, since rate() closes a window once it is long
// enough.
MetricsReading MetricsCore::read() {
    MetricsReading r;
    r.camera_fps = camera_rate_->rate();
    r.inference_fps = inference_rate_->rate();
    r.camera_drops = camera_drops();
    r.output_drops = output_drops();
    r.camera_drops_per_s = camera_drops_rate_->rate();
    r.output_drops_per_s = output_drops_rate_->rate();
    r.decode_p50_us = ring(MetricStage::decode)->percentile(0.5);
    r.rectify_p50_us = ring(MetricStage::rectify)->percentile(0.5);
    r.inference_p50_us = ring(MetricStage::inference)->percentile(0.5);
    // Reuses the sort made for the median just above unless a new latency arrived in between.
    r.inference_p95_us = ring(MetricStage::inference)->percentile(0.95);
    r.postprocess_p50_us = ring(MetricStage::postprocess)->percentile(0.5);
    r.worker_loop_p50_us = ring(MetricStage::worker_loop)->percentile(0.5);
    r.worker_loop_p95_us = ring(MetricStage::worker_loop)->percentile(0.95);
    r.inference_in_flight = inflight();
    return r;
}

// Each part is cleared on its own, so a read() running at the same time can mix old and zeroed
// figures.
void MetricsCore::reset() {
    camera_drops_.store(0, std::memory_order_relaxed);
    output_drops_.store(0, std::memory_order_relaxed);
    camera_rate_->reset();
    inference_rate_->reset();
    camera_drops_rate_->reset();
    output_drops_rate_->reset();
    for (auto& r : rings_) r->reset();
}

}  // namespace nolu
