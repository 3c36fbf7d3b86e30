/*
 * Turns the native counters into Python records and can hold one record still. While live, a
 * request takes a reading from the shared core and builds a new record from it; while frozen, the
 * stored snapshot is handed out instead. The frozen flag lives in the core and the snapshot here,
 * so set_frozen changes both, in an order that lets a failed record build leave the state as it
 * was.
 */
#include "runtime/pipeline/metrics_collector.hpp"

#include "runtime/pipeline/pycall.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {
// The record class as the metrics module sees it at call time.
constexpr const char* kMetricsModule = "nolu_camera_sdk.pipeline.metrics";
}  // namespace

MetricsCollector::MetricsCollector() : core_(std::make_shared<MetricsCore>()), snapshot_(py::none()) {}

MetricsCollector::~MetricsCollector() = default;

py::object MetricsCollector::metrics() {
    // Both conditions are needed: the flag belongs to the core, which is also reachable through
    // core(), so it can be set while no snapshot exists. A live record is then served instead of
    // None.
    if (core_->frozen() && !snapshot_.is_none()) return snapshot_;
    return live_metrics();
}

py::object MetricsCollector::live_metrics() {
    // A single reading feeds every field, so the rates, totals and percentiles of one record
    // belong together.
    const MetricsReading r = core_->read();
    py::object cls = module_attr(kMetricsModule, "PipelineMetrics");
    py::float_ camera_fps(r.camera_fps), inference_fps(r.inference_fps),
        camera_drops_per_s(r.camera_drops_per_s), output_drops_per_s(r.output_drops_per_s);
    py::int_ camera_drops(r.camera_drops), output_drops(r.output_drops), decode_p50(r.decode_p50_us),
        rectify_p50(r.rectify_p50_us), inference_p50(r.inference_p50_us), inference_p95(r.inference_p95_us),
        postprocess_p50(r.postprocess_p50_us), worker_loop_p50(r.worker_loop_p50_us),
        worker_loop_p95(r.worker_loop_p95_us), inflight(r.inference_in_flight);
    return call_with_keywords(cls, {{"camera_fps", camera_fps},
                                    {"inference_fps", inference_fps},
                                    {"camera_drops", camera_drops},
                                    {"output_drops", output_drops},
                                    {"camera_drops_per_s", camera_drops_per_s},
                                    {"output_drops_per_s", output_drops_per_s},
                                    {"decode_p50_us", decode_p50},
                                    {"rectify_p50_us", rectify_p50},
                                    {"inference_p50_us", inference_p50},
                                    {"inference_p95_us", inference_p95},
                                    {"postprocess_p50_us", postprocess_p50},
                                    {"worker_loop_p50_us", worker_loop_p50},
                                    {"worker_loop_p95_us", worker_loop_p95},
                                    {"inference_in_flight", inflight}});
}

void MetricsCollector::set_frozen(bool frozen) {
    // Freezing twice must not take a second snapshot: callers keep seeing the values from the
    // first freeze.
    if (frozen == core_->frozen()) return;
    if (frozen) {
        snapshot_ = live_metrics();  // an error here leaves the collector live
        core_->set_frozen_flag(true);
    } else {
        snapshot_ = py::none();
        core_->set_frozen_flag(false);
    }
}

py::object MetricsCollector::frozen_snapshot() const { return snapshot_; }

}  // namespace nolu::rt
