// nolu_camera_sdk.platform: the host's camera backend. On Linux it lists the
// V4L2 capture devices with the USB serials of their cameras (from sysfs).
#include <pybind11/pybind11.h>

#include "core/platform/v4l2_devices.hpp"
#include "runtime/foreign_text.hpp"
#include "runtime/gil.hpp"
#include "runtime/pysem.hpp"
#include "runtime/record.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

struct V4l2Backend {
    std::string sysfs_root;
    std::string dev_root;
};

}  // namespace

PYBIND11_MODULE(platform, m) {
    m.doc() = "The host's camera backend: current_backend() and its list_cameras().";

    RecordOptions opts;
    opts.frozen = true;
    opts.kw_only = true;
    opts.doc = "An attached video device: os_id (the device node), serial (the camera's USB serial, \"\" when it "
               "reports none) and name (the driver's card name).";
    py::object device_cls = add_record(m, "VideoDevice",
                                       {required("os_id"), required("serial"), with_default("name", py::str(""))},
                                       opts);

    refuse_unconstructed(py::class_<V4l2Backend>(m, "V4L2Backend", "Video-capture devices of Video4Linux2."))
        .def(py::init([](std::string sysfs_root, std::string dev_root) {
                 return V4l2Backend{std::move(sysfs_root), std::move(dev_root)};
             }),
             py::arg("sysfs_root") = "/sys", py::arg("dev_root") = "/dev")
        .def("list_cameras",
             [device_cls](const V4l2Backend& b) {
                 std::vector<nolu::platform::VideoDevice> found;
                 {
                     GilRelease released;  // opens device nodes and reads sysfs
                     found = nolu::platform::list_capture_devices(b.sysfs_root, b.dev_root);
                 }
                 py::list out;
                 // The serial and the name are what the device (or a made-up tree) put in sysfs.
                 for (const auto& d : found)
                     out.append(device_cls(py::arg("os_id") = d.os_id, py::arg("serial") = lenient_text(d.serial),
                                           py::arg("name") = lenient_text(d.name)));
                 return out;
             },
             "The capture devices in node order, as VideoDevice records.");

    m.def("current_backend", []() -> py::object {
        // Read at each call, so the identifier can be patched like any other.
        const std::string platform = py::str(py::module_::import("sys").attr("platform")).cast<std::string>();
        if (platform.rfind("linux", 0) == 0) return module_attr("nolu_camera_sdk.platform", "V4L2Backend")();
        raise_runtime_error("no camera backend for platform " + repr_str(py::str(platform)));
    }, "The camera backend of this host (V4L2 on Linux).");
    nolu::rt::describe_signatures(m);  // after every definition
}
