// Reference drops that are safe while the interpreter finalizes.
//
// At exit CPython ends a daemon thread that asks for the GIL (in our waits, or
// in the eval loop of any Python code a C++ frame called) by unwinding it. The
// unwind runs the destructors of every py::object in the C++ frames between
// there and the thread's start, without the GIL and while the main thread tears
// the interpreter down: a reference dropped to zero there frees an object under
// the finalizer's feet. Every translation unit that sees Python.h gets this
// header first (a forced include set by the build), so that Py_DECREF and
// Py_XDECREF, and with them pybind11's handles, leave the reference in place
// when the interpreter is finalizing and this thread does not hold the GIL. The
// process is about to end; the leak is the safe choice.
#pragma once

#include <Python.h>

#ifdef __cplusplus
namespace nolu::rt {
// Out of line: drops the reference only when this thread holds the GIL.
__attribute__((visibility("default"))) void drop_ref_while_finalizing(PyObject* op) noexcept;

inline void drop_ref(PyObject* op) noexcept {
    if (__builtin_expect(_Py_IsFinalizing(), 0)) {
        drop_ref_while_finalizing(op);
        return;
    }
    Py_DECREF(op);
}
inline void drop_ref_or_null(PyObject* op) noexcept {
    if (op != nullptr) drop_ref(op);
}
}  // namespace nolu::rt

#undef Py_DECREF
#define Py_DECREF(op) ::nolu::rt::drop_ref(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::nolu::rt::drop_ref_or_null(_PyObject_CAST(op))
#endif
