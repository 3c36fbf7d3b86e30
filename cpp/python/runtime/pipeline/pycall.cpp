/*
 * Runs a Python callable on keyword arguments gathered in a fresh dict; a Python error on the way
 * is thrown as error_already_set.
 */
#include "runtime/pipeline/pycall.hpp"

namespace nolu::rt {

py::object call_with_keywords(py::handle callable, std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    py::dict kw;
    for (const auto& [name, value] : kwargs) {
        if (PyDict_SetItemString(kw.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    }
    // PyObject_Call wants a real tuple, even an empty one.
    PyObject* r = PyObject_Call(callable.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace nolu::rt
