// Introspection, the source pass-throughs and the recording entry points.
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

using namespace pipeline_detail;

namespace {
// Shared by the filter, inference and pipeline listings, so all three give controls in the same
// form: one to_dict() result per descriptor, in the order controls() yields them.
py::list descriptor_dicts(py::handle owner) {
    py::list out;
    for (auto d : owner.attr("controls")()) out.append(d.attr("to_dict")());
    return out;
}
}  // namespace

py::list DepthPipeline::list_filters() const {
    py::list out;
    for (auto f : filters_) {
        py::dict entry;
        py::object slug = f.attr("SLUG");
        entry["slug"] = slug;
        py::object label = f.attr("LABEL");
        // An empty or None label falls back to the slug, so an entry has something to display.
        entry["label"] = truthy(label) ? label : slug;
        entry["operates_on"] = f.attr("OPERATES_ON");
        entry["controls"] = descriptor_dicts(f);
        entry["state"] = f.attr("controls_to_dict")();
        out.append(entry);
    }
    return out;
}

py::dict DepthPipeline::inference_info() const {
    py::dict out;
    out["slug"] = inference_.attr("SLUG");
    out["label"] = inference_.attr("label");
    out["input_size"] = py::list(inference_.attr("input_size"));
    out["controls"] = descriptor_dicts(inference_);
    out["state"] = inference_.attr("controls_to_dict")();
    return out;
}

py::dict DepthPipeline::pipeline_info(py::handle self) const {
    py::dict out;
    out["controls"] = descriptor_dicts(self);
    out["state"] = self.attr("controls_to_dict")();
    return out;
}

py::object DepthPipeline::metrics() const {
    // The in-flight count is pushed in right before the read, so that a record built by metrics()
    // can carry the present length of inflight_.
    metrics_.attr("set_inflight")(py::len(inflight_));
    return metrics_.attr("metrics")();
}

py::object DepthPipeline::set_camera_control(py::object name, py::object value) {
    require_here();
    py::object channel = source_.attr("camera_controls");
    // A source without a control channel answers False instead of raising. With a channel, the
    // caller gets whatever its set() returns.
    if (channel.is_none()) return py::bool_(false);
    return channel.attr("set")(name, to_float(value));
}

py::object DepthPipeline::get_camera_control(py::object name) {
    require_here();
    py::object channel = source_.attr("camera_controls");
    if (!channel.is_none()) return channel.attr("get")(name);
    // Without a channel the value comes from the source's descriptors: the first one whose name
    // matches gives its current_value, and None means that no name matched.
    for (auto c : source_.attr("list_camera_controls")()) {
        // PyObject_RichCompare returns a new reference, hence the steal. Null means a Python
        // exception is pending and must be rethrown. The result need not be a bool, so its truth
        // is tested separately.
        py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(c.attr("name").ptr(), name.ptr(), Py_EQ));
        if (!eq) throw py::error_already_set();
        if (truthy(eq)) return c.attr("current_value");
    }
    return py::none();
}

// Tries three origins in order: the source's own profile object, then an embedded dictionary, then
// a payload assembled from info_ and the active calibration. The first that fits wins, and nothing
// is merged between them.
py::object DepthPipeline::derive_device_profile_payload() {
    py::object profile = getattr_or_none(source_, "device_profile");
    if (!profile.is_none()) return profile.attr("to_dict")();
    py::object embedded = getattr_or_none(source_, "_embedded_device_profile");
    // Anything that is not a dictionary, None included, falls through to the assembled payload.
    // The caller gets a copy, so adding keys to it leaves the source's dictionary alone.
    if (PyDict_Check(embedded.ptr())) return dict_copy(embedded);
    py::dict out;
    // With info_ None there is no attribute to read, so the identity fields get a placeholder
    // string instead of raising.
    auto field = [&](const char* name) -> py::object {
        return info_.is_none() ? py::object(py::str("")) : info_.attr(name);
    };
    out["serial_number"] = field("camera_serial");
    out["sku"] = field("sku");
    out["model_name"] = field("camera_name");
    py::object cal = active_calibration().attr("to_dict")();
    if (!PyDict_Check(cal.ptr())) throw py::type_error("calibration to_dict() did not give a dictionary");
    // Merged last, so a calibration key with the same name as an identity field replaces it.
    for (auto kv : py::reinterpret_borrow<py::dict>(cal)) out[kv.first] = kv.second;
    return out;
}

py::dict DepthPipeline::snapshot_camera_controls() {
    py::dict out;
    py::object channel = source_.attr("camera_controls");
    if (channel.is_none()) return out;
    for (auto c : source_.attr("list_camera_controls")()) {
        py::object name = c.attr("name");
        py::object value;
        // One control that cannot be read is skipped, and the others still reach the result.
        try {
            value = channel.attr("get")(name);
        } catch (...) {
            caught(/*every_kind=*/false);
            continue;
        }
        if (value.is_none()) continue;
        out[name] = to_float(value);
    }
    return out;
}

void DepthPipeline::start_recording(py::object path, py::object camera_controls) {
    require_here();
    // Derived before the recorder is touched: if the profile or calibration cannot be turned into
    // a dictionary, the error leaves here with no recording started.
    py::object payload = derive_device_profile_payload();
    // The calibration in effect opens the recording's calibration history.
    recording_.attr("start")(path, py::arg("camera_controls") = camera_controls,
                             py::arg("device_profile_payload") = payload,
                             py::arg("calibration_dict") = active_calibration().attr("to_dict")());
}

}  // namespace nolu::rt
