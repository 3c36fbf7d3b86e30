/*
 * Turns one raw inference output into a finished frame packet. The output passes through the
 * inference object's own postprocessing, then disparity, depth and point cloud stages, each
 * followed by the filters registered for that kind. Stream gates decide which later stages run and
 * which results are packed. The gates are read from a shared mapping at each use, and the
 * calibration provider is likewise called anew for each step, so changes to either take effect
 * without rebuilding this object. Filters, in contrast, are sorted into their groups once, at
 * construction.
 */
#include "runtime/pipeline/postprocessor.hpp"

#include "runtime/pipeline/pycall.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr const char* kPostprocessorModule = "nolu_camera_sdk.pipeline.postprocessor";

// a == b, taken for its truth, as Python's `==` does it.
bool equals(py::handle a, py::handle b) {
    // The comparison returns a new reference, or null with a Python exception set, and may yield
    // an object that is not a bool.
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

}  // namespace

Postprocessor::Postprocessor(py::object calibration_provider, py::object inference, py::handle filters,
                             py::object stream_enabled)
    : cal_provider_(std::move(calibration_provider)),
      inference_(std::move(inference)),
      streams_(std::move(stream_enabled)) {
    const py::str disparity("disparity"), depth("depth"), cloud("point_cloud");
    // Filters keep their given order within each kind, which is the order they are applied in. One
    // whose kind matches none of the three is left out without an error. Note that the filter kind
    // is "point_cloud" while the gate for the same data is "cloud".
    for (py::handle f : py::iter(filters)) {
        py::object kind = f.attr("OPERATES_ON");
        auto keep = py::reinterpret_borrow<py::object>(f);
        if (equals(kind, disparity)) {
            disparity_filters_.push_back(std::move(keep));
        } else if (equals(kind, depth)) {
            depth_filters_.push_back(std::move(keep));
        } else if (equals(kind, cloud)) {
            cloud_filters_.push_back(std::move(keep));
        }
    }
}

Postprocessor::~Postprocessor() = default;

// Reports each owned Python reference to the cycle collector, so a new py::object member has to be
// added here and in clear(). Py_VISIT returns from this function early when the visitor gives a
// nonzero result.
int Postprocessor::traverse(visitproc visit, void* arg) const {
    for (const py::object* o : {&cal_provider_, &inference_, &streams_}) Py_VISIT(o->ptr());
    for (const auto* v : {&disparity_filters_, &depth_filters_, &cloud_filters_}) {
        for (const auto& f : *v) Py_VISIT(f.ptr());
    }
    return 0;
}

void Postprocessor::clear() {
    // Move out first, so that destructors running Python code see a cleared object.
    py::object provider = std::move(cal_provider_), inference = std::move(inference_), streams = std::move(streams_);
    std::vector<py::object> d = std::move(disparity_filters_), z = std::move(depth_filters_),
                            c = std::move(cloud_filters_);
    // None instead of a null handle: a later use then fails with an ordinary Python error. The old
    // references are dropped when the locals go out of scope, after all members have been reset.
    cal_provider_ = py::none();
    inference_ = py::none();
    streams_ = py::none();
    disparity_filters_.clear();
    depth_filters_.clear();
    cloud_filters_.clear();
}

py::list Postprocessor::to_list(const std::vector<py::object>& v) {
    py::list out;
    for (const auto& f : v) out.append(f);
    return out;
}

bool Postprocessor::gate(const char* key) const {
    py::object value = streams_[py::str(key)];  // a missing key raises KeyError
    return truthy(value);
}

py::object Postprocessor::run_filters(const std::vector<py::object>& filters, py::object array) {
    // Each filter receives the previous one's result, and an empty group returns the array
    // unchanged.
    for (const auto& f : filters) array = f.attr("apply")(array);
    return array;
}

py::object Postprocessor::process(py::object raw_output, py::object left_raw, py::object right_raw,
                                  py::object rect_l, py::object rect_r, py::object capture_pts_us,
                                  py::object frame_number, py::object source_frame_idx, py::object is_snapshot) {
    py::object layout = cal_provider_().attr("canvas_layout");
    // Without a canvas layout the raw output cannot be postprocessed, so the frame yields None
    // instead of a packet.
    if (layout.is_none()) return py::none();

    py::object output = inference_.attr("postprocess")(raw_output, layout);
    py::object disparity = py::none(), depth = py::none(), cloud = py::none();

    if (truthy(inference_.attr("OUTPUTS_DEPTH"))) {
        // Monocular: the output is metric depth.
        depth = run_filters(depth_filters_, std::move(output));
        if (gate("cloud")) {
            // The cloud is built from the depth after its filters, so they shape the points as
            // well. Depth is computed here whatever its gate says.
            cloud = run_filters(cloud_filters_, cal_provider_().attr("depth_to_point_cloud")(depth));
        }
    } else {
        disparity = run_filters(disparity_filters_, std::move(output));
        // Depth is also the intermediate step to the cloud. With the depth gate off and cloud on,
        // it is still computed and filtered, then withheld from the packet below.
        if (gate("depth") || gate("cloud")) {
            depth = run_filters(depth_filters_, cal_provider_().attr("disparity_to_depth")(disparity));
            if (gate("cloud")) {
                cloud = run_filters(cloud_filters_, cal_provider_().attr("depth_to_point_cloud")(depth));
            }
        }
    }

    // Packing reads the gates anew.
    py::object left = gate("raw") ? left_raw : py::none();
    py::object right = gate("raw") ? right_raw : py::none();
    py::object disparity_out = (!disparity.is_none() && gate("disparity")) ? disparity : py::none();
    // A gate switched off in mid-frame drops a result already computed; one switched on after its
    // stage was skipped still gives None, since nothing is computed at this point.
    py::object depth_out = gate("depth") ? depth : py::none();
    py::object cloud_out = gate("cloud") ? cloud : py::none();

    py::object packet_cls = module_attr(kPostprocessorModule, "FramePacket");
    // The rectified images go in as received: no gate is consulted for them here, unlike the raw
    // pair.
    return call_with_keywords(packet_cls, {{"frame_number", frame_number},
                                           {"pts_us", capture_pts_us},
                                           {"source_frame_idx", source_frame_idx},
                                           {"left", left},
                                           {"right", right},
                                           {"rectified_left", rect_l},
                                           {"rectified_right", rect_r},
                                           {"disparity", disparity_out},
                                           {"depth", depth_out},
                                           {"point_cloud", cloud_out},
                                           {"is_snapshot", is_snapshot}});
}

}  // namespace nolu::rt
