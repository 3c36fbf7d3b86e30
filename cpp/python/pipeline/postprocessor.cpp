// nolu_camera_sdk.pipeline.postprocessor: Postprocessor, which turns one
// finished inference into one FramePacket.
#include <pybind11/pybind11.h>

#include "runtime/pipeline/postprocessor.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using nolu::rt::Postprocessor;

// Exposes the C++ post-processor to Python as one garbage-collected class. A caller builds it from
// a calibration provider, a depth method, filters and a gate mapping, then calls process() once
// per finished inference. The read-only underscore properties hand back those collaborators and
// the filters, grouped by what they operate on. Type slots installed while the class is being
// created let Python's cycle collector look through the C++ object at the Python objects it holds.
PYBIND11_MODULE(postprocessor, m) {
    m.doc() = "Turns depth-method output into frame packets through the filters and the calibration.";
    // Looked up here at every packet, like a module global.
    m.attr("FramePacket") = py::module_::import("nolu_camera_sdk.pipeline.types").attr("FramePacket");

    // The members join cycle detection: the provider usually refers back to
    // the pipeline that owns the post-processor.
    py::custom_type_setup gc_support([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        // pybind11 runs this callback before PyType_Ready, so the flag and both slots are in place
        // when the type is finished. The flag without a traverse function would be rejected there.
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            // An instance of a heap type owns a reference to its type, so this visit comes first,
            // even for an object with no C++ part.
            Py_VISIT(Py_TYPE(self));
            // A collection can start after the Python object is allocated but before __init__ has
            // built the C++ value. The cast below needs that value.
            if (!py::detail::is_holder_constructed(self)) return 0;
            return py::cast<const Postprocessor&>(py::handle(self)).traverse(visit, arg);
        };
        type->tp_clear = [](PyObject* self) -> int {
            // Dropping the members breaks a cycle through the provider. The same half-built state
            // can reach this slot, hence the same test.
            if (py::detail::is_holder_constructed(self)) py::cast<Postprocessor&>(py::handle(self)).clear();
            return 0;
        };
    });

    refuse_unconstructed(py::class_<Postprocessor>(m, "Postprocessor", gc_support,
                              "Turns the result of one finished inference into one FramePacket.\n\n"
                              "calibration_provider() returns the calibration in effect and is asked anew at "
                              "every use; inference is the depth method; filters run by their OPERATES_ON "
                              "(\"disparity\", \"depth\", \"point_cloud\"); stream_enabled is the gate mapping, "
                              "read live."))
        .def(py::init<py::object, py::object, py::handle, py::object>(), py::arg("calibration_provider"),
             py::arg("inference"), py::arg("filters"), py::arg("stream_enabled"))
        .def("process", &Postprocessor::process, py::arg("raw_output"), py::arg("left_raw"), py::arg("right_raw"),
             py::arg("rect_l"), py::arg("rect_r"), py::arg("capture_pts_us"), py::arg("frame_number"),
             py::arg("source_frame_idx") = py::none(), py::kw_only(), py::arg("is_snapshot") = false,
             "One FramePacket for one finished inference, or None while the calibration in effect has no "
             "canvas layout. Errors of the collaborators pass through.")
        .def_property_readonly("_cal_provider", &Postprocessor::calibration_provider)
        .def_property_readonly("_inference", &Postprocessor::inference)
        .def_property_readonly("_streams", &Postprocessor::streams)
        .def_property_readonly("_disparity_filters", &Postprocessor::disparity_filters)
        .def_property_readonly("_depth_filters", &Postprocessor::depth_filters)
        .def_property_readonly("_cloud_filters", &Postprocessor::cloud_filters);
    nolu::rt::describe_signatures(m);  // after every definition
}
