/*
 * Gives C++ callers Python's own rules for truth, attributes, integers and modules through the C
 * API. Python errors are thrown as error_already_set, and the raise_ helpers set a new error and
 * throw the same type, so callers handle one kind of failure. Apart from monotonic_ns, the
 * functions need the GIL.
 */
#include "runtime/pysem.hpp"

#include "core/clock.hpp"
#include "runtime/foreign_text.hpp"

namespace nolu::rt {

bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Only AttributeError yields the default, including one raised inside a property; other errors are
// passed on.
py::object getattr_or(py::handle o, const char* name, py::handle dflt) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    throw py::error_already_set();
}

// A shallow copy, as dict(mapping) makes: the values are shared.
py::dict dict_copy(py::handle mapping) {
    PyObject* r = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(r);
}

std::string repr(py::handle h) { return py::repr(h).cast<std::string>(); }

namespace {
[[noreturn]] void raise(PyObject* kind, const std::string& msg) {
    py::str text = escaped_text(msg);  // a message may quote a file's or a device's bytes
    PyErr_SetObject(kind, text.ptr());
    throw py::error_already_set();
}
}  // namespace

void raise_runtime_error(const std::string& msg) { raise(PyExc_RuntimeError, msg); }
void raise_value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }

// Goes through __index__, so 3.0 is refused while integer types other than int are accepted. 2**63
// raises a ValueError that names `what`, and -1 is an error only if the indicator is set.
long long index_as_int64(py::handle v, const std::string& what) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    const long long out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow != 0) raise_value_error(what + " is out of range; got " + nolu::rt::repr(v));
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}
void raise_key_error(const std::string& msg) {
    // KeyError(msg): the tuple form keeps a str argument from being unpacked.
    py::tuple args = py::make_tuple(py::str(msg));
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw py::error_already_set();
}
void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

py::object module_attr(const char* module, const char* name) {
    py::str module_name(module);
    // Straight from sys.modules (a new reference, or NULL without an error when
    // the module is not loaded yet): the import machinery costs microseconds.
    PyObject* loaded = PyImport_GetModule(module_name.ptr());
    if (!loaded && PyErr_Occurred()) throw py::error_already_set();
    // The import runs only on first use. The attribute is looked up at each call, so a replaced
    // one is seen.
    py::object mod = loaded ? py::reinterpret_steal<py::object>(loaded) : py::module_::import(module);
    return mod.attr(name);
}

int64_t monotonic_ns() noexcept { return nolu::monotonic_ns(); }

}  // namespace nolu::rt
