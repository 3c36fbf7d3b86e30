// nolu_camera_sdk.pipeline.types: the records the pipeline, post-processing,
// metrics and recording hand to applications.
#include <pybind11/pybind11.h>

#include "runtime/record.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Builds four records at import. Each add_record call gets a RecordOptions of its own, so the
// packet's __repr__ and the metrics' frozen flag stay with the record they were set for.
PYBIND11_MODULE(types, m) {
    m.doc() = "Records shared by the depth pipeline, its metrics and recording.";
    // One object serves as the default of many packet fields; that is harmless because None cannot
    // be changed through a packet.
    py::object none = py::none();

    RecordOptions packet;
    // Printing a packet shows what each field holds (arrays by shape and
    // dtype), not the numbers: a packet holds several full images.
    packet.namespace_["__repr__"] = record_method(py::cpp_function(
        [](py::handle self) {
            // The name comes from the instance's own type, so a Python subclass prints under its
            // own name.
            std::string out = py::str(py::type::of(self).attr("__qualname__")).cast<std::string>() + "(";
            bool first = true;
            // record_items yields (name, value) pairs. The first flag keeps the separator out of
            // the front, giving "FramePacket(frame_number=0, pts_us=..., ...)".
            for (auto item : record_items(self)) {
                auto pair = item.cast<py::tuple>();
                py::object value = pair[1];
                out += (first ? "" : ", ") + pair[0].cast<std::string>() + "=";
                first = false;
                // Arrays are recognised by having both attributes rather than by an isinstance
                // test, so this needs no import of numpy.
                if (py::hasattr(value, "shape") && py::hasattr(value, "dtype")) {
                    std::string shape;
                    // Dimensions are joined with "x" and the empty string marks the first one: a
                    // shape of (480, 640, 3) becomes "480x640x3".
                    for (auto n : value.attr("shape")) shape += (shape.empty() ? "" : "x") + py::str(n).cast<std::string>();
                    // A colour image of that shape therefore reads left=<uint8 480x640x3>.
                    out += "<" + py::str(value.attr("dtype")).cast<std::string>() + " " + shape + ">";
                } else {
                    // Numbers, flags and the None of a stream that is off take this branch and
                    // print as Python would show them.
                    out += py::repr(value).cast<std::string>();
                }
            }
            return out + ")";
        },
        py::name("__repr__"), py::arg("self"), "One line: the fields, arrays shown as <dtype HxWxC>."));
    packet.doc = R"doc(One output frame of a depth pipeline; a field is None while its stream is off.

frame_number: counts packets from 0; pts_us: the source's timestamp in
microseconds; source_frame_idx: the frame's index in a recording (None live).
left, right: the raw eyes (H x W x 3 uint8 BGR; right is None for mono).
rectified_left, rectified_right: the eyes rectified, cropped to the canvas's
valid region. disparity: float32 pixels, -1.0 where there is no match. depth:
float32 metres, 0.0 where unknown. point_cloud: H x W x 3 float32 metres in the
rectified left camera's frame, NaN where unknown. disparity, depth and the cloud
cover the valid region: their intrinsics are the calibration's P_left_canvas
with cx, cy shifted by -pad_x, -pad_y of its canvas_layout. is_snapshot: True
for a photo-mode snapshot. The arrays are not copied; keep them as they are.)doc";
    // The two required fields stand before those with defaults. A source that has only a number
    // and a timestamp can build a packet, and the streams it leaves out read None.
    add_record(m, "FramePacket",
               {required("frame_number"), required("pts_us"), with_default("source_frame_idx", none),
                with_default("left", none), with_default("right", none), with_default("rectified_left", none),
                with_default("rectified_right", none), with_default("disparity", none),
                with_default("depth", none), with_default("point_cloud", none),
                with_default("is_snapshot", py::bool_(false))},
               packet);

    // Frozen: while a pipeline is paused every reader receives the same record.
    RecordOptions metrics;
    metrics.frozen = true;
    metrics.doc =
        "Run-time metrics of a depth pipeline: smoothed rates (per second), drop totals, stage latency "
        "percentiles (microseconds) and the number of inferences in flight.";
    // Rates default to a float and counts to an int, so a field has the same type before and after
    // the first measurement. Both objects are immutable and can be shared between fields.
    py::object zero_f = py::float_(0.0), zero_i = py::int_(0);
    // Every field has a default, so PipelineMetrics() with no arguments is a valid record that
    // reads zero throughout.
    add_record(m, "PipelineMetrics",
               {with_default("camera_fps", zero_f), with_default("inference_fps", zero_f),
                with_default("camera_drops", zero_i), with_default("output_drops", zero_i),
                with_default("camera_drops_per_s", zero_f), with_default("output_drops_per_s", zero_f),
                with_default("decode_p50_us", zero_i), with_default("rectify_p50_us", zero_i),
                with_default("inference_p50_us", zero_i), with_default("inference_p95_us", zero_i),
                with_default("postprocess_p50_us", zero_i), with_default("worker_loop_p50_us", zero_i),
                with_default("worker_loop_p95_us", zero_i), with_default("inference_in_flight", zero_i)},
               metrics);

    RecordOptions status;
    status.doc = "The state of a recording: flags and counters as they stand.";
    // Nothing here has a default: whoever builds a status must give all seven values, so a
    // forgotten counter is an error and not a silent zero.
    add_record(m, "RecordingStatus",
               {required("is_recording"), required("path"), required("frames_written"), required("bytes_written"),
                required("dropped"), required("duration_s"), required("is_paused")},
               status);

    RecordOptions result;
    result.doc = "What a finished recording wrote: its file, frame and byte counts, length and lost frames.";
    // All five fields are required here too, for the same reason. The names differ from the status
    // record: frames and bytes here, frames_written and bytes_written there.
    add_record(m, "RecordingResult",
               {required("path"), required("frames"), required("bytes"), required("duration_s"),
                required("dropped")},
               result);
    nolu::rt::describe_signatures(m);  // after every definition
}
