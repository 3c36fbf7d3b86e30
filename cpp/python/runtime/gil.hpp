// GIL guards that survive interpreter shutdown.
//
// At exit CPython ends a daemon thread that asks for the GIL with pthread_exit,
// which unwinds C++ frames with abi::__forced_unwind. pybind11's own guards then
// try to touch the thread state again and crash, and every py::object on the
// way would be dropped without the GIL. These guards park such a thread instead:
// it sleeps without the GIL until the process ends, its frames untouched.
// A forced unwind that starts elsewhere (in Python code a C++ frame called)
// marks the thread in a thread-local flag; the guards then do nothing more and
// reference drops leave objects alone (runtime/refcount_at_exit.hpp).
#pragma once

#include "runtime/api.hpp"

#include <Python.h>
#include <cxxabi.h>

namespace nolu {
namespace rt NOLU_API {

// True once this thread is being unwound by the interpreter at shutdown.
bool thread_is_exiting() noexcept;
void mark_thread_exiting() noexcept;

// Re-takes the GIL; a thread that finalization would end is parked instead.
void restore_thread(PyThreadState* state);

// Releases the GIL for the scope when this thread holds it (and only then).
class GilRelease {
public:
    GilRelease() noexcept : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~GilRelease() noexcept(false) {
        if (state_ && !thread_is_exiting()) restore_thread(state_);
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Takes the GIL for the scope from any thread (native threads included).
class GilAcquire {
public:
    GilAcquire();
    ~GilAcquire() noexcept;
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

}  // namespace rt
}  // namespace nolu
