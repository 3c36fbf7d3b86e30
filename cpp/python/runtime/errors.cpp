/*
 * Turns the exception a catch block is handling into one Python object, and raises such an object
 * again on request. Python errors hand over their own value, while plain C++ errors are sorted by
 * type in exception_from_cpp.
 */
#include "runtime/errors.hpp"

#include <cxxabi.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace nolu::rt {

namespace {
py::object make(PyObject* kind, const char* msg) {
    // C++ messages may quote file-system bytes (a path that is not UTF-8).
    PyObject* text = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(std::strlen(msg)), "backslashreplace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kind)(py::reinterpret_steal<py::str>(text));
}

}  // namespace

py::object exception_from_cpp(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return make(PyExc_MemoryError, "out of memory");
    // std::length_error counts as a bad value too; other std::logic_error kinds fall through to
    // RuntimeError.
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
        dynamic_cast<const std::out_of_range*>(&e) || dynamic_cast<const std::length_error*>(&e))
        return make(PyExc_ValueError, e.what());
    return make(PyExc_RuntimeError, e.what());
}

py::object current_exception_object() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // Must come before catch (...): glibc aborts the process if the unwinding of a cancelled
        // or exiting thread is swallowed.
        throw;
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (py::builtin_exception& e) {
        // A pybind11 builtin exception is only a C++ object so far: set_error makes the Python one
        // pending, and err takes it over, leaving no error set.
        e.set_error();
        py::error_already_set err;
        return err.value();
    } catch (const std::exception& e) {
        return exception_from_cpp(e);
    } catch (...) {
        return make(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void reraise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

bool is_ordinary_error(py::handle exc) {
    return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1;
}

}  // namespace nolu::rt
