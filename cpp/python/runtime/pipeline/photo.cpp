// Photo mode: inference only for triggered snapshots.
#include <cmath>

#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

using namespace pipeline_detail;

py::object DepthPipeline::control_set(py::handle self, py::object name, py::object value) {
    py::object applied = owner_control_set(self, name, value);
    // Turning photo mode off drops a waiting trigger, which would otherwise still be pending when
    // the mode is next turned on. The test uses the applied value, not the requested one.
    if (str_equals(name, "photo_mode") && !truthy(applied)) snapshot_pending_ = false;
    return applied;
}

void DepthPipeline::trigger_snapshot(py::handle self) {
    require_here();
    if (!is_running()) {
        // With no worker to take a command, the flag is set directly. Outside photo mode the
        // trigger is dropped.
        if (truthy(control_value(self, "photo_mode"))) snapshot_pending_ = true;
        return;
    }
    cmd_queue_->put(make_command("_TriggerSnapshotCommand"));
}

// The mode is checked when the command is handled, not when it was queued. Triggers merge: three
// handled before the flag is cleared leave one pending snapshot.
void DepthPipeline::handle_trigger_snapshot(py::handle self) {
    if (truthy(control_value(self, "photo_mode")) && !snapshot_pending_.load()) snapshot_pending_ = true;
}

py::object DepthPipeline::get_snapshot(py::object timeout) {
    require_here();
    auto now_s = [] { return static_cast<double>(monotonic_ns()) / 1e9; };
    std::optional<double> seconds;
    if (!timeout.is_none()) seconds = py::float_(timeout).cast<double>();
    const WaitLimit limit = wait_limit(seconds, NegativeTimeout::AsZero);
    std::optional<double> deadline;
    // Fixed once, so skipped packets do not extend the wait: with a 2 s timeout and an ordinary
    // packet after 0.5 s, the next get() receives about 1.5 s.
    if (!limit.unlimited) deadline = now_s() + limit.seconds;
    for (;;) {
        std::optional<double> remaining;
        if (deadline) {
            remaining = std::max(0.0, *deadline - now_s());
            if (*remaining == 0.0) return py::none();
        }
        py::object packet = get(remaining);
        if (packet.is_none()) return py::none();
        if (truthy(packet.attr("is_snapshot"))) return packet;
    }
}

}  // namespace nolu::rt
