// MetricsCollector: the pipeline's metrics as seen from Python. The counters
// live in nolu::MetricsCore (thread-safe on its own, usable without the GIL);
// this class adds the PipelineMetrics records and the snapshot served while
// frozen. Record building, set_frozen and metrics() need the GIL; the
// snapshot is touched only with it held.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <memory>

#include "core/metrics/metrics_core.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

class MetricsCollector {
public:
    MetricsCollector();
    ~MetricsCollector();

    MetricsCollector(const MetricsCollector&) = delete;
    MetricsCollector& operator=(const MetricsCollector&) = delete;

    // The counters; their hooks may be called without the GIL.
    MetricsCore& core() noexcept { return *core_; }
    const std::shared_ptr<MetricsCore>& core_ptr() const noexcept { return core_; }

    // The frozen snapshot, or a new live record.
    py::object metrics();
    // A new PipelineMetrics from a live reading (rolls windows, re-sorts rings).
    py::object live_metrics();
    // Freezing takes the snapshot first, then sets the flag; unfreezing drops
    // the snapshot first, then clears the flag. The current state: no effect.
    void set_frozen(bool frozen);
    // The snapshot, or None while live.
    py::object frozen_snapshot() const;

private:
    std::shared_ptr<MetricsCore> core_;
    py::object snapshot_;  // None while live
};

}  // namespace rt
}  // namespace nolu
