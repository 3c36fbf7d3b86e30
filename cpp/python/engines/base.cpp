// nolu_camera_sdk.engines.base: the engine base class and the futures that
// submit() returns.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <thread>

#include "runtime/controls.hpp"
#include "runtime/futures.hpp"
#include "runtime/pysem.hpp"
#include "runtime/unconstructed.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {
// Base of the engines; holds nothing of its own.
struct InferenceEngine {
    virtual ~InferenceEngine() = default;
};
}  // namespace

PYBIND11_MODULE(base, m) {
    m.doc() = "Inference engine base class and futures.";
    py::object meta = auto_init_metaclass();

    refuse_unconstructed(py::class_<InferenceFuture, std::shared_ptr<InferenceFuture>>(m, "InferenceFuture", py::dynamic_attr(),
                                                                  py::metaclass(meta)))
        .def(py::init<>())
        .def("done", [](py::object) -> bool { throw py::type_error("InferenceFuture.done is abstract"); })
        .def("wait", [](py::object, py::object) -> bool { throw py::type_error("InferenceFuture.wait is abstract"); },
             py::arg("timeout") = py::none())
        .def("result", [](py::object, py::object) -> py::object {
            throw py::type_error("InferenceFuture.result is abstract");
        }, py::arg("timeout") = py::none());

    refuse_unconstructed(py::class_<EventFuture, InferenceFuture, std::shared_ptr<EventFuture>>(m, "EventFuture", py::dynamic_attr(),
                                                                           py::metaclass(meta)))
        .def(py::init<>())
        .def("set_result", &EventFuture::set_result, py::arg("value"))
        .def("set_error", &EventFuture::set_error, py::arg("exc"))
        .def("done", &EventFuture::done)
        .def("wait", &EventFuture::wait, py::arg("timeout") = py::none())
        .def("result", &EventFuture::result, py::arg("timeout") = py::none())
        .def("__repr__", [](const EventFuture& f) {
            return std::string("<EventFuture ") + (f.done() ? "done" : "pending") + ">";
        })
        // Completion from a native thread without the GIL, for tests: a thread
        // that is not a Python thread completes the future after `delay_s`.
        .def("_complete_natively_after", [](std::shared_ptr<EventFuture> f, double delay_s, bool fail) {
            std::thread([f, delay_s, fail] {
                std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
                if (fail) f->set_native_error(NativeErrorKind::Runtime, "native failure");
                else f->set_native_result({cv::Mat(2, 3, CV_32F, cv::Scalar(1.5f))});
            }).detach();
        }, py::arg("delay_s"), py::arg("fail") = false);

    refuse_unconstructed(py::class_<InferenceEngine, std::shared_ptr<InferenceEngine>>(m, "InferenceEngine", py::dynamic_attr(),
                                                                  py::metaclass(meta)))
        .def(py::init<>())
        .def_property_readonly("input_shapes", [](py::object self) -> py::object {
            return getattr_or(self, "_input_shapes", py::list());
        })
        .def("submit", [](py::object, py::args) -> py::object {
            throw py::type_error("InferenceEngine.submit is abstract");
        })
        .def("shutdown", [](py::object) {});

    m.def("available_engines", [] {
        // Engine slugs as users choose them: "onnx-<provider>" for each execution
        // provider of the installed ONNX Runtime, "openvino-<device>" for each
        // device OpenVINO finds. A runtime that is missing or fails to answer
        // contributes nothing.
        py::list out;
        py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
        auto ordinary = [](py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        };
        if (!find_spec("onnxruntime").is_none()) {
            try {
                for (auto ep : module_attr("nolu_camera_sdk.engines.ort_runner", "list_available_eps")())
                    out.append(py::str("onnx-") + py::str(ep));
            } catch (py::error_already_set& e) {
                ordinary(e);
            }
        }
        if (!find_spec("openvino").is_none()) {
            try {
                py::object core = py::module_::import("openvino").attr("Core")();
                for (auto device : core.attr("available_devices"))
                    out.append(py::str("openvino-") + py::str(device).attr("lower")());
            } catch (py::error_already_set& e) {
                ordinary(e);
            }
        }
        return out;
    }, "Engine slugs usable here: \"onnx-<provider>\" and \"openvino-<device>\".");
}
