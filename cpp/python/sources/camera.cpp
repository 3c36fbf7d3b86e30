// nolu_camera_sdk.sources.camera: CameraSource, the live camera source, with
// its camera-control channel and the capture devices it can stream from.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <set>

#include "core/cameras/v4l2_control_map.hpp"
#include "core/sources/synthetic_camera_device.hpp"
#include "core/sources/v4l2_camera_device.hpp"
#include "runtime/controls.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/camera_source.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

// Must equal the name this module is imported under: make_source looks up _DEVICE_FACTORY through
// it, and a replacement set on the module is found only if both name the same module.
const char* const kModule = "nolu_camera_sdk.sources.camera";

// Translates a canonical control name to its V4L2 id for the synthetic device below. An unknown
// name leaves as a ValueError quoting it, so the optional is read only when it holds an id.
uint32_t id_of(const std::string& name) {
    const auto id = nolu::cameras::v4l2_control_id(name);
    if (!id) raise_value_error("no V4L2 control for " + repr_str(py::str(name)));
    return *id;
}

// The camera this source streams from: the given identity, else discovery
// (the first connected camera, or the one with `serial`).
py::object resolve_identity(py::object serial, py::object device_profile) {
    // A given profile wins outright: `serial` is then neither looked up nor compared with it, and
    // discovery is not imported.
    if (!device_profile.is_none()) return device_profile;
    // Imported here, not when the module loads: the cameras package pulls in
    // calibration, platform and the catalogue, which plain replays never need.
    py::object discovery = py::module_::import("nolu_camera_sdk.cameras.device_profile");
    // Without a serial the choice is left to discovery, and whatever error it raises reaches the
    // caller of CameraSource() as it is.
    if (serial.is_none()) return discovery.attr("get_first_connected_nolu_camera")();
    py::object found = discovery.attr("get_connected_nolu_camera_by_serial")(serial);
    // The lookup by serial reports a miss as None. It is turned into an error here because
    // make_source reads attributes of the identity straight away, and an AttributeError on None
    // would not tell the user which serial was missing.
    if (found.is_none())
        raise_runtime_error("no NOLU camera with serial " + repr_str(serial) +
                            " is connected (or its serial is not registered in the device-info catalog)");
    return found;
}

// The factory behind CameraSource.__init__. It settles the identity first, since both the capture
// mode (from its spec) and the device (from its os_id) are derived from it, and then hands all
// three to the source. A failure at any step raises before a CameraSource exists.
std::shared_ptr<CameraSource> make_source(py::object serial, py::object mode, long queue_size,
                                          py::object device_profile) {
    // Checked ahead of discovery, so that a bad argument fails at once without a search for
    // cameras.
    if (queue_size < 1) raise_value_error("queue_size must be at least 1");
    py::object identity = resolve_identity(serial, device_profile);
    py::object spec = identity.attr("spec");
    // Three cases: None takes the spec's default mode, a str (or a subclass of it) is looked up as
    // a slug by get_mode, and any other object is passed on as the CaptureMode itself, without a
    // check here that it belongs to this spec.
    if (mode.is_none()) mode = spec.attr("default_mode");
    else if (PyUnicode_Check(mode.ptr())) mode = spec.attr("get_mode")(mode);
    // The device for the unit's node, through a module global so that tests
    // (and other backends) can put their own device in place.
    py::object device = module_attr(kModule, "_DEVICE_FACTORY")(identity.attr("os_id"));
    // The factory may return any bound subclass of CameraDevice. The cast shares ownership with
    // the Python object, so the device outlives the local `device` for as long as the source holds
    // it.
    return std::make_shared<CameraSource>(device.cast<std::shared_ptr<nolu::CameraDevice>>(), identity, mode,
                                          queue_size);
}

}  // namespace

PYBIND11_MODULE(camera, m) {
    m.doc() = "CameraSource: a live camera streaming MJPG or YUYV through V4L2, with its camera controls.";
    // Brings in the FrameSource binding, which pybind11 needs before CameraSource can name it as a
    // base; without it this module would fail to import.
    py::module_::import("nolu_camera_sdk.sources.frame_source");

    // Bound without an __init__, so Python cannot create a plain CameraDevice. It comes first
    // because the two devices below name it as their base, and that link is what lets make_source
    // cast either of them to shared_ptr<CameraDevice>. All three use a shared_ptr holder for the
    // same reason.
    refuse_unconstructed(py::class_<nolu::CameraDevice, std::shared_ptr<nolu::CameraDevice>>(
        m, "CameraDevice", "A capture device a CameraSource streams from."));
    // One positional argument is enough to build it, which is how make_source calls the factory:
    // with the unit's os_id as the node.
    refuse_unconstructed(py::class_<nolu::V4l2CameraDevice, nolu::CameraDevice, std::shared_ptr<nolu::V4l2CameraDevice>>(
        m, "V4L2CameraDevice", "A V4L2 node: frames through libavdevice, controls through ioctls."))
        .def(py::init<std::string>(), py::arg("node"));
    refuse_unconstructed(py::class_<nolu::SyntheticCameraDevice, nolu::CameraDevice, std::shared_ptr<nolu::SyntheticCameraDevice>>(
        m, "_SyntheticCameraDevice", R"doc(
A camera device without a camera (tests): generated frames in the format the
source configures, and controls held in memory under their V4L2 ids.
controls: {canonical name: value} the device has; refused: names whose writes fail.
)doc"))
        .def(py::init([](std::map<std::string, int64_t> controls, std::set<std::string> refused) {
                 // Names become ids before the device is made, so a misspelt one raises ValueError
                 // and no device results. The map is walked in name order: should two names share
                 // an id, the later name's value stays.
                 std::map<uint32_t, int64_t> by_id;
                 for (const auto& [name, v] : controls) by_id[id_of(name)] = v;
                 // Independent of `controls`: a name may be refused without having a value there,
                 // and names with the same id collapse into one entry.
                 std::set<uint32_t> refused_ids;
                 for (const auto& name : refused) refused_ids.insert(id_of(name));
                 return std::make_shared<nolu::SyntheticCameraDevice>(std::move(by_id), std::move(refused_ids));
             }),
             py::kw_only(), py::arg("controls") = std::map<std::string, int64_t>{},
             py::arg("refused") = std::set<std::string>{})
        .def_property_readonly("opens", &nolu::SyntheticCameraDevice::opens,
            "How many times the device was opened.")
        .def_property_readonly("format", [](const nolu::SyntheticCameraDevice& d) {
            // The tuple order is part of the Python interface, since callers unpack it by
            // position; a new field belongs at the end.
            const auto f = d.format();
            return py::make_tuple(f.width, f.height, f.fps, f.fourcc, f.stereo);
        },
            "(width, height, fps, fourcc, stereo) the source configured.")
        .def("control", [](nolu::SyntheticCameraDevice& d, const std::string& name) {
            // A name without a V4L2 id raises ValueError in id_of, so None is left for controls
            // that are known but that the device has no value for.
            return d.get_control(id_of(name));
        }, py::arg("name"), "The device-side value of a control, or None.");

    // Has to follow the V4L2CameraDevice binding, whose class object it reads back from the
    // module. make_source looks the attribute up on each call, so replacing it affects sources
    // constructed afterwards and leaves existing ones with their device.
    m.attr("_DEVICE_FACTORY") = m.attr("V4L2CameraDevice");

    // There is no __init__ here: Python code gets a channel from a source's camera_controls
    // instead of making one.
    refuse_unconstructed(py::class_<CameraControlChannel, std::shared_ptr<CameraControlChannel>>(
        m, "CameraControlChannel", "Camera controls by canonical name: set(name, value) -> bool, get(name)."))
        .def("set", &CameraControlChannel::set, py::arg("name"), py::arg("value"),
            "Writes control `name` (a canonical name), clamped to the spec's range; True when the camera took it.")
        .def("get", &CameraControlChannel::get, py::arg("name"),
            "The control's current value read from the camera, or None when it cannot be read.");

    // Only `serial` may be passed by position; the other arguments are keyword-only. Identity,
    // mode and device are fixed by make_source when the object is built, which is why the mode and
    // calibration properties below need no open() first.
    refuse_unconstructed(py::class_<CameraSource, FrameSource, std::shared_ptr<CameraSource>>(m, "CameraSource", R"doc(
A live camera. At construction it identifies the camera through discovery (the
first connected camera, or the one with `serial`; or the given
`device_profile`), so that active_calibration (the unit's factory calibration),
is_mono and device_profile are known before open(). `mode` is a capture-mode
slug or CaptureMode of the unit's spec (default: the spec's default mode).
open() streams raw MJPG or YUYV frames on a pump thread ("nolu-camera-pump"):
a full queue of `queue_size` frames drops the oldest (get_pump_stats()), and
every frame goes to the fan-out callbacks. close() stops it; both may be
called again.
)doc",
                                                                            py::dynamic_attr(),
                                                                            py::metaclass(auto_init_metaclass())))
        .def(py::init(&make_source), py::arg("serial") = py::none(), py::kw_only(), py::arg("mode") = py::none(),
             py::arg("queue_size") = 2, py::arg("device_profile") = py::none())
        .def("open", &CameraSource::open,
            "Starts the camera and its pump thread; returns the CameraInfo. Raises when the device cannot open.")
        .def("close", &CameraSource::close, "Stops streaming; a grab() waiting meanwhile returns None.")
        .def("grab", &CameraSource::grab, py::arg("timeout") = 0.1,
             "The next frame (RawFrame), or None after `timeout` seconds (None or a huge value: no limit;\n"
             "NaN or negative: ValueError) or at once when the source is closed. Ctrl-C interrupts the wait.")
        .def_property_readonly("is_open", &CameraSource::is_open,
            "True between open() and close().")
        .def_property_readonly("is_live", [](const CameraSource&) { return true; },
            "True: a slow consumer loses the oldest frames (counted in get_pump_stats()).")
        .def_property_readonly("is_mono", [](const CameraSource& s) { return py::object(s.mode().attr("mono")); },
            "True when the capture mode has one eye.")
        .def_property_readonly("mode", &CameraSource::mode,
            "The CaptureMode being streamed.")
        .def_property_readonly("mode_slug", [](const CameraSource& s) { return py::object(s.mode().attr("slug")); },
            "The capture mode's slug.")
        .def_property_readonly("device_profile", &CameraSource::device_profile,
            "The NoluCameraInfo of the unit (from discovery).")
        .def_property_readonly("active_calibration", [](const CameraSource& s) {
            // The conversion to py::object does the lookup now, while the profile is held. A bare
            // attr() result is a lazy accessor with a borrowed handle, which could outlive the
            // object it points to; is_mono and mode_slug convert for the same reason.
            return py::object(s.device_profile().attr("base_calibration"));
        },
            "The calibration frames are rectified with.")
        .def_property_readonly("camera_controls", &CameraSource::controls,
            "The CameraControlChannel of this camera.")
        .def("list_camera_controls", [](const CameraSource& s) {
            // The channel is borrowed by reference from the Python object that controls() returns,
            // and that object lives until the end of this statement, after snapshot() has
            // returned.
            return s.controls().cast<CameraControlChannel&>().snapshot();
        }, "The spec's camera controls for this platform, each with its current value (None when unreadable).")
        .def_property_readonly("t0_monotonic_ns", &CameraSource::t0_monotonic_ns,
            "Host time.monotonic_ns() of timestamp 0 (the first open()), or None before it.")
        .def_property_readonly("t0_utc_ns", &CameraSource::t0_utc_ns,
            "UTC epoch nanoseconds of timestamp 0, or None before the first open().");
    nolu::rt::describe_signatures(m);  // after every definition
}
