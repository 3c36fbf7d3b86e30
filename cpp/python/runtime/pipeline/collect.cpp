// Result collection, bypass packets and the output queue.
#include <cxxabi.h>

#include "runtime/errors.hpp"
#include "runtime/logging.hpp"
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pipeline/pycall.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

using namespace pipeline_detail;

// Collects finished inferences from the front of inflight_ and stops at the first unfinished one,
// without waiting. Packets therefore leave in submission order: if the second slot is done but the
// first is not, neither is emitted yet.
void DepthPipeline::drain_completed(py::handle self) {
    for (;;) {
        if (py::len(inflight_) == 0) return;
        py::object slot = inflight_[py::int_(0)];
        py::object future = slot.attr("future");
        if (!truthy(future.attr("done")())) return;
        // The slot leaves the queue before its result is read; otherwise a failed future would be
        // met again on each pass of the loop.
        inflight_.attr("popleft")();
        const int64_t now = monotonic_ns();
        const int64_t submitted = py::int_(slot.attr("submit_ts_ns")).cast<int64_t>();
        // Nanoseconds become whole microseconds: 2,500,900 gives 2500. The span runs up to this
        // collection, so it includes time a finished result spent waiting here.
        metrics_.attr("add_latency")("inference", floordiv(now - submitted, 1000));
        const int64_t t_pp0 = monotonic_ns();
        py::object result;
        try {
            result = future.attr("result")();
        } catch (...) {
            // An ordinary failure costs one frame: it is logged and the loop goes on to the next
            // slot. caught() rethrows interruptions and the forced unwind.
            log_exception(kPipelineLogger, caught(/*every_kind=*/false), "inference failed");
            continue;
        }
        py::object packet = postprocess(result, slot.attr("left"), slot.attr("right"), slot.attr("rect_l"),
                                        slot.attr("rect_r"), slot.attr("capture_pts_us"), slot.attr("frame_number"),
                                        slot.attr("source_frame_idx"), slot.attr("is_snapshot"));
        metrics_.attr("on_inference_done")();
        metrics_.attr("add_latency")("postprocess", floordiv(monotonic_ns() - t_pp0, 1000));
        if (!packet.is_none()) push_packet(self, packet, true);
    }
}

py::object DepthPipeline::postprocess(py::object raw_output, py::object left_raw, py::object right_raw,
                                      py::object rect_l, py::object rect_r, py::object capture_pts_us,
                                      py::object frame_number, py::object source_frame_idx, py::object is_snapshot) {
    // drain_completed calls this outside its try block, so an exception from the processor reaches
    // the drain's caller, with the slot already removed.
    return call_with_keywords(postprocessor_.attr("process"),
                              {{"raw_output", raw_output}, {"left_raw", left_raw}, {"right_raw", right_raw},
                               {"rect_l", rect_l}, {"rect_r", rect_r}, {"capture_pts_us", capture_pts_us},
                               {"frame_number", frame_number}, {"source_frame_idx", source_frame_idx},
                               {"is_snapshot", is_snapshot}});
}

void DepthPipeline::push_packet(py::handle self, py::object packet, bool count_drop_metric) {
    // The policy is looked up for each packet, so a change applies from the next one. "block"
    // waits for room; other values make the oldest packet give way.
    if (str_equals(control_value(self, "output_drop_policy"), "block")) {
        // A worker that outlived its stop sees its own token, not the next worker's.
        const WorkerToken* token = tls_token ? tls_token : token_.get();
        for (;;) {
            if (stop_->is_set() || (token && token->stop.load())) return;
            try {
                // Waiting in slices of 0.1 s lets the loop look at the stop signals between
                // attempts. A stop abandons the packet, and errors other than queue.Full leave the
                // loop.
                output_queue_->put(packet, true, 0.1);
                return;
            } catch (py::error_already_set& e) {
                if (!e.matches(module_attr("queue", "Full"))) throw;
            }
        }
    }
    if (output_queue_->try_put(packet)) return;
    if (count_drop_metric) metrics_.attr("on_output_drop")();
    output_queue_->try_get();  // the oldest gives way (nothing when a consumer emptied it meanwhile)
    output_queue_->try_put(packet);  // still full: the new packet is dropped silently
}

void DepthPipeline::emit_bypass_packet(py::handle self, py::object left_raw, py::object right_raw, py::object rect_l,
                                       py::object rect_r, py::object capture_pts_us, py::object source_frame_idx) {
    py::handle none = py::none();
    // The bypass packet carries images only, with disparity, depth and point cloud set to None.
    // The current frame number is read here but not advanced.
    py::object frame_number = py::int_(frame_number_);
    py::object packet = call_with_keywords(
        module_attr("nolu_camera_sdk.pipeline.types", "FramePacket"),
        {{"frame_number", frame_number}, {"pts_us", capture_pts_us}, {"source_frame_idx", source_frame_idx},
         {"left", left_raw}, {"right", right_raw}, {"rectified_left", rect_l}, {"rectified_right", rect_r},
         {"disparity", none}, {"depth", none}, {"point_cloud", none}});
    // Passing false keeps evictions caused by bypass packets out of the output-drop metric.
    push_packet(self, packet, false);
}

py::object DepthPipeline::get(std::optional<double> timeout_s) {
    require_here();
    try {
        return output_queue_->get(true, timeout_s);
    } catch (py::error_already_set& e) {
        // A timeout is an ordinary outcome for the caller and comes back as None; other errors
        // pass through.
        if (e.matches(module_attr("queue", "Empty"))) return py::none();
        throw;
    }
}

}  // namespace nolu::rt
