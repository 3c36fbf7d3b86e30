// nolu_camera_sdk._runtime: the support types shared by every module (events and
// queues that wait without the GIL) and the interpreter-exit hook.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <opencv2/core/utility.hpp>

#include "core/sources/frame_codec.hpp"

#include "runtime/exit_hooks.hpp"
#include "runtime/libav_log.hpp"
#include "runtime/logging.hpp"
#include "runtime/sync.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

PYBIND11_MODULE(_runtime, m) {
    m.doc() = "Support types shared by the package's modules.";

    refuse_unconstructed(py::class_<PyEvent>(m, "Event", "threading.Event semantics; waits drop the GIL."))
        .def(py::init<>())
        .def("set", &PyEvent::set,
            "Sets the flag and wakes every waiter.")
        .def("clear", &PyEvent::clear,
            "Resets the flag.")
        .def("is_set", &PyEvent::is_set,
            "True while the flag is set.")
        .def("wait", &PyEvent::wait, py::arg("timeout") = py::none(),
            "Waits until the flag is set or `timeout` seconds pass (None: no limit), GIL released; returns the flag.");

    refuse_unconstructed(py::class_<PyFifo>(m, "Queue", "queue.Queue semantics; waits drop the GIL."))
        .def(py::init<long>(), py::arg("maxsize") = 0)
        .def("put", &PyFifo::put, py::arg("item"), py::arg("block") = true, py::arg("timeout") = py::none(),
            "Puts `item` in; with block=True waits for room up to `timeout` seconds (queue.Full after it).")
        .def("get", &PyFifo::get, py::arg("block") = true, py::arg("timeout") = py::none(),
            "Takes the oldest item; with block=True waits up to `timeout` seconds (queue.Empty after it).")
        .def("put_nowait", &PyFifo::put_nowait, py::arg("item"),
            "put(item, block=False): queue.Full when there is no room.")
        .def("get_nowait", &PyFifo::get_nowait,
            "get(block=False): queue.Empty when there is nothing.")
        .def("qsize", &PyFifo::qsize,
            "Number of items queued.")
        .def("empty", &PyFifo::empty,
            "True when nothing is queued.")
        .def("full", &PyFifo::full,
            "True when maxsize items are queued (never for maxsize 0).")
        .def_property_readonly("maxsize", &PyFifo::maxsize,
            "The capacity given at construction; 0 for no limit.");

    // The logging bridge, reachable from tests.
    m.def(
        "_log",
        [](const char* logger, int level, const char* fmt, py::args args, py::object exc_info) {
            log(logger, static_cast<LogLevel>(level), fmt, py::tuple(args), exc_info);
        },
        py::arg("logger"), py::arg("level"), py::arg("fmt"), py::arg("exc_info") = py::none());

    // The OpenCV the package links (not a cv2 module the application may also load): its version and
    // its thread pool, which the kernels (remap, matchers) share; benchmarks set equal thread counts.
    m.def("opencv_version", [] { return cv::getVersionString(); },
        "Version of the OpenCV the package links (not the cv2 module's).");
    m.def("opencv_threads", [] { return cv::getNumThreads(); },
          "Threads of the package's OpenCV pool.");
    m.def("set_opencv_threads", [](int n) { cv::setNumThreads(n); }, py::arg("n"),
          "Sets the package's OpenCV thread count (OpenCV's rules: 0 runs kernels on the calling thread, "
          "a negative value restores the default).");

    m.def("_run_exit_hooks", &run_exit_hooks);
    py::module_::import("atexit").attr("register")(m.attr("_run_exit_hooks"));
    install_libav_log();  // before any module opens a file through libav
    // Before any of the kit's threads exists: OpenCV's first-use set-up must
    // not be in progress on one of them when the process forks.
    nolu::prepare_opencv();
    nolu::guard_opencv_pool_teardown_in_forked_children();
    m.def("_drain_libav_log", &drain_libav_log, "Logs the libav lines queued so far (normally done by the main thread).");
    nolu::rt::describe_signatures(m);  // after every definition
}
