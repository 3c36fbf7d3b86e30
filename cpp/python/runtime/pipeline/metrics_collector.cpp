#include "runtime/pipeline/metrics_collector.hpp"

#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {
// The record class as the metrics module sees it at call time.
constexpr const char* kMetricsModule = "nolu_camera_sdk.pipeline.metrics";
}  // namespace

MetricsCollector::MetricsCollector() : core_(std::make_shared<MetricsCore>()), snapshot_(py::none()) {}

MetricsCollector::~MetricsCollector() = default;

py::object MetricsCollector::metrics() {
    if (core_->frozen() && !snapshot_.is_none()) return snapshot_;
    return live_metrics();
}

py::object MetricsCollector::live_metrics() {
    const MetricsReading r = core_->read();
    py::object cls = module_attr(kMetricsModule, "PipelineMetrics");
    return cls(py::arg("camera_fps") = r.camera_fps, py::arg("inference_fps") = r.inference_fps,
               py::arg("camera_drops") = r.camera_drops, py::arg("output_drops") = r.output_drops,
               py::arg("camera_drops_per_s") = r.camera_drops_per_s,
               py::arg("output_drops_per_s") = r.output_drops_per_s, py::arg("decode_p50_us") = r.decode_p50_us,
               py::arg("rectify_p50_us") = r.rectify_p50_us, py::arg("inference_p50_us") = r.inference_p50_us,
               py::arg("inference_p95_us") = r.inference_p95_us,
               py::arg("postprocess_p50_us") = r.postprocess_p50_us,
               py::arg("worker_loop_p50_us") = r.worker_loop_p50_us,
               py::arg("worker_loop_p95_us") = r.worker_loop_p95_us,
               py::arg("inference_in_flight") = r.inference_in_flight);
}

void MetricsCollector::set_frozen(bool frozen) {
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
