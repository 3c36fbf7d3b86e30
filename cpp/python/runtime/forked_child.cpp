/*
 * Remembers per thread whether a kit body is running and in which process it began, and ends the
 * process through Python when that body finds itself in a forked child. The scope sets both
 * values, and the leave functions compare them with the current process.
 */
#include "runtime/forked_child.hpp"

#include <cstdint>

#include "core/sync/fork_epoch.hpp"
#include "runtime/errors.hpp"

namespace nolu::rt {

namespace {
thread_local bool t_kit_thread = false;
thread_local uint64_t t_body_epoch = 0;

[[noreturn]] void end_child(py::handle exc) {
    if (exc) {
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
        PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or null
        // PyErr_Restore steals all three references; type and exc are borrowed here, tb is already
        // owned.
        Py_INCREF(type.ptr());
        Py_INCREF(exc.ptr());
        PyErr_Restore(type.ptr(), exc.ptr(), tb);
        // SystemExit: PyErr_Print ends the process with its code (through
        // Py_Exit). Anything else: the traceback, then status 1.
        PyErr_Print();
        Py_Exit(1);
    }
    Py_Exit(0);
}
}  // namespace

// The outer values are saved so that a nested scope, on ending, gives the enclosing body its own
// epoch back.
KitThreadScope::KitThreadScope() noexcept : outer_(t_kit_thread), outer_epoch_(t_body_epoch) {
    t_kit_thread = true;
    t_body_epoch = nolu::process_epoch();
}

KitThreadScope::~KitThreadScope() {
    t_kit_thread = outer_;
    t_body_epoch = outer_epoch_;
}

bool in_forked_kit_thread() noexcept { return t_kit_thread && !nolu::same_process(t_body_epoch); }

void leave_if_forked_kit_thread(py::handle exc) {
    if (!in_forked_kit_thread()) return;
    end_child(exc);
}

void leave_if_forked_kit_thread_in_catch() {
    if (!in_forked_kit_thread()) return;
    py::object exc = current_exception_object();
    end_child(exc);
}

}  // namespace nolu::rt
