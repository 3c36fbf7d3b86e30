#include "runtime/gil.hpp"

#include <unistd.h>

namespace nolu::rt {

namespace {
thread_local bool g_exiting = false;

// A thread that finalization would end never runs again: it sleeps without
// the GIL until the process ends. Unwinding it instead would run destructors
// that touch Python objects while the interpreter is being torn down.
[[noreturn]] void park_forever() noexcept {
    g_exiting = true;
    for (;;) pause();
}
}  // namespace

bool thread_is_exiting() noexcept { return g_exiting; }
void mark_thread_exiting() noexcept { g_exiting = true; }

void drop_ref_while_finalizing(PyObject* op) noexcept {
    // Normal exits still free objects on the finalizing thread; any other
    // thread reaching here is being torn down and leaves the reference alone.
    if (!g_exiting && PyGILState_Check()) {
        if (--op->ob_refcnt == 0) _Py_Dealloc(op);
        return;
    }
    g_exiting = true;
}

void restore_thread(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The interpreter is finalizing and ends every thread but its own.
        park_forever();
    }
}

GilAcquire::GilAcquire() {
    if (g_exiting) return;
    try {
        state_ = PyGILState_Ensure();
        held_ = true;
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
}

GilAcquire::~GilAcquire() noexcept {
    if (held_ && !g_exiting) PyGILState_Release(state_);
}

}  // namespace nolu::rt
