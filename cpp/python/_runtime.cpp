// nolu_camera_sdk._runtime: the support types shared by every module (events and
// queues that wait without the GIL) and the interpreter-exit hook.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <opencv2/core/utility.hpp>

#include "runtime/exit_hooks.hpp"
#include "runtime/libav_log.hpp"
#include "runtime/logging.hpp"
#include "runtime/sync.hpp"
#include "runtime/unconstructed.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(_runtime, m) {
    m.doc() = "Support types shared by the package's modules.";

    refuse_unconstructed(py::class_<PyEvent>(m, "Event", "threading.Event semantics; waits drop the GIL."))
        .def(py::init<>())
        .def("set", &PyEvent::set)
        .def("clear", &PyEvent::clear)
        .def("is_set", &PyEvent::is_set)
        .def("wait", &PyEvent::wait, py::arg("timeout") = py::none());

    refuse_unconstructed(py::class_<PyFifo>(m, "Queue", "queue.Queue semantics; waits drop the GIL."))
        .def(py::init<long>(), py::arg("maxsize") = 0)
        .def("put", &PyFifo::put, py::arg("item"), py::arg("block") = true, py::arg("timeout") = py::none())
        .def("get", &PyFifo::get, py::arg("block") = true, py::arg("timeout") = py::none())
        .def("put_nowait", &PyFifo::put_nowait, py::arg("item"))
        .def("get_nowait", &PyFifo::get_nowait)
        .def("qsize", &PyFifo::qsize)
        .def("empty", &PyFifo::empty)
        .def("full", &PyFifo::full)
        .def_property_readonly("maxsize", &PyFifo::maxsize);

    // The logging bridge, reachable from tests.
    m.def(
        "_log",
        [](const char* logger, int level, const char* fmt, py::args args, py::object exc_info) {
            log(logger, static_cast<LogLevel>(level), fmt, py::tuple(args), exc_info);
        },
        py::arg("logger"), py::arg("level"), py::arg("fmt"), py::arg("exc_info") = py::none());

    // The OpenCV the package links (not a cv2 module the application may also load): its version and
    // its thread pool, which the kernels (remap, matchers) share; benchmarks set equal thread counts.
    m.def("opencv_version", [] { return cv::getVersionString(); });
    m.def("opencv_threads", [] { return cv::getNumThreads(); },
          "Threads of the package's OpenCV pool.");
    m.def("set_opencv_threads", [](int n) { cv::setNumThreads(n); }, py::arg("n"),
          "Sets the package's OpenCV thread count (OpenCV's rules: 0 runs kernels on the calling thread, "
          "a negative value restores the default).");

    m.def("_run_exit_hooks", &run_exit_hooks);
    py::module_::import("atexit").attr("register")(m.attr("_run_exit_hooks"));
    install_libav_log();  // before any module opens a file through libav
    m.def("_drain_libav_log", &drain_libav_log, "Logs the libav lines queued so far (normally done by the main thread).");
}
