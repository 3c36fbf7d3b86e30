#include "runtime/logging.hpp"

#include "runtime/errors.hpp"
#include "runtime/forked_child.hpp"

#include <csignal>

namespace nolu::rt {

namespace {
// A KeyboardInterrupt from a handler (a slow one the user pressed Ctrl-C in)
// must reach the program, but log() is called where nothing may raise: from
// destructors, catch blocks, C callbacks and the kit's own threads. It is
// handed back as a pending Ctrl-C instead: the main thread raises it at its
// next signal check, which every wait of the kit makes at least every 100 ms.
// Returns false when Python does not handle SIGINT (the interrupt would be
// lost), so that the caller reports it instead.
bool redeliver_interrupt() {
    try {
        py::object handler = py::module_::import("signal").attr("getsignal")(SIGINT);
        if (!PyCallable_Check(handler.ptr())) return false;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
    return PyErr_SetInterruptEx(SIGINT) == 0;
}
}  // namespace

void log(const char* logger, LogLevel level, const char* fmt, const py::tuple& args, py::handle exc_info) {
    // Keep an exception that is being handled by the caller intact.
    py::error_scope keep_error;
    try {
        py::object lg = py::module_::import("logging").attr("getLogger")(logger);
        const int lvl = static_cast<int>(level);
        if (!py::bool_(lg.attr("isEnabledFor")(lvl))) return;
        py::list call_args;
        call_args.append(lvl);
        call_args.append(py::str(fmt));
        for (auto a : args) call_args.append(a);
        py::dict kw;
        if (!exc_info.is_none()) kw["exc_info"] = exc_info;
        PyObject* r = PyObject_Call(lg.attr("log").ptr(), py::tuple(call_args).ptr(), kw.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        // A handler forked on a kit thread and this is the child: the kit
        // thread's work (a download, a device, a recording) is its parent's,
        // so the child ends here, as the handler's code left it (status 0).
        leave_if_forked_kit_thread();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& e) {
        // The same, when the handler raised: SystemExit's code, else the
        // traceback and status 1.
        if (in_forked_kit_thread()) leave_if_forked_kit_thread(e.value());
        if (e.matches(PyExc_KeyboardInterrupt) && redeliver_interrupt()) return;
        report_unraisable("nolu_camera_sdk logging bridge");
    } catch (...) {
        report_unraisable("nolu_camera_sdk logging bridge");
    }
}

void report_unraisable(const char* where) noexcept {
    try {
        py::object exc = current_exception_object();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } catch (...) {
        // Not even the exception could be made (no memory): say so without it.
        PyErr_Clear();
        PyErr_SetNone(PyExc_MemoryError);
    }
    PyObject* context = PyUnicode_FromString(where);  // NULL (no memory) still reports the error
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}

}  // namespace nolu::rt
