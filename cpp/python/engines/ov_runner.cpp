// nolu_camera_sdk.engines.ov_runner: OpenVINOEngine (OpenVINO through its C
// API, loaded when the first engine is built). Logic in runtime/engines/.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "runtime/controls.hpp"
#include "runtime/engines/openvino_engine.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Registers the OpenVINO engine, its future and two opaque helper types as a Python extension
// module. Python builds an OpenVINOEngine through its create() factory, passes blobs to submit()
// and gets a future back, whose result() is read with an optional timeout. shutdown() ends the
// engine's life. The underscore properties expose the engine's own state for reading, including
// the request queue and the compiled model, which is why those two types are registered at all.
PYBIND11_MODULE(ov_runner, m) {
    m.doc() = "OpenVINO inference engine.";
    // Has to come first: pybind11 refuses to register _OvFuture unless its C++ base EventFuture is
    // already known, and InferenceEngine is needed below as a Python base class.
    py::module_ base = py::module_::import("nolu_camera_sdk.engines.base");
    // These are the same class objects as in the base module, not copies, so isinstance checks
    // agree whichever module a caller imports them from.
    for (const char* name : {"EventFuture", "InferenceEngine", "InferenceFuture"}) m.attr(name) = base.attr(name);
    m.attr("get_cache_dir") = py::module_::import("nolu_camera_sdk.cache_dir").attr("get_cache_dir");
    m.attr("_LOGGER") = py::module_::import("logging").attr("getLogger")(kOvLogger);
    // The package whose wheel carries libopenvino_c (looked up when an engine is built).
    m.attr("_OPENVINO_PACKAGE") = "openvino";
    py::object meta = auto_init_metaclass();

    refuse_unconstructed(py::class_<OvFuture, EventFuture, std::shared_ptr<OvFuture>>(m, "_OvFuture", py::dynamic_attr(),
                                                                 py::metaclass(meta)))
        .def("result", &OvFuture::result, py::arg("timeout") = py::none());

    // Neither this type nor _CompiledModel defines a constructor, so Python code can receive
    // instances from an engine but cannot make one.
    refuse_unconstructed(py::class_<OvRequestQueue, std::shared_ptr<OvRequestQueue>>(m, "_AsyncInferQueue"))
        .def("__len__", &OvRequestQueue::size)
        .def("__repr__", [](const OvRequestQueue& q) {
            return "<AsyncInferQueue of " + std::to_string(q.size()) + " requests>";
        });
    // No holder type is named, so pybind11 keeps its default unique_ptr holder here, unlike the
    // queue, which is held by shared_ptr.
    refuse_unconstructed(py::class_<OvCompiledModelHandle>(m, "_CompiledModel"))
        .def_property_readonly("device", [](const OvCompiledModelHandle& h) { return h.device; })
        .def("__repr__", [](const OvCompiledModelHandle& h) { return "<CompiledModel on " + h.device + ">"; });

    // InferenceEngine is passed as a Python object rather than as a template argument, so pybind11
    // adds it to the bases without needing its C++ type here.
    refuse_unconstructed(py::class_<OpenVINOEngine, std::shared_ptr<OpenVINOEngine>>(m, "OpenVINOEngine", base.attr("InferenceEngine"),
                                                                py::dynamic_attr(), py::metaclass(meta),
                                                                "One ONNX model on OpenVINO with a queue of infer requests."))
        .def(py::init(&OpenVINOEngine::create), py::arg("model_path"), py::arg("device") = "CPU",
             py::arg("nireq") = 2, py::arg("do_models_cache") = true, py::arg("input_shape") = py::none(),
             py::arg("output_name") = py::none(), py::arg("cache_dir") = py::none())
        .def_property_readonly("input_shapes", &OpenVINOEngine::input_shapes,
            "The model's input shapes (lists of ints; -1 for a free dimension), in model input order.")
        .def_property_readonly("model_input_shapes", &OpenVINOEngine::model_input_shapes,
                               "Input shapes as the model declares them: an int per fixed dimension, None per dynamic one.")
        .def("submit", &OpenVINOEngine::submit, "One blob per model input, in model input order; returns a future.")
        .def("shutdown", &OpenVINOEngine::shutdown, "Waits for the requests in flight, then releases the model.")
        .def_property_readonly("_device", &OpenVINOEngine::device)
        .def_property_readonly("_nireq", &OpenVINOEngine::nireq)
        .def_property_readonly("_in_shapes", &OpenVINOEngine::input_shapes)
        .def_property_readonly("_compiled", &OpenVINOEngine::compiled)
        .def_property_readonly("_in_names", &OpenVINOEngine::in_names)
        .def_property_readonly("_out", &OpenVINOEngine::out)
        .def_property_readonly("_queue", &OpenVINOEngine::queue);
    nolu::rt::describe_signatures(m);  // after every definition
}
