/*
 * Finds the connected cameras and resolves each into a frozen record of identity, catalogue spec
 * and factory calibration. The backend lists the devices, lookup fetches the reply for a serial,
 * and from_dict checks that reply and builds the record. A camera whose lookup fails or whose
 * reply cannot be resolved is left out or given as None, so one device does not stop the others;
 * get_first_connected_nolu_camera is the function that turns an empty result into an exception.
 */
#include "runtime/cameras/discovery.hpp"

#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"
#include "runtime/record.hpp"

#include <optional>

namespace nolu::rt {

namespace {

py::object collaborator(const char* name) { return module_attr(kDeviceProfileModule, name); }

// A missing key gives None, so callers treat an absent field and a JSON null alike.
py::object payload_get(py::handle payload, const char* key) { return payload.attr("get")(key); }

bool is_mapping(py::handle value) {
    return py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

// Returns None at the first check that fails: identity, SKU, calibration block, then the
// calibration's content. The record is thus built only when each of these is present. Serial and
// SKU are stored as text, so a numeric serial 1234 becomes "1234".
py::object from_dict(py::handle cls, py::handle payload, py::handle os_id) {
    py::object serial = payload_get(payload, "serial_number");
    py::object sku = payload_get(payload, "sku");
    if (!truthy(serial) || !truthy(sku)) return py::none();

    py::object spec = collaborator("spec_by_sku")(py::str(sku));
    if (spec.is_none()) {
        log_at(kDeviceProfileLogger, LogLevel::Warning,
               "camera serial=%s reports SKU %r which is not in the SDK device registry \u2014 ignoring this "
               "camera. Add the SKU to the matching CameraSpec.skus in cameras/nolu_*.",
               serial, sku);
        return py::none();
    }
    py::object block = payload_get(payload, "base_calibration");
    if (!is_mapping(block)) {
        log_at(kDeviceProfileLogger, LogLevel::Error, "no base_calibration block for serial=%s", serial);
        return py::none();
    }
    py::object calibration;
    try {
        calibration = collaborator("Calibration").attr("from_dict")(block);
    } catch (py::error_already_set& e) {
        // These three kinds are taken as the sign of a malformed block and cost only this camera;
        // anything else, an interrupt for instance, goes on to the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
        log_exception(kDeviceProfileLogger, e.value(), "calibration deserialize failed for serial=%s", serial);
        return py::none();
    }
    py::object model_name = payload_get(payload, "model_name");
    // The model name is optional. Without this step a missing one would be stored as the text
    // "None" by the str call below.
    if (!truthy(model_name)) model_name = py::str("");
    // Positional, so the order must match the field list in define_camera_info_record.
    return cls(py::reinterpret_borrow<py::object>(os_id), py::str(serial), py::str(sku), py::str(model_name), spec,
               calibration);
}

// Writes the keys that from_dict reads, so the result can be loaded again. os_id and spec are left
// out: the caller of from_dict supplies the first, and the second is looked up again from the SKU.
py::dict to_dict(py::handle self) {
    py::dict out;
    out["serial_number"] = self.attr("serial");
    out["sku"] = self.attr("sku");
    out["model_name"] = self.attr("model_name");
    out["base_calibration"] = self.attr("base_calibration").attr("to_dict")();
    return out;
}

// One lookup as the listing loops make it: the reply when it is a JSON
// object; nullopt after logging when the lookup fails or the reply is not an
// object (one camera's bad reply never ends the whole listing).
std::optional<py::object> lookup(py::handle serial) {
    py::object reply;
    try {
        reply = collaborator("fetch_device_profile_json")(serial);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go through
        log_exception(kDeviceProfileLogger, e.value(), "device-info lookup failed for serial=%s", serial);
        return std::nullopt;
    }
    // The TypeError made here is not raised; it only gives log_exception an exception object to
    // report, as in the failed fetch above.
    if (!is_mapping(reply)) {
        py::object err = py::reinterpret_borrow<py::object>(PyExc_TypeError)(
            "camera-info reply is not a JSON object but " +
            py::str(py::type::of(reply).attr("__name__")).cast<std::string>());
        log_exception(kDeviceProfileLogger, err, "device-info lookup failed for serial=%s", serial);
        return std::nullopt;
    }
    return reply;
}

py::object camera_info_class() { return collaborator("NoluCameraInfo"); }

}  // namespace

void define_camera_info_record(py::module_& m) {
    RecordOptions opts;
    opts.frozen = true;
    opts.doc =
        "A connected camera, fully resolved: os_id (the platform's device id), serial, sku, model_name, spec "
        "(its CameraSpec) and base_calibration (its factory calibration).";
    // classmethod passes in the class it was called on, so from_dict on a subclass builds that
    // subclass.
    opts.namespace_["from_dict"] = py::module_::import("builtins").attr("classmethod")(py::cpp_function(
        [](py::handle cls, py::handle payload, py::handle os_id) { return from_dict(cls, payload, os_id); },
        py::arg("cls"), py::arg("payload"), py::kw_only(), py::arg("os_id"),
        "The record for a camera-info reply or a to_dict() payload; None when the payload does not identify a "
        "camera of the catalogue (logged)."));
    opts.namespace_["to_dict"] = record_method(py::cpp_function(
        &to_dict, py::arg("self"),
        "The payload form: serial_number, sku, model_name and base_calibration (the calibration's to_dict())."));
    add_record(m, "NoluCameraInfo",
               {required("os_id"), required("serial"), required("sku"), required("model_name"), required("spec"),
                required("base_calibration")},
               opts);
}

// Makes one lookup after another in the backend's order, so the time taken grows with the number
// of cameras.
py::list list_connected_nolu_cameras() {
    py::list out;
    py::object devices = collaborator("current_backend")().attr("list_cameras")();
    for (auto device : devices) {
        py::object serial = device.attr("serial");
        // A device without a serial cannot be looked up and is passed over before any request is
        // made.
        if (!truthy(serial)) continue;
        std::optional<py::object> reply = lookup(serial);
        if (!reply) continue;
        py::object info = camera_info_class().attr("from_dict")(*reply, py::arg("os_id") = device.attr("os_id"));
        if (!info.is_none()) out.append(info);
    }
    return out;
}

// Goes through the full listing, so every connected camera with a serial is looked up even though
// only the first result is returned.
py::object get_first_connected_nolu_camera() {
    py::list cameras = py::reinterpret_steal<py::list>(
        collaborator("list_connected_nolu_cameras")().release());
    if (cameras.empty())
        raise_runtime_error(
            "no NOLU camera connected (or no connected device's serial is registered in the device-info catalog). "
            "Plug one in, or use list_connected_nolu_cameras() to inspect what's seen.");
    return cameras[0];
}

// Serials are compared before anything is fetched, so at most one lookup is made. The first match
// settles the result: if its lookup fails, the answer is None and later devices are not tried. The
// comparison is Python equality without conversion to text.
py::object get_connected_nolu_camera_by_serial(py::handle serial) {
    py::object devices = collaborator("current_backend")().attr("list_cameras")();
    for (auto device : devices) {
        if (!py::object(device.attr("serial")).equal(py::reinterpret_borrow<py::object>(serial))) continue;
        std::optional<py::object> reply = lookup(serial);
        if (!reply) return py::none();
        return camera_info_class().attr("from_dict")(*reply, py::arg("os_id") = device.attr("os_id"));
    }
    return py::none();
}

}  // namespace nolu::rt
