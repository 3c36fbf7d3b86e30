/*
 * Both functions share one strict-length UTF-8 decode and differ in the error handler: the byte
 * 0xFF becomes U+FFFD in one, the four characters \xff in the other.
 */
#include "runtime/foreign_text.hpp"

namespace nolu::rt {

namespace {
py::str decode(std::string_view bytes, const char* errors) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}
}  // namespace

py::str lenient_text(std::string_view bytes) { return decode(bytes, "replace"); }

py::str escaped_text(std::string_view bytes) { return decode(bytes, "backslashreplace"); }

}  // namespace nolu::rt
