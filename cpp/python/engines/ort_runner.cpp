// nolu_camera_sdk.engines.ort_runner: OnnxEngine (ONNX Runtime, one execution
// provider) and the provider helpers. Logic in runtime/engines/onnx_engine.*.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "runtime/controls.hpp"
#include "runtime/engines/onnx_engine.hpp"
#include "runtime/engines/runtime_loading.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(ort_runner, m) {
    m.doc() = "ONNX Runtime inference engine.";
    py::module_ base = py::module_::import("nolu_camera_sdk.engines.base");
    for (const char* name : {"EventFuture", "InferenceEngine", "InferenceFuture"}) m.attr(name) = base.attr(name);

    // The runtime is optional: only a missing package is tolerated here. Its
    // import is never cut short by Ctrl-C (which would leave it half made,
    // and an ImportError in its place taken for "not installed" for good):
    // one that comes meanwhile is raised once this module is in place.
    try {
        m.attr("ort") = import_holding_interrupt("onnxruntime");
        note_runtime_loaded(LoadedRuntime::Onnx);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("ort") = py::none();
    }
    py::set hidden;
    hidden.add(py::str("azure"));
    m.attr("_HIDDEN_EPS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(hidden.ptr()));

    m.def("_short_ep", &short_ep, py::arg("provider_name"),
          "Short name of a provider: 'CUDAExecutionProvider' -> 'cuda'.");
    m.def("list_available_eps", &list_available_eps,
          "Short names of the providers this onnxruntime build offers (hidden ones left out).");

    refuse_unconstructed(py::class_<OnnxEngine, std::shared_ptr<OnnxEngine>>(m, "OnnxEngine", base.attr("InferenceEngine"),
                                                        py::dynamic_attr(), py::metaclass(auto_init_metaclass()),
                                                        "One ONNX model on ONNX Runtime with one execution provider."))
        .def(py::init(&OnnxEngine::create), py::arg("model_path"), py::arg("ep") = "cpu",
             py::arg("num_threads") = 1, py::arg("input_shape") = py::none(), py::arg("output_name") = py::none())
        .def_property_readonly("input_shapes", &OnnxEngine::input_shapes,
            "The model's input shapes (lists of ints; -1 or a name string for a free dimension), in model input order.")
        .def_property_readonly("model_input_shapes", &OnnxEngine::model_input_shapes,
                               "Input shapes as the model declares them: an int per fixed dimension, None per dynamic one.")
        .def("_run_one", &OnnxEngine::run_one, py::arg("future"), py::arg("blobs"))
        .def("submit", &OnnxEngine::submit, "One blob per model input, in model input order; returns a future.")
        .def("shutdown", &OnnxEngine::shutdown, "Runs every submitted job, then drops the session.")
        .def_property_readonly("_ep", &OnnxEngine::ep)
        .def_property_readonly("_session", &OnnxEngine::session)
        .def_property_readonly("_out_name", &OnnxEngine::out_name)
        .def_property_readonly("_in_names", &OnnxEngine::in_names)
        .def_property_readonly("_in_shapes", &OnnxEngine::in_shapes)
        .def_property_readonly("_pool", &OnnxEngine::pool);
    nolu::rt::describe_signatures(m);  // after every definition
}
