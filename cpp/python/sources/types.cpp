// nolu_camera_sdk.sources.types: the records a frame source hands out.
#include <pybind11/pybind11.h>

#include "runtime/record.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(types, m) {
    m.doc() = "Records handed out by frame sources: RawFrame and CameraInfo.";

    // Both records share this options object, and only doc changes between them. It has to be set
    // before each add_record, or CameraInfo would be described by RawFrame's text.
    RecordOptions frozen_kw;
    frozen_kw.frozen = true;
    frozen_kw.kw_only = true;

    frozen_kw.doc =
        "One frame as the source delivered it. pts_us: integer microseconds on the source's clock; "
        "payload: bytes, one JPEG for \"MJPG\" or packed YUYV for \"YUYV\"; sequence: a running number "
        "for log texts; source_frame_idx: the frame's index within its source, or None.";
    // RawFrame(pts_us=0) is enough to make a record: empty payload, sequence 0, no source index.
    // The defaults here and in CameraInfo are immutable Python objects, so nothing can leak from
    // one record to another through a shared default.
    add_record(m, "RawFrame",
               {required("pts_us"), with_default("payload", py::bytes()), with_default("sequence", py::int_(0)),
                with_default("source_frame_idx", py::none())},
               frozen_kw);

    frozen_kw.doc =
        "What a frame source's open() returns. width and height are those of the whole frame (stereo eyes "
        "side by side); clock_domain names the clock of pts_us; is_live is true for a live camera.";
    // Only the frame size is required; a source that leaves out is_live is reported as not live.
    add_record(m, "CameraInfo",
               {required("width"), required("height"), with_default("clock_domain", py::str("")),
                with_default("camera_name", py::str("")), with_default("camera_serial", py::str("")),
                with_default("sku", py::str("")), with_default("is_live", py::bool_(false))},
               frozen_kw);
    nolu::rt::describe_signatures(m);  // after every definition
}
