// nolu_camera_sdk.engines.base: the engine base class and the futures that
// submit() returns.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <thread>

#include "runtime/controls.hpp"
#include "runtime/futures.hpp"
#include "runtime/pysem.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {
// Base of the engines; holds nothing of its own.
struct InferenceEngine {
    // Gives Python the base classes for inference engines and their pending results, and a
    // function that lists the usable engines. An engine's submit returns an InferenceFuture; the
    // methods of that base throw, and EventFuture is the working kind, completed from Python or
    // from a native thread and read by wait or result. The engine base has no C++ state, so what
    // it reports comes from attributes of the Python object.
    virtual ~InferenceEngine() = default;
};
}  // namespace

PYBIND11_MODULE(base, m) {
    m.doc() = "Inference engine base class and futures.";
    // One metaclass serves the three classes. Python demands that a subclass's metaclass derive
    // from that of its base, which sharing one satisfies for EventFuture.
    py::object meta = auto_init_metaclass();

    refuse_unconstructed(py::class_<InferenceFuture, std::shared_ptr<InferenceFuture>>(m, "InferenceFuture", "The pending result of one inference: done(), wait(timeout) and result(timeout).\n"
        "Subclasses implement all three.", py::dynamic_attr(),
                                                                  py::metaclass(meta)))
        .def(py::init<>())
        .def("done", [](py::object) -> bool { throw py::type_error("InferenceFuture.done is abstract"); },
            "True once the result or the error is in.")
        .def("wait", [](py::object, py::object) -> bool { throw py::type_error("InferenceFuture.wait is abstract"); },
             py::arg("timeout") = py::none(),
            "Waits up to `timeout` seconds (None: no limit) for completion; True when done.")
        .def("result", [](py::object, py::object) -> py::object {
            // The body only throws, yet the declared return type matters: pybind11 writes it into
            // the signature, which would otherwise say None.
            throw py::type_error("InferenceFuture.result is abstract");
        }, py::arg("timeout") = py::none(),
            "The result, waiting up to `timeout` seconds (None: no limit); raises the stored error, or\n"
            "TimeoutError at the deadline.");

    // Bound after InferenceFuture, which pybind11 must know as the base. The done, wait and result
    // defined here hide the throwing ones.
    refuse_unconstructed(py::class_<EventFuture, InferenceFuture, std::shared_ptr<EventFuture>>(m, "EventFuture", "An InferenceFuture completed once, by set_result or set_error from any thread; the first\n"
        "completion wins. Waits release the GIL.", py::dynamic_attr(),
                                                                           py::metaclass(meta)))
        .def(py::init<>())
        .def("set_result", &EventFuture::set_result, py::arg("value"),
            "Completes the future with `value`; ignored when it is already complete.")
        .def("set_error", &EventFuture::set_error, py::arg("exc"),
            "Completes the future with the exception `exc`, which result() raises; ignored when complete.")
        .def("done", &EventFuture::done,
            "True once the result or the error is in.")
        .def("wait", &EventFuture::wait, py::arg("timeout") = py::none(),
            "Waits up to `timeout` seconds (None: no limit) for completion, GIL released; True when done.")
        .def("result", &EventFuture::result, py::arg("timeout") = py::none(),
            "The result (numpy arrays for native results), waiting up to `timeout` seconds (None: no limit);\n"
            "raises the stored error each time, or TimeoutError at the deadline.")
        .def("__repr__", [](const EventFuture& f) {
            // A momentary reading: another thread may complete the future right after done()
            // returns false.
            return std::string("<EventFuture ") + (f.done() ? "done" : "pending") + ">";
        })
        // Completion from a native thread without the GIL, for tests: a thread
        // that is not a Python thread completes the future after `delay_s`.
        .def("_complete_natively_after", [](std::shared_ptr<EventFuture> f, double delay_s, bool fail) {
            // The shared_ptr is captured by value, so the future outlives the call even if Python
            // drops it while the thread sleeps. The thread is detached and nothing joins it.
            std::thread([f, delay_s, fail] {
                // The delay is in seconds and may be a fraction: 0.05 sleeps for 50 ms.
                std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
                // Both branches pass C++ values and no Python objects, because this thread does
                // not hold the GIL. Success delivers one 2 x 3 float32 matrix whose six elements
                // are all 1.5.
                if (fail) f->set_native_error(NativeErrorKind::Runtime, "native failure");
                else f->set_native_result({cv::Mat(2, 3, CV_32F, cv::Scalar(1.5f))});
            }).detach();
        }, py::arg("delay_s"), py::arg("fail") = false);

    refuse_unconstructed(py::class_<InferenceEngine, std::shared_ptr<InferenceEngine>>(m, "InferenceEngine", "Base of inference engines: submit(*blobs) runs the model and returns an InferenceFuture;\n"
        "shutdown() frees the model. input_shapes lists the model's input shapes.", py::dynamic_attr(),
                                                                  py::metaclass(meta)))
        .def(py::init<>())
        .def_property_readonly("input_shapes", [](py::object self) -> py::object {
            // A subclass sets _input_shapes on itself. Without it each read gives a new empty
            // list, so appending to that list is not remembered.
            return getattr_or(self, "_input_shapes", py::list());
        },
            "The model's input shapes, one list of ints per input in model order (empty before loading).")
        .def("submit", [](py::object, py::args) -> py::object {
            throw py::type_error("InferenceEngine.submit is abstract");
        },
            "Starts inference on the blobs (numpy arrays, in the model's input order); returns an\n"
            "InferenceFuture whose result is the output array. Subclasses implement it.")
        .def("shutdown", [](py::object) {},
            "Releases the model and its runtime; the engine is unusable afterwards.");

    m.def("available_engines", [] {
        // Engine slugs as users choose them: "onnx-<provider>" for each execution
        // provider of the installed ONNX Runtime, "openvino-<device>" for each
        // device OpenVINO finds. A runtime that is missing or fails to answer
        // contributes nothing.
        py::list out;
        // find_spec only locates a top-level package and does not import it, so a runtime that is
        // not installed is passed over without raising an error.
        py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
        // Swallows errors derived from Exception and lets others, such as KeyboardInterrupt and
        // SystemExit, go on to the caller. The bare `throw` rethrows the exception being handled,
        // so this may be called only from inside a catch block.
        auto ordinary = [](py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        };
        if (!find_spec("onnxruntime").is_none()) {
            try {
                // Provider names are used as list_available_eps gives them, with no change of
                // case, unlike the device names below.
                for (auto ep : module_attr("nolu_camera_sdk.engines.ort_runner", "list_available_eps")())
                    out.append(py::str("onnx-") + py::str(ep));
            } catch (py::error_already_set& e) {
                ordinary(e);
            }
        }
        if (!find_spec("openvino").is_none()) {
            try {
                // Creating the Core stays inside the try, because a package that is present may
                // still fail to start.
                py::object core = py::module_::import("openvino").attr("Core")();
                // Device names are put in lower case: "GPU.0" becomes "openvino-gpu.0". Slugs
                // already added stay in the list if a later step fails.
                for (auto device : core.attr("available_devices"))
                    out.append(py::str("openvino-") + py::str(device).attr("lower")());
            } catch (py::error_already_set& e) {
                ordinary(e);
            }
        }
        // ONNX Runtime slugs come before OpenVINO ones; with neither runtime usable the list is
        // empty and no error is raised.
        return out;
    }, "Engine slugs usable here: \"onnx-<provider>\" and \"openvino-<device>\".");
    nolu::rt::describe_signatures(m);  // after every definition
}
